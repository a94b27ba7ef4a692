#include "io/FileInputStream.hpp"

#include <unistd.h>

#include <cerrno>

#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "system/System.hpp"

namespace yurn {

namespace {

int openForReading(const File &file) {
  int fd = File::open(file.getPath(), "r");
  if (fd < 0)
    THROW(IOException, "Error opening '%s' for reading: %s", file.getPath(),
          System::getLastError());
  return fd;
}

}  // namespace

FileInputStream::FileInputStream(const File &file) : fd_(openForReading(file)), stream_(fd_) {}

FileInputStream::~FileInputStream() {
  if (!closed_) File::close(fd_);
}

bool FileInputStream::close() {
  if (closed_) return true;
  closed_ = true;
  // The descriptor is released even when close reports an error; closing the
  // number again could close a file opened since.
  int fd = fd_;
  fd_ = -1;
  if (!File::close(fd)) THROW(IOException, "%s", System::getLastError());
  return true;
}

void FileInputStream::checkRead() {
  if (!stream_.isClosed()) return;
  if (error_ == 0) error_ = errno ? errno : EIO;
  THROW(IOException, "%s", System::getError(error_));
}

int FileInputStream::read() {
  if (closed_) THROW(IOException, "%s", System::getError(EBADF));
  int c = stream_.read();
  checkRead();
  return c;
}

char *FileInputStream::readLine(char *s, int size) {
  if (closed_) THROW(IOException, "%s", System::getError(EBADF));
  char *line = stream_.readLine(s, size);
  checkRead();
  return line;
}

int FileInputStream::readBytes(void *b, int len) {
  if (closed_) THROW(IOException, "%s", System::getError(EBADF));
  int n = stream_.readBytes(b, len);
  checkRead();
  return n;
}

off_t FileInputStream::pos() const noexcept { return lseek(fd_, 0, SEEK_CUR); }

off_t FileInputStream::seek(off_t offset, char whence) {
  stream_.clear();
  off_t current = lseek(fd_, 0, SEEK_CUR);
  if (current < 0) return -1;
  // From here on the descriptor stands at the end until a seek moves it.
  off_t end = lseek(fd_, 0, SEEK_END);
  if (end < 0) return -1;
  switch (whence) {
    case 'c':
      // current is not negative, so only a move past any end can overflow.
      if (__builtin_add_overflow(offset, current, &offset)) return end;
      [[fallthrough]];
    case 'a':
      return offset >= end ? end : lseek(fd_, offset, SEEK_SET);
    case 'e':
      return offset >= 0 ? end : lseek(fd_, offset, SEEK_END);
    default:
      errno = EINVAL;
      return -1;
  }
}

bool FileInputStream::rewind() {
  stream_.clear();
  return lseek(fd_, 0, SEEK_SET) == 0;
}

}  // namespace yurn
