#pragma once
// Numbers with units as people write them: the size and time attributes of the
// configuration ("10 MB", "1.5h", "500ms") and the short texts of log lines and
// the web interface ("512 B", "1.5 kB", "3 h").

#include <cstdint>

namespace yurn::Fmt {

struct Value {
  bool unit;      // whether a size or time unit was given
  int64_t value;  // bytes, milliseconds, or the plain number without a unit
};

// Reads a number and an optional unit, ignoring all white space: bytes for B,
// kB, KiB, MB, MiB ... PiB, milliseconds for ms, s, m(inutes), h, d and y(ears
// of 365.2425 days), any case. Only the unit's first letters count ("10 sheep"
// is 10 s, "1 month" one minute, "1k" the plain 1); what precedes the number is
// skipped except a point ("-5s" is 5 s, ".5s" half a second). The value is
// rounded half away from zero. Raises NumberFormatException "For input string
// null" for a null or empty text and "For input string %s" with the text when
// it has no number or the number or value is out of range.
Value value(const char *text);

// Writes a byte count as "512 B", "1.5 kB", "-2 kB" ... "ZB" into s, which
// holds at least 10 bytes, and returns s. Raises AssertException for a NULL s
// and for a magnitude of 1e+24 or more.
char *bytes2str(char *s, double bytes);

// Writes a duration in milliseconds as "500 ms", "1.500 s", "2 h" ... "y" into
// s, which holds at least 11 bytes, and returns s. Raises AssertException for a
// NULL s and for a magnitude of 3.14e+12 (about 100 years) or more.
char *time2str(char *s, double milli);

}  // namespace yurn::Fmt
