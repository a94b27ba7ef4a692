/*
 * Edits, compares, searches, parses and formats C strings, and builds copies on the heap, in an
 * Arena or in a std::string. The variants share their core: formatExact formats, replaceInto
 * substitutes and parseNumber converts, while the public functions check arguments and choose
 * where the result lives. Code that grows a text first counts the growth, allocates once and then
 * writes, so the counting and the writing pass must agree on what they match. No state is kept
 * between calls.
 */
#include "util/Str.hpp"

#include <regex.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exceptions/Exception.hpp"
#include "system/Crypto.hpp"
#include "system/System.hpp"
#include "util/Arena.hpp"
#include "util/Mem.hpp"

namespace yurn::Str {

namespace {

// The "C" locale's classes, independent of whatever locale is current.
bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// Setting bit 0x20 folds 'A' (0x41) onto 'a' (0x61). The neighbours '@' and '[' become 0x60 and
// 0x7b, just outside the range, and bytes from 0x80 stay above 'z'.
bool isAlpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool isAlnum(unsigned char c) { return isDigit(c) || isAlpha(c); }
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c | 0x20 : c; }
unsigned char upper(unsigned char c) { return c >= 'a' && c <= 'z' ? c & ~0x20 : c; }
bool isQuoteOrSpace(unsigned char c) { return c == '"' || c == '\'' || isSpace(c); }

// Tries t at each position of s; strncasecmp stops at the end of s, so a short rest is not
// overrun.
const char *caseSearch(const char *s, const char *t) {
  size_t n = strlen(t);
  for (; *s; s++)
    if (strncasecmp(s, t, n) == 0) return s;
  return nullptr;
}

// Counts without overlap, as replaceInto replaces: "aa" occurs twice in "aaaa". An empty a would
// never advance, so callers rule it out.
size_t countOccurrences(const char *s, const char *a, size_t la) {
  size_t count = 0;
  for (const char *p = s; (p = strstr(p, a)); p += la) count++;
  return count;
}

// Writes s with every occurrence of a replaced by b to out, which may be s
// itself when b is not longer than a, or may lie before s in the same block
// as long as it never overtakes the text still to be read.
void replaceInto(char *out, const char *s, const char *a, size_t la, const char *b, size_t lb) {
  // The search resumes after the matched a in the source, so text inserted from b is not searched
  // again and replacing "a" by "aa" ends.
  for (const char *p; (p = strstr(s, a)); s = p + la) {
    size_t keep = static_cast<size_t>(p - s);
    memmove(out, s, keep);
    out += keep;
    memmove(out, b, lb);
    out += lb;
  }
  // The rest after the last match moves together with its terminator.
  memmove(out, s, strlen(s) + 1);
}

// Null and empty input share one message, so a null pointer never reaches %s.
[[noreturn]] void numberFormat(const char *s) {
  if (!s || !*s) THROW(NumberFormatException, "For input string null");
  THROW(NumberFormatException, "For input string %s", s);
}

// Converts s with convert, a strto* function; text after the number is
// ignored. Raises NumberFormatException when s is null or empty, does not
// start with a number, or the number is out of range.
template <typename Convert>
auto parseNumber(const char *s, Convert convert) {
  if (!s || !*s) numberFormat(s);
  char *end;
  // The strto* functions set errno on failure but do not clear it; an old ERANGE would reject a
  // good number.
  errno = 0;
  auto value = convert(s, &end);
  // If end has not moved, no digits were found: "abc" raises, while "12abc" gives 12.
  if (end == s || errno == ERANGE) numberFormat(s);
  return value;
}

// Formats into a block of exactly the needed size, taken from allocate(size).
// Most texts fit the local buffer and are formatted once.
template <typename Allocate>
char *formatExact(const char *format, va_list ap, Allocate allocate) {
  char local[256];
  va_list copy;
  // vsnprintf uses up the list it is given, so each pass works on a copy and ap stays usable for a
  // second one.
  va_copy(copy, ap);
  int n = vsnprintf(local, sizeof local, format, copy);
  va_end(copy);
  if (n < 0) THROW(AssertException, "%s", System::getLastError());
  char *block = allocate(static_cast<size_t>(n) + 1);
  // n excludes the terminator: 255 characters still fit the local buffer, 256 need the second pass
  // straight into the block.
  if (static_cast<size_t>(n) < sizeof local) {
    memcpy(block, local, static_cast<size_t>(n) + 1);
  } else {
    va_copy(copy, ap);
    vsnprintf(block, static_cast<size_t>(n) + 1, format, copy);
    va_end(copy);
  }
  return block;
}

char *arenaBlock(Arena *A, size_t size, const Where &where) {
  return static_cast<char *>(A->alloc(static_cast<int64_t>(size), where.function_name(),
                                      where.file_name(), static_cast<int>(where.line())));
}

}  // namespace

