#pragma once
// A buffered writer on a socket, a pipe or a file, over a Chain. It serves
// HTTP responses first of all: the linked response is committed (status line
// and headers) at the first write-out and goes out with the body in one
// vectored write; the body can be framed in the chunked transfer coding and
// compressed with gzip, and its bytes are counted for the access log. Clients
// and file streams use the same writer without a response.
//
// The buffer is written out when it reaches its size, at flush(), and by the
// owner. Each write-out waits at most the timeout for the descriptor to take
// bytes: 0 takes only what it accepts at once. A failed write closes the
// stream for good: output is then ignored and flush() reports -1. I/O never
// raises; only broken preconditions raise AssertException.
//
// On a TLS connection (setSSL) the bytes go through the TLS handle with the
// same waits.
//
// One connection, one thread at a time; no locking.

#include <sys/uio.h>

#include <cstdarg>
#include <cstdint>

#include "io/Chain.hpp"

namespace yurn {

class Arena;
class FileMapping;
class SSLHandle;

class OutputStream {
 public:
  static constexpr uint64_t kBufferSize = 1450;
  static constexpr int64_t kDefaultTimeout = 3000;
  // Nodes gathered into one vectored write.
  static constexpr int kMaxVector = 64;
  // A write that finds the buffer full retries its write-out while the peer
  // takes nothing; after this many write-outs in a row that moved no byte
  // (at most this many timeouts of waiting) the stream is closed.
  static constexpr int kMaxStalls = 10;

  // The HTTP response a stream commits at its first write-out.
  class Response {
   public:
    // Prints the status line and headers into a header chain and hands it to
    // stream.commit().
    virtual void commit(OutputStream &stream) = 0;
    // Whether the request accepts a gzip body.
    virtual bool acceptsGzip() = 0;
    virtual void setHeader(const char *name, const char *value) = 0;
    virtual void removeHeader(const char *name) = 0;

   protected:
    ~Response() = default;
  };

  // A stream on fd (not owned): buffer size 1450, timeout 3000 ms, chain nodes
  // from arena or, when null, from the heap.
  explicit OutputStream(int fd, Arena *arena = nullptr);
  // The same, living in arena. It goes with the arena; end gzip mode before
  // that, or destroy it.
  static OutputStream *alloc(Arena *arena, int fd);
  // Releases the buffer; an unfinished gzip stream is dropped, nothing is
  // written.
  ~OutputStream() = default;
  OutputStream(const OutputStream &) = delete;
  OutputStream &operator=(const OutputStream &) = delete;

  int fd() const noexcept { return fd_; }
  // Writes through ssl (not owned; it must outlive its use here) from now on;
  // null writes to the descriptor again.
  void setSSL(SSLHandle *ssl) noexcept { ssl_ = ssl; }
  SSLHandle *getSSL() const noexcept { return ssl_; }
  // Links the response to commit; null unlinks it (nothing is committed then).
  void setResponse(Response *response) noexcept { response_ = response; }
  // Milliseconds one write may wait for the descriptor. Raises
  // AssertException for a negative timeout.
  void setTimeout(int64_t timeout);
  int64_t getTimeout() const noexcept { return timeout_; }
  // The buffer size at which output is written out; 0 writes out after every
  // write.
  void setBufferSize(uint64_t size);
  uint64_t getBufferSize() const noexcept { return bufferSize_; }
  // While held, a full buffer commits the response as a write-out would, but
  // nothing is written: the buffer grows by its size each time, and the
  // owner writes it all out later. An event loop holds a servlet's output so
  // that no amount of it waits for the client or gives up on one slow to
  // read. Releasing the hold writes nothing.
  void hold(bool held);
  bool isHeld() const noexcept { return held_; }
  // Bytes buffered: body, committed headers and framing, and on TLS the
  // bytes of records the socket has not taken yet.
  uint64_t buffered() const noexcept { return chain_.length() + (ssl_ ? unsentTLS() : 0); }
  // Body bytes written to the descriptor (headers and framing not counted;
  // the compressed bytes in gzip mode).
  int64_t getBytesWritten() const noexcept { return bytesWritten_; }
  void setChunked(bool chunked) noexcept { chunked_ = chunked; }
  bool isChunked() const noexcept { return chunked_; }
  // The terminating chunk goes out at the next write-out; end gzip mode
  // first.
  void endChunked() noexcept { lastChunk_ = true; }
  // Gzip for the body when nothing is committed yet and the linked response's
  // request accepts it (then "Content-Encoding: gzip" is set); a stream
  // without a response compresses unconditionally. Returns whether gzip mode
  // is on. Raises AssertException for a level outside 0 to 9.
  bool startCompress(int level);
  // Finishes the gzip stream into the buffer when gzip mode is on.
  void stopCompress();
  void end() { stopCompress(); }
  bool isCompressed() const noexcept { return chain_.compressed(); }
  bool isClosed() const noexcept { return closed_; }

  // Formatted text into the buffer; ignored when closed or for a null or
  // empty format.
  void print(const char *format, ...) __attribute__((format(printf, 2, 3)));
  void vprint(const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
  // len bytes into the buffer; ignored when closed or for null data.
  void write(const void *data, int64_t len);
  // Commits the linked response if not done yet and writes out. Returns the
  // bytes written now (0 when the descriptor took nothing within the timeout;
  // the rest stays buffered), or -1 once the stream is closed.
  int64_t flush();
  // Drops the buffered output and gzip mode, zeroes the byte count and
  // removes "Content-Encoding" from the linked response. For response
  // streams before their commit.
  void clear();
  // Frees the buffer's nodes while nothing is buffered or owed (a chunked
  // body's terminator) and gzip mode is off, for a connection that waits; the
  // next write makes them again. Refused (false) otherwise, and for a stream
  // whose nodes are arena memory. True when the stream holds no node now.
  bool release() noexcept;
  // Puts the header chain's bytes in front of the buffered body; its nodes
  // move into this stream and the header chain is left empty. Called by the
  // response from Response::commit.
  void commit(Chain &headers);
  // Appends the mapping's bytes without copying; they are written straight
  // from it and never framed. The mapping must outlive the stream's output.
  void setFileMap(const FileMapping &map);

 private:
  static int notify(Chain &chain, void *arg);
  int64_t writeOut();
  // What a write-out does before writing, while held.
  void settle();
  void frame();
  int64_t writeChain();
  // Takes n written bytes off the front; written nodes become free nodes.
  void advance(int64_t n);
  // The one place bytes go to the descriptor (the TLS layer extends it):
  // bytes written, 0 when none could be within the timeout, -1 on error.
  ssize_t send(const struct iovec *iov, int count);
  ssize_t sendTLS(const struct iovec *iov, int count);
  uint64_t unsentTLS() const noexcept;

  int fd_;
  SSLHandle *ssl_ = nullptr;
  Chain chain_;
  int64_t timeout_ = kDefaultTimeout;
  uint64_t bufferSize_ = kBufferSize;
  int64_t bytesWritten_ = 0;
  Response *response_ = nullptr;
  bool closed_ = false;
  bool chunked_ = false;
  bool committed_ = false;
  bool lastChunk_ = false;
  bool held_ = false;
  // A chunk went out whose closing line end is still owed: the next size line
  // (or the terminator) starts with it. True before any commit: without a
  // response every size line starts with a line end.
  bool lineEndOwed_ = true;
  int stalls_ = 0;
};

}  // namespace yurn
