/*
 * Wraps the system calls for files, path texts and directory walks. A File keeps a path with the
 * result of its last stat, and its getters answer from that data until update, reset or map
 * examines the path again. map hands out a shared FileMapping that owns a heap copy or an mmap
 * region and needs neither the File nor the descriptor afterwards. Many static functions go
 * through statPath or openPath, which turn a NULL path into EINVAL. Dir walks a readdir stream or
 * a stored glob result and passes each name through reachEntry into one reused File, so each step
 * costs a stat.
 */
#include "io/File.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "exceptions/Exception.hpp"
#include "log/Error.hpp"
#include "system/Crypto.hpp"
#include "system/Net.hpp"
#include "system/System.hpp"
#include "util/Str.hpp"

namespace yurn {

namespace {

// Dir formats paths into this many bytes.
constexpr int kPathSize = 4096;
// File::noExtension keeps at most this many characters.
constexpr int kNameLimit = 256;
// gzip member as zlib's gzip file functions write it in mode "wb6".
constexpr int kGzipLevel = 6;
// MAX_WBITS is 15; the added 16 makes zlib write a gzip header and trailer instead of its own
// format.
constexpr int kGzipWindowBits = MAX_WBITS + 16;
constexpr int kGzipMemLevel = 8;

// The buffers come from malloc, and gzip shrinks them with realloc, so they must go back through
// free, not delete.
struct FreeBytes {
  void operator()(char *bytes) const noexcept { std::free(bytes); }
};
using Bytes = std::unique_ptr<char, FreeBytes>;

// Closes a descriptor when leaving scope and keeps errno as it was.
struct Descriptor {
  // May be -1 after a failed open: the close then only sets EBADF, which the destructor undoes, so
  // the caller still sees the open error.
  int fd;
  ~Descriptor() {
    int saved = errno;
    File::close(fd);
    errno = saved;
  }
};

char typeLetter(mode_t mode) {
  if (S_ISREG(mode)) return 'r';
  if (S_ISDIR(mode)) return 'd';
  if (S_ISCHR(mode)) return 'c';
  if (S_ISBLK(mode)) return 'b';
  if (S_ISFIFO(mode)) return 'p';
  if (S_ISSOCK(mode)) return 's';
  if (S_ISLNK(mode)) return 'l';
  return '?';
}

// The open flags of a mode text, or -1.
int openFlags(const char *mode) {
  struct Mode {
    const char *text;
    int flags;
  };
  static constexpr Mode modes[] = {
      {"r", O_RDONLY},
      {"r+", O_RDWR},
      {"w", O_WRONLY | O_CREAT | O_TRUNC},
      {"w+", O_RDWR | O_CREAT | O_TRUNC},
      {"a", O_WRONLY | O_CREAT | O_APPEND},
      {"a+", O_RDWR | O_CREAT | O_APPEND},
  };
  // The whole text must match, so "rb" or "r+b" yields -1 even though the C library accepts them.
  if (mode)
    for (const Mode &m : modes)
      if (strcmp(mode, m.text) == 0) return m.flags;
  return -1;
}

int openPath(const char *path, const char *mode, mode_t permissions, int extra) {
  // O_RDONLY is 0, so failure has to be tested as a negative value, not as zero.
  int flags = openFlags(mode);
  if (!path || flags < 0) {
    errno = EINVAL;
    return -1;
  }
  // Never wider than 0644: the process leaves no world-writable file behind,
  // whatever its mask.
  return ::open(path, flags | O_CLOEXEC | extra, permissions & 0644);
}

bool statPath(const char *path, struct stat *sb) {
  if (!path) {
    errno = EINVAL;
    return false;
  }
  return ::stat(path, sb) == 0;
}

// Reads up to size bytes of fd; the count read, or -1 with errno.
int64_t readAll(int fd, char *bytes, int64_t size) {
  // A single read may deliver less than asked, so the loop goes on until size bytes are in or the
  // file ends. A file that has become shorter gives a count below size, not an error.
  int64_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, bytes + got, std::min<int64_t>(size - got, INT_MAX));
    if (n > 0) {
      got += n;
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return got;
}

// The zeroed stream makes zlib use its default allocator. started keeps deflateEnd away from a
// stream whose initialisation failed, and the destructor covers every return of gzip.
struct Deflater {
  z_stream stream = {};
  bool started = false;
  ~Deflater() {
    if (started) deflateEnd(&stream);
  }
};

// A gzip member of the bytes, or NULL after a debug message.
Bytes gzip(const char *bytes, int64_t length, int64_t &compressedLength) {
  Deflater z;
  int status = deflateInit2(&z.stream, kGzipLevel, Z_DEFLATED, kGzipWindowBits, kGzipMemLevel,
                            Z_DEFAULT_STRATEGY);
  z.started = status == Z_OK;
  // The bound depends on the level, window and memory settings, so it can be asked for only after
  // deflateInit2 has succeeded.
  uLong bound = z.started ? deflateBound(&z.stream, length) : 0;
  Bytes out(z.started ? static_cast<char *>(std::malloc(bound)) : nullptr);
  if (z.started && !out) status = Z_MEM_ERROR;
  // Each round works out pointers and remaining counts from total_in and total_out, so a partly
  // consumed slice simply continues. With 5368709120 bytes the first round offers 4294967295; once
  // those are taken, 1073741825 remain for the next.
  while (status == Z_OK) {
    // avail_in and avail_out are 32-bit: larger files go through in slices.
    uLong inLeft = length - z.stream.total_in;
    uLong outLeft = bound - z.stream.total_out;
    z.stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes)) + z.stream.total_in;
    z.stream.avail_in = static_cast<uInt>(std::min<uLong>(inLeft, UINT_MAX));
    z.stream.next_out = reinterpret_cast<Bytef *>(out.get()) + z.stream.total_out;
    z.stream.avail_out = static_cast<uInt>(std::min<uLong>(outLeft, UINT_MAX));
    // Z_FINISH ends the gzip member, so it may be passed only when the rest of the input fits in
    // this slice.
    status = deflate(&z.stream, inLeft <= UINT_MAX ? Z_FINISH : Z_NO_FLUSH);
    // The bound leaves room for everything, so a stall is a failure.
    if (status == Z_BUF_ERROR) break;
  }
  if (status != Z_STREAM_END) {
    const char *reason = z.stream.msg ? z.stream.msg : zError(status);
    Error::debug("File_map: compression failed -- %s\n", reason);
    return nullptr;
  }
  compressedLength = static_cast<int64_t>(z.stream.total_out);
  // Give back what the bound reserved beyond the compressed size.
  if (char *fitted = static_cast<char *>(std::realloc(out.get(), compressedLength))) {
    // A successful realloc has already disposed of the old block, so out must let go of it without
    // freeing. If realloc fails, the old block is still valid and is returned at its full size.
    out.release();
    out.reset(fitted);
  }
  return out;
}

