/*
 * Turns raw text into escaped text for SQL, JSON, URLs and HTML. The SQL, JSON and URL escapers
 * that allocate from the arena make two passes: the first measures the text and its growth, the
 * second writes into a buffer of exactly that size, so both must classify each byte alike. Tables
 * built at compile time make that choice for JSON and URLs. appendJSON shares the JSON table but
 * lets a std::string grow instead of measuring first.
 */
#include "core/String.hpp"

#include <array>
#include <cstring>
#include <string>

#include "exceptions/Exception.hpp"
#include "util/Arena.hpp"
#include "util/Str.hpp"

namespace ostrane::String {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Bytes a JSON escape adds for each input byte: 0 unchanged, 1 for a
// backslash pair, 5 for \u00XX.
constexpr std::array<unsigned char, 256> kJSONExtra = [] {
  std::array<unsigned char, 256> extra{};
  for (int c = 0x01; c < 0x20; c++) extra[c] = 5;
  // Must follow the loop above: backspace, tab, newline, form feed and carriage return are below
  // 0x20 and were just given 5.
  for (unsigned char c : {'"', '\\', '/', '\b', '\t', '\n', '\f', '\r'}) extra[c] = 1;
  return extra;
}();

// The letter of a two-character JSON escape, or 0.
constexpr char shortEscape(unsigned char c) {
  // The cases must match the bytes marked 1 in kJSONExtra; one marked there but absent here would
  // put a 0 byte after the backslash.
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
  }
  return 0;
}

constexpr std::array<bool, 256> kURLUnreserved = [] {
  std::array<bool, 256> unreserved{};
  for (int c = 'A'; c <= 'Z'; c++) unreserved[c] = true;
  for (int c = 'a'; c <= 'z'; c++) unreserved[c] = true;
  for (int c = '0'; c <= '9'; c++) unreserved[c] = true;
  for (unsigned char c : {'!', '$', '\'', '(', ')', '*', '+', ',', '-', '.', ';', '_', '~'})
    unreserved[c] = true;
  return unreserved;
}();

char *allocate(yurn::Arena *arena, size_t size) {
  return static_cast<char *>(ARENA_ALLOC(arena, static_cast<int64_t>(size)));
}

// A clean text is copied too, so that a result never points into the
// caller's argument, which may be a temporary gone before it is printed.
const char *copy(yurn::Arena *arena, const char *s, size_t length) {
  char *copied = allocate(arena, length + 1);
  // The extra byte takes the terminator along, so s[length] must be the NUL.
  memcpy(copied, s, length + 1);
  return copied;
}

}  // namespace

const char *escapeSQL(yurn::Arena *arena, const char *s) {
  ASSERT_MSG(arena, "The arena is missing");
  if (!s) return nullptr;
  size_t extra = 0, length = 0;
  for (; s[length]; length++)
    if (s[length] == '\'' || s[length] == '%') extra++;
  if (extra == 0) return copy(arena, s, length);
  // "it's 5%" has length 7 and extra 2, so 10 bytes hold "it''s 5%%" and its terminator.
  char *escaped = allocate(arena, length + extra + 1);
  char *out = escaped;
  for (const char *p = s; *p; p++) {
    if (*p == '\'' || *p == '%') *out++ = *p;
    *out++ = *p;
  }
  *out = 0;
  return escaped;
}

const char *escapeJSON(yurn::Arena *arena, const char *s) {
  ASSERT_MSG(arena, "The arena is missing");
  if (!s) return nullptr;
  size_t extra = 0, length = 0;
  // The cast keeps the index within 0 to 255 where char is signed and a UTF-8 byte would be
  // negative.
  for (; s[length]; length++) extra += kJSONExtra[static_cast<unsigned char>(s[length])];
  if (extra == 0) return copy(arena, s, length);
  // For a letter, a double quote and the byte 0x01, length is 3 and extra 1 + 5 = 6: 1 + 2 + 6
  // bytes written, plus the terminator, fill the 10 allocated.
  char *escaped = allocate(arena, length + extra + 1);
  char *out = escaped;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
    switch (kJSONExtra[*p]) {
      case 0:
        *out++ = static_cast<char>(*p);
        break;
      case 1:
        *out++ = '\\';
        *out++ = shortEscape(*p);
        break;
      default:
        memcpy(out, "\\u00", 4);
        out[4] = kHex[*p >> 4];
        out[5] = kHex[*p & 0xf];
        out += 6;
    }
  }
  *out = 0;
  return escaped;
}

void appendJSON(std::string &out, std::string_view text) {
  for (unsigned char c : text) {
    switch (kJSONExtra[c]) {
      case 0:
        out += static_cast<char>(c);
        break;
      case 1:
        out += '\\';
        out += shortEscape(c);
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
}

char *escapeURL(yurn::Arena *arena, const char *s) {
  ASSERT_MSG(arena, "The arena is missing");
  if (!s) return nullptr;
  size_t extra = 0, length = 0;
  for (; s[length]; length++)
    if (!kURLUnreserved[static_cast<unsigned char>(s[length])]) extra += 2;
  // "a b" has length 3 and extra 2: six bytes for "a%20b" and the terminator.
  char *escaped = allocate(arena, length + extra + 1);
  char *out = escaped;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
    if (kURLUnreserved[*p]) {
      *out++ = static_cast<char>(*p);
    } else {
      *out++ = '%';
      *out++ = kHex[*p >> 4];
      *out++ = kHex[*p & 0xf];
    }
  }
  *out = 0;
  return escaped;
}

const char *entityify(yurn::Arena *arena, const char *s) {
  ASSERT_MSG(arena, "The arena is missing");
  if (!s) return nullptr;
  // Str::entityify copies a clean text into the arena as well.
  return yurn::Str::entityify(arena, s);
}

}  // namespace ostrane::String
