#pragma once
// Functions on NUL-terminated byte strings, in the "C" locale's character
// classes. Editors work in place, accept NULL (returning it) and the empty
// string (returning it unchanged). Heap results are freed by the caller with
// FREE; arena results go with their arena. Case-insensitive means ASCII only.

#include <cstdarg>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>

namespace yurn {
class Arena;
}

namespace yurn::Str {

using Where = std::source_location;

// In place.
char *chomp(char *s);  // cut at the first CR or LF
char *trim(char *s);   // trailing, then leading white space
char *ltrim(char *s);
char *rtrim(char *s);
char *wstrim(char *s);   // every white-space character
char *unquote(char *s);  // quotes and white space at both ends
char *toLower(char *s);
char *toUpper(char *s);
char *toalnum(char *s);  // keep ASCII letters and digits only
char *replaceChar(char *s, char old, char replacement);
// Cuts s to n characters, the last three "..." when n > 2. Raises AssertException for n < 0.
char *trunc(char *s, int n);
char *curtail(char *s, const char *t);  // cut at the first occurrence of t
// At most n characters of src and a NUL into dest (n + 1 bytes).
char *copy(char *dest, const char *src, int n);
// The parts one after another, at most n characters in all, then a NUL.
// Raises AssertException for a NULL dest.
char *join(char *dest, int n, std::initializer_list<const char *> parts);

// Predicates and searches; false for NULL arguments unless noted.
bool isEqual(const char *a, const char *b);      // case-insensitive
bool isByteEqual(const char *a, const char *b);  // exact
bool startsWith(const char *s, const char *prefix);
bool endsWith(const char *s, const char *suffix);  // true for an empty suffix
const char *sub(const char *s, const char *t);     // first occurrence, or NULL
char *sub(char *s, const char *t);
bool has(const char *s, const char *set);              // some byte of s in set
bool member(const char *s, const char *const *array);  // NULL-terminated array
bool member(const char *s, std::initializer_list<const char *> list);
int countChar(const char *s, char c);
bool isInt(const char *s);
bool isalnum(const char *s);
// True if s is longer than limit characters. Raises AssertException for limit < 0.
bool lim(const char *s, int limit);
// POSIX extended expression anywhere in s. Raises AssertException for a NULL
// pattern and "regular expression error -- %s".
bool match(const char *pattern, const char *s);
bool parseBool(const char *s);  // "true", "yes" or "1", any case
// Constant-time comparison for secrets: 0 when equal, -1 for NULL, empty or
// different lengths.
int authcompare(const char *a, const char *b);

// Numbers at the start of s, as the C library reads them. Raise
// NumberFormatException "For input string null" or "For input string %s",
// also for values outside the result's range.
int parseInt(const char *s);
long long parseLLong(const char *s);
float parseFloat(const char *s);
double parseDouble(const char *s);

// Heap copies, freed with FREE; NULL for NULL.
char *dup(const char *s);
char *ndup(const char *s, int n);  // raises AssertException for n < 0
char *cat(const char *format, ...) __attribute__((format(printf, 1, 2)));
char *vcat(const char *format, va_list ap) __attribute__((format(printf, 1, 0)));
// Replaces every occurrence of a by b in the heap string *s. Raises
// AssertException for a NULL s.
char *replace(char **s, const char *a, const char *b);

// The system's checked printf-style formatting into a string.
std::string format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char *format, va_list ap) __attribute__((format(printf, 1, 0)));
// The same formatting appended to out.
void appendf(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));

// ASCII case-insensitive comparisons of views, for paths and names that
// are not NUL-terminated.
bool equalIgnoringCase(std::string_view a, std::string_view b);
bool startsIgnoringCase(std::string_view s, std::string_view prefix);
bool endsWithIgnoringCase(std::string_view s, std::string_view suffix);
bool containsIgnoringCase(std::string_view s, std::string_view part);

// Compare and hash of tables keyed by strings. hash raises AssertException for
// NULL.
int cmp(const char *a, const char *b);
unsigned hash(const char *x);

// Arena variants; each raises AssertException for a NULL arena.
char *dup(Arena *A, const char *s, Where where = Where::current());
char *ndup(Arena *A, const char *s, int n, Where where = Where::current());
char *cat(Arena *A, const char *format, ...) __attribute__((format(printf, 2, 3)));
char *vcat(Arena *A, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
char *replace(Arena *A, char *s, const char *a, const char *b, Where where = Where::current());
// A copy of s in the arena with every occurrence of a replaced by b, s itself
// untouched, for templates that are expanded again and again. s itself when
// it is NULL or empty, a is NULL or empty, b is NULL, or a does not occur.
const char *replaced(Arena *A, const char *s, const char *a, const char *b,
                     Where where = Where::current());
// Every byte of s that is in set preceded by a backslash; s itself when none is.
char *escape(Arena *A, const char *set, char *s, Where where = Where::current());
// HTML entities for " ' < > and for & not starting an entity, always in a
// new string of the arena (a clean s is copied, so the result never points
// into a caller's temporary). Null for null.
char *entityify(Arena *A, const char *s, Where where = Where::current());

// text for one line of a log: the controls (0x00 to 0x1F and 0x7F) and the
// backslash as \xNN (lower-case, as failed logins show a name), so that a
// value from outside can neither end the line nor forge one, nor drive the
// terminal that shows the log. Other bytes, UTF-8 among them, pass unchanged.
std::string forLog(std::string_view text);

}  // namespace yurn::Str