// Cuts at the first CR or LF, wherever it is: "a\r\nb" becomes "a". Without one, strcspn gives the
// length and the terminator is just rewritten.
char *chomp(char *s) {
  if (s) s[strcspn(s, "\r\n")] = 0;
  return s;
}

// Trimming the right end first leaves ltrim less to move; null passes through both.
char *trim(char *s) { return ltrim(rtrim(s)); }

char *ltrim(char *s) {
  if (s && isSpace(*s)) {
    char *p = s;
    while (isSpace(*p)) p++;
    // The text moves to the front rather than s moving forward, so the caller's pointer still
    // denotes the start of its block.
    memmove(s, p, strlen(p) + 1);
  }
  return s;
}

char *rtrim(char *s) {
  if (s) {
    size_t n = strlen(s);
    while (n > 0 && isSpace(s[n - 1])) n--;
    s[n] = 0;
  }
  return s;
}

// Removes whitespace inside the text too: " a b " becomes "ab". The writer never passes the
// reader, so one buffer is enough.
char *wstrim(char *s) {
  if (s) {
    char *out = s;
    for (char *p = s; *p; p++)
      if (!isSpace(*p)) *out++ = *p;
    *out = 0;
  }
  return s;
}

char *unquote(char *s) {
  if (s && *s) {
    char *p = s;
    while (isQuoteOrSpace(*p)) p++;
    size_t n = strlen(p);
    // The first remaining character stays even when it is a quote.
    while (n > 1 && isQuoteOrSpace(p[n - 1])) n--;
    // n leaves out the terminator because trailing characters may have been dropped; it is written
    // separately.
    memmove(s, p, n);
    s[n] = 0;
  }
  return s;
}

// Changes ASCII letters only, so the bytes of multibyte UTF-8 characters stay intact.
char *toLower(char *s) {
  if (s)
    for (char *p = s; *p; p++) *p = static_cast<char>(lower(*p));
  return s;
}

char *toUpper(char *s) {
  if (s)
    for (char *p = s; *p; p++) *p = static_cast<char>(upper(*p));
  return s;
}

char *toalnum(char *s) {
  if (s) {
    char *out = s;
    for (char *p = s; *p; p++)
      if (isAlnum(*p)) *out++ = *p;
    *out = 0;
  }
  return s;
}

char *replaceChar(char *s, char old, char replacement) {
  if (s)
    for (char *p = s; *p; p++)
      if (*p == old) *p = replacement;
  return s;
}

// The dots count towards n: "abcdefgh" cut to 5 becomes "ab...". For n up to 2 there is no room
// for them and the text is simply cut.
char *trunc(char *s, int n) {
  ASSERT_MSG(n >= 0, "The length %d is negative", n);
  if (s && strlen(s) > static_cast<size_t>(n)) {
    s[n] = 0;
    if (n > 2) memcpy(s + n - 3, "...", 3);
  }
  return s;
}

// The match, found ignoring case, is removed along with what follows: "file.TXT" curtailed at
// ".txt" leaves "file".
char *curtail(char *s, const char *t) {
  if (char *p = sub(s, t)) *p = 0;
  return s;
}

