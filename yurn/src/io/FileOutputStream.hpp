#pragma once
// A file written through the buffered OutputStream of the sockets, with a
// buffer of 4096 bytes, optionally gzip-compressed. A failed write raises
// IOException with the system's error text, and from then on the stream
// drops all output and every write, print and flush raises again, so a
// writer that catches the first failure knows the stream is unusable. The
// log files are written through it.
//
// One thread at a time; no locking (the logger serialises its use).

#include <cstdarg>
#include <cstdint>
#include <memory>

#include "io/OutputStream.hpp"

namespace yurn {

class File;

class FileOutputStream {
 public:
  static constexpr uint64_t kBufferSize = 4096;

  enum class Mode {
    Append,    // keep the content and write at its end
    Truncate,  // start from an empty file
  };

  // Opens the file's path for writing, creating it with permissions 0644
  // less the process mask. Raises IOException "Error opening '%s' for
  // writing: %s" (path, system error text).
  explicit FileOutputStream(const File &file, Mode mode = Mode::Append);
  // A stream on the file emptied or created. Raises as the constructor.
  static std::unique_ptr<FileOutputStream> create(const File &file);
  // Closes the stream unless close() did; failures are ignored, so a writer
  // that must know whether its output reached the file calls close().
  ~FileOutputStream();
  FileOutputStream(const FileOutputStream &) = delete;
  FileOutputStream &operator=(const FileOutputStream &) = delete;

  // Finishes a compressed stream, writes out everything buffered and closes
  // the descriptor (also when the writing failed); true. Later output raises
  // IOException "Bad file descriptor", a second close does nothing. Raises
  // IOException with the system's error text when buffered output could not
  // be written or close fails.
  bool close();

  // The buffered byte count at which output is written out; 0 writes every
  // call at once.
  void setBufferSize(uint64_t size) { stream_.setBufferSize(size); }
  uint64_t getBufferSize() const noexcept { return stream_.getBufferSize(); }
  // Milliseconds one write may wait. Raises AssertException for a negative
  // timeout.
  void setTimeout(int64_t timeout) { stream_.setTimeout(timeout); }
  int64_t getTimeout() const noexcept { return stream_.getTimeout(); }
  // A write failed, or close() was called.
  bool isClosed() const noexcept { return closed_ || stream_.isClosed(); }

  // Writes out what is buffered and switches to gzip output at the given
  // level. Raises AssertException for a level outside 0 to 9, IOException
  // "File not empty. Compress append is not supported" when the file has
  // content, AssertException "Failed to set the stream in compressed mode"
  // when the stream refuses, and IOException as flush().
  void startCompress(int level);
  bool isCompressed() const noexcept { return stream_.isCompressed(); }

  // Formatted text into the buffer; a NULL or empty format writes nothing.
  // Raises IOException when writing out fails.
  void print(const char *format, ...) __attribute__((format(printf, 2, 3)));
  void vprint(const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
  // len bytes into the buffer; NULL data or len below 1 write nothing.
  // Raises IOException when writing out fails.
  void write(const void *data, int64_t len);
  // Writes buffered output to the file: the bytes written now. Raises
  // IOException when writing fails.
  int64_t flush();
  // Writes out what is buffered, then the file's size, or -1 with errno.
  // Raises IOException as flush().
  int64_t size();

 private:
  // Raises IOException for a closed descriptor.
  void checkOpen() const;
  // Raises IOException once the stream has seen a write failure.
  void checkWrite();

  int fd_;
  bool closed_ = false;
  // errno of the first failed write, kept for every later report.
  int error_ = 0;
  OutputStream stream_;
};

}  // namespace yurn