// The mask as the kernel reports it, or -1 on kernels that do not.
int readUmask() {
  FILE *status = ::fopen("/proc/self/status", "re");
  if (!status) return -1;
  int mask = -1;
  char line[256];
  while (fgets(line, sizeof line, status))
    if (strncmp(line, "Umask:", 6) == 0) {
      // The kernel prints the mask in octal: "0022" becomes 18, which is 022.
      mask = static_cast<int>(strtol(line + 6, nullptr, 8));
      break;
    }
  ::fclose(status);
  return mask;
}

}  // namespace

FileMapping::FileMapping(Key, std::string path, char *address, int64_t length, Storage storage,
                         const struct stat &st, const char *mode)
    : path_(std::move(path)),
      address_(address),
      length_(length),
      storage_(storage),
      mtime_(st.st_mtime),
      device_(st.st_dev),
      inode_(st.st_ino),
      size_(st.st_size),
      modified_(st.st_mtim),
      changed_(st.st_ctim) {
  // Two characters and the NUL fill mode_. For "r" the second stays NUL, which is what
  // isCompressed relies on.
  Str::copy(mode_, mode, 2);
}

bool FileMapping::isCurrent(const struct stat &st) const noexcept {
  // The change time also catches a rewritten file whose modification time was set back. It moves
  // on a chmod too, so a file with unchanged bytes can count as no longer current.
  return st.st_ino == inode_ && st.st_dev == device_ && st.st_size == size_ &&
         st.st_mtim.tv_sec == modified_.tv_sec && st.st_mtim.tv_nsec == modified_.tv_nsec &&
         st.st_ctim.tv_sec == changed_.tv_sec && st.st_ctim.tv_nsec == changed_.tv_nsec;
}