// dest needs room for n + 1 bytes. A null src or an n of 0 or less gives an empty string, and src
// needs no terminator within its first n bytes.
char *copy(char *dest, const char *src, int n) {
  if (dest) {
    size_t k = 0;
    if (src && n > 0) {
      k = strnlen(src, static_cast<size_t>(n));
      memcpy(dest, src, k);
    }
    dest[k] = 0;
  }
  return dest;
}

// n counts text without the terminator, so dest needs n + 1 bytes. With n = 5, "abc" and "def"
// give "abcde".
char *join(char *dest, int n, std::initializer_list<const char *> parts) {
  ASSERT_MSG(dest, "The destination is missing");
  char *out = dest;
  size_t room = n > 0 ? static_cast<size_t>(n) : 0;
  for (const char *part : parts) {
    // A NULL part ends the list, as it did for the argument-list form.
    if (!part) break;
    size_t k = strnlen(part, room);
    memcpy(out, part, k);
    out += k;
    room -= k;
    if (room == 0) break;
  }
  *out = 0;
  return dest;
}

// Null equals nothing, not even another null.
bool isEqual(const char *a, const char *b) { return a && b && strcasecmp(a, b) == 0; }

bool isByteEqual(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

// An empty prefix never matches here, whereas endsWith accepts an empty suffix.
bool startsWith(const char *s, const char *prefix) {
  return s && *s && prefix && *prefix && strncasecmp(s, prefix, strlen(prefix)) == 0;
}

bool endsWith(const char *s, const char *suffix) {
  if (!s || !suffix) return false;
  size_t ls = strlen(s), lt = strlen(suffix);
  return lt <= ls && strcasecmp(s + ls - lt, suffix) == 0;
}

const char *sub(const char *s, const char *t) {
  if (!s || !*s || !t || !*t) return nullptr;
  return caseSearch(s, t);
}

// Casting const away is allowed because the result points into s, which the caller passed as
// modifiable.
char *sub(char *s, const char *t) {
  return const_cast<char *>(sub(static_cast<const char *>(s), t));
}

bool has(const char *s, const char *set) {
  // strcspn gives the index of the first character from set, or that of the terminator when there
  // is none.
  return s && *s && set && *set && s[strcspn(s, set)] != 0;
}

bool member(const char *s, const char *const *array) {
  if (!s || !*s || !array) return false;
  for (; *array; array++)
    if (strcasecmp(s, *array) == 0) return true;
  return false;
}

bool member(const char *s, std::initializer_list<const char *> list) {
  if (!s || !*s) return false;
  for (const char *t : list) {
    // A NULL element ends the list, as it did for the argument-list form.
    if (!t) break;
    if (strcasecmp(s, t) == 0) return true;
  }
  return false;
}

int countChar(const char *s, char c) {
  int count = 0;
  if (s)
    for (; *s; s++)
      if (*s == c) count++;
  return count;
}

// Accepts whatever starts with a number that fits long long, such as "12abc". It is wider than
// parseInt, which raises for 3000000000.
bool isInt(const char *s) {
  if (!s || !*s) return false;
  char *end;
  errno = 0;
  (void)strtoll(s, &end, 10);
  return end != s && errno != ERANGE;
}

bool isalnum(const char *s) {
  if (!s || !*s) return false;
  for (; *s; s++)
    if (!isAlnum(*s)) return false;
  return true;
}

bool lim(const char *s, int limit) {
  ASSERT_MSG(limit >= 0, "The limit %d is negative", limit);
  // True only when s is longer than limit. Reading stops after limit + 1 characters, and adding 1
  // after the cast keeps INT_MAX from overflowing.
  return s && strnlen(s, static_cast<size_t>(limit) + 1) > static_cast<size_t>(limit);
}

bool match(const char *pattern, const char *s) {
  ASSERT_MSG(pattern, "The pattern is missing");
  if (!s || !*s) return false;
  regex_t regex;
  // The pattern is compiled anew on each call and may match anywhere in s unless it is anchored.
  // REG_NOSUB drops the group positions, which are not needed.
  int rc = regcomp(&regex, pattern, REG_EXTENDED | REG_NOSUB);
  if (rc != 0) {
    char error[256];
    regerror(rc, &regex, error, sizeof error);
    THROW(AssertException, "regular expression error -- %s", error);
  }
  bool matched = regexec(&regex, s, 0, nullptr, 0) == 0;
  regfree(&regex);
  return matched;
}

bool parseBool(const char *s) {
  if (!s) return false;
  while (isSpace(*s)) s++;
  for (const char *word : {"true", "yes", "1"}) {
    size_t n = strlen(word);
    // The word must end at whitespace or the terminator: "yes please" is true, "yesterday" is not.
    // s[n] is read only once n characters have matched.
    if (strncasecmp(s, word, n) == 0 && (s[n] == 0 || isSpace(s[n]))) return true;
  }
  return false;
}

// Missing or empty strings never compare equal, not even to each other. Lengths must agree first,
// since the compare gets a single count for both.
int authcompare(const char *a, const char *b) {
  if (!a || !*a || !b || !*b) return -1;
  size_t n = strlen(a);
  if (strlen(b) != n) return -1;
  return Crypto::compare(a, b, n);
}

// Parses in the wider type first, so that a value beyond int is seen and raised instead of being
// cut off by the cast.
int parseInt(const char *s) {
  long long value = parseLLong(s);
  if (value < INT_MIN || value > INT_MAX) numberFormat(s);
  return static_cast<int>(value);
}

long long parseLLong(const char *s) {
  // The lambda fixes base 10: "010" is 10, and "0x1f" gives 0 because parsing stops at the x.
  return parseNumber(s, [](const char *text, char **end) { return strtoll(text, end, 10); });
}

// strtof and strtod expect the decimal point of the current locale.
float parseFloat(const char *s) { return parseNumber(s, strtof); }

double parseDouble(const char *s) { return parseNumber(s, strtod); }

char *dup(const char *s) {
  if (!s) return nullptr;
  size_t n = strlen(s) + 1;
  char *t = static_cast<char *>(ALLOC(static_cast<int64_t>(n)));
  memcpy(t, s, n);
  return t;
}

// Reads at most n bytes of s, so s may lack a terminator if it has at least n bytes.
char *ndup(const char *s, int n) {
  ASSERT_MSG(n >= 0, "The length %d is negative", n);
  if (!s) return nullptr;
  size_t k = strnlen(s, static_cast<size_t>(n));
  char *t = static_cast<char *>(ALLOC(static_cast<int64_t>(k) + 1));
  memcpy(t, s, k);
  t[k] = 0;
  return t;
}

char *cat(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char *t = vcat(format, ap);
  va_end(ap);
  return t;
}

// The caller's ap is not used up, as formatExact reads copies of it.
char *vcat(const char *format, va_list ap) {
  if (!format) return nullptr;
  return formatExact(format, ap, [](size_t size) {
    return static_cast<char *>(Mem::alloc(static_cast<int64_t>(size), "vcat", __FILE__, __LINE__));
  });
}

// When b is longer than a, the block may move, so *s must be a heap block and other pointers into
// it become invalid. Otherwise the text is edited in place and the block keeps its size.
char *replace(char **s, const char *a, const char *b) {
  ASSERT_MSG(s, "The string is missing");
  char *text = *s;
  if (!text || !*text || !a || !*a || !b) return text;
  size_t la = strlen(a), lb = strlen(b);
  if (lb > la) {
    size_t count = countOccurrences(text, a, la);
    if (count == 0) return text;
    size_t length = strlen(text);
    size_t shift = count * (lb - la);
    RESIZE(text, static_cast<int64_t>(length + shift + 1));
    *s = text;
    // Move the text to the end of the enlarged block and write the result
    // from the front: the writer stays behind the reader by the growth still
    // to come.
    memmove(text + shift, text, length + 1);
    // For "x.y." with "." replaced by "::", shift is 2 and the block 7 bytes. After the first
    // match the writer is at 3 and the reader at 4; they meet at 6, on the terminator.
    replaceInto(text, text + shift, a, la, b, lb);
  } else {
    replaceInto(text, text, a, la, b, lb);
  }
  return text;
}

std::string format(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string t = vformat(format, ap);
  va_end(ap);
  return t;
}

std::string vformat(const char *format, va_list ap) {
  std::string t;
  if (!format) return t;
  formatExact(format, ap, [&t](size_t size) {
    // The string has its own place for a terminator, so it is sized without one, and the final
    // zero lands on that place.
    t.resize(size - 1);
    return t.data();
  });
  return t;
}

// Arguments must not point into out: a long text is formatted again after the resize, which may
// have moved the characters.
void appendf(std::string &out, const char *format, ...) {
  if (!format) return;
  size_t at = out.size();
  va_list ap;
  va_start(ap, format);
  formatExact(format, ap, [&out, at](size_t size) {
    out.resize(at + size - 1);
    return out.data() + at;
  });
  va_end(ap);
}

namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool sameLetter(char a, char b) { return asciiLower(a) == asciiLower(b); }

}  // namespace

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal gets no end for b. Zero bytes count like other
  // characters.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), sameLetter);
}

