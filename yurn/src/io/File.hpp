#pragma once
// Files and directories: a File object (a path with its stat data, an entity
// tag, a digest and an optional mapping of the file's bytes), static helpers
// on paths and descriptors, and Dir, an iterator over a directory or over the
// matches of a glob pattern.
//
// Object operations report problems through their result and errno; only
// argument checks raise (AssertException). Static functions give false, -1 or
// NULL with errno for a NULL argument (EINVAL unless noted). File and Dir
// objects belong to one thread; a FileMapping may be shared between threads
// (the file cache does) and its bytes live as long as any holder keeps it.

#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

namespace yurn {

template <typename K, typename V>
class Table;
class FileCache;

// The bytes of a file taken by File::map. Modes "r" and "rz" hold a private
// copy in memory (for "rz" gzip-compressed at level 6), so that a file cut
// short on disk cannot fault its readers; "r+" is a shared read-write mapping
// whose changes reach the file.
class FileMapping {
  struct Key {
    explicit Key() = default;
  };

 public:
  enum class Storage { Heap, Mapped };
  // For File only (the key is private).
  // st: the file's stat when it was read.
  FileMapping(Key, std::string path, char *address, int64_t length, Storage storage,
              const struct stat &st, const char *mode);
  ~FileMapping();
  FileMapping(const FileMapping &) = delete;
  FileMapping &operator=(const FileMapping &) = delete;

  // The bytes; write through them only in mode "r+".
  const char *address() const noexcept { return address_; }
  char *address() noexcept { return address_; }
  // Bytes held: the compressed size for "rz".
  int64_t length() const noexcept { return length_; }
  // The file's modification time (seconds) when it was read.
  time_t mtime() const noexcept { return mtime_; }
  // Whether st, a stat of the path made now, is of the file as it was read:
  // the same file (device and inode), size, and modification and change
  // times to the nanosecond, which a file rewritten within its second or
  // replaced by another of the same size and time still tells apart.
  bool isCurrent(const struct stat &st) const noexcept;
  // "r", "r+" or "rz".
  const char *mode() const noexcept { return mode_; }
  bool isCompressed() const noexcept { return mode_[1] == 'z'; }
  const char *path() const noexcept { return path_.c_str(); }

  // Asks the file cache to drop the mapping after its last user returns it,
  // and to load the file anew on the next request: for a user that finds the
  // file changed on disk since mtime().
  void markForRelease() noexcept { release_.store(true); }
  bool isMarkedForRelease() const noexcept { return release_.load(); }
  // Users holding it through FileCache::get.
  int references() const noexcept { return references_.load(); }

 private:
  friend class File;
  friend class FileCache;

  const std::string path_;
  char *const address_;
  const int64_t length_;
  const Storage storage_;
  const time_t mtime_;
  // What isCurrent compares.
  const dev_t device_;
  const ino_t inode_;
  const off_t size_;
  const timespec modified_;
  const timespec changed_;
  char mode_[3] = {};
  std::atomic<int> references_{0};
  std::atomic<bool> release_{false};
  // The cache table holding the mapping, NULL when it is in none; guarded by
  // the cache's mutex.
  Table<const char *, std::shared_ptr<FileMapping>> *table_ = nullptr;
};

class File {
 public:
  static constexpr const char *SEPARATOR = "/";
  static constexpr char SEPARATOR_CHAR = '/';

  // Builds the path printf-style and examines it; an empty path or a failed
  // stat leaves no stat data. Raises AssertException "Illegal path parameter
  // value - null" for a NULL format.
  explicit File(const char *format, ...) __attribute__((format(printf, 2, 3)));
  ~File();
  File(const File &) = delete;
  File &operator=(const File &) = delete;

  // Replaces the path, drops the mapping and the entity tag and examines the
  // new path. Raises as the constructor.
  File &reset(const char *format, ...) __attribute__((format(printf, 2, 3)));
  // Drops the mapping and the entity tag and examines the path again.
  File &update();

