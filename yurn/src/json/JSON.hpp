#pragma once
// An event parser for JSON text held in memory: one call of the caller's
// handler per key, scalar value and bracket, in document order; no tree is
// built. The update check reads the release list with it.
//
// Strings and keys are handed over exactly as written between their quotes,
// escape sequences checked but not decoded (a backslash and n stay two
// characters). They point into the parser's own copy of the text and stay
// valid until parse() returns; a handler that keeps one copies it.
//
// What is accepted: blank, tab and carriage return as white space, newlines
// as line breaks; strings of printable ASCII (codes 32 to 126) and the escapes
// \" \\ \/ \b \f \n \r \t \uXXXX, so other text must use \u escapes;
// integers and reals with an optional minus sign (leading zeros allowed, no
// plus sign, no point at either end); true, false and null in lower case; an
// empty text, or exactly one value of any kind at the top.
//
// Each call has its own state: any number of threads may parse at once.

#include <cstdint>
#include <functional>

namespace yurn {

// The event of a handler call; the numbers are part of the interface.
enum class JSONElementType : int {
  Key = 0,          // an object member's key: value.text
  Integer = 1,      // value.integer
  Real = 2,         // value.real
  String = 3,       // a string value: value.text
  Bool = 4,         // true or false: value.boolean
  Null = 5,         // the events from here on leave value as it was
  ObjectStart = 6,  // delivered once the token after "{" is known not to be "}"
  ObjectEnd = 7,
  ArrayStart = 8,  // delivered once the token after "[" is known not to be "]"
  ArrayEnd = 9,
};

// The caller's record, handed to every handler call with type and value set.
struct JSONElement {
  void *data = nullptr;  // the caller's context; the parser never touches it
  JSONElementType type = JSONElementType::Null;
  union Value {
    const char *text;
    int64_t integer;
    double real;
    bool boolean;
  } value{};
  std::function<void(JSONElement *el)> handler;
};

namespace JSON {

// Parses the NUL-terminated text json and calls el->handler(el) for each event;
// returns once the whole text has been read. Raises AssertException for a NULL
// el or json or an el without a handler; AssertException "JSON error at
// line %d, column %d -- " with "invalid token '%s'", a "syntax error, ..."
// naming the unexpected token and up to four expected ones, or "memory
// exhausted" past 9999 stack entries (nesting of about 5000); and
// NumberFormatException "For input string %s" for a number out of range.
// Events delivered before a failure stand; an exception the handler raises
// leaves the same way.
void parse(const char *json, JSONElement *el);

}  // namespace JSON

}  // namespace yurn