FileMapping::~FileMapping() {
  // The storage kind picks the matching release call: munmap needs the same length that was
  // mapped, while heap bytes came from malloc.
  if (storage_ == Storage::Mapped)
    munmap(address_, length_);
  else
    std::free(address_);
}

File::File(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  setPath(format, ap);
  va_end(ap);
  examine();
}

File::~File() = default;

void File::setPath(const char *format, va_list ap) {
  if (!format) THROW(AssertException, "%s", "Illegal path parameter value - null");
  // The text is complete before path_ is assigned, so the arguments may point into the old path.
  path_ = Str::vformat(format, ap);
}

bool File::examine() noexcept {
  // After a failed stat the contents of stat_ mean nothing; each reader must test hasStat_ first.
  hasStat_ = !path_.empty() && ::stat(path_.c_str(), &stat_) == 0;
  return hasStat_;
}

File &File::reset(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  // Set before update, which examines the new path. If this raises, the old path, mapping and tag
  // are still in place.
  setPath(format, ap);
  va_end(ap);
  return update();
}

File &File::update() {
  mapping_.reset();
  etag_[0] = '\0';
  examine();
  return *this;
}

time_t File::getMtime() const noexcept { return hasStat_ ? stat_.st_mtime : -1; }
time_t File::getCtime() const noexcept { return hasStat_ ? stat_.st_ctime : -1; }
time_t File::getAtime() const noexcept { return hasStat_ ? stat_.st_atime : -1; }
int64_t File::getSize() const noexcept { return hasStat_ ? stat_.st_size : -1; }
int File::getMod() const noexcept {
  return hasStat_ ? static_cast<int>(stat_.st_mode & 07777) : -1;
}
char File::getType() const noexcept { return hasStat_ ? typeLetter(stat_.st_mode) : '?'; }
bool File::isaFile() const noexcept { return !hasStat_ || S_ISREG(stat_.st_mode); }

bool File::setMod(int mode) noexcept {
  if (!hasStat_ || ::chmod(path_.c_str(), mode) != 0) return false;
  // Keeps the cached type bits and swaps the rest: 0100644 with mode 0600 becomes 0100600, so
  // getMod is right without another stat.
  stat_.st_mode = (stat_.st_mode & S_IFMT) | (mode & 07777);
  return true;
}

const char *File::etag() noexcept {
  // An empty etag_ means "not computed yet"; whatever refreshes stat_ has to clear it, as update
  // and map do.
  if (hasStat_ && !*etag_)
    snprintf(etag_, sizeof etag_, "\"%ld-%lld\"", static_cast<long>(stat_.st_mtime),
             static_cast<long long>(stat_.st_size));
  return etag_;
}

