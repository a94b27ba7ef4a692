/*
 * Writes text and raw bytes to a file through a buffered OutputStream, turning its failures into
 * IOException. Output calls first check that the file is still open, then hand the data to the
 * stream, then look at whether the stream has closed itself, the sign of a failed write. The errno
 * of the first failure is remembered, so later calls report the same cause.
 */
#include "io/FileOutputStream.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "system/System.hpp"
#include "util/VaCall.hpp"

namespace yurn {

namespace {

int openForWriting(const File &file, FileOutputStream::Mode mode) {
  int fd = File::open(file.getPath(), mode == FileOutputStream::Mode::Append ? "a" : "w");
  if (fd < 0)
    THROW(IOException, "Error opening '%s' for writing: %s", file.getPath(),
          System::getLastError());
  return fd;
}

}  // namespace

// The order of the members matters: fd_ is declared before stream_, so the file is open before the
// stream takes its descriptor.
FileOutputStream::FileOutputStream(const File &file, Mode mode)
    : fd_(openForWriting(file, mode)), stream_(fd_) {
  stream_.setBufferSize(kBufferSize);
}

std::unique_ptr<FileOutputStream> FileOutputStream::create(const File &file) {
  return std::make_unique<FileOutputStream>(file, Mode::Truncate);
}

FileOutputStream::~FileOutputStream() {
  if (closed_) return;
  try {
    close();
  } catch (...) {
    // A destructor cannot report; close() is the call that does.
  }
}

bool FileOutputStream::close() {
  if (closed_) return true;
  // Set before any output is tried, so that after a throw the destructor does not close a released
  // descriptor again.
  closed_ = true;
  int failure = 0;
  try {
    stream_.stopCompress();
    while (stream_.buffered() > 0) {
      if (stream_.flush() > 0) continue;
      // Nothing taken within the timeout also leaves bytes unwritten.
      checkWrite();
      failure = ETIMEDOUT;
      break;
    }
  } catch (const IOException &) {
    failure = error_;
  } catch (...) {
    File::close(fd_);
    fd_ = -1;
    throw;
  }
  int fd = fd_;
  fd_ = -1;
  // A failing close is reported in place of an earlier write failure.
  if (!File::close(fd)) THROW(IOException, "%s", System::getLastError());
  if (failure) THROW(IOException, "%s", System::getError(failure));
  return true;
}

void FileOutputStream::checkOpen() const {
  if (closed_) THROW(IOException, "%s", System::getError(EBADF));
}

void FileOutputStream::checkWrite() {
  if (!stream_.isClosed()) return;
  if (error_ == 0) error_ = errno ? errno : EIO;
  THROW(IOException, "%s", System::getError(error_));
}

void FileOutputStream::startCompress(int level) {
  checkOpen();
  // Buffered text must reach the file before fstat: 10 bytes printed earlier would otherwise leave
  // st_size at 0, and gzip data would follow plain text.
  flush();
  struct stat sb;
  if (fstat(fd_, &sb) != 0) THROW(IOException, "%s", System::getLastError());
  if (sb.st_size > 0) THROW(IOException, "File not empty. Compress append is not supported");
  if (!stream_.startCompress(level))
    THROW(AssertException, "%s", "Failed to set the stream in compressed mode");
}

void FileOutputStream::print(const char *format, ...) { VA_CALL(ap, format, vprint(format, ap)); }

void FileOutputStream::vprint(const char *format, va_list ap) {
  checkOpen();
  stream_.vprint(format, ap);
  checkWrite();
}

void FileOutputStream::write(const void *data, int64_t len) {
  checkOpen();
  if (len < 1) return;
  stream_.write(data, len);
  checkWrite();
}

int64_t FileOutputStream::flush() {
  checkOpen();
  int64_t n = stream_.flush();
  checkWrite();
  return n;
}

int64_t FileOutputStream::size() {
  flush();
  return lseek(fd_, 0, SEEK_END);
}

}  // namespace yurn