// An empty prefix matches every s, unlike in startsWith.
bool startsIgnoringCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalIgnoringCase(s.substr(0, prefix.size()), prefix);
}

bool endsWithIgnoringCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && equalIgnoringCase(s.substr(s.size() - suffix.size()), suffix);
}

bool containsIgnoringCase(std::string_view s, std::string_view part) {
  // An empty part needs its own test: in an empty s the search would return the end, which reads
  // as not found.
  return part.empty() ||
         std::search(s.begin(), s.end(), part.begin(), part.end(), sameLetter) != s.end();
}

// Goes with hash: strings equal here have the same hash, as a table needs. Neither argument may be
// null.
int cmp(const char *a, const char *b) { return strcmp(a, b); }

unsigned hash(const char *x) {
  ASSERT_MSG(x, "The string to hash is missing");
  uint32_t h = 0;
  for (; *x; x++) {
    // Bytes of 128 and above count as negative, as tables have always hashed them.
    h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*x)));
    // The top four bits are folded into bits 4 to 7 and cleared, so the result stays below 2^28.
    // For "ab", 0x61 becomes 0x610 + 0x62 = 0x672.
    uint32_t g = h & 0xF0000000u;
    if (g) {
      h ^= g >> 24;
      h &= ~g;
    }
  }
  return h;
}