const char *File::md(const char *algorithm) {
  // The result lives in digest_, so the next call of md on this object overwrites it.
  static_assert(sizeof digest_ > Crypto::kDigestSize);
  if (!hasStat_) {
    errno = ENOENT;
    return nullptr;
  }
  Descriptor file{open(path_.c_str(), "r")};
  if (file.fd < 0) return nullptr;
  if (!Crypto::digestStream(algorithm, file.fd, digest_)) {
    // Survives the return, because Descriptor restores errno after closing the file.
    errno = EINVAL;
    return nullptr;
  }
  return digest_;
}

std::shared_ptr<FileMapping> File::map(const char *mode) {
  // No stat happens here: a change on disk goes unnoticed until unmap, update or reset drops the
  // mapping.
  if (mapping_) return mapping_;
  // The examination below may bring a new time and size, which would leave the old tag stale.
  etag_[0] = '\0';
  if (!examine()) {
    errno = ENOENT;
    return nullptr;
  }
  // Tested before the file type, so a fifo, whose size is 0, ends in ENODATA rather than EINVAL.
  if (stat_.st_size < 1) {
    errno = ENODATA;
    return nullptr;
  }
  // The first character is checked before mode[1] is read, so that read is at worst the NUL. Any
  // second character other than '+' or 'z' is treated as plain "r".
  if (!S_ISREG(stat_.st_mode) || !mode || mode[0] != 'r') {
    errno = EINVAL;
    return nullptr;
  }
  const bool writable = mode[1] == '+';
  const bool compressed = mode[1] == 'z';
  const int64_t size = stat_.st_size;
  Descriptor file{open(path_.c_str(), writable ? "r+" : "r")};
  if (file.fd < 0) return nullptr;
  // The file opened may have replaced the one examined.
  struct stat opened;
  if (fstat(file.fd, &opened) != 0) return nullptr;
  if (writable) {
    // A shared writable mapping needs a descriptor open for reading and writing, hence "r+" above.
    // The mapping stays valid when the descriptor is closed on return.
    void *address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
    if (address == MAP_FAILED) return nullptr;
    mapping_ =
        std::make_shared<FileMapping>(FileMapping::Key{}, path_, static_cast<char *>(address), size,
                                      FileMapping::Storage::Mapped, opened, "r+");
    return mapping_;
  }
  // A copy rather than a mapping: a private mapping of a file that shrinks on
  // disk faults with SIGBUS when its lost pages are read.
  Bytes bytes(static_cast<char *>(std::malloc(size)));
  if (!bytes) {
    errno = ENOMEM;
    return nullptr;
  }
  // From here on length, not size, is the number of valid bytes.
  int64_t length = readAll(file.fd, bytes.get(), size);
  if (length < 0) return nullptr;
  if (length == 0) {
    errno = ENODATA;
    return nullptr;
  }
  if (compressed) {
    // length can be both input and output: the input is passed by value, and gzip writes the
    // result only at its end. The uncompressed copy is freed by the assignment.
    bytes = gzip(bytes.get(), length, length);
    if (!bytes) {
      errno = EIO;
      return nullptr;
    }
  }
  mapping_ =
      std::make_shared<FileMapping>(FileMapping::Key{}, path_, bytes.get(), length,
                                    FileMapping::Storage::Heap, opened, compressed ? "rz" : "r");
  // Given up only once the FileMapping exists; if make_shared throws, bytes still frees the
  // buffer.
  bytes.release();
  return mapping_;
}

std::shared_ptr<FileMapping> File::map(int fd, const char *name) {
  struct stat st;
  if (fstat(fd, &st) != 0) return nullptr;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return nullptr;
  }
  if (st.st_size < 1) {
    errno = ENODATA;
    return nullptr;
  }
  // fd must be open for reading and writing, or mmap fails with EACCES. The caller may close it
  // afterwards without harming the mapping.
  void *address = mmap(nullptr, st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return nullptr;
  return std::make_shared<FileMapping>(FileMapping::Key{}, name ? name : "",
                                       static_cast<char *>(address), st.st_size,
                                       FileMapping::Storage::Mapped, st, "r+");
}

