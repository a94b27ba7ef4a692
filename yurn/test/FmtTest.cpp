/*
 * Tables of inputs and expected results pin down how Fmt reads numbers with units and how it
 * prints byte counts and durations. A loop in each test walks its table and names the row with
 * SCOPED_TRACE, so a failure shows which input caused it. Reading is tested for accepted and
 * refused text, and printing for exact output and refused arguments.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "TestSupport.hpp"
#include "exceptions/Exception.hpp"
#include "util/Fmt.hpp"

using namespace yurn;
using namespace yurn::test;
using ::testing::HasSubstr;

// Units go by loose prefixes, so "10 sheep" counts as seconds and "1 month" as one minute. Blanks
// inside the number vanish ("1 0 ms" is 10) and a minus sign is dropped.
TEST(Fmt, ValueReadsNumberAndUnit) {
  struct Case {
    const char *text;
    // False also for a suffix that is not recognised: "7 fortnights" still yields 7.
    bool unit;
    // Milliseconds for times, bytes for sizes, rounded to the nearest whole with halves going up:
    // 2.5 gives 3, 0.0004s gives 0.
    int64_t value;
  } cases[] = {
      {"10", false, 10},
      {"10ms", true, 10},
      {"10 s", true, 10000},
      {"1 0 ms", true, 10},
      {"1.5h", true, 5400000},
      {"2m", true, 120000},
      {"2min", true, 120000},
      {"1 MIL", true, 60000},
      {"1 month", true, 60000},
      {"1 milliseconds", true, 1},
      {"1y", true, 31556952000},
      {"1 d", true, 86400000},
      {"10 seconds", true, 10000},
      {"10 sheep", true, 10000},
      {"5 bytes", true, 5},
      {"1 KiB", true, 1024},
      {"1kb", true, 1000},
      {"1k", false, 1},
      {"1Ki", false, 1},
      {"2 MiB", true, 2097152},
      {"3 GiB", true, 3221225472},
      {"1 TB", true, 1000000000000},
      {"1 PiB", true, 1125899906842624},
      {"7 fortnights", false, 7},
      {"-5", false, 5},
      {"-5s", true, 5000},
      {".5s", true, 500},
      {"- .25 s", true, 250},
      {"2.5s", true, 2500},
      {"0.0004s", true, 0},
      {"0.5", false, 1},
      {"2.5", false, 3},
      {"1e3", false, 1000},
      {"0x10", false, 16},
      {"port 8080", false, 8080},
      {"9223372036854774784", false, 9223372036854774784},
      {"8 EB", false, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Fmt::Value v = Fmt::value(c.text);
    EXPECT_EQ(v.unit, c.unit);
    EXPECT_EQ(v.value, c.value);
  }
}

// The upper bound is that of a double below 2^63: 9223372036854774784 is accepted above, while
// 9223372036854775807 rounds up to 2^63 and is refused.
TEST(Fmt, ValueRefusesTextWithoutNumberOrOutOfRange) {
  struct Case {
    const char *text;
    const char *message;
  } cases[] = {
      {nullptr, "For input string null"},
      {"", "For input string null"},
      {"x", "For input string x"},
      {"  ms  ", "For input string   ms  "},
      {"1e400", "For input string 1e400"},
      {"1e-400 s", "For input string 1e-400 s"},
      {"9223372036854775807", "For input string 9223372036854775807"},
      {"10000 PiB", "For input string 10000 PiB"},
      {"1e300y", "For input string 1e300y"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(messageOf<NumberFormatException>([&] { Fmt::value(c.text); }), c.message);
  }
}

// Steps are 1024 despite the kB and TB labels, whereas the parser takes "1 TB" as 10^12, so
// printed sizes do not read back exactly.
TEST(Fmt, Bytes2strPicksUnitAndPrecision) {
  struct Case {
    double bytes;
    const char *text;
  } cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1.5, "1.5 B"},
      {1023, "1023 B"},
      {1024, "1 kB"},
      {1536, "1.5 kB"},
      {1048576, "1 MB"},
      {-2048, "-2 kB"},
      {1099511627776.0 * 3, "3 TB"},
      {std::ldexp(1.0, 70), "1 ZB"},
      {800 * std::ldexp(1.0, 70), "800 ZB"},
      // The unit is never cut: a decimal goes first.
      {-1023.25 * 1024, "-1023 kB"},
      {1023.25 * 1024, "1023.2 kB"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bytes);
    // Exactly enough for "1023.2 kB" and its terminator; "-1023.2 kB" would need one more, hence
    // "-1023 kB".
    char s[10];
    // Compares addresses: the caller's own buffer must come back.
    EXPECT_EQ(Fmt::bytes2str(s, c.bytes), s);
    EXPECT_STREQ(s, c.text);
  }
}

// A year here is 365 days, so 3.1e12 ms prints as 98.300 y.
TEST(Fmt, Time2strPicksUnitAndPrecision) {
  struct Case {
    double milli;
    const char *text;
  } cases[] = {
      {0, "0 ms"},
      {500, "500 ms"},
      {999.5, "999.500 ms"},
      {1500, "1.500 s"},
      {-1500, "-1.500 s"},
      {90000, "1.500 m"},
      {2 * 3600000.0, "2 h"},
      {36 * 3600000.0, "1.500 d"},
      {365 * 86400000.0, "1 y"},
      {3.1e12, "98.300 y"},
      // The unit is never cut: decimals go first.
      {-123.456, "-123.46 ms"},
      {999.9996, "1000.00 ms"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.milli);
    // Holds ten characters and the terminator: "-123.456 ms" has eleven, so a decimal goes.
    char s[11];
    EXPECT_EQ(Fmt::time2str(s, c.milli), s);
    EXPECT_STREQ(s, c.text);
  }
}

TEST(Fmt, FormattersCheckPreconditions) {
  struct Case {
    const char *name;
    char *(*format)(char *, double);
    bool buffer;
    // NaN compares false with every limit, so a plain "greater than" check would let it through.
    double number;
    const char *message;
  } cases[] = {
      {"bytes null", Fmt::bytes2str, false, 1, "result buffer"},
      {"bytes too big", Fmt::bytes2str, true, 1e24, "too large"},
      {"bytes too small", Fmt::bytes2str, true, -1e24, "too large"},
      {"bytes NaN", Fmt::bytes2str, true, NAN, "too large"},
      {"time null", Fmt::time2str, false, 1, "result buffer"},
      {"time too long", Fmt::time2str, true, 3.14e12, "too long"},
      {"time too negative", Fmt::time2str, true, -3.14e12, "too long"},
      {"time infinite", Fmt::time2str, true, INFINITY, "too long"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char s[16] = "unchanged";
    EXPECT_THAT(messageOf([&] { c.format(c.buffer ? s : nullptr, c.number); }),
                HasSubstr(c.message));
  }
}