  const char *getPath() const noexcept { return path_.c_str(); }
  // From the stat data of the last examination; -1 without stat data.
  time_t getMtime() const noexcept;
  time_t getCtime() const noexcept;
  time_t getAtime() const noexcept;
  int64_t getSize() const noexcept;
  // Permission bits (with set-id and sticky bits).
  int getMod() const noexcept;
  // Type letter: 'r' regular, 'd' directory, 'c' character device, 'b' block
  // device, 'p' fifo, 's' socket, 'l' link (links are followed, so it does
  // not occur), '?' any other and without stat data.
  char getType() const noexcept;
  // Whether the last examination succeeded.
  bool exist() const noexcept { return hasStat_; }
  // True for a regular file and also without stat data.
  bool isaFile() const noexcept;
  // Changes the file's permission bits; false without stat data or when
  // chmod fails.
  bool setMod(int mode) noexcept;
  // "\"<mtime>-<size>\"", computed once; empty without stat data.
  const char *etag() noexcept;
  // Lower-case hex digest of the whole file by an algorithm name the TLS
  // library knows ("md5", "sha256"), or NULL with errno ENOENT without stat
  // data, EINVAL when the digest fails, or the open error. Raises what
  // Crypto::digestStream raises for digests over 63 bytes.
  const char *md(const char *algorithm);
  // Takes the file's bytes in mode "r", "r+" or "rz" (above); an existing
  // mapping is returned whatever the mode. NULL with errno ENOENT when the
  // path cannot be examined, ENODATA for a size below 1, EINVAL for a file
  // that is not regular or a mode not beginning with 'r', EIO when
  // compression fails, else the open or map error.
  std::shared_ptr<FileMapping> map(const char *mode);
  // Takes the bytes of the open file fd read-write and shared, as mode "r+"
  // does, for a file that has no path to open it by; name is the mapping's
  // path. fd stays the caller's. NULL with errno EINVAL for a file that is
  // not regular, ENODATA for a size below 1, else the stat or map error.
  static std::shared_ptr<FileMapping> map(int fd, const char *name);
  // Drops this object's hold on the mapping; other holders keep theirs.
  // True.
  bool unmap() noexcept;

  // Opens path in mode "r", "r+", "w", "w+", "a" or "a+" (as fopen) with
  // close-on-exec and non-blocking flags. Files created get permissions,
  // 0644 or tighter (wider bits are ignored), less the process mask. -1 with
  // errno; EINVAL for another mode.
  static int open(const char *path, const char *mode, mode_t permissions = 0644);
  // The same as a blocking C stream, or NULL.
  static FILE *fopen(const char *path, const char *mode, mode_t permissions = 0644);
  // Closes fd. An interrupted close counts as done: the descriptor is gone
  // either way, and closing it again could close another thread's file.
  static bool close(int fd);
  // Whether fd became readable (writable) within milliseconds.
  static bool canRead(int fd, int milliseconds);
  static bool canWrite(int fd, int milliseconds);

  // From stat (links followed); -1 when it fails.
  static time_t mtime(const char *path);
  static time_t ctime(const char *path);
  static time_t atime(const char *path);
  static int64_t size(const char *path);
  static bool isFile(const char *path);
  static bool isDirectory(const char *path);
  static bool existFile(const char *path);
  // Whether the file system of path keeps what it has looked up in the
  // kernel's caches, so that a stat of a file looked up a moment ago waits
  // on nothing: local disk and memory file systems. Network and user-space
  // file systems may ask their server at any look-up.
  static bool isLocalFileSystem(const char *path);
  // Type letter as getType; '?' when stat fails.
  static char type(const char *path);
  // Permission bits, or owner; -1 with errno EINVAL when stat fails.
  static int mod(const char *path);
  static int64_t getUid(const char *path);
  static bool chmod(const char *path, mode_t mode);
  // The process's file-creation mask, read without changing it.
  static mode_t umask();
  // Sets the mask; returns the previous one.
  static mode_t setUmask(mode_t mask);
  // access() for read, write and execute.
  static bool isReadable(const char *path);
  static bool isWritable(const char *path);
  static bool isExecutable(const char *path);
  // Removes a file or an empty directory; NULL: ENOENT.
  static bool remove(const char *path);
  // Renames, replacing an existing target; a NULL argument: ENOENT.
  static bool rename(const char *from, const char *to);