bool File::unmap() noexcept {
  mapping_.reset();
  return true;
}

int File::open(const char *path, const char *mode, mode_t permissions) {
  // O_NONBLOCK keeps the open of a fifo without a partner from hanging. fopen leaves it out, since
  // stdio would report a read that has to wait as an error.
  return openPath(path, mode, permissions, O_NONBLOCK);
}

FILE *File::fopen(const char *path, const char *mode, mode_t permissions) {
  int fd = openPath(path, mode, permissions, 0);
  if (fd < 0) return nullptr;
  FILE *stream = fdopen(fd, mode);
  if (!stream) {
    int saved = errno;
    close(fd);
    errno = saved;
  }
  return stream;
}

bool File::close(int fd) {
  // Linux releases the descriptor even when close is interrupted.
  return ::close(fd) == 0 || errno == EINTR;
}

bool File::canRead(int fd, int milliseconds) { return Net::canRead(fd, milliseconds); }
bool File::canWrite(int fd, int milliseconds) { return Net::canWrite(fd, milliseconds); }

time_t File::mtime(const char *path) {
  struct stat sb;
  return statPath(path, &sb) ? sb.st_mtime : -1;
}

time_t File::ctime(const char *path) {
  struct stat sb;
  return statPath(path, &sb) ? sb.st_ctime : -1;
}

time_t File::atime(const char *path) {
  struct stat sb;
  return statPath(path, &sb) ? sb.st_atime : -1;
}

int64_t File::size(const char *path) {
  struct stat sb;
  return statPath(path, &sb) ? sb.st_size : -1;
}

bool File::isFile(const char *path) {
  struct stat sb;
  return statPath(path, &sb) && S_ISREG(sb.st_mode);
}

bool File::isDirectory(const char *path) {
  struct stat sb;
  return statPath(path, &sb) && S_ISDIR(sb.st_mode);
}

bool File::existFile(const char *path) {
  struct stat sb;
  return statPath(path, &sb);
}

bool File::isLocalFileSystem(const char *path) {
  struct statfs fs;
  if (statfs(path, &fs) != 0) return false;
  // Unsigned, because some of these constants, Btrfs's for one, do not fit in a signed 32-bit
  // integer.
  switch (static_cast<unsigned long>(fs.f_type)) {
    // ext2 and ext3 carry the same number, so they count as local too.
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case SQUASHFS_MAGIC:
      return true;
    // Anything unlisted counts as not local, so a new file system has to be added above to be
    // recognised.
    default:
      return false;
  }
}

char File::type(const char *path) {
  struct stat sb;
  return statPath(path, &sb) ? typeLetter(sb.st_mode) : '?';
}

int File::mod(const char *path) {
  struct stat sb;
  if (statPath(path, &sb)) return static_cast<int>(sb.st_mode & 07777);
  errno = EINVAL;
  return -1;
}

int64_t File::getUid(const char *path) {
  struct stat sb;
  // User ids are unsigned 32-bit values; the wider result keeps each of them distinct from -1.
  if (statPath(path, &sb)) return sb.st_uid;
  errno = EINVAL;
  return -1;
}

bool File::chmod(const char *path, mode_t mode) {
  if (!path) {
    errno = EINVAL;
    return false;
  }
  return ::chmod(path, mode) == 0;
}

mode_t File::umask() {
  // 0 is a valid mask, so only a negative value leads to the fallback.
  if (int mask = readUmask(); mask >= 0) return static_cast<mode_t>(mask);
  // Reading the mask means setting it; the tightest mask in between keeps a
  // file another thread creates meanwhile from coming out too open.
  mode_t mask = ::umask(0777);
  ::umask(mask);
  return mask;
}

mode_t File::setUmask(mode_t mask) { return ::umask(mask); }

bool File::isReadable(const char *path) {
  if (!path) return errno = EINVAL, false;
  // access checks against the real user and group ids, so in a set-id process the answer can
  // differ from what open would do.
  return access(path, R_OK) == 0;
}

