#pragma once
// A growable text buffer filled printf-style, for the longer texts the system
// builds (SQL, JSON and XML documents, message bodies, cookies). It can hand
// out a gzip copy of its text. One owner, one thread at a time.
//
// The text is always NUL-terminated and shorter than the capacity. Indexes
// outside their range raise AssertException "Index out of bounds"; running out
// of memory raises MemoryException and leaves the previous text in place.

#include <cstdarg>
#include <cstdint>

namespace yurn {

class StringBuffer {
 public:
  // An empty buffer of 256 bytes holding s (taken as text, not as a format).
  explicit StringBuffer(const char *s = nullptr);
  // An empty buffer of hint bytes. Raises "Illegal hint value" for hint < 1.
  static StringBuffer create(int hint);
  ~StringBuffer();
  StringBuffer(const StringBuffer &) = delete;
  StringBuffer &operator=(const StringBuffer &) = delete;
  // A moved-from buffer may only be assigned to or destroyed.
  StringBuffer(StringBuffer &&other) noexcept;
  StringBuffer &operator=(StringBuffer &&other) noexcept;

  // Appends the formatted text; a NULL or empty format appends nothing. When
  // the text does not fit, the capacity grows to capacity + needed + 256.
  StringBuffer &append(const char *format, ...) __attribute__((format(printf, 2, 3)));
  StringBuffer &vappend(const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
  // clear(), then append.
  StringBuffer &set(const char *format, ...) __attribute__((format(printf, 2, 3)));
  StringBuffer &vset(const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
  // Empties the text and drops the compressed copy; the capacity stays.
  StringBuffer &clear() noexcept;

  int length() const noexcept { return used_; }
  int capacity() const noexcept { return capacity_; }
  // The buffer's own text, valid until the next change.
  const char *toString() const noexcept { return buffer_; }
  // The byte at index (0 to 255); index length() gives the terminating 0.
  int charAt(int index) const;
  // Replaces the byte at index, 0 to length() - 1.
  void setCharAt(int index, char c);
  // Cuts the text at index, 0 to length(); the capacity stays. (delete is a
  // keyword, hence the name.)
  StringBuffer &erase(int index);
  // The text from index, 0 to length(), valid until the next change.
  const char *substring(int index) const;
  // Removes trailing, then leading white space.
  StringBuffer &trim() noexcept;

  // Position of the first (last) exact occurrence of s, or -1; also -1 for a
  // NULL or empty s and an empty buffer.
  int indexOf(const char *s) const noexcept;
  int lastIndexOf(const char *s) const noexcept;
  // Replaces the occurrences of a, left to right without overlap, by b (which
  // may be empty); returns their number. 0 for a NULL or empty a or a NULL b.
  int replace(const char *a, const char *b);

  // A gzip member of the text, compressed at level; NULL with length 0 for an
  // empty text. The block belongs to the buffer and stays valid until the next
  // compression, clear() or set(). Raises AssertException for a level outside
  // 0 to 9 and "compression failed: %s".
  const unsigned char *toCompressed(int level, int &length);

 private:
  struct Hint {
    int capacity;
  };
  explicit StringBuffer(Hint hint);
  void grow(int64_t capacity);

  int used_ = 0;
  int capacity_ = 0;
  char *buffer_ = nullptr;
  unsigned char *compressed_ = nullptr;
};

}  // namespace yurn
