#pragma once
// A buffered reader on a descriptor: a socket, a pipe from a child or a file.
// One 8192-byte buffer also holds a whole request head, which the HTTP
// connector detects without waiting and parses in place; the body bytes that
// came with it are read from the buffer first. Every read decodes the chunked
// transfer coding when asked to. The buffer comes from the thread's
// BufferPool at the first read; release() gives it back while nothing is
// buffered, so that a connection waiting for its next request holds none.
//
// A refill waits at most the timeout (3000 ms by default; 0 does not wait).
// Reads never raise for I/O: they return -1, NULL or a short count, and three
// end states tell why: nothing arrived within the timeout (no flag), the peer
// closed the connection (peerClosed), or a read failed (isClosed, final:
// every later read fails at once). Malformed chunk framing is reported at
// debug level and closes the stream (isMalformed tells it from a failed
// read). Only broken preconditions raise AssertException.
//
// On a TLS connection (setSSL) the bytes come through the TLS handle with the
// same waits; what TLS holds decrypted is read before the socket is waited on
// again, and counts as buffered.
//
// One connection, one thread at a time; no locking.

#include <sys/types.h>

#include <cstdint>

namespace yurn {

class Arena;
class SSLHandle;

class InputStream {
 public:
  static constexpr int kBufferSize = 8192;
  static constexpr int64_t kDefaultTimeout = 3000;
  // Leading white space a request head may have (what a client may send after
  // a previous body): positions 0 to kMaxLeadingSpace - 1.
  static constexpr int kMaxLeadingSpace = 11;
  // Hexadecimal digits of a chunk size.
  static constexpr int kMaxChunkDigits = 7;
  // readText takes what follows its first byte within this many ms.
  static constexpr int64_t kTextWait = 10;
  // skip waits at most this many timeouts in all.
  static constexpr int kSkipTimeouts = 10;

  // A stream on fd (not owned).
  explicit InputStream(int fd) noexcept : fd_(fd) {}
  // A stream over bytes read before, at most kBufferSize of them, with no
  // descriptor behind: reads give them, then the end of file (peerClosed).
  // Raises MemoryException.
  InputStream(const void *bytes, int length);
  // The same as InputStream(fd), living in arena. Its buffer is not arena memory: destroy it, or
  // release() it, before the arena goes.
  static InputStream *alloc(Arena *arena, int fd);
  // Gives the buffer back.
  ~InputStream();
  InputStream(const InputStream &) = delete;
  InputStream &operator=(const InputStream &) = delete;

  int fd() const noexcept { return fd_; }
  // Milliseconds a refill may wait. Raises AssertException for a negative
  // timeout.
  void setTimeout(int64_t timeout);
  int64_t getTimeout() const noexcept { return timeout_; }
  void setChunked(bool chunked) noexcept { chunked_ = chunked; }
  bool isChunked() const noexcept { return chunked_; }
  // A read failed.
  bool isClosed() const noexcept { return closed_; }
  // The stream was closed for malformed chunk framing (a size that is no
  // hexadecimal number or is too long, or chunk data not followed by its line
  // end): the peer's fault, not the network's.
  bool isMalformed() const noexcept { return malformed_; }
  // End of file was read.
  bool peerClosed() const noexcept { return peerClosed_; }
  // Reads through ssl (not owned; it must outlive its use here) from now on;
  // null reads the descriptor again.
  void setSSL(SSLHandle *ssl) noexcept { ssl_ = ssl; }
  SSLHandle *getSSL() const noexcept { return ssl_; }
  // Bytes buffered and not yet read, those TLS holds decrypted included.
  int buffered() const noexcept { return held() + (ssl_ ? tlsPending() : 0); }
  // Whether bytes wait that no readable event of the socket will announce:
  // buffered ones, or ones TLS read from the socket and holds, maybe not yet
  // decrypted.
  bool readable() const noexcept;