bool File::isWritable(const char *path) {
  if (!path) return errno = EINVAL, false;
  return access(path, W_OK) == 0;
}

bool File::isExecutable(const char *path) {
  if (!path) return errno = EINVAL, false;
  return access(path, X_OK) == 0;
}

bool File::remove(const char *path) {
  if (!path) return errno = ENOENT, false;
  return ::remove(path) == 0;
}

bool File::rename(const char *from, const char *to) {
  if (!from || !to) return errno = ENOENT, false;
  // The leading :: is essential: without it the name would find this member and call itself for
  // ever.
  return ::rename(from, to) == 0;
}

const char *File::basename(const char *path) {
  if (!path || !*path) return path;
  const char *slash = strrchr(path, '/');
  // A path ending in '/' gives an empty text: "/x/y/" has nothing after its last slash.
  return slash ? slash + 1 : path;
}

char *File::basename(char *path) {
  return const_cast<char *>(basename(static_cast<const char *>(path)));
}

char *File::dirname(char *path) {
  // "" has no room for ".".
  if (!path || !*path) return path;
  // "/a/b" becomes "/a/" and "/a" becomes "/". Even for a trailing slash, slash[1] is inside the
  // string: it is the NUL.
  if (char *slash = strrchr(path, '/'))
    slash[1] = '\0';
  else
    strcpy(path, ".");
  return path;
}

const char *File::extension(const char *path) {
  if (!path || !*path) return nullptr;
  const char *dot = strrchr(path, '.');
  // "name." gives an empty text, not NULL.
  return dot ? dot + 1 : nullptr;
}

char *File::extension(char *path) {
  return const_cast<char *>(extension(static_cast<const char *>(path)));
}

char *File::noExtension(char *path) {
  if (!path) return nullptr;
  // The local copy is needed because the base name lies inside path, and strcpy must not work on
  // overlapping text. Only the last extension goes: "a.tar.gz" becomes "a.tar".
  char name[kNameLimit + 1];
  Str::copy(name, basename(path), kNameLimit);
  if (char *dot = strrchr(name, '.')) *dot = '\0';
  // Never longer than the path it came from, so it fits in place.
  strcpy(path, name);
  return path;
}

char *File::removeTrailingSeparator(char *path) {
  if (!path || !*path) return path;
  // Stopping at the first character keeps the root: "///" becomes "/", and "/a/b/ /" becomes
  // "/a/b".
  char *end = path + strlen(path) - 1;
  while (end > path && (*end == '/' || isspace(static_cast<unsigned char>(*end)))) *end-- = '\0';
  return path;
}

bool File::isPathAbsolute(const char *path) { return path && *path == '/'; }

char *File::getRealPath(const char *path, char *buffer) {
  if (!path || !buffer) {
    errno = EINVAL;
    return nullptr;
  }
  return realpath(path, buffer);
}

const char *File::getLastError() { return System::getLastError(); }

Dir::Dir(Key, bool isGlob) : isGlob_(isGlob), file_("%s", "") {}

Dir::~Dir() {
  if (stream_) closedir(stream_);
  if (globbed_) globfree(&matches_);
}

std::string Dir::formatPath(const char *format, va_list ap) {
  if (!format) THROW(AssertException, "%s", "Illegal parameter value - null");
  std::string path = Str::vformat(format, ap);
  if (path.size() >= kPathSize) THROW(AssertException, "%s", "path too long");
  return path;
}