char *dup(Arena *A, const char *s, Where where) {
  ASSERT_MSG(A, "The arena is missing");
  if (!s) return nullptr;
  size_t n = strlen(s) + 1;
  char *t = arenaBlock(A, n, where);
  memcpy(t, s, n);
  return t;
}

char *ndup(Arena *A, const char *s, int n, Where where) {
  ASSERT_MSG(A, "The arena is missing");
  ASSERT_MSG(n >= 0, "The length %d is negative", n);
  if (!s) return nullptr;
  size_t k = strnlen(s, static_cast<size_t>(n));
  char *t = arenaBlock(A, k + 1, where);
  memcpy(t, s, k);
  t[k] = 0;
  return t;
}

char *cat(Arena *A, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char *t = vcat(A, format, ap);
  va_end(ap);
  return t;
}

char *vcat(Arena *A, const char *format, va_list ap) {
  ASSERT_MSG(A, "The arena is missing");
  if (!format) return nullptr;
  return formatExact(format, ap, [A](size_t size) {
    return static_cast<char *>(A->alloc(static_cast<int64_t>(size), "vcat", __FILE__, __LINE__));
  });
}

// Only a longer b leads to a new block, with s left untouched; otherwise s itself is overwritten.
// Callers must go on with the returned pointer.
char *replace(Arena *A, char *s, const char *a, const char *b, Where where) {
  ASSERT_MSG(A, "The arena is missing");
  if (!s || !*s || !a || !*a || !b) return s;
  size_t la = strlen(a), lb = strlen(b);
  if (lb > la) {
    size_t count = countOccurrences(s, a, la);
    if (count == 0) return s;
    char *t = arenaBlock(A, strlen(s) + count * (lb - la) + 1, where);
    replaceInto(t, s, a, la, b, lb);
    return t;
  }
  replaceInto(s, s, a, la, b, lb);
  return s;
}

