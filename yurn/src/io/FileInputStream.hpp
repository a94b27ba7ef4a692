#pragma once
// A file read through the buffered InputStream of the sockets: an 8192-byte
// buffer and a read timeout (3000 ms by default). The end of the file is not
// an error (reads return -1, NULL or a short count); a failed read raises
// IOException with the system's error text. Used for the resources of web
// applications.
//
// One thread at a time; no locking.

#include <sys/types.h>

#include <cstdint>

#include "io/InputStream.hpp"

namespace yurn {

class File;

class FileInputStream {
 public:
  // Opens the file's path read-only. Raises IOException "Error opening '%s'
  // for reading: %s" (path, system error text).
  explicit FileInputStream(const File &file);
  // Closes the descriptor unless close() did; a failure is ignored.
  ~FileInputStream();
  FileInputStream(const FileInputStream &) = delete;
  FileInputStream &operator=(const FileInputStream &) = delete;

  // Closes the descriptor; true. Later reads raise IOException "Bad file
  // descriptor", a second close does nothing. Raises IOException with the
  // system's error text when close fails (the descriptor is gone all the
  // same).
  bool close();
  // Milliseconds a refill may wait. Raises AssertException for a negative
  // timeout.
  void setTimeout(int64_t timeout) { stream_.setTimeout(timeout); }
  int64_t getTimeout() const noexcept { return stream_.getTimeout(); }
  // A read failed, or close() was called.
  bool isClosed() const noexcept { return closed_ || stream_.isClosed(); }

  // The next byte (0 to 255), or -1 at the end of the file. Raises
  // IOException with the system's error text when the read fails.
  int read();
  // Bytes up to and including the next line feed, at most size - 1, then a
  // NUL; s, or NULL at the end of the file. Raises AssertException for a NULL
  // s and IOException as read().
  char *readLine(char *s, int size);
  // Up to len bytes; fewer (0 included) at the end of the file. Raises
  // AssertException for a NULL b and IOException as read().
  int readBytes(void *b, int len);

  // The descriptor's offset, which includes bytes already read ahead into
  // the buffer; -1 with errno on failure.
  off_t pos() const noexcept;
  // Drops buffered input and moves the descriptor: whence 'a' to offset, 'c'
  // by offset from pos(), 'e' to offset (zero or negative) from the end. An
  // offset past the end stops at the end. Returns the new offset, or -1 with
  // errno (EINVAL for another whence, or a position before the start).
  off_t seek(off_t offset, char whence);
  // Drops buffered input and moves to offset 0; true on success.
  bool rewind();

 private:
  // Raises IOException for a closed descriptor or a failed read.
  void checkRead();

  int fd_;
  bool closed_ = false;
  // errno of the first failed read, kept for every later report.
  int error_ = 0;
  InputStream stream_;
};

}  // namespace yurn
