#include "io/FileCache.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

#include "exceptions/Exception.hpp"
#include "log/Error.hpp"
#include "system/System.hpp"
#include "util/Fmt.hpp"
#include "util/Str.hpp"

namespace yurn {

namespace {

constexpr int kTableHint = 64;

// Paths are long and alike in their first bytes; this hash takes them eight
// bytes at a time. Every caller gives a path.
unsigned pathHash(const char *path) {
  return static_cast<unsigned>(std::hash<std::string_view>{}(std::string_view(path)));
}

}  // namespace

std::mutex FileCache::instanceMutex_;
std::atomic<FileCache *> FileCache::instance_{nullptr};
std::unique_ptr<FileCache> FileCache::owner_;

FileCache &FileCache::getInstance() {
  if (FileCache *cache = instance_.load(std::memory_order_acquire)) return *cache;
  std::lock_guard guard(instanceMutex_);
  if (!owner_) {
    owner_ = std::make_unique<FileCache>();
    instance_.store(owner_.get(), std::memory_order_release);
  }
  return *owner_;
}

void FileCache::free() {
  std::lock_guard guard(instanceMutex_);
  if (!owner_) return;
  {
    std::lock_guard cacheGuard(owner_->mutex_);
    char size[32];
    Error::debug("File cache finalized. Releasing %s in %d memory mapped file(s)\n",
                 Fmt::bytes2str(size, owner_->size_), owner_->files_);
  }
  instance_.store(nullptr, std::memory_order_release);
  owner_.reset();
}

FileCache::FileCache()
    : plain_(kTableHint, Str::cmp, pathHash), compressed_(kTableHint, Str::cmp, pathHash) {}

FileCache::~FileCache() {
  std::lock_guard guard(mutex_);
  for (Files *table : {&plain_, &compressed_}) {
    table->rewind();
    while (auto mapping = table->next()) drop(mapping);
  }
}

void FileCache::setMaxSize(int64_t size) {
  ASSERT_MSG(size >= 0, "The size %lld is negative", static_cast<long long>(size));
  std::lock_guard guard(mutex_);
  maxSize_ = size == 0 ? 0 : std::max(size, kMinMaxSize);
}

int64_t FileCache::getMaxSize() const {
  std::shared_lock guard(mutex_);
  return maxSize_;
}

int FileCache::files() const {
  std::shared_lock guard(mutex_);
  return files_;
}

int64_t FileCache::size() const {
  std::shared_lock guard(mutex_);
  return size_;
}

std::shared_ptr<FileMapping> FileCache::get(bool compressed, const char *path) {
  ASSERT_MSG(path, "The path is missing");
  {
    std::shared_lock shared(mutex_);
    const Files &table = compressed ? compressed_ : plain_;
    if (auto cached = table.get(path); cached && !cached->release_.load()) {
      cached->references_.fetch_add(1);
      return cached;
    }
  }
  // Loaded without the lock, as reading and compressing a file may take long
  // and every get of a cached file would wait meanwhile. Users that miss at
  // once each load the file; the copy of the newest file stays.
  File file("%s", path);
  std::shared_ptr<FileMapping> mapping = file.map(compressed ? "rz" : "r");
  if (!mapping) {
    Error::error("FileCache: cannot cache file '%s' -- %s\n", path, System::getLastError());
    return nullptr;
  }
  std::lock_guard guard(mutex_);
  Files &table = compressed ? compressed_ : plain_;
  if (auto cached = table.get(path)) {
    if (!cached->release_.load() && cached->mtime() >= mapping->mtime()) {
      cached->references_.fetch_add(1);
      return cached;
    }
    // Marked stale, kept for no one or older: its users finish with it while
    // the new copy takes its place, so that a busy file never serves an old
    // copy for good.
    drop(cached);
  }
  makeRoom(mapping->length());
  if (maxSize_ == 0) mapping->release_.store(true);
  table.put(mapping->path(), mapping);
  mapping->table_ = &table;
  files_++;
  size_ += mapping->length();
  mapping->references_.store(1);
  return mapping;
}

int64_t FileCache::cachedLength(bool compressed, const char *path) const {
  if (path == nullptr) return -1;
  std::shared_lock shared(mutex_);
  std::shared_ptr<FileMapping> cached = (compressed ? compressed_ : plain_).get(path);
  return cached && !cached->release_.load() ? cached->length() : -1;
}

void FileCache::giveBack(const std::shared_ptr<FileMapping> &map) {
  ASSERT_MSG(map, "The mapping to give back is missing");
  if (map->references_.fetch_sub(1) > 1 || !map->release_.load()) return;
  std::lock_guard guard(mutex_);
  // A user may have taken it again, or a get replaced it, since the count fell.
  if (map->references_.load() < 1 && map->release_.load() && map->table_) drop(map);
}

void FileCache::drop(const std::shared_ptr<FileMapping> &mapping) {
  Files *table = mapping->table_;
  if (!table) return;
  mapping->table_ = nullptr;
  if (table->get(mapping->path()) != mapping) {
    Error::error("File cache: requested to remove file (%s) not in cache\n", mapping->path());
    return;
  }
  table->remove(mapping->path());
  files_--;
  size_ -= mapping->length();
}

void FileCache::makeRoom(int64_t length) {
  if (maxSize_ <= 0) return;
  for (Files *table : {&plain_, &compressed_}) {
    table->rewind();
    while (size_ + length > maxSize_) {
      auto mapping = table->next();
      if (!mapping) break;
      if (mapping->references_.load() == 0) drop(mapping);
    }
  }
}

}  // namespace yurn
