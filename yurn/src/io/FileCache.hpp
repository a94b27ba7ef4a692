#pragma once
// A cache of files from which static files are sent: one table
// of plain copies and one of gzip-compressed copies (File::map modes "r" and
// "rz"), keyed by path. It counts the users of each mapping and keeps the
// total size under a byte limit by dropping mappings that nobody holds; those
// in use are never dropped, so the size can stay above the limit, and a file
// larger than the limit is still cached. It does not watch files on disk.
//
// The process has one, reached through getInstance() only by the front
// (Build, Builtins) and the socket file sending; the static file servlet and
// the response use the cache they are given, so that a test can give its own.
// A cache must outlive the responses that hold its mappings.
//
// Locking: mutex_ guards both tables, files_, size_, maxSize_ and each cached
// mapping's table field; a mapping's reference count and release flag are
// atomic. It is a read/write lock so that the many gets of cached files,
// which only read the tables, pass side by side: a get takes it shared to
// find a mapping and count its user, and exclusive only to put, replace or
// drop one, never while a file is read; dropping (which needs a count of
// zero) is thus never under way while a user is being counted in. giveBack
// takes mutex_ only to drop a released mapping. The process-wide instance
// mutex orders creating and freeing the instance and is taken before mutex_.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "io/File.hpp"
#include "util/Table.hpp"

namespace yurn {

class FileCache {
 public:
  static constexpr int64_t kDefaultMaxSize = 10240000;
  // Any limit but 0 is raised to at least this.
  static constexpr int64_t kMinMaxSize = 1024000;

  // The process's instance, created on the first call.
  static FileCache &getInstance();
  // Releases every cached mapping and the instance, reporting the total at
  // debug level; nothing when there is no instance. Mappings that users still
  // hold stay valid until they let go of them.
  static void free();

  // An empty cache of its own, with the default limit.
  FileCache();
  ~FileCache();
  FileCache(const FileCache &) = delete;
  FileCache &operator=(const FileCache &) = delete;

  // 0 turns keeping off (a mapping leaves as soon as its last user returns
  // it); any other value is raised to kMinMaxSize. Raises AssertException
  // for a negative size.
  void setMaxSize(int64_t size);
  int64_t getMaxSize() const;
  // The mapping of path, plain or compressed, taken for one more user, who
  // gives it back with giveBack. A mapping marked for release is not handed
  // out again: the file is loaded anew. NULL, after an error message, when
  // the file cannot be loaded.
  std::shared_ptr<FileMapping> get(bool compressed, const char *path);
  // The length of the mapping of path that get would hand out without
  // loading the file (one cached and not marked for release); -1 when get
  // would load it, or for a NULL path.
  int64_t cachedLength(bool compressed, const char *path) const;
  // Gives one use of a mapping from get back. Raises AssertException without
  // a mapping.
  void giveBack(const std::shared_ptr<FileMapping> &map);
  // Mappings cached, and the sum of their lengths.
  int files() const;
  int64_t size() const;

 private:
  using Files = Table<const char *, std::shared_ptr<FileMapping>>;

  // Takes a mapping out of its table and the counters. Under mutex_.
  void drop(const std::shared_ptr<FileMapping> &mapping);
  // Drops idle mappings until length more bytes fit, or none is left. Under
  // mutex_.
  void makeRoom(int64_t length);

  mutable std::shared_mutex mutex_;
  Files plain_;
  Files compressed_;
  int files_ = 0;
  int64_t maxSize_ = kDefaultMaxSize;
  int64_t size_ = 0;

  static std::mutex instanceMutex_;
  // Read without the instance mutex by getInstance.
  static std::atomic<FileCache *> instance_;
  static std::unique_ptr<FileCache> owner_;
};

}  // namespace yurn
