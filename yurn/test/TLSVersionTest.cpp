/*
 * Checks how a text such as "1.2:1.3" becomes a lowest and a highest TLS protocol number, and
 * which texts are refused. Both tests preset the bounds to values that parsing does not produce,
 * so a written bound can be told from an untouched one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.hpp"
#include "ssl/TLSVersion.hpp"

using namespace yurn;
using ::testing::HasSubstr;
using yurn::test::messageOf;

TEST(TLSVersion, RangesParse) {
  struct Case {
    const char *text;
    int min, max;
  } cases[] = {
      {"1.2", 0x0303, 0x0303},
      {"1.3", 0x0304, 0x0304},
      {"1.2:", 0x0303, 0},
      {":1.3", 0, 0x0304},
      {"1.2:1.3", 0x0303, 0x0304},
      {":", 0, 0},
      {" TLS 1.2 : TLS 1.3 ", 0x0303, 0x0304},
      // The last version of a side wins; a second ':' is skipped.
      {"1.3 1.2:1.3:", 0x0303, 0x0304},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    int min = -1, max = -1;
    TLSVersion::parse(c.text, min, max);
    EXPECT_EQ(min, c.min);
    EXPECT_EQ(max, c.max);
  }
}

TEST(TLSVersion, BadRangesRaiseAndLeaveTheBounds) {
  struct Case {
    const char *text;
    const char *message;
  } cases[] = {
      {"1.3:1.2", "TLS min > TLS max"},
      {"", "Invalid tls format string"},
      {"TLS", "Invalid tls format string"},
      {"1.1", "Unsupported tls version '1.1'"},
      {"1.0:", "Unsupported tls version '1.0'"},
      {"1.2:1.4", "Unknown tls version '1.4'. See tls format string"},
  };
  // A bad part can follow a good one: "1.2:1.4" has a valid minimum, yet min must stay 7, so
  // bounds may be stored only once the whole text is accepted.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    int min = 7, max = 7;
    EXPECT_EQ(messageOf([&] { TLSVersion::parse(c.text, min, max); }), c.message);
    EXPECT_EQ(min, 7);
    EXPECT_EQ(max, 7);
  }
  int min, max;
  EXPECT_THAT(messageOf([&] { TLSVersion::parse(nullptr, min, max); }),
              HasSubstr("TLS version text"));
}
