#pragma once
// Escaping of model and database texts for the places they are printed into:
// JSON strings, URL query values, HTML and SQL literals, log lines. Most take
// a NUL-terminated byte string and give its escaped form allocated in the
// caller's arena, so it lives as long as the request. Bytes are not decoded:
// UTF-8 and any other bytes of 0x80 and above pass through (or are
// percent-encoded) one by one. All functions are reentrant and take no lock;
// each raises AssertException for a null arena.
//
// The result is always a new string of the arena, also for a clean text, so
// it outlives the argument (a temporary's text gone before it is printed).

#include <string>
#include <string_view>

#include "util/Str.hpp"

namespace yurn {
class Arena;
}

namespace ostrane::String {

// s for use between single quotes in SQL whose text then passes once
// through printf-style formatting (dunnel's Format variants): each
// apostrophe and each percent sign doubled. Backslashes and double quotes
// are plain characters in such a literal on all three databases (MySQL
// sessions run with NO_BACKSLASH_ESCAPES), so they pass unchanged. Values
// from outside go to SQL as bound parameters instead. Null for null.
const char *escapeSQL(yurn::Arena *arena, const char *s);

// s for use inside a JSON string: backslash before a double quote, a
// backslash and a slash; \b \t \n \f \r for those controls, \u00XX (upper-case
// hexadecimal) for the other bytes 0x01 to 0x1F. Null for null.
const char *escapeJSON(yurn::Arena *arena, const char *s);
// The same escape of text appended to out, for answers built as a string.
void appendJSON(std::string &out, std::string_view text);

// s as a query-parameter value: every byte but the letters, digits and
// ! $ ' ( ) * + , - . ; _ ~ written as %XX in upper-case hexadecimal. Always a
// new string, also for "". Null for null.
char *escapeURL(yurn::Arena *arena, const char *s);

// s for HTML, or a JSON message that a browser shows: the numeric entities
// &#34; and &#39; for the quotes, &lt; &gt;, and &amp; for an ampersand that
// does not already begin an entity (letters, digits or '#' up to a ';').
// Null for null.
const char *entityify(yurn::Arena *arena, const char *s);

// text for one line of a log, its controls and backslash as \xNN: the
// foundation's, which the database layer's lines use too.
using yurn::Str::forLog;

}  // namespace ostrane::String