  // Path texts. basename: the part after the last '/', or the whole path; a
  // NULL or empty path is returned unchanged.
  static const char *basename(const char *path);
  static char *basename(char *path);
  // In place: cut after the last '/' (which stays), or "." when there is
  // none; NULL and "" are returned unchanged.
  static char *dirname(char *path);
  // The text after the last '.' of the whole path ("/a.d/file" gives
  // "d/file"); NULL when there is none or the path is NULL or empty.
  static const char *extension(const char *path);
  static char *extension(char *path);
  // In place: the base name without its last extension, at most 256
  // characters ("/x/y/servlet.clazz" becomes "servlet"). NULL stays NULL.
  static char *noExtension(char *path);
  // In place: removes trailing '/' and white space, never the first
  // character.
  static char *removeTrailingSeparator(char *path);
  static bool isPathAbsolute(const char *path);
  // realpath() into buffer (PATH_MAX bytes); NULL on failure.
  static char *getRealPath(const char *path, char *buffer);
  // The system's text for the current errno.
  static const char *getLastError();

 private:
  void setPath(const char *format, va_list ap);
  bool examine() noexcept;

  std::string path_;
  bool hasStat_ = false;
  struct stat stat_ = {};
  // Room for any two 64-bit numbers, though realistic tags take 26 bytes.
  char etag_[48] = {};
  // 128 hex characters, the longest digest, and a NUL.
  char digest_[129] = {};
  std::shared_ptr<FileMapping> mapping_;
};

// Iterates over the entries of a directory ("." and ".." included, in
// directory order) or over the matches of a glob pattern (unsorted), handing
// out the same File each time, reset to the entry's path: a caller that keeps
// an entry copies its path before the next call.
class Dir {
  struct Key {
    explicit Key() = default;
  };

 public:
  // A directory iterator, or NULL with errno when the directory cannot be
  // opened or a relative path resolved. Raises AssertException "Illegal
  // parameter value - null" for a NULL format and "path too long" for a path
  // over 4095 characters.
  static std::unique_ptr<Dir> open(const char *format, ...) __attribute__((format(printf, 1, 2)));
  // An iterator over the matches of a glob pattern; NULL with errno (ENOENT
  // when the system gave none) when nothing matches or globbing fails.
  // Raises as open.
  static std::unique_ptr<Dir> glob(const char *format, ...) __attribute__((format(printf, 1, 2)));
  // For open and glob only (the key is private).
  Dir(Key, bool isGlob);
  ~Dir();
  Dir(const Dir &) = delete;
  Dir &operator=(const Dir &) = delete;

  // The next entry: base path + name for a directory; a glob match, prefixed
  // with the base path when relative. NULL after the last.
  File *next();
  // Back to the first entry, position 0.
  void rewind();
  // Entries handed out by next() since creation or the last rewind.
  int pos() const noexcept { return position_; }
  // The base path, ending in "/": the directory (resolved when relative), or
  // for a glob the resolved directory part of an absolute pattern or the
  // working directory.
  const char *getPath() const noexcept { return base_.c_str(); }
  // Calls apply for every entry from the first, then rewinds. Raises
  // AssertException when apply is empty.
  void map(const std::function<void(File &)> &apply);

  // mkdir with mode, or 0755 when mode is 0, then chmod to mode when it is
  // not 0 (the process mask does not narrow it). False with errno EINVAL on
  // failure.
  static bool mkdir(const char *path, mode_t mode);
  // File::remove; NULL: EINVAL.
  static bool remove(const char *path);
  static bool chdir(const char *path);
  // getcwd; NULL with EINVAL for a NULL buffer.
  static char *cwd(char *buffer, size_t size);

 private:
  static std::string formatPath(const char *format, va_list ap);
  void reachEntry(const char *name);

  const bool isGlob_;
  int position_ = 0;
  File file_;
  std::string base_;
  DIR *stream_ = nullptr;
  glob_t matches_ = {};
  bool globbed_ = false;
  // Index of the last match handed out; -1 before the first.
  int index_ = -1;
};

}  // namespace yurn
