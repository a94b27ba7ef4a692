/*
 * Keeps a text and its length in one heap block and lets printf-style appends, edits, searches and
 * a gzip copy work on it. Appending formats straight into the free tail and, when the result does
 * not fit, grows the block and formats again. Replacing runs inside the same block, enlarged first
 * if the text gets longer. The methods share one invariant: used_ is less than capacity_ and
 * buffer_[used_] is NUL, so an edit that changes used_ writes or moves the NUL too.
 */
#include "util/StringBuffer.hpp"

#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "exceptions/Exception.hpp"
#include "system/System.hpp"
#include "util/Mem.hpp"
#include "util/VaCall.hpp"

namespace yurn {

namespace {

constexpr int kInitialCapacity = 256;
// Room added beyond what an append needs, so that runs of small appends grow
// the block rarely.
constexpr int kGrowthExtra = 256;

bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

[[noreturn]] void outOfBounds() { THROW(AssertException, "%s", "Index out of bounds"); }

// k must not be 0, as memmem would then match at once at every position; the callers return early
// for an empty pattern.
const char *find(const char *text, size_t n, const char *pattern, size_t k) {
  return static_cast<const char *>(memmem(text, n, pattern, k));
}

// Writes the n bytes at in with every occurrence of a replaced by b, then a
// NUL, to out. out may equal in when b is not longer than a, or lie before in
// by at least the growth still to come; the writer then never overtakes the
// reader. Returns the length written.
size_t replaceInto(char *out, const char *in, size_t n, const char *a, size_t la, const char *b,
                   size_t lb) {
  char *start = out;
  const char *end = in + n;
  // Each round copies the text before a match, then b, and reads on behind the match, so an
  // inserted b is not searched itself. For "a-b" with "-" replaced by "--" and in one byte after
  // out, the gap closes from 1 to 0 at the match and the result has length 4.
  for (const char *p; (p = find(in, static_cast<size_t>(end - in), a, la)); in = p + la) {
    memmove(out, in, static_cast<size_t>(p - in));
    out += p - in;
    memmove(out, b, lb);
    out += lb;
  }
  memmove(out, in, static_cast<size_t>(end - in));
  out += end - in;
  *out = 0;
  return static_cast<size_t>(out - start);
}

}  // namespace

StringBuffer::StringBuffer(Hint hint)
    : capacity_(hint.capacity), buffer_(static_cast<char *>(ALLOC(hint.capacity))) {
  buffer_[0] = 0;
}

// Delegating makes the object count as constructed before append runs, so the destructor frees the
// block if append raises.
StringBuffer::StringBuffer(const char *s) : StringBuffer(Hint{kInitialCapacity}) {
  if (s && *s) append("%s", s);
}

StringBuffer StringBuffer::create(int hint) {
  if (hint < 1) THROW(AssertException, "%s", "Illegal hint value");
  return StringBuffer(Hint{hint});
}

StringBuffer::~StringBuffer() {
  FREE(buffer_);
  FREE(compressed_);
}

StringBuffer::StringBuffer(StringBuffer &&other) noexcept
    : used_(other.used_),
      capacity_(other.capacity_),
      buffer_(other.buffer_),
      compressed_(other.compressed_) {
  // Both objects would otherwise free the same blocks in their destructors.
  other.used_ = other.capacity_ = 0;
  other.buffer_ = nullptr;
  other.compressed_ = nullptr;
}

StringBuffer &StringBuffer::operator=(StringBuffer &&other) noexcept {
  if (this != &other) {
    FREE(buffer_);
    FREE(compressed_);
    used_ = other.used_;
    capacity_ = other.capacity_;
    buffer_ = other.buffer_;
    compressed_ = other.compressed_;
    other.used_ = other.capacity_ = 0;
    other.buffer_ = nullptr;
    other.compressed_ = nullptr;
  }
  return *this;
}

void StringBuffer::grow(int64_t capacity) {
  // The limit is tested on the 64-bit value, before it is narrowed to the int that capacity_
  // holds.
  if (capacity > INT_MAX) THROW(MemoryException, "%s", System::getError(ENOMEM));
  RESIZE(buffer_, capacity);
  capacity_ = static_cast<int>(capacity);
}

StringBuffer &StringBuffer::append(const char *format, ...) {
  VA_CALL(ap, format, vappend(format, ap));
  return *this;
}

StringBuffer &StringBuffer::vappend(const char *format, va_list ap) {
  if (!format || !*format) return *this;
  va_list copy;
  // vsnprintf uses up the list it is given, so each of the two passes works on its own copy of ap.
  va_copy(copy, ap);
  int n = vsnprintf(buffer_ + used_, static_cast<size_t>(capacity_ - used_), format, copy);
  va_end(copy);
  // n excludes the NUL, hence the strict comparison. With used_ 250 and capacity_ 256, five more
  // characters fit, while six make the buffer grow to 256 + 6 + 256 = 518 bytes.
  if (n >= 0 && used_ + static_cast<int64_t>(n) < capacity_) {
    used_ += n;
    return *this;
  }
  // Drop the partial text, so that a failure below leaves the old text.
  buffer_[used_] = 0;
  if (n < 0) THROW(AssertException, "%s", System::getLastError());
  grow(static_cast<int64_t>(capacity_) + n + kGrowthExtra);
  va_copy(copy, ap);
  vsnprintf(buffer_ + used_, static_cast<size_t>(capacity_ - used_), format, copy);
  va_end(copy);
  used_ += n;
  return *this;
}

StringBuffer &StringBuffer::set(const char *format, ...) {
  VA_CALL(ap, format, vset(format, ap));
  return *this;
}

StringBuffer &StringBuffer::vset(const char *format, va_list ap) {
  clear();
  return vappend(format, ap);
}

StringBuffer &StringBuffer::clear() noexcept {
  used_ = 0;
  buffer_[0] = 0;
  FREE(compressed_);
  return *this;
}

int StringBuffer::charAt(int index) const {
  if (index < 0 || index > used_) outOfBounds();
  return static_cast<unsigned char>(buffer_[index]);
}

void StringBuffer::setCharAt(int index, char c) {
  // Unlike in charAt, index used_ is refused, as overwriting the terminating NUL would leave the
  // text without an end.
  if (index < 0 || index >= used_) outOfBounds();
  buffer_[index] = c;
}

StringBuffer &StringBuffer::erase(int index) {
  if (index < 0 || index > used_) outOfBounds();
  used_ = index;
  buffer_[used_] = 0;
  return *this;
}

const char *StringBuffer::substring(int index) const {
  if (index < 0 || index > used_) outOfBounds();
  return buffer_ + index;
}

StringBuffer &StringBuffer::trim() noexcept {
  while (used_ > 0 && isSpace(buffer_[used_ - 1])) used_--;
  buffer_[used_] = 0;
  int start = 0;
  while (start < used_ && isSpace(buffer_[start])) start++;
  if (start > 0) {
    used_ -= start;
    // The extra byte carries the NUL along. For "  ab " used_ goes from 5 to 4, start is 2, and
    // three bytes move to the front.
    memmove(buffer_, buffer_ + start, static_cast<size_t>(used_) + 1);
  }
  return *this;
}

int StringBuffer::indexOf(const char *s) const noexcept {
  if (!s || !*s || used_ == 0) return -1;
  const char *p = find(buffer_, static_cast<size_t>(used_), s, strlen(s));
  return p ? static_cast<int>(p - buffer_) : -1;
}

int StringBuffer::lastIndexOf(const char *s) const noexcept {
  if (!s || !*s || used_ == 0) return -1;
  size_t k = strlen(s);
  // Comes before the cast of k to int, which a very long pattern would overflow.
  if (k > static_cast<size_t>(used_)) return -1;
  for (int i = used_ - static_cast<int>(k); i >= 0; i--)
    if (memcmp(buffer_ + i, s, k) == 0) return i;
  return -1;
}

int StringBuffer::replace(const char *a, const char *b) {
  if (!a || !*a || !b || used_ == 0) return 0;
  size_t la = strlen(a), lb = strlen(b);
  int count = 0;
  const char *end = buffer_ + used_;
  // Steps over whole matches just as replaceInto does, so count agrees with the replacements made
  // later: "aa" occurs once in "aaa". The room computed below relies on that.
  for (const char *p = buffer_; (p = find(p, static_cast<size_t>(end - p), a, la)); p += la)
    count++;
  if (count == 0) return 0;
  if (lb > la) {
    int64_t shift, needed;
    if (__builtin_mul_overflow(static_cast<int64_t>(count), static_cast<int64_t>(lb - la),
                               &shift) ||
        __builtin_add_overflow(shift, static_cast<int64_t>(used_) + 1, &needed))
      THROW(MemoryException, "%s", System::getError(ENOMEM));
    if (needed >= capacity_) grow(needed);
    // Move the text to the end of the needed room and write the result from
    // the front.
    memmove(buffer_ + shift, buffer_, static_cast<size_t>(used_) + 1);
    used_ = static_cast<int>(
        replaceInto(buffer_, buffer_ + shift, static_cast<size_t>(used_), a, la, b, lb));
  } else {
    used_ =
        static_cast<int>(replaceInto(buffer_, buffer_, static_cast<size_t>(used_), a, la, b, lb));
  }
  return count;
}

const unsigned char *StringBuffer::toCompressed(int level, int &length) {
  ASSERT_MSG(level >= 0 && level <= 9, "The compression level %d is not between 0 and 9", level);
  length = 0;
  if (used_ == 0) return nullptr;
  z_stream stream{};
  // Window bits 31: a 32 KB window with the gzip wrapper.
  int rc = deflateInit2(&stream, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) THROW(AssertException, "compression failed: %s", zError(rc));
  // Declared only once deflateInit2 has succeeded; from here on the destructor releases zlib's
  // state on every way out, raised exceptions included.
  struct StreamEnd {
    z_stream *stream;
    ~StreamEnd() { deflateEnd(stream); }
  } streamEnd{&stream};
  // The bound is the most output deflate can need for used_ bytes with these settings, so a single
  // call with Z_FINISH is enough and a result other than Z_STREAM_END is an error.
  uLong bound = deflateBound(&stream, static_cast<uLong>(used_));
  if (compressed_)
    RESIZE(compressed_, static_cast<int64_t>(bound));
  else
    compressed_ = static_cast<unsigned char *>(ALLOC(static_cast<int64_t>(bound)));
  stream.next_in = reinterpret_cast<Bytef *>(buffer_);
  stream.avail_in = static_cast<uInt>(used_);
  stream.next_out = compressed_;
  stream.avail_out = static_cast<uInt>(bound);
  rc = deflate(&stream, Z_FINISH);
  if (rc != Z_STREAM_END) {
    FREE(compressed_);
    THROW(AssertException, "compression failed: %s", zError(rc));
  }
  length = static_cast<int>(stream.total_out);
  return compressed_;
}

}  // namespace yurn
