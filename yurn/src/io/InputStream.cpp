/*
 * Reads requests and bodies from a socket, a TLS connection or a fixed block of bytes through one
 * pooled buffer, in which pos_ to length_ is unread. Input enters through receive(), which tells
 * data, nothing yet, end and error apart. hasRequest() and readAhead() append to the buffer
 * without waiting, while fill() waits and overwrites it for the byte readers. read() undoes
 * chunked coding, and the line, text and block readers build on it. Between two requests
 * nextRequest() must reset the scan and chunk state.
 */
#include "io/InputStream.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>

#include "exceptions/Exception.hpp"
#include "io/BufferPool.hpp"
#include "log/Error.hpp"
#include "ssl/SSL.hpp"
#include "system/Net.hpp"
#include "util/Arena.hpp"

namespace yurn {

namespace {

int hexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Caps rather than casts: a timeout of 3000000000 ms becomes INT_MAX, where a plain cast could
// turn it negative.
int waitArgument(int64_t timeout) {
  return timeout > INT_MAX ? INT_MAX : static_cast<int>(timeout);
}

static_assert(BufferPool::kBlockSize >= InputStream::kBufferSize + 1,
              "A pool block holds the buffer and the NUL after an oversized head");

}  // namespace

// A stream over given bytes, cut to kBufferSize. With detached_ set, receive() reports the end
// once they are used up, and fd_ is not read.
InputStream::InputStream(const void *bytes, int length) : fd_(-1), detached_(true) {
  length_ = std::clamp(length, 0, kBufferSize);
  if (length_ > 0) std::memcpy(buffer(), bytes, static_cast<size_t>(length_));
}

InputStream *InputStream::alloc(Arena *arena, int fd) {
  ASSERT_MSG(arena, "The arena is missing");
  return new (ARENA_ALLOC(arena, sizeof(InputStream))) InputStream(fd);
}

InputStream::~InputStream() { BufferPool::give(buffer_); }

// The block is taken on first use, so a stream that has read nothing, or has been through
// release(), holds none.
unsigned char *InputStream::buffer() {
  if (!buffer_) buffer_ = BufferPool::take();
  return buffer_;
}

void InputStream::setTimeout(int64_t timeout) {
  ASSERT_MSG(timeout >= 0, "The time-out %lld is negative", static_cast<long long>(timeout));
  timeout_ = timeout;
}

// Needs a TLS stream, as ssl_ is dereferenced unchecked; release() tests it first.
int InputStream::tlsPending() const noexcept { return SSL::pending(*ssl_); }

bool InputStream::readable() const noexcept {
  return held() > 0 || (ssl_ && SSL::holdsUnread(*ssl_));
}

ssize_t InputStream::receive(unsigned char *into, int size, int64_t timeout) {
  // A result of 0 is told apart by errno below; a stale EAGAIN would make the peer's end look like
  // a time-out.
  errno = 0;
  if (detached_) return kEnd;
  if (ssl_) {
    ssize_t n = SSL::read(*ssl_, into, size, timeout);
    if (n > 0) return n;
    if (n < 0) return kError;
    return errno == EAGAIN ? kNothing : kEnd;
  }
  ssize_t n = Net::read(fd_, into, size, waitArgument(timeout));
  if (n > 0) return n;
  // A readiness that vanished before the retry is a time-out, not a failure.
  bool nothing = errno == EAGAIN || errno == EWOULDBLOCK;
  if (n == 0) return nothing ? kNothing : kEnd;
  return nothing ? kNothing : kError;
}

// Overwrites the buffer, so callers must have used or given up what it held. Returns the byte
// count, 0 on a time-out, or -1, with peerClosed_ set for an orderly end and closed_ for an error.
int InputStream::fill(int64_t timeout) {
  if (closed_) return -1;
  pos_ = length_ = 0;
  ssize_t n = receive(buffer(), kBufferSize, timeout);
  if (n > 0) {
    length_ = static_cast<int>(n);
    return length_;
  }
  if (n == kNothing) return 0;
  if (n == kEnd)
    peerClosed_ = true;
  else
    closed_ = true;
  return -1;
}

int InputStream::next() {
  if (pos_ < length_) return buffer_[pos_++];
  int n = fill(timeout_);
  if (n > 0) return buffer_[pos_++];
  return n == 0 ? kNoByte : kEndByte;
}

int InputStream::fail() {
  // next() serves buffered bytes without looking at closed_, so they must go for the failure to
  // show at once.
  pos_ = length_ = 0;
  closed_ = true;
  return -1;
}

int InputStream::malformed(const char *message) {
  Error::debug("%s", message);
  malformed_ = true;
  return fail();
}

// Meant to be called again as data arrives. A positive result is the offset just past the head's
// empty line, counted from head with leading blanks included; 0 means the head is incomplete, -1
// an end, error or too many leading blanks, and -2 a full buffer without the head's end.
int InputStream::hasRequest(char *&head) {
  if (closed_) {
    head = reinterpret_cast<char *>(buffer_);
    return -1;
  }
  head = reinterpret_cast<char *>(buffer());
  // A pipelined head may have come whole with an earlier read.
  if (int found = scanHead(); found != 0) return found;
  while (length_ < kBufferSize) {
    ssize_t n = receive(buffer_ + length_, kBufferSize - length_, 0);
    if (n == kNothing) return 0;
    if (n == kError) return fail();
    if (n == kEnd) {
      peerClosed_ = true;
      return -1;
    }
    length_ += static_cast<int>(n);
    if (int found = scanHead(); found != 0) return found;
    // A buffer filled without the head's end is refused now: a client that
    // sent exactly that much and waits would bring no further event.
    if (length_ >= kBufferSize) break;
    // TLS gives one record per read; no event announces those it read ahead.
    if (!ssl_ || !SSL::holdsUnread(*ssl_)) return 0;
  }
  buffer_[kBufferSize] = 0;
  return -2;
}

// Leaves pos_ alone and returns the bytes added, 0 if none are there yet, or -2 if the buffer was
// already full. Bytes that came before an end or error in the same call stay buffered, although
// the result is -1.
int InputStream::readAhead() {
  if (closed_ || peerClosed_) return -1;
  unsigned char *into = buffer();
  int taken = 0;
  while (length_ < kBufferSize) {
    ssize_t n = receive(into + length_, kBufferSize - length_, 0);
    if (n == kNothing) return taken;
    // Not fail(): the bytes buffered stay where they are.
    if (n == kEnd) {
      peerClosed_ = true;
      return -1;
    }
    if (n == kError) {
      closed_ = true;
      return -1;
    }
    length_ += static_cast<int>(n);
    taken += static_cast<int>(n);
    // TLS gives one record per read; no event announces those it read ahead.
    if (!ssl_ || !SSL::holdsUnread(*ssl_)) return taken;
  }
  return taken > 0 ? taken : -2;
}

// A head ends at two line feeds with at most one byte between them. In "GET / HTTP/1.0\r\n\r\n"
// the first line feed gives LineFeed, the carriage return OneByte, and the second line feed
// returns 18. The state survives between calls, so a head split over several reads is scanned
// once.
int InputStream::scanHead() noexcept {
  while (!headStarted_ && pos_ < length_) {
    if (!isSpace(buffer_[pos_]))
      headStarted_ = true;
    else if (pos_ >= kMaxLeadingSpace)
      return -1;
    else
      pos_++;
  }
  if (!headStarted_) return 0;
  // pos_ is where the previous scan stopped; scan_ what it had seen.
  while (pos_ < length_) {
    unsigned char c = buffer_[pos_++];
    switch (scan_) {
      case Scan::Line:
        if (c == '\n') scan_ = Scan::LineFeed;
        break;
      case Scan::LineFeed:
        if (c == '\n') {
          scan_ = Scan::Line;
          return pos_;
        }
        scan_ = Scan::OneByte;
        break;
      case Scan::OneByte:
        if (c == '\n') {
          scan_ = Scan::Line;
          return pos_;
        }
        scan_ = Scan::Line;
        break;
    }
  }
  return 0;
}

// Chunk framing is consumed here and not returned. For "1a\r\n" the digits give 1 * 16 + 10 = 26,
// the line feed sets chunkRemaining_ to 26, and after that many data bytes DataEnd expects the
// line end before the next size.
int InputStream::read() {
  for (;;) {
    int c = next();
    if (c < 0) {
      // A size line cut off by the end of the data; a time-out only pauses it.
      if (c == kEndByte && chunked_ && chunkRemaining_ == 0 &&
          (chunkLine_ == ChunkLine::Size || chunkLine_ == ChunkLine::Extension)) {
        Error::debug("InputStream: Invalid chunk token\n");
        return fail();
      }
      return -1;
    }
    if (!chunked_) return c;
    if (chunkRemaining_ > 0) {
      chunkRemaining_--;
      return c;
    }
    int digit = hexValue(c);
    switch (chunkLine_) {
      case ChunkLine::DataEnd:
        if (c == '\r') {
          chunkLine_ = ChunkLine::DataLF;
          break;
        }
        [[fallthrough]];
      case ChunkLine::DataLF:
        if (c != '\n') return malformed("InputStream: Invalid chunk token\n");
        chunkLine_ = ChunkLine::Start;
        break;
      case ChunkLine::Start:
        if (digit < 0) return malformed("InputStream: Invalid chunk size\n");
        chunkLine_ = ChunkLine::Size;
        chunkDigits_ = 1;
        chunkSize_ = digit;
        break;
      case ChunkLine::Size:
        if (digit >= 0) {
          // Leading zeros count as digits too, and the test comes before the multiplication, so an
          // overlong size is never computed.
          if (++chunkDigits_ > kMaxChunkDigits) return malformed("InputStream: chunk too large\n");
          chunkSize_ = chunkSize_ * 16 + digit;
          break;
        }
        // The size ends at an extension, blanks before one, or the line end.
        if (c != ';' && c != ' ' && c != '\t' && c != '\r' && c != '\n')
          return malformed("InputStream: Invalid chunk size\n");
        chunkLine_ = ChunkLine::Extension;
        [[fallthrough]];
      case ChunkLine::Extension:
        if (c == '\n') {
          if (chunkSize_ == 0) {
            // The last chunk: the trailer stays buffered as plain bytes.
            chunkLine_ = ChunkLine::Start;
            chunked_ = false;
            return -1;
          }
          chunkLine_ = ChunkLine::DataEnd;
          chunkRemaining_ = chunkSize_;
        }
        break;
    }
  }
}

char *InputStream::readLine(char *s, int size) {
  ASSERT_MSG(s, "The buffer is missing");
  if (size < 1) return nullptr;
  int i = 0;
  while (i < size - 1) {
    int c = read();
    // A zero byte is consumed and ends the line like the end of the data does.
    if (c <= 0) break;
    s[i++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  s[i] = 0;
  return i > 0 ? s : nullptr;
}

int InputStream::readText(char *s, int size) {
  ASSERT_MSG(s, "The buffer is missing");
  if (size < 2) return 0;
  int i = 0;
  int c = read();
  if (c > 0) {
    s[i++] = static_cast<char>(c);
    int64_t timeout = timeout_;
    // Only the first byte gets the full timeout; after it a pause of kTextWait ends the text.
    timeout_ = kTextWait;
    while (i < size - 1 && (c = read()) > 0) s[i++] = static_cast<char>(c);
    timeout_ = timeout;
  }
  s[i] = 0;
  return closed_ ? -1 : i;
}

int InputStream::readBytes(void *b, int len) {
  ASSERT_MSG(b, "The buffer is missing");
  auto *out = static_cast<unsigned char *>(b);
  int count = 0;
  while (count < len) {
    int available = length_ - pos_;
    // Copies whole runs of data and leaves refills and chunk framing to read(). With 26 bytes left
    // in a chunk and 10 buffered, 10 are copied, read() refills and returns one, and the other 15
    // can be copied again in bulk.
    if (available > 0 && (!chunked_ || chunkRemaining_ > 0)) {
      int n = std::min(available, len - count);
      if (chunked_) {
        n = std::min(n, chunkRemaining_);
        chunkRemaining_ -= n;
      }
      memcpy(out + count, buffer_ + pos_, static_cast<size_t>(n));
      pos_ += n;
      count += n;
      continue;
    }
    int c = read();
    if (c < 0) break;
    out[count++] = static_cast<unsigned char>(c);
  }
  return closed_ ? -1 : count;
}

// Skips raw bytes, without regard to chunk framing. To skip 100 with 30 held, 70 are left; reads
// of 50 and 60 then leave pos_ at 20 and 40 bytes unread.
int64_t InputStream::skip(int64_t n) {
  if (n < 1) return 0;
  if (held() >= n) {
    pos_ += static_cast<int>(n);
    return n;
  }
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole skip; past it, only bytes that have already arrived are taken.
  // Capping the timeout first keeps the product from overflowing.
  int64_t budget = int64_t{waitArgument(timeout_)} * kSkipTimeouts;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(budget);
  int64_t left = n - held();
  pos_ = length_;
  while (left > 0) {
    // Rounded up, since a rest below 1 ms cut to 0 would make the loop spin until the deadline.
    int64_t rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int got = fill(std::clamp<int64_t>(rest, 0, timeout_));
    if (got < 0) return -1;
    if (got == 0) {
      if (Clock::now() >= deadline) return fail();
      continue;
    }
    int passed = static_cast<int>(std::min<int64_t>(left, got));
    pos_ = passed;
    left -= passed;
  }
  return n;
}

bool InputStream::release() noexcept {
  // Tests length_, not held(): a buffer read to its end still counts as in use until nextRequest()
  // or clear(), as the head from hasRequest() points into it.
  if (length_ > 0 || (ssl_ && tlsPending() > 0)) return false;
  BufferPool::give(buffer_);
  buffer_ = nullptr;
  return true;
}

void InputStream::clear() noexcept {
  pos_ = length_ = 0;
  nextRequest();
}

// Moves pipelined bytes to the front: with pos_ 300 and length_ 500, 200 bytes move and length_
// becomes 200. This overwrites the old head, so pointers into it must no longer be used. closed_
// is kept, so a failed stream stays failed.
void InputStream::nextRequest() noexcept {
  int unread = held();
  if (unread > 0 && pos_ > 0) memmove(buffer_, buffer_ + pos_, static_cast<size_t>(unread));
  pos_ = 0;
  length_ = unread;
  headStarted_ = false;
  chunked_ = false;
  peerClosed_ = false;
  scan_ = Scan::Line;
  chunkLine_ = ChunkLine::Start;
  chunkDigits_ = 0;
  chunkSize_ = 0;
  chunkRemaining_ = 0;
}

}  // namespace yurn
