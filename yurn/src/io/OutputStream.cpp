/*
 * Output collects in a chain of nodes, and when the chain reaches its limit it calls notify, which
 * leads to writeOut just as flush does. writeOut commits the linked response once, frames new body
 * nodes as chunks when asked to, and sends the nodes in vectored writes until the chain is empty
 * or the descriptor takes nothing. Sealed nodes are settled: headers, framed chunks, the
 * terminator and file mappings take no more bytes. Headers and framing are subtracted from
 * bytesWritten_ when they are queued, so that sending them cancels out and only the body counts.
 */
#include "io/OutputStream.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "ssl/SSL.hpp"
#include "system/Net.hpp"
#include "util/Arena.hpp"
#include "util/VaCall.hpp"

namespace yurn {

namespace {

// setTimeout refuses negative values, so only the upper end needs a clamp before the narrowing to
// int.
int waitArgument(int64_t timeout) {
  return timeout > INT_MAX ? INT_MAX : static_cast<int>(timeout);
}

}  // namespace

OutputStream::OutputStream(int fd, Arena *arena) : fd_(fd), chain_(arena) {
  // The chain keeps this pointer as notify's argument, so the stream must stay at its address.
  chain_.setLimit(kBufferSize, notify, this);
}

OutputStream *OutputStream::alloc(Arena *arena, int fd) {
  ASSERT_MSG(arena, "The arena is missing");
  return new (ARENA_ALLOC(arena, sizeof(OutputStream))) OutputStream(fd, arena);
}

void OutputStream::setTimeout(int64_t timeout) {
  ASSERT_MSG(timeout >= 0, "The time-out %lld is negative", static_cast<long long>(timeout));
  timeout_ = timeout;
}

void OutputStream::setBufferSize(uint64_t size) {
  bufferSize_ = size;
  // While held, settle manages the limit; the new size is only remembered, and hold(false) applies
  // it.
  if (!held_) chain_.setLimit(size, notify, this);
}

void OutputStream::hold(bool held) {
  held_ = held;
  if (!held) chain_.setLimit(bufferSize_, notify, this);
}

bool OutputStream::startCompress(int level) {
  ASSERT_MSG((level >= 0) && (level <= 9), "The compression level %d is not between 0 and 9",
             level);
  // After the commit the header can no longer be added, so the call changes nothing and reports
  // the current mode.
  if (!committed_) {
    if (response_) {
      if (!response_->acceptsGzip()) return false;
      response_->setHeader("Content-Encoding", "gzip");
    }
    chain_.startCompress(level);
  }
  return chain_.compressed();
}

void OutputStream::stopCompress() {
  if (chain_.compressed()) chain_.stopCompress();
}

void OutputStream::print(const char *format, ...) { VA_CALL(ap, format, vprint(format, ap)); }

void OutputStream::vprint(const char *format, va_list ap) {
  if (closed_ || format == nullptr || *format == 0) return;
  chain_.vprint(format, ap);
}

void OutputStream::write(const void *data, int64_t len) {
  if (closed_ || data == nullptr) return;
  chain_.write(data, len);
}

int64_t OutputStream::flush() { return writeOut(); }

int OutputStream::notify(Chain &, void *arg) {
  auto *stream = static_cast<OutputStream *>(arg);
  if (stream->held_) {
    stream->settle();
    return 0;
  }
  int64_t n = stream->writeOut();
  if (n < 0) return -1;
  // Counts only write-outs that left bytes behind and moved none; writeChain resets the count as
  // soon as a byte moves.
  if (n == 0 && stream->chain_.length() > 0 && ++stream->stalls_ >= kMaxStalls) {
    stream->closed_ = true;  // the peer stopped reading
    return -1;
  }
  return 0;
}

int64_t OutputStream::writeOut() {
  if (closed_) return -1;
  if (response_ && !committed_) {
    // Set before the call, so that a write-out started from within commit does not commit a second
    // time.
    committed_ = true;
    response_->commit(*this);
  }
  if (chain_.length() == 0 && !lastChunk_) {
    // Records that the socket did not take before.
    if (ssl_ && SSL::flush(*ssl_, timeout_) < 0) {
      closed_ = true;
      return -1;
    }
    return 0;
  }
  if (chunked_) frame();
  return writeChain();
}

void OutputStream::settle() {
  if (response_ && !committed_) {
    committed_ = true;
    response_->commit(*this);
  }
  // The next bytes go into new nodes, framed at the write-out.
  uint64_t room = std::max<uint64_t>(bufferSize_, 1);
  uint64_t length = chain_.length();
  // The limit moves one buffer size past what is queued: with 1500 bytes held and a size of 1450
  // it becomes 2950. A size of 0 counts as 1, and a sum that would wrap stays at the maximum.
  chain_.setLimit(room > UINT64_MAX - length ? UINT64_MAX : length + room, notify, this);
}

void OutputStream::frame() {
  using Node = Chain::Node;
  // Sealed nodes are settled (framed, headers, terminator): the bytes to frame
  // are the ones added behind them since.
  Node *n = chain_.first_;
  while (n && n->sealed && !n->mapped()) n = n->next;
  // The size line is written backwards into the room kept before the data, so the body is not
  // copied. For 300 bytes with a line end owed it is CR LF, 12c, CR LF: pos moves back 7, length_
  // grows by 7 and bytesWritten_ drops by 7.
  for (; n && !n->sealed && n->pos == n->start + Chain::kChunkRoom && n->avail > n->pos;
       n = n->next) {
    char line[Chain::kChunkRoom + 1];
    int len = snprintf(line, sizeof line, lineEndOwed_ ? "\r\n%lx\r\n" : "%lx\r\n",
                       static_cast<unsigned long>(n->avail - n->pos));
    if (!(len < Chain::kChunkRoom))
      THROW(AssertException, "The chunk size line does not fit its room");
    n->pos -= len;
    memcpy(n->pos, line, static_cast<size_t>(len));
    chain_.length_ += static_cast<uint64_t>(len);
    bytesWritten_ -= len;
    // Later bytes go into a new node: this chunk's size is fixed.
    n->seal();
    lineEndOwed_ = true;
  }
  if (lastChunk_) {
    // Cleared first, so the terminator is queued once even if the socket takes it only in a later
    // write-out.
    lastChunk_ = false;
    const char *terminator = lineEndOwed_ ? "\r\n0\r\n\r\n" : "0\r\n\r\n";
    int64_t len = static_cast<int64_t>(strlen(terminator));
    bytesWritten_ -= len;
    chain_.writeSealed(terminator, len);
  }
}

int64_t OutputStream::writeChain() {
  int64_t total = 0;
  for (;;) {
    struct iovec iov[kMaxVector];
    int count = 0;
    for (Chain::Node *n = chain_.first_; n && count < kMaxVector && n->avail > n->pos; n = n->next)
      iov[count++] = {n->pos, static_cast<size_t>(n->avail - n->pos)};
    if (count == 0) return total;
    ssize_t n = send(iov, count);
    if (n < 0) {
      closed_ = true;
      return -1;
    }
    if (n == 0) return total;
    stalls_ = 0;
    bytesWritten_ += n;
    total += n;
    advance(n);
    if (chain_.length_ == 0) return total;
  }
}

// With nodes of 100 and 200 bytes and n = 250, the first node is emptied and relinked behind last_
// as a free node, and the second one's pos moves by 150.
void OutputStream::advance(int64_t n) {
  while (n > 0) {
    Chain::Node *front = chain_.first_;
    int64_t unwritten = front->avail - front->pos;
    if (n < unwritten) {
      front->pos += n;
      chain_.length_ -= static_cast<uint64_t>(n);
      return;
    }
    n -= unwritten;
    chain_.length_ -= static_cast<uint64_t>(unwritten);
    if (front == chain_.last_) {
      front->reset();  // the chain is empty: its last node stays first and last
      return;
    }
    chain_.first_ = front->next;
    front->reset();
    front->next = chain_.last_->next;
    chain_.last_->next = front;
  }
}

ssize_t OutputStream::sendTLS(const struct iovec *iov, int count) {
  ssize_t n = SSL::writev(*ssl_, iov, count, timeout_);
  if (n > 0) return n;
  // 0 with errno 0: the peer closed TLS, and nothing more can be sent.
  return n == 0 && errno == EAGAIN ? 0 : -1;
}

uint64_t OutputStream::unsentTLS() const noexcept {
  return static_cast<uint64_t>(SSL::unsent(*ssl_));
}

ssize_t OutputStream::send(const struct iovec *iov, int count) {
  if (ssl_) return sendTLS(iov, count);
  ssize_t n = Net::writev(fd_, iov, count, waitArgument(timeout_));
  // A readiness that vanished before the retry is a time-out, not a failure.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return n;
}

bool OutputStream::release() noexcept {
  // The chain is asked last because its release takes effect at once; an owed terminator or unsent
  // TLS bytes must leave the nodes alone.
  return !lastChunk_ && !(ssl_ && unsentTLS() > 0) && chain_.release();
}

void OutputStream::clear() {
  chain_.clear();
  bytesWritten_ = 0;
  if (response_) response_->removeHeader("Content-Encoding");
}

void OutputStream::commit(Chain &headers) {
  bytesWritten_ -= static_cast<int64_t>(headers.length_);  // cancelled out when written
  // The first chunk follows the headers' own blank line, so its size line must not start with a
  // line end.
  lineEndOwed_ = false;
  if (headers.length_ == 0) return;
  Chain::Node *first = headers.first_;
  Chain::Node *last = headers.last_;
  // Free nodes behind the last header node stay with the header chain; they must be remembered
  // before last->next is relinked to the body.
  Chain::Node *spare = last->next;
  for (Chain::Node *n = first;; n = n->next) {
    n->seal();
    if (n == last) break;
  }
  last->next = chain_.first_;
  chain_.first_ = first;
  // Without body nodes the header's last node ends this chain too; otherwise last_ already points
  // behind the headers.
  if (chain_.last_ == nullptr) chain_.last_ = last;
  chain_.length_ += headers.length_;
  // The header chain keeps only its free nodes.
  headers.first_ = headers.last_ = spare;
  headers.length_ = 0;
}

void OutputStream::setFileMap(const FileMapping &map) {
  if (map.length() <= 0) return;
  Chain::Node *n = chain_.append(1);
  n->start = n->pos = const_cast<char *>(map.address());
  n->avail = n->limit = n->start + map.length();
  // Sealing keeps frame from writing a size line in front of pos, which here would be the mapped
  // memory itself.
  n->sealed = true;
  chain_.length_ += static_cast<uint64_t>(map.length());
}

}  // namespace yurn
