#include "kernel/PathResolver.hpp"

#include <limits.h>
#include <stdlib.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace yurn {

namespace {

bool operator==(const timespec &a, const timespec &b) noexcept {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The rest of real from the "/" that follows base, or NULL when real does not
// lie below base.
const char *below(const char *real, const char *base) {
  size_t length = strlen(base);
  // Only the root ends in "/".
  if (length > 0 && base[length - 1] == '/') length--;
  if (strncmp(real, base, length) != 0 || real[length] != '/') return nullptr;
  return real + length;
}

// Whether a resolved path lies below the document base and out of the
// application's own directories (any letter case, as a file system may not
// tell them apart).
bool staysInside(const char *docBase, const char *real) {
  // A resolved path holds no link, so when it starts with the document base
  // as configured, that base holds none either.
  const char *relative = below(real, docBase);
  if (relative == nullptr) {
    std::unique_ptr<char, decltype(&free)> base(realpath(docBase, nullptr), &free);
    if (base == nullptr) return false;
    relative = below(real, base.get());
  }
  return relative != nullptr && strncasecmp(relative, "/WEB-INF", 8) != 0 &&
         strncasecmp(relative, "/META-INF", 9) != 0;
}

}  // namespace

PathResolver::Stamp PathResolver::Stamp::of(const struct stat &st) noexcept {
  return Stamp{st.st_dev, st.st_ino, st.st_mode, st.st_size, st.st_mtim, st.st_ctim};
}

bool PathResolver::Stamp::operator==(const Stamp &other) const noexcept {
  return device == other.device && inode == other.inode && mode == other.mode &&
         size == other.size && modified == other.modified && changed == other.changed;
}

PathResolver::Verdict PathResolver::resolve(const char *docBase, const char *candidate,
                                            const struct stat &st, std::string *real) {
  Stamp stamp = Stamp::of(st);
  {
    std::shared_lock guard(mutex_);
    auto known = paths_.find(std::string_view(candidate));
    if (known != paths_.end() && known->second.stamp == stamp && known->second.docBase == docBase) {
      if (real) *real = known->second.real;
      return known->second.inside ? Verdict::Inside : Verdict::Outside;
    }
  }

  char resolved[PATH_MAX];
  if (realpath(candidate, resolved) == nullptr) return Verdict::Unresolved;
  bool inside = staysInside(docBase, resolved);
  if (real) *real = resolved;
  // Kept only when the verdict is about the file st describes: the resolved
  // path has no links, so its stat is that file's.
  struct stat found;
  if (stat(resolved, &found) == 0 && found.st_dev == st.st_dev && found.st_ino == st.st_ino) {
    Resolution made{docBase, resolved, stamp, inside};
    decltype(paths_) dropped;
    std::lock_guard guard(mutex_);
    if (paths_.size() >= kMaxPaths) dropped.swap(paths_);
    paths_.insert_or_assign(candidate, std::move(made));
  }
  return inside ? Verdict::Inside : Verdict::Outside;
}

void PathResolver::clear() {
  std::lock_guard guard(mutex_);
  paths_.clear();
}

size_t PathResolver::paths() const {
  std::shared_lock guard(mutex_);
  return paths_.size();
}

}  // namespace yurn