std::unique_ptr<Dir> Dir::open(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string path = formatPath(format, ap);
  va_end(ap);
  auto dir = std::make_unique<Dir>(Key{}, false);
  if (File::isPathAbsolute(path.c_str())) {
    dir->base_ = path;
  } else {
    char resolved[PATH_MAX];
    // Resolved now, so that a later chdir does not change which files the entry paths name. An
    // absolute path is kept as given, with its symbolic links.
    if (!realpath(path.c_str(), resolved)) return nullptr;
    dir->base_ = resolved;
  }
  if (dir->base_.empty() || dir->base_.back() != '/') dir->base_ += '/';
  dir->stream_ = opendir(dir->base_.c_str());
  if (!dir->stream_) return nullptr;
  return dir;
}

std::unique_ptr<Dir> Dir::glob(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string pattern = formatPath(format, ap);
  va_end(ap);
  auto dir = std::make_unique<Dir>(Key{}, true);
  // glob need not set errno when nothing matches; clearing it first keeps an older error from
  // being taken for this one.
  errno = 0;
  int status = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &dir->matches_);
  // glob may have allocated even when it fails.
  dir->globbed_ = true;
  if (status != 0) {
    if (errno == 0) errno = ENOENT;
    return nullptr;
  }
  char resolved[PATH_MAX];
  if (File::isPathAbsolute(pattern.c_str())) {
    File::dirname(pattern.data());
    // A directory part with wildcards of its own does not resolve; it stays.
    dir->base_ = realpath(pattern.c_str(), resolved) ? resolved : pattern.c_str();
  } else {
    if (!getcwd(resolved, sizeof resolved)) return nullptr;
    dir->base_ = resolved;
  }
  if (dir->base_.back() != '/') dir->base_ += '/';
  return dir;
}

void Dir::reachEntry(const char *name) {
  // Names go in as arguments, never as the format, so a '%' in a file name stays literal. reset
  // also drops whatever the previous entry had mapped.
  if (isGlob_ && File::isPathAbsolute(name))
    file_.reset("%s", name);
  else
    file_.reset("%s%s", base_.c_str(), name);
}

File *Dir::next() {
  const char *name = nullptr;
  // index_ moves only when there is another match: with two matches it goes from -1 to 0 to 1 and
  // stays, so further calls keep returning NULL.
  if (isGlob_) {
    if (index_ + 1 < static_cast<int>(matches_.gl_pathc)) name = matches_.gl_pathv[++index_];
  } else if (struct dirent *entry = readdir(stream_)) {
    name = entry->d_name;
  }
  if (!name) return nullptr;
  reachEntry(name);
  position_++;
  return &file_;
}

void Dir::rewind() {
  // A glob replays the matches found at creation, while rewinddir makes the stream reflect the
  // directory as it is now.
  position_ = 0;
  if (isGlob_)
    index_ = -1;
  else
    rewinddir(stream_);
}

void Dir::map(const std::function<void(File &)> &apply) {
  ASSERT_MSG(apply, "The function to apply is missing");
  // Every call of apply gets the same File, so it must copy what it wants to keep. If apply
  // throws, the iterator stays at that entry.
  rewind();
  while (File *file = next()) apply(*file);
  rewind();
}

// The chmod restores bits the mask removed: mode 0775 under mask 022 is created as 0755, then
// raised to 0775.
bool Dir::mkdir(const char *path, mode_t mode) {
  // 0755 rather than 0777: no world-writable directory, whatever the mask.
  if (!path || ::mkdir(path, mode ? mode : 0755) != 0 || (mode && ::chmod(path, mode) != 0)) {
    errno = EINVAL;
    return false;
  }
  return true;
}

bool Dir::remove(const char *path) {
  if (!path) return errno = EINVAL, false;
  return File::remove(path);
}

bool Dir::chdir(const char *path) {
  if (!path) return errno = EINVAL, false;
  return ::chdir(path) == 0;
}

char *Dir::cwd(char *buffer, size_t size) {
  // Refused here because glibc's getcwd would allocate a buffer for NULL, which the caller would
  // have to free.
  if (!buffer) {
    errno = EINVAL;
    return nullptr;
  }
  return getcwd(buffer, size);
}

}  // namespace yurn
