/*
 * Buffers output in a linked list of nodes, as plain bytes or as a gzip stream. Data lies from
 * first_ to last_, and the nodes behind last_ are free ones, taken again before new memory is.
 * Plain writes copy into last_ and move on when it is full. In gzip mode deflate fills last_
 * directly, and the node's avail catches up only when the node is full or the stream finishes. The
 * callback may change the list, so last_ is read again after it.
 */
#include "io/Chain.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "exceptions/Exception.hpp"
#include "log/Error.hpp"
#include "util/Arena.hpp"
#include "util/Mem.hpp"
#include "util/VaCall.hpp"

namespace yurn {

namespace {

// zlib counts its input in 32 bits.
constexpr int64_t kDeflateSlice = int64_t{1} << 30;

// A 15-bit window with a gzip header and trailer (15 + 16).
constexpr int kGzipWindowBits = 31;
constexpr int kMemoryLevel = 8;

}  // namespace

Chain *Chain::alloc(Arena *arena) {
  ASSERT_MSG(arena, "The arena is missing");
  return new (ARENA_ALLOC(arena, sizeof(Chain))) Chain(arena);
}

Chain::~Chain() {
  endDeflate();
  for (Node *n = first_; n;) {
    Node *next = n->next;
    if (n->heap) Mem::free(n);
    n = next;
  }
}

Chain::Node *Chain::node(int64_t size) {
  ASSERT_MSG(size >= 0, "The size %lld is negative", static_cast<long long>(size));
  int64_t total = static_cast<int64_t>(sizeof(Node)) + kChunkRoom + size;
  void *memory = arena_ ? ARENA_ALLOC(arena_, total) : ALLOC(total);
  Node *n = new (memory) Node{};
  // reset() works out limit from capacity, so capacity is set first. With size 1450 the data runs
  // from start + 10 to start + 1460.
  n->capacity = size;
  n->heap = arena_ == nullptr;
  n->reset();
  return n;
}

Chain::Node *Chain::takeFree(Node *after, int64_t size) {
  for (Node *prev = after, *n = after->next; n; prev = n, n = n->next) {
    // Capacity decides, not limit, which seal() may have pulled in; reset() restores the full
    // room.
    if (n->capacity >= size) {
      prev->next = n->next;
      n->reset();
      return n;
    }
  }
  return node(size);
}

Chain::Node *Chain::extend(int64_t size) {
  Node *n = takeFree(last_, size);
  // takeFree() has already unlinked the node, so last_->next is now the rest of the free nodes,
  // and they stay reachable behind n.
  n->next = last_->next;
  last_->next = n;
  last_ = n;
  return n;
}

Chain::Node *Chain::append(int64_t size) {
  if (first_ == nullptr) {
    first_ = last_ = node(size);
    return last_;
  }
  if (first_ == last_ && !last_->holdsData()) {
    Node *empty = last_;
    if (empty->limit - empty->start - kChunkRoom >= size) return empty;
    Node *n = takeFree(empty, size);
    // The node that was too small goes behind the new one and becomes a free node, so no empty
    // node stands in front of the data.
    n->next = empty;
    first_ = last_ = n;
    return n;
  }
  if (!last_->holdsData()) THROW(AssertException, "The chain ends in an empty node");
  return extend(size);
}

void Chain::write(const void *data, int64_t len) {
  if (len <= 0) return;
  // Gzip output meets the limit in nextOutputNode(), so the checks below see plain bytes only.
  if (compressed_) {
    compress(data, len, Z_NO_FLUSH);
    return;
  }
  const char *p = static_cast<const char *>(data);
  if (first_ == nullptr) first_ = last_ = node(kNodeSize);
  Node *n = last_;
  while (len > 0) {
    int64_t room = n->limit - n->avail;
    if (room > 0) {
      int64_t k = std::min(room, len);
      memcpy(n->avail, p, static_cast<size_t>(k));
      n->avail += k;
      length_ += static_cast<uint64_t>(k);
      p += k;
      len -= k;
    } else if (n->next) {
      n = last_ = n->next;  // a free node
    } else if (notify_ && length_ >= limit_) {
      // On a result of zero or more the loop tries the same bytes again, so the callback must by
      // then have lowered length_ or provided room.
      if (notify_(*this, notifyArg_) < 0) break;  // the owner failed: the rest is dropped
      n = last_;
    } else {
      n = append(kNodeSize);
    }
  }
  // Covers a write whose last byte reached the limit, where the loop ended before its own check.
  if (notify_ && length_ >= limit_) notify_(*this, notifyArg_);
}

void Chain::writeSealed(const char *data, int64_t len) {
  if (len <= 0) return;
  Node *n = last_;
  // An empty last_ with enough room is used as it is. One that holds data is left alone, because
  // seal() closes a node as a whole.
  if (n == nullptr)
    n = first_ = last_ = node(std::max(len, kNodeSize));
  else if (n->sealed || n->holdsData() || n->limit - n->avail < len)
    n = extend(len);
  memcpy(n->avail, data, static_cast<size_t>(len));
  n->avail += len;
  length_ += static_cast<uint64_t>(len);
  n->seal();
}

void Chain::print(const char *s, ...) { VA_CALL(ap, s, vprint(s, ap)); }

void Chain::vprint(const char *s, va_list ap) {
  ASSERT_MSG(s, "The format is missing");
  va_list again;
  // The first vsnprintf uses up ap, so the second pass needs a copy.
  va_copy(again, ap);
  char buffer[kPrintBuffer];
  int n = vsnprintf(buffer, sizeof buffer, s, ap);
  // n leaves out the NUL: 1449 characters still fit, 1450 go to the heap with 1451 bytes. A
  // negative n, a formatting error, ends here too and adds nothing.
  if (n < kPrintBuffer) {
    va_end(again);
    if (n > 0) write(buffer, n);
    return;
  }
  char *text = static_cast<char *>(ALLOC(int64_t{n} + 1));
  vsnprintf(text, static_cast<size_t>(n) + 1, s, again);
  va_end(again);
  struct Release {
    char *text;
    ~Release() { Mem::free(text); }
  } release{text};
  // The release object frees text even when write() raises.
  write(text, n);
}

void Chain::setLimit(uint64_t limit, Notify notify, void *arg) {
  ASSERT_MSG(notify, "The notify function is missing");
  limit_ = limit;
  notify_ = notify;
  notifyArg_ = arg;
}

void Chain::startCompress(int level) {
  // A second start would drop the deflate state and what it holds.
  if (compressed_) return;
  // Set before the set-up can fail: without a zstream_, compress() drops later writes instead of
  // letting them through as plain text.
  compressed_ = true;
  // make_unique zeroes the struct, and zlib takes null zalloc and zfree as a request for its
  // default allocators.
  auto stream = std::make_unique<z_stream>();
  int rc = deflateInit2(stream.get(), level, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                        Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    Error::debug("Error: deflateInit2: %s\n", stream->msg ? stream->msg : zError(rc));
    return;
  }
  zstream_ = std::move(stream);
  Node *n = append(kCompressedNodeSize);
  zstream_->next_out = reinterpret_cast<Bytef *>(n->avail);
  zstream_->avail_out = static_cast<uInt>(n->limit - n->avail);
}

void Chain::nextOutputNode() {
  // deflate has moved only next_out, so avail must catch up before the callback looks at the node.
  last_->avail = reinterpret_cast<char *>(zstream_->next_out);
  if (last_->limit - last_->avail != 0) THROW(AssertException, "The compressed node is not full");
  // With a larger limit the output accumulates until the owner flushes.
  if (notify_ && limit_ <= static_cast<uint64_t>(kCompressedNodeSize)) notify_(*this, notifyArg_);
  Node *n = append(kCompressedNodeSize);
  zstream_->next_out = reinterpret_cast<Bytef *>(n->avail);
  zstream_->avail_out = static_cast<uInt>(n->limit - n->avail);
}

void Chain::compress(const void *data, int64_t len, int flush) {
  if (!zstream_) return;
  const Bytef *p = static_cast<const Bytef *>(data);
  int rc;
  // The body runs before the test because stopCompress() passes len 0 and still needs one pass to
  // finish the stream.
  do {
    int64_t slice = std::min(len, kDeflateSlice);
    zstream_->next_in = const_cast<Bytef *>(p);
    zstream_->avail_in = static_cast<uInt>(slice);
    p += slice;
    len -= slice;
    // Input of 2.5 GiB goes in as 1, 1 and 0.5 GiB, and only the last slice carries flush;
    // Z_FINISH on an earlier one would end the stream too soon.
    int mode = len > 0 ? Z_NO_FLUSH : flush;
    do {
      // A full output node first: deflate with no room reports an error.
      if (zstream_->avail_out == 0) nextOutputNode();
      uInt before = zstream_->avail_out;
      rc = deflate(zstream_.get(), mode);
      // avail_out shrinks by the bytes produced: 5000 before and 4200 after add 800. Input that
      // deflate still holds back adds nothing yet.
      length_ += before - zstream_->avail_out;
    } while (rc == Z_OK && (mode == Z_FINISH || zstream_->avail_in > 0));
  } while (rc == Z_OK && len > 0);
}

void Chain::endDeflate() noexcept {
  if (!zstream_) return;
  deflateEnd(zstream_.get());
  zstream_.reset();
}

void Chain::stopCompress() {
  if (!compressed_) THROW(AssertException, "The chain is not compressing");
  if (zstream_) {
    compress(nullptr, 0, Z_FINISH);
    // The last node is usually only partly filled, so nextOutputNode() has not recorded its end.
    last_->avail = reinterpret_cast<char *>(zstream_->next_out);
    endDeflate();
  }
  compressed_ = false;
}

bool Chain::release() noexcept {
  if (first_ == nullptr) return true;
  if (arena_ || length_ > 0 || compressed_) return false;
  for (Node *n = first_; n;) {
    Node *next = n->next;
    Mem::free(n);
    n = next;
  }
  first_ = last_ = nullptr;
  return true;
}

void Chain::clear() {
  // The rest of a gzip stream would only be discarded: it is not produced, so
  // that no write-out starts from here.
  if (compressed_) {
    endDeflate();
    compressed_ = false;
  }
  for (Node *n = first_; n; n = n->next) n->reset();
  // With last_ back at the front, the nodes behind first_ count as free, and later writes take
  // them again.
  last_ = first_;
  length_ = 0;
}

}  // namespace yurn