  // Request-head detection, once per readiness of the socket: looks for the
  // end of the head (a line feed followed by a line feed, or by one byte and a
  // line feed) in what is buffered and, when it is not there, in what one read
  // without waiting adds (over TLS, one per record it holds). Sets head to the
  // buffer and returns the head's length, leading white space included (the
  // body's first bytes follow it); 0 when the head is not complete yet; -1
  // when closed, at end of file, or for more than kMaxLeadingSpace bytes of
  // leading white space; -2 when the buffer is full without an end (the
  // buffer is then a NUL-terminated text).
  int hasRequest(char *&head);
  // Takes what the descriptor has now, without waiting, behind the bytes
  // buffered, none of which moves (a parsed head points into them): so a
  // connection that waits for nothing of its client still sees the client
  // go. Returns the count taken (0 when nothing came), -1 at end of file
  // (peerClosed) or when a read failed (isClosed), -2 when the buffer has no
  // room left.
  int readAhead();
  // The next byte (0 to 255), or -1 when none could be read or a chunked body
  // has ended.
  int read();
  // Bytes up to and including the next line feed, at most size - 1, then a
  // NUL; a NUL byte read ends the line and is not stored. Returns s, or NULL
  // when nothing was stored. Raises AssertException for a NULL s.
  char *readLine(char *s, int size);
  // The first byte with the timeout, then what arrives within kTextWait ms,
  // at most size - 1 bytes and a NUL; a NUL byte read ends the text. Returns
  // the count, -1 when the stream is closed. Raises AssertException for a
  // NULL s.
  int readText(char *s, int size);
  // Up to len bytes, NUL bytes included: what arrives until len are read or a
  // read fails. Returns the count (0 when nothing arrived), -1 when the
  // stream is closed. Raises AssertException for a NULL b.
  int readBytes(void *b, int len);
  // Discards the next n bytes (no chunk decoding), waiting at most
  // kSkipTimeouts timeouts in all. Returns n, 0 for n < 1, or -1 at end of
  // file, on error, or when the bytes did not come in time (the stream is
  // then closed: its position is lost).
  int64_t skip(int64_t n);
  // Drops the buffered bytes and resets head detection, chunk decoding and
  // peerClosed; a closed stream stays closed.
  void clear() noexcept;
  // Gives the buffer back while nothing is buffered, for a connection that
  // waits; the next read takes one again. Refused (false) while the buffer
  // holds any byte since the last nextRequest() or clear(), a head's first
  // bytes or leading white space included, and while TLS holds decrypted
  // bytes. True when the stream holds no buffer now.
  bool release() noexcept;
  // Readies the stream for the next request on the same connection: the
  // bytes not read yet (a pipelined request, a line end after a body) move to
  // the buffer's start, so that the next head again has the whole buffer and
  // hasRequest finds it there without a read; head detection, chunk decoding
  // and peerClosed start afresh. A closed stream stays closed.
  void nextRequest() noexcept;
  // The next byte in the stream's own buffer without taking it; -1 when none
  // is buffered.
  int peek() const noexcept { return pos_ < length_ ? buffer_[pos_] : -1; }

 private:
  enum class Scan : unsigned char {
    Line,      // no line feed pending
    LineFeed,  // right after a line feed
    OneByte,   // one byte after a line feed
  };
  enum class ChunkLine : unsigned char {
    Start,      // the size's first digit
    Size,       // in the size's digits
    Extension,  // after the size, up to the line feed
    DataEnd,    // the line end after a chunk's data
    DataLF,     // the line feed after the CR that follows a chunk's data
  };
  // What receive returns besides a count of bytes.
  static constexpr ssize_t kNothing = 0;
  static constexpr ssize_t kEnd = -1;
  static constexpr ssize_t kError = -2;
  // What next returns instead of a byte.
  static constexpr int kNoByte = -1;   // nothing within the timeout
  static constexpr int kEndByte = -2;  // end of file or failure

  // The one place bytes come from the descriptor (the TLS layer extends it):
  // bytes read, kNothing when none arrived within timeout, kEnd at end of
  // file, kError on failure.
  ssize_t receive(unsigned char *into, int size, int64_t timeout);
  // The buffer, taken from the pool when the stream holds none. Raises
  // MemoryException.
  unsigned char *buffer();
  // Empties the buffer and reads what arrives within timeout: the count, 0
  // for nothing, -1 at end of file or on failure (peerClosed or closed set).
  int fill(int64_t timeout);
  // The next buffered byte, refilling when empty; kNoByte or kEndByte.
  int next();
  // Closes the stream; -1.
  int fail();
  // Closes the stream for malformed chunk framing, with a debug line; -1.
  int malformed(const char *message);
  // Scans the buffered bytes not scanned before for the end of the head: its
  // length, 0 when not found, -1 for too much leading white space.
  int scanHead() noexcept;
  // Bytes in this stream's own buffer.
  int held() const noexcept { return length_ > pos_ ? length_ - pos_ : 0; }
  int tlsPending() const noexcept;
  // kBufferSize bytes and the NUL that ends an oversized head; null while
  // released.
  unsigned char *buffer_ = nullptr;
  SSLHandle *ssl_ = nullptr;
  int64_t timeout_ = kDefaultTimeout;
  int fd_;
  int pos_ = 0;
  int length_ = 0;
  int chunkDigits_ = 0;
  int chunkSize_ = 0;
  int chunkRemaining_ = 0;
  bool headStarted_ = false;
  bool closed_ = false;
  bool chunked_ = false;
  bool peerClosed_ = false;
  bool malformed_ = false;
  // Made over bytes: no descriptor to read.
  bool detached_ = false;
  Scan scan_ = Scan::Line;
  ChunkLine chunkLine_ = ChunkLine::Start;
};

}  // namespace yurn
