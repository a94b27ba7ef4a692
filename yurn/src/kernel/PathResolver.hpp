#pragma once
// Where a path below a document base really leads, remembered so that a
// request pays one stat, not a realpath (a readlink and a stat for every
// component), to learn that its file still lies inside the document base.
//
// The caller stats (or lstats) the candidate path, document base and path
// joined, as it would anyway, and hands the result in. An answer is kept
// with the stamp of that stat (device, inode, type, size, modification and
// change times) and given again only for a stat with the same stamp: a file
// replaced or changed, or a link or directory on the way swapped so that the
// path leads to another file, gives another stamp and a new resolution. The
// same unchanged file reached through a path that changed is the one case
// an old answer covers, and that file is the one this path led to before.
// A resolution whose real file is not the one the caller's stat describes
// (replaced meanwhile) answers that call only. Callers of one resolver stat
// the same way, so that their stamps compare.
//
// The table is bounded: when it is full it is emptied, and the paths in use
// come back with one resolution each.
//
// Locking: mutex_ guards paths_; a lookup takes it shared, keeping an answer
// exclusive. No system call is made under it.

#include <sys/stat.h>

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace yurn {

class PathResolver {
 public:
  // Resolutions kept.
  static constexpr size_t kMaxPaths = 4096;

  enum class Verdict {
    // Below the document base's real path and out of its WEB-INF and
    // META-INF directories (any letter case).
    Inside,
    // Elsewhere, or into a private directory.
    Outside,
    // realpath failed: nothing is known.
    Unresolved,
  };

  // What a file looked like when its path was resolved.
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    static Stamp of(const struct stat &st) noexcept;
    bool operator==(const Stamp &other) const noexcept;
  };

  PathResolver() = default;
  PathResolver(const PathResolver &) = delete;
  PathResolver &operator=(const PathResolver &) = delete;

  // Where candidate (docBase with a path after it), whose stat or lstat
  // just made is st, leads with every link, "." and ".." resolved. The real
  // path goes to *real when real is given and the verdict is not
  // Unresolved.
  Verdict resolve(const char *docBase, const char *candidate, const struct stat &st,
                  std::string *real = nullptr);

  // Drops every resolution.
  void clear();
  // Resolutions held now.
  size_t paths() const;

 private:
  struct Resolution {
    std::string docBase;
    std::string real;
    Stamp stamp;
    bool inside = false;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Resolution, Hash, std::equal_to<>> paths_;
};

}  // namespace yurn
