/*
 * Collects a request body piece by piece and hands it to the parser as one NUL-terminated text.
 * alloc settles two choices for the store's life, heap buffer or spool file and plain or gzip, and
 * write picks one of four paths from them. These paths advance stored_, the gzip ones also
 * uploaded_, from which the remaining size is worked out. A spool file must be closed before
 * parse, which relies on the terminator close appends; remove gives back what was acquired, also
 * after a failure halfway.
 */
#include "http/HttpStore.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "exceptions/Exception.hpp"
#include "http/HttpExchange.hpp"
#include "http/HttpRequest.hpp"
#include "http/Part.hpp"
#include "io/File.hpp"
#include "log/Error.hpp"
#include "net/InetAddress.hpp"
#include "runtime/Runtime.hpp"
#include "system/System.hpp"
#include "util/Arena.hpp"
#include "util/Mem.hpp"
#include "util/Str.hpp"

namespace yurn {

namespace {

// A spool file in directory that no crash can leave behind: made without a
// name, or, where the file system cannot do that, unlinked as soon as
// mkostemp has made it from pattern. -1 with errno.
int openSpool(const char *directory, char *pattern) {
  int fd = ::open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // EISDIR: a kernel without O_TMPFILE; EOPNOTSUPP: a file system without.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
  // mkostemp writes the chosen name over the X's, so pattern must be a writable copy.
  fd = mkostemp(pattern, O_CLOEXEC);
  if (fd < 0) return -1;
  if (unlink(pattern) != 0) {
    // Closing may overwrite errno, which the caller still needs for its log message.
    const int error = errno;
    File::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

HttpStore::HttpStore(InetAddress *connection, HttpBodyType bodyType, int64_t contentLength,
                     int contentEncoding, int64_t inflateLimit) noexcept
    : contentLength_(contentLength),
      inflateLimit_(inflateLimit),
      bodyType_(bodyType),
      gzip_(contentEncoding == HttpRequest::kGzip),
      connection_(connection) {}

HttpStore *HttpStore::alloc(HttpExchange &exchange, HttpBodyType bodyType, int64_t contentLength,
                            int bufferLimit, int contentEncoding, int64_t inflateLimit,
                            std::atomic<int> *spoolFiles) {
  Arena *arena = exchange.getArena();
  auto *S = new (ARENA_ALLOC(arena, sizeof(HttpStore)))
      HttpStore(&exchange.getConnection(), bodyType, contentLength, contentEncoding, inflateLimit);
  // Judged by the size as sent, so a small gzip body stays in memory however far it inflates
  // within the limit.
  if (contentLength > bufferLimit) {
    S->memory_ = false;
    const char *pattern =
        Str::cat(arena, "%s%s%s-postdata-XXXXXX", Runtime::WorkDir, File::SEPARATOR, Runtime::Name);
    // The copy is there to be overwritten; pattern itself stays intact for the messages.
    S->fd_ = openSpool(Runtime::WorkDir, Str::dup(arena, pattern));
    if (S->fd_ < 0) {
      Error::error("Cannot create temp file '%s' -- %s\n", pattern, System::getLastError());
      return nullptr;
    }
    S->name_ = pattern;
    // Set only once the file is open, so that remove never subtracts a file that was not counted.
    S->spoolFiles_ = spoolFiles;
    if (spoolFiles) spoolFiles->fetch_add(1, std::memory_order_relaxed);
    fcntl(S->fd_, F_SETFL, fcntl(S->fd_, F_GETFL) | O_NONBLOCK);
  } else {
    // A gzip body inflates to an unknown size: its buffer grows as needed.
    int64_t capacity = S->gzip_ ? kInflateChunk : contentLength;
    // One byte more than the limit: for a limit of 1000 the buffer starts with 1001 usable bytes.
    if (S->gzip_) capacity = std::min(capacity, inflateLimit + 1);
    S->capacity_ = std::max<int64_t>(capacity, 0);
    // The extra byte lies beyond capacity_ and is kept for the NUL, so buffer_[stored_] is in
    // bounds even when the buffer is full.
    S->buffer_ = static_cast<unsigned char *>(ALLOC(S->capacity_ + 1));
    S->buffer_[0] = 0;
  }
  if (S->gzip_) {
    int status = inflateInit2(&S->zstream_, kWindowBits);
    if (status != Z_OK) {
      Error::error("Decompress initialisation failed -- %s\n",
                   S->zstream_.msg ? S->zstream_.msg : zError(status));
      // inflating_ is still false here, so the clean-up gives back the buffer or file without
      // ending a stream that never started.
      S->destroy();
      return nullptr;
    }
    S->inflating_ = true;
  }
  return S;
}

int64_t HttpStore::getRemainingDataSize() const noexcept {
  return std::max<int64_t>(contentLength_ - getUploadedDataSize(), 0);
}

bool HttpStore::write(const void *bytes, int64_t length) {
  const auto *input = static_cast<const unsigned char *>(bytes);
  // zlib counts in unsigned int: a larger write goes in pieces.
  constexpr int64_t kPiece = 1 << 30;
  // A write of 2.5 GiB goes as pieces of 1, 1 and 0.5 GiB. If a piece fails, those before it
  // remain stored.
  for (; length > 0; input += kPiece, length -= kPiece) {
    const int piece = static_cast<int>(std::min(length, kPiece));
    const bool written = memory_
                             ? gzip_ ? inflateToMemory(input, piece) : copyToMemory(input, piece)
                         : gzip_ ? inflateToFile(input, piece)
                                 : writeToFile(input, piece);
    if (!written) return false;
  }
  return true;
}

bool HttpStore::copyToMemory(const unsigned char *bytes, int length) {
  // Checked before copying, so an oversized piece leaves nothing behind: with capacity 10 and 8
  // bytes stored, 3 more are refused and stored_ stays 8.
  if (buffer_ == nullptr || stored_ + length > capacity_) {
    Error::error("Client is sending more data than declared in Content-Length\n");
    return false;
  }
  memcpy(buffer_ + stored_, bytes, static_cast<size_t>(length));
  stored_ += length;
  buffer_[stored_] = 0;
  return true;
}

bool HttpStore::writeToFile(const unsigned char *bytes, int length) {
  while (length > 0) {
    ssize_t n = fd_ < 0 || closed_ ? -1 : ::write(fd_, bytes, static_cast<size_t>(length));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error::error("Write to http store file failed -- %s\n",
                   n == 0 ? "no bytes written" : System::getLastError());
      return false;
    }
    // write may take fewer bytes than asked: if 1000 of 4096 go out, the next round sends the
    // other 3096. stored_ follows what was really written.
    bytes += n;
    length -= n;
    stored_ += n;
  }
  return true;
}

bool HttpStore::overLimit(int64_t stored) {
  // A body of exactly the limit is accepted: with 1000, a size of 1000 passes and 1001 fails.
  if (stored <= inflateLimit_) return false;
  tooLarge_ = true;
  Error::error("[client %s] inflated request body exceeds %lld bytes\n",
               connection_->getRemoteHostAddress(), static_cast<long long>(inflateLimit_));
  return true;
}

bool HttpStore::inflateToMemory(const unsigned char *bytes, int length) {
  if (!inflating_ || buffer_ == nullptr) return false;
  // One byte past the limit is room enough to see that the limit is passed.
  const int64_t most = inflateLimit_ + 1;
  zstream_.next_in = const_cast<unsigned char *>(bytes);
  zstream_.avail_in = static_cast<uInt>(length);
  int status;
  do {
    int64_t room = capacity_ - stored_;
    // Grows the buffer when it has no more room than there is input left, as inflating usually
    // needs more. With capacity 16384, nothing stored and 20000 bytes of input, it grows by 20000
    // to 36384, or to the cap if that is lower.
    if (room < static_cast<int64_t>(zstream_.avail_in) + 1 && capacity_ < most) {
      capacity_ = std::min(capacity_ + std::max<int64_t>(zstream_.avail_in, kInflateChunk), most);
      RESIZE(buffer_, capacity_ + 1);
      room = capacity_ - stored_;
    }
    // Room can run out only at the cap, one byte past the limit, so this fails. It stops a further
    // write after one that already overfilled the buffer.
    if (room <= 0) return !overLimit(stored_ + 1);
    // Set anew in each round, after the resize, because resizing may move the buffer.
    zstream_.next_out = buffer_ + stored_;
    zstream_.avail_out = static_cast<uInt>(room);
    const uInt input = zstream_.avail_in;
    status = inflate(&zstream_, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) {
      Error::error("[client %s] compressed stream buffer error -- %s\n",
                   connection_->getRemoteHostAddress(),
                   zstream_.msg ? zstream_.msg : zError(status));
      return false;
    }
    // Counts the compressed bytes zlib really took, not those offered.
    uploaded_ += input - zstream_.avail_in;
    // avail_out began as the free room, so what is left of it gives the new fill: capacity 16384
    // with 1000 stored offers 15384; 5000 bytes produced leave 10384, hence 6000 stored.
    stored_ = capacity_ - zstream_.avail_out;
    buffer_[stored_] = 0;
    if (overLimit(stored_)) return false;
  } while (status != Z_STREAM_END && zstream_.avail_out == 0 && zstream_.avail_in > 0);
  return true;
}

bool HttpStore::inflateToFile(const unsigned char *bytes, int length) {
  if (!inflating_) return false;
  unsigned char area[kInflateChunk];
  zstream_.next_in = const_cast<unsigned char *>(bytes);
  zstream_.avail_in = static_cast<uInt>(length);
  int status;
  do {
    zstream_.next_out = area;
    zstream_.avail_out = sizeof area;
    const uInt input = zstream_.avail_in;
    status = inflate(&zstream_, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) {
      Error::error("[client %s] compressed stream file error -- %s\n",
                   connection_->getRemoteHostAddress(),
                   zstream_.msg ? zstream_.msg : zError(status));
      return false;
    }
    uploaded_ += input - zstream_.avail_in;
    const int produced = static_cast<int>(sizeof area - zstream_.avail_out);
    // Input such as the gzip header is consumed without giving any output, so there may be nothing
    // to write.
    if (produced == 0) break;
    // The limit is tested before the write, so no byte of an area that passes it reaches the file.
    // With 20000 stored and a limit of 30000, a full area of 16384 would make 36384 and is
    // dropped. writeToFile advances stored_.
    if (overLimit(stored_ + produced) || !writeToFile(area, produced)) return false;
  } while (status != Z_STREAM_END && zstream_.avail_out == 0 && zstream_.avail_in > 0);
  return true;
}

bool HttpStore::close() {
  if (memory_) return true;
  if (fd_ < 0 || closed_) return false;
  // Not added to stored_, so the finished file is one byte longer than the body.
  const unsigned char terminator = 0;
  ssize_t n;
  do {
    n = ::write(fd_, &terminator, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1)
    Error::error("Write to http store file failed -- %s\n",
                 n == 0 ? "no bytes written" : System::getLastError());
  // From here on writeToFile refuses bytes, which would otherwise land behind the terminator.
  closed_ = true;
  return true;
}

void HttpStore::parse(HttpRequest *request) {
  char *text;
  int64_t length;
  if (memory_) {
    if (buffer_ == nullptr) return;
    text = reinterpret_cast<char *>(buffer_);
    length = stored_;
  } else {
    if (fd_ < 0) return;
    fileMap_ = File::map(fd_, name_);
    if (!fileMap_) {
      Error::error("HttpStore_parse: Could not map post data file %s -- %s\n", name_,
                   System::getLastError());
      return;
    }
    // Proves that the terminator is there: a body of 500 bytes needs a file of at least 501.
    if (!(fileMap_->length() > stored_))
      THROW(AssertException, "Spool file '%s' is shorter than the body it stores", name_);
    text = fileMap_->address();
    // Leaves out the terminator, so 501 mapped bytes give a text of 500.
    length = fileMap_->length() - 1;
  }
  // A body type without a case here adds nothing to the request.
  switch (bodyType_) {
    case kBodyForm:
      HttpLexer::parseUrlencoded(request, text, length);
      break;
    case kBodyMultipart:
      HttpLexer::parseMultipart(request, text, length);
      break;
    case kBodyXml:
    case kBodyJson: {
      const char *name = bodyType_ == kBodyXml ? "XML" : "JSON";
      Part *part = Part::alloc(request->getArena());
      part->setName(name);
      part->setFileName(name);
      part->setContentType(bodyType_ == kBodyXml ? "text/xml" : "application/json");
      // Stays in bounds in both stores: it hits the buffer's spare byte or the spool file's
      // terminator.
      text[length] = 0;
      part->setContent(text, length);
      request->addPart(part);
      break;
    }
  }
}

void HttpStore::remove() noexcept {
  // The flag makes sure inflateEnd runs once, and only for a stream that was initialised.
  if (inflating_) {
    inflateEnd(&zstream_);
    inflating_ = false;
  }
  if (memory_) {
    FREE(buffer_);
    return;
  }
  fileMap_.reset();
  // Resetting fd_ keeps a repeated call from closing a descriptor number since reused, and from
  // lowering the shared count twice.
  if (fd_ >= 0) {
    File::close(fd_);
    fd_ = -1;
    if (spoolFiles_) spoolFiles_->fetch_sub(1, std::memory_order_relaxed);
  }
}

void HttpStore::destroy() noexcept { remove(); }

}  // namespace yurn