// Never writes to s, but returns s itself when there is nothing to replace, so the result is not
// always a copy.
const char *replaced(Arena *A, const char *s, const char *a, const char *b, Where where) {
  ASSERT_MSG(A, "The arena is missing");
  if (!s || !*s || !a || !*a || !b) return s;
  size_t la = strlen(a), lb = strlen(b);
  size_t count = countOccurrences(s, a, la);
  if (count == 0) return s;
  // Subtracting first cannot wrap, as the matches lie within s. "a--b" with "--" replaced by "+"
  // needs 4 - 2 + 1 + 1 = 4 bytes.
  char *t = arenaBlock(A, strlen(s) - count * la + count * lb + 1, where);
  replaceInto(t, s, a, la, b, lb);
  return t;
}

// Puts a backslash before each character found in set; a backslash already in s is doubled only if
// set contains one. Without a match s itself is returned.
char *escape(Arena *A, const char *set, char *s, Where where) {
  ASSERT_MSG(A, "The arena is missing");
  if (!s || !*s || !set || !*set) return s;
  size_t extra = 0;
  for (const char *p = s; *p; p++)
    if (strchr(set, *p)) extra++;
  if (extra == 0) return s;
  char *t = arenaBlock(A, strlen(s) + extra + 1, where);
  char *out = t;
  for (const char *p = s; *p; p++) {
    if (strchr(set, *p)) *out++ = '\\';
    *out++ = *p;
  }
  *out = 0;
  return t;
}

char *entityify(Arena *A, const char *s, Where where) {
  ASSERT_MSG(A, "The arena is missing");
  if (!s) return nullptr;
  size_t extra = 0;
  for (const char *p = s; *p; p++) {
    switch (*p) {
      case '"':
      case '&':
      case '\'':
        // The five characters of "&#34;" replace one. An ampersand is counted even if it is later
        // kept, so extra is an upper bound.
        extra += 4;
        break;
      case '<':
      case '>':
        extra += 3;
        break;
    }
  }
  // Copies even when nothing changes, so the result never shares memory with s, unlike that of
  // escape.
  if (extra == 0) return dup(A, s, where);
  char *t = arenaBlock(A, strlen(s) + extra + 1, where);
  char *out = t;
  for (const char *p = s; *p; p++) {
    const char *entity = nullptr;
    switch (*p) {
      case '"':
        entity = "&#34;";
        break;
      case '\'':
        entity = "&#39;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '&': {
        // An ampersand that already starts an entity is kept as it is.
        const char *q = p + 1;
        while (isAlnum(*q) || *q == '#') q++;
        // "a&b" becomes "a&amp;b", while "&lt;" stays. Only the shape is tested, not whether the
        // entity exists, so "&b;" stays too.
        if (*q != ';') entity = "&amp;";
        break;
      }
    }
    if (entity) {
      size_t n = strlen(entity);
      memcpy(out, entity, n);
      out += n;
    } else {
      *out++ = *p;
    }
  }
  *out = 0;
  return t;
}

std::string forLog(std::string_view text) {
  static constexpr char kLowerHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // The backslash is escaped as well, so a \x in the output always comes from here. A newline
    // becomes \x0a, and bytes from 0x80 pass unchanged, which keeps UTF-8 readable.
    if (c >= 0x20 && c != 0x7f && c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    out += "\\x";
    out += kLowerHex[c >> 4];
    out += kLowerHex[c & 0xf];
  }
  return out;
}

}  // namespace yurn::Str
