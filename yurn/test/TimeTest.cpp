/*
 * Checks calendar texts and arithmetic, date parsing, cron matching, sleeping and retrying. Most
 * tests walk a table of cases; the expected values are fixed second counts, the C library's own
 * answers, or results of Time::build, which is itself held against fixed counts. Refused arguments
 * raise an exception, whose text messageOf returns. Time zone and SIGALRM handling belong to the
 * whole process, so the guards Zone and Alarm change them for one scope and put them back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.hpp"
#include "exceptions/Exception.hpp"
#include "system/Time.hpp"

using namespace yurn;
using namespace yurn::test;
using ::testing::HasSubstr;

namespace {

constexpr int64_t kRfc1123Example = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr int64_t kDay = 86400;

// Sets the process's time zone for one test and restores it afterwards.
class Zone {
 public:
  explicit Zone(const char *zone) {
    // The old value is copied, because setenv may invalidate the text that getenv returned.
    if (const char *old = getenv("TZ")) saved_ = old, hadZone_ = true;
    setenv("TZ", zone, 1);
    // Makes the C library take up the new zone now; localtime_r is not bound to look at TZ itself.
    tzset();
  }
  ~Zone() {
    if (hadZone_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  // Tells a TZ that was unset from one that was set to an empty text, as the two need not mean the
  // same zone.
  bool hadZone_ = false;
};

// A zone with daylight saving: 31 March 2024 02:00-03:00 local does not exist.
const char *daylightZone() {
  // Without a zone database the rule is spelled out: one hour ahead of UTC, summer time from the
  // last Sunday in March to the last Sunday in October at 03:00. Both forms agree on the dates
  // used here.
  return access("/usr/share/zoneinfo/Europe/Berlin", R_OK) == 0 ? "Europe/Berlin"
                                                                : "CET-1CEST,M3.5.0,M10.5.0/3";
}

// Takes the year in full and the month from 1, and turns them into tm's years since 1900 and
// months from 0. Nothing is checked or carried, so day 30 of February or hour -24 reaches the
// function under test as it is.
struct tm fields(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return tm;
}

}  // namespace

TEST(Time, StrIsRfc1123InUtcWhateverTheZone) {
  // A zone other than UTC, so that local time slipping into the text would show.
  Zone zone(daylightZone());
  // The case -1 needs division that rounds down: it is the last second of the day before the
  // epoch, a Wednesday, not a negative time on the Thursday.
  struct Case {
    int64_t time;
    const char *expected;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {kRfc1123Example, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
  };
  for (const Case &c : cases) {
    char buf[Time::kStrSize];
    EXPECT_STREQ(Time::str(c.time, buf), c.expected) << c.time;
  }
  EXPECT_EQ(Time::str(0, nullptr), nullptr);
}

TEST(Time, StrAgreesWithTheCLibraryFromYearZeroToYear9999) {
  static const char days[] = "SunMonTueWedThuFriSat",
                    months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // Midnight of 1 January in the years 0 and 10000; end itself is left out, as its year has five
  // digits.
  const int64_t first = -62167219200, end = 253402300800;
  // A step that is no whole number of days, hours or minutes visits every
  // weekday, month and time of day; the ends and leap days are added.
  std::vector<int64_t> times = {first,     first + 86399, end - 1,    -1,        0,
                                951868799, 951868800,     4107542400, 4107542399};
  // Each step is 97 days, 1 hour, 1 minute and 11 seconds, which makes about 37,600 times over the
  // whole range. 97 days are 13 weeks and 6 days, so the weekday moves as well.
  for (int64_t t = first; t < end; t += 86400 * 97 + 3671) times.push_back(t);
  for (int64_t t : times) {
    time_t c = static_cast<time_t>(t);
    struct tm tm;
    ASSERT_NE(gmtime_r(&c, &tm), nullptr);
    char expected[64], buf[Time::kStrSize];
    // The names lie packed three letters each: weekday 2 starts at offset 6, and "%.3s" takes
    // "Tue" from there. The year is padded to four digits, so year 0 reads 0000.
    snprintf(expected, sizeof expected, "%.3s, %02d %.3s %04lld %02d:%02d:%02d GMT",
             days + 3 * tm.tm_wday, tm.tm_mday, months + 3 * tm.tm_mon, tm.tm_year + 1900LL,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    ASSERT_STREQ(Time::str(t, buf), expected) << t;
  }
}

// The cached dates are the current second's text on every thread, and follow
// the clock into the next second.
TEST(Time, CachedDatesAreTheCurrentSecondOnEveryThread) {
  // Whether the cached texts are those of a second between two readings of
  // the clock; the second read last is put into *second.
  auto current = [](int64_t *second) {
    // The clock is read before and after the two calls, so their second lies between the readings
    // even if it changes meanwhile.
    int64_t before = Time::now();
    char http[Time::kStrSize], log[Time::kLogDateSize];
    Time::httpDate(http);
    Time::logDate(log);
    int64_t after = Time::now();
    bool httpFound = false, logFound = false;
    for (int64_t t = before; t <= after; t++) {
      char expected[Time::kStrSize], expectedLog[64];
      time_t local = static_cast<time_t>(t);
      struct tm tm;
      localtime_r(&local, &tm);
      // The log date is in local time with its offset, unlike the HTTP date, so it is built from
      // localtime_r.
      strftime(expectedLog, sizeof expectedLog, "[%d/%b/%Y:%H:%M:%S %z]", &tm);
      if (strcmp(http, Time::str(t, expected)) == 0) {
        httpFound = true;
        *second = t;
      }
      // Looked for apart from the HTTP date: the clock may tick between the two calls, and each
      // may then match a different second.
      logFound = logFound || strcmp(log, expectedLog) == 0;
    }
    EXPECT_TRUE(httpFound && logFound)
        << http << " " << log << " outside " << before << ".." << after;
    return httpFound && logFound;
  };
  int64_t first = 0;
  ASSERT_TRUE(current(&first));
  int64_t later = first;
  // Holds only when the text has moved on to a later second than the first, so a cache that never
  // refreshed would fail here.
  EXPECT_TRUE(eventually([&] { return current(&later) && later > first; }));
  int64_t other = 0;
  // A thread that has not asked before must not get an empty or older text than this one already
  // saw.
  std::thread([&] { EXPECT_TRUE(current(&other)); }).join();
  EXPECT_GE(other, later);
}

TEST(Time, TextFormsStayInsideTheirBuffersForHugeYears) {
  // Year 300000000: more digits than the forms were sized for.
  int64_t far = 9467085465600000LL;
  char str[Time::kStrSize], local[Time::kLocalStrSize], stamp[Time::kStampSize];
  // The text fills the buffer up to its terminating NUL: what does not fit is cut off, not written
  // past the end.
  EXPECT_EQ(strlen(Time::str(far, str)), Time::kStrSize - 1);
  EXPECT_EQ(strlen(Time::localStr(far, local)), Time::kLocalStrSize - 1);
  EXPECT_EQ(strlen(Time::stamp(stamp, far, 0)), Time::kStampSize - 1);
  // Here the year itself is too large for the calendar fields, so the call raises instead of
  // cutting the text.
  EXPECT_EQ(messageOf([&] { Time::str(INT64_MAX, str); }),
            "9223372036854775807 is outside the range of the calendar");
}

TEST(Time, LocalFieldsFollowTheZone) {
  // 1711850400 is 02:00 UTC on the day summer time began at 01:00 UTC, so local time is already
  // two hours ahead, 04:00. 1704067199 is the last second of 2023 in UTC but 00:59:59 on 1 January
  // in the zone, which changes hour, day, month, year and weekday together. Weekdays count from
  // Sunday as 0.
  struct Case {
    const char *zone;
    int64_t time;
    const char *localStr;
    int hour, day, month, year, weekday;
  } cases[] = {
      {"UTC", kRfc1123Example, "Sun, 06 Nov 1994 08:49:37", 8, 6, 11, 1994, 0},
      {daylightZone(), kRfc1123Example, "Sun, 06 Nov 1994 09:49:37", 9, 6, 11, 1994, 0},
      {daylightZone(), 1711850400, "Sun, 31 Mar 2024 04:00:00", 4, 31, 3, 2024, 0},
      {daylightZone(), 1704067199, "Mon, 01 Jan 2024 00:59:59", 0, 1, 1, 2024, 1},
  };
  for (const Case &c : cases) {
    Zone zone(c.zone);
    char buf[Time::kLocalStrSize];
    EXPECT_STREQ(Time::localStr(c.time, buf), c.localStr);
    EXPECT_EQ(Time::hour(c.time), c.hour) << c.localStr;
    EXPECT_EQ(Time::day(c.time), c.day) << c.localStr;
    EXPECT_EQ(Time::month(c.time), c.month) << c.localStr;
    EXPECT_EQ(Time::year(c.time), c.year) << c.localStr;
    EXPECT_EQ(Time::weekday(c.time), c.weekday) << c.localStr;
    // Holds in both zones because their offsets are whole minutes.
    EXPECT_EQ(Time::seconds(c.time), c.time % 60) << c.localStr;
  }
  EXPECT_EQ(Time::localStr(0, nullptr), nullptr);
}

TEST(Time, TimegmAgreesWithTheCLibraryAcrossCenturies) {
  // 1899..2401 covers the century rules, including 2000 (leap) and 2100 (not).
  for (int year = 1899; year <= 2401; year++)
    for (int month = 1; month <= 12; month++)
      for (int day : {1, 28, 29}) {
        // The C function normalises the struct it is given, so it gets a copy. Day 29 in the
        // February of a common year stands for 1 March, and both must count on in the same way.
        struct tm tm = fields(year, month, day, 13, 14, 15), copy = tm;
        ASSERT_EQ(Time::timegm(tm), ::timegm(&copy)) << year << "-" << month << "-" << day;
      }
}

TEST(Time, TimegmCountsOnAndRefusesMonthsOutsideTheYear) {
  // Only the month is held to its range. Other fields run over: 30 February 2000 is 1 March, and 1
  // March at hour -24 is midnight of 29 February, 86400 seconds less. Months 13 and 0 become
  // tm_mon 12 and -1 and give -1.
  struct Case {
    struct tm tm;
    int64_t expected;
  } cases[] = {
      {fields(2000, 3, 1), 951868800},
      {fields(2100, 3, 1), 4107542400},
      {fields(2000, 2, 30), 951868800},      // day past February's end
      {fields(2000, 3, 1, -24), 951782400},  // negative hour runs backwards
      {fields(1994, 11, 6, 8, 49, 37), kRfc1123Example},
      {fields(2000, 13, 1), -1},
      {fields(2000, 0, 1), -1},
  };
  for (const Case &c : cases) EXPECT_EQ(Time::timegm(c.tm), c.expected) << c.tm.tm_mon;
}

TEST(Time, BuildChecksEachFieldWithItsBounds) {
  EXPECT_EQ(Time::build(2000, 2, 29, 0, 0, 0), 951782400);
  EXPECT_EQ(Time::build(1994, 11, 6, 8, 49, 37), kRfc1123Example);
  // The day is checked against 1..31, not against the length of the month. February 2023 has 28
  // days, so its 31st is 3 March.
  EXPECT_EQ(Time::build(2023, 2, 31, 0, 0, 0), Time::build(2023, 3, 3, 0, 0, 0));
  // Seconds may go up to 61 and carry into the minute: 61 gives 00:01:01.
  EXPECT_EQ(Time::build(2023, 1, 1, 0, 0, 61), Time::build(2023, 1, 1, 0, 1, 1));
  struct Case {
    int year, month, day, hour, minute, second;
    const char *message;
  } cases[] = {
      {1900, 1, 1, 0, 0, 0, "year is outside the range (1970..2037)"},
      {2038, 1, 1, 0, 0, 0, "year is outside the range (1970..2037)"},
      {2000, 13, 1, 0, 0, 0, "month is outside the range (1..12)"},
      {2000, 0, 1, 0, 0, 0, "month is outside the range (1..12)"},
      {2000, 1, 32, 0, 0, 0, "day is outside the range (1..31)"},
      {2000, 1, 1, 24, 0, 0, "hour is outside the range (0..23)"},
      {2000, 1, 1, 0, -1, 0, "minute is outside the range (0..59)"},
      {2000, 1, 1, 0, 0, 62, "second is outside the range (0..61)"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(messageOf([&] { Time::build(c.year, c.month, c.day, c.hour, c.minute, c.second); }),
              c.message);
    // create must refuse the same values with the same words as build.
    EXPECT_EQ(
        messageOf([&] { Time::create(c.year, c.month, c.day, c.hour, c.minute, c.second, 0); }),
        c.message);
  }
}

TEST(Time, AddMovesCalendarFieldsInUtcWithoutDaylightShift) {
  Zone zone(daylightZone());
  // The month moves first and the day then runs over: 31 January plus a month is "31 February",
  // which is 3 March in 2023 and 2 March in the leap year 2024. Going back 14 months from March
  // 2024 crosses a year and ends in January 2023.
  struct Case {
    int64_t from;
    int years, months, days;
    int64_t expected;
  } cases[] = {
      {Time::build(2023, 1, 31, 10, 0, 0), 0, 1, 0, Time::build(2023, 3, 3, 10, 0, 0)},
      {Time::build(2024, 1, 31, 10, 0, 0), 0, 1, 0, Time::build(2024, 3, 2, 10, 0, 0)},
      {Time::build(2024, 2, 29, 0, 0, 0), 1, 0, 0, Time::build(2025, 3, 1, 0, 0, 0)},
      {Time::build(2024, 1, 1, 0, 0, 0), 0, 0, -1, Time::build(2023, 12, 31, 0, 0, 0)},
      {Time::build(2024, 3, 15, 0, 0, 0), 0, -14, 0, Time::build(2023, 1, 15, 0, 0, 0)},
      {Time::build(2024, 1, 15, 0, 0, 0), 0, 24, 0, Time::build(2026, 1, 15, 0, 0, 0)},
      // Lands in the hour that local time skips.
      {Time::build(2024, 3, 30, 2, 30, 0), 0, 0, 1, Time::build(2024, 3, 31, 2, 30, 0)},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Time::add(c.from, c.years, c.months, c.days), c.expected) << c.from;
}

TEST(Time, DaysBetweenRoundsToTheNearestDay) {
  // Half a day rounds up: 43199 seconds give 0 days, 43200 give 1. The order of the two times does
  // not matter. The distance between the extremes is 2^64 - 1 seconds, which a signed 64-bit
  // difference cannot hold.
  struct Case {
    int64_t a, b, expected;
  } cases[] = {
      {0, 0, 0},        {0, kDay / 2 - 1, 0}, {0, kDay / 2, 1},
      {3 * kDay, 0, 3}, {0, 3 * kDay, 3},     {INT64_MIN, INT64_MAX, 213503982334601},
  };
  for (const Case &c : cases) EXPECT_EQ(Time::daysBetween(c.a, c.b), c.expected) << c.a << c.b;
}

TEST(Time, ParseReadsHeaderDatesLeniently) {
  // Day, month name and year may come in different orders, but all three must be found, or the
  // result is -1; a missing time means midnight. In "08:49:3" the time is incomplete, so its
  // digits are read as days: the 49th of November is 19 December. "01 02 Nov" gives 2 November,
  // four days before the 6th.
  struct Case {
    const char *text;
    int64_t expected;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kRfc1123Example},
      {"Sunday, 06-Nov-94 08:49:37 GMT", -1},  // two-digit year
      {"Sun Nov  6 08:49:37 1994", -1},        // one-digit day
      {"06 Nov 1994", 784080000},
      {"06 nOV 1994 08:49:37 +0200", kRfc1123Example},  // zone ignored
      {"Sun, 06 Nov 1994 08:49:37 -0500", kRfc1123Example},
      {"Sun Nov 06 08:49:37 +0000 1994", kRfc1123Example},
      {"06-Nov-1994", 784080000},
      {"1994 nov 06T08:49:37", kRfc1123Example},
      {"01 02 Nov 1994", 784080000 - 4 * kDay},  // the later day wins
      {"Nov 1994", -1},
      {"06 Nov", -1},
      {"06 No", -1},
      {"06 Nov 199", -1},
      {"06 Nov 1994 08:49:3", Time::build(1994, 12, 19, 0, 0, 0)},  // "49" taken as the day
      {"31 Feb 2023", Time::build(2023, 3, 3, 0, 0, 0)},            // not validated
      {"", -1},
      {nullptr, -1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Time::parse(c.text), c.expected) << (c.text ? c.text : "NULL");
}

TEST(Time, ParseStopsAtTheEndOfPartialTokens) {
  // Each prefix sits at the end of its own allocation, so a read past the
  // terminating NUL shows under AddressSanitizer.
  const std::string full = "Sun, 06 Nov 1994 08:49:37 GMT";
  // Runs from the empty text up to the whole one, so the end falls once at every place in a token.
  for (size_t n = 0; n <= full.size(); n++) {
    auto copy = std::make_unique<char[]>(n + 1);
    memcpy(copy.get(), full.data(), n);
    copy[n] = 0;
    int64_t result = Time::parse(copy.get());
    // Until the year is complete the answer is -1. After that it is at least 784080000, midnight
    // of 6 November 1994: digits of a half-read time can only replace the day by a later one.
    EXPECT_TRUE(result == -1 || result >= 784080000) << copy.get();
  }
}

TEST(Time, UptimeShowsDaysHoursAndMinutes) {
  // Days and hours are left out when they are zero, minutes are always shown, and left-over
  // seconds are dropped: 7199 is 1h, 59m and not 2h. A day and a minute skips the hours. Negative
  // times give an empty text.
  struct Case {
    int64_t seconds;
    const char *expected;
  } cases[] = {
      {kDay + 3600 + 61, "1d, 1h, 1m"},
      {kDay + 60, "1d, 1m"},
      {kDay, "1d, 0m"},
      {3600, "1h, 0m"},
      {7199, "1h, 59m"},
      {59, "0m"},
      {0, "0m"},
      {-1, ""},
      {INT64_MAX, "106751991167300d, 15h, "},  // cut to the buffer
  };
  for (const Case &c : cases) {
    char buf[Time::kUptimeSize];
    EXPECT_STREQ(Time::uptime(c.seconds, buf), c.expected) << c.seconds;
  }
  EXPECT_EQ(Time::uptime(0, nullptr), nullptr);
}

TEST(Time, StampRoundsToTheNearestMillisecond) {
  // 999600 microseconds round to 1000 milliseconds, which must carry into the seconds and not
  // print as ".1000". In the last case the carry runs on through minute, hour, day, month and
  // year. 499 rounds down, 500 up.
  struct Case {
    int64_t time, microseconds;
    const char *expected;
  } cases[] = {
      {0, 999600, "1970-01-01T00:00:01.000"},
      {0, 999499, "1970-01-01T00:00:00.999"},
      {0, 499, "1970-01-01T00:00:00.000"},
      {0, 500, "1970-01-01T00:00:00.001"},
      {kRfc1123Example, 123456, "1994-11-06T08:49:37.123"},
      {1704067199, 999999, "2024-01-01T00:00:00.000"},
  };
  for (const Case &c : cases) {
    char buf[Time::kStampSize];
    EXPECT_STREQ(Time::stamp(buf, c.time, c.microseconds), c.expected);
  }
  char buf[Time::kStampSize];
  // Without a time argument the text cannot be foretold, so only its shape is checked: ten
  // characters of date, a T, eight of time, a point and three digits.
  EXPECT_EQ(strlen(Time::stamp(buf)), 23u);
  EXPECT_EQ(buf[10], 'T');
  EXPECT_EQ(buf[19], '.');
  EXPECT_THAT(messageOf([] { Time::stamp(nullptr); }), HasSubstr("result"));
}

TEST(Time, FmtFormatsInUtcAndEmptiesWhatDoesNotFit) {
  Zone zone(daylightZone());
  char buf[32];
  EXPECT_STREQ(Time::fmt(buf, sizeof buf, "%Y-%m-%d %H:%M", kRfc1123Example), "1994-11-06 08:49");
  // The text has 16 characters and needs 17 bytes. With 10 the result is empty, not a date cut
  // short that could be taken for a whole one.
  EXPECT_STREQ(Time::fmt(buf, 10, "%Y-%m-%d %H:%M", kRfc1123Example), "");
  EXPECT_THAT(messageOf([&] { Time::fmt(nullptr, 10, "%Y", 0); }), HasSubstr("result"));
  EXPECT_THAT(messageOf([&] { Time::fmt(buf, sizeof buf, nullptr, 0); }), HasSubstr("format"));
}

TEST(Time, IncronMatchesEachFieldInLocalTime) {
  // Cron fields are matched in local time while build counts in UTC; with this zone the two agree.
  Zone zone("UTC");
  const int64_t monday = Time::build(2024, 1, 1, 12, 0, 0);
  // Weekday 0, so outside the range 1-5.
  const int64_t sunday = Time::build(2024, 1, 7, 12, 0, 0);
  // The fields are minute, hour, day, month and weekday, and every one has to match. Forms that
  // are not understood, such as steps, month names, open or reversed ranges and numbers too large,
  // make the answer false and raise nothing. A comma at the end does no harm.
  struct Case {
    const char *cron;
    int64_t time;
    bool expected;
  } cases[] = {
      {"0 12 * * 1-5", monday, true},
      {"0 12 * * 1-5", monday + 60, false},
      {"0 12 * * 1-5", sunday, false},
      {"0,30 * * * *", monday, true},
      {"0,30 * * * *", monday + 30 * 60, true},
      {"0,30 * * * *", monday + 15 * 60, false},
      {"0 12 1 1 1", monday, true},
      {"\t0\r\n12 1 1 1\n", monday, true},
      {"* * * * *", monday, true},
      {"* * * * *,", monday, true},
      {"* * * *", monday, false},
      {"* * * * * *", monday, false},  // a sixth field never matches
      {"* * * * * 1", monday, false},
      {"0-30,15 * * * *", monday + 15 * 60, true},  // overlapping items
      {"0,0 11 * * *", monday, false},              // a repeated item cannot stand in for the hour
      {"30-0 * * * *", monday, false},
      {"*/5 * * * *", monday, false},
      {"0 12 * Jan *", monday, false},
      {"0 12 * 1- *", monday, false},
      {"99999999999999999999 * * * *", monday, false},
      {"", monday, false},
  };
  for (const Case &c : cases) EXPECT_EQ(Time::incron(c.cron, c.time), c.expected) << c.cron;
  // A comma before any value is the exception: it raises, as does a null text.
  EXPECT_THAT(messageOf([&] { Time::incron(",0 * * * *", monday); }),
              HasSubstr("before its first field"));
  EXPECT_THAT(messageOf([&] { Time::incron(nullptr, monday); }), HasSubstr("cron"));
}

TEST(Time, IncronUsesTheLocalZone) {
  Zone zone(daylightZone());
  // 11:00 UTC is 12:00 in winter, 13:00 in summer.
  EXPECT_TRUE(Time::incron("0 12 * * *", Time::build(2024, 1, 1, 11, 0, 0)));
  // In July the same 11:00 UTC is 13:00 local time, so the noon entry must not match.
  EXPECT_FALSE(Time::incron("0 12 * * *", Time::build(2024, 7, 1, 11, 0, 0)));
}

TEST(Time, ObjectCreateFillsEveryFieldFromTheSeconds) {
  Time t = Time::create(2000, 2, 29, 12, 34, 56, 250000);
  // Midnight of 29 February 2000 plus 45296 seconds for 12:34:56.
  EXPECT_EQ(t.getTime(), 951782400 + 12 * 3600 + 34 * 60 + 56);
  EXPECT_EQ(t.getUsec(), 250000);
  EXPECT_EQ(t.getTimeMilli(), t.getTime() * 1000 + 250);
  EXPECT_DOUBLE_EQ(t.toFloat(), t.getTime() + 0.25);
  EXPECT_EQ(t.getYear(), 2000);
  EXPECT_EQ(t.getMonth(), 2);
  EXPECT_EQ(t.getDay(), 29);
  EXPECT_EQ(t.getHour(), 12);
  EXPECT_EQ(t.getMinutes(), 34);
  EXPECT_EQ(t.getSeconds(), 56);
  EXPECT_EQ(t.getWeekDay(), 2);  // a Tuesday
  // Counts from 0: 31 days of January and 28 of February come before the 29th. Month and day of
  // the month count from 1.
  EXPECT_EQ(t.getDayOfYear(), 59);
  EXPECT_STREQ(t.toString(), "Tue, 29 Feb 2000 12:34:56 +0000");
  EXPECT_STREQ(t.toStringFmt("%Y%m%d"), "20000229");
  EXPECT_THAT(messageOf([&] { t.toStringFmt(nullptr); }), HasSubstr("format"));

  // The fields must show the day that was reached, 3 March, not the 31 February that was asked
  // for.
  Time past = Time::create(2023, 2, 31, 0, 0, 0, 0);
  EXPECT_STREQ(past.toString(), "Fri, 03 Mar 2023 00:00:00 +0000");
  EXPECT_EQ(Time::at(kRfc1123Example).getUsec(), 0);
  EXPECT_STREQ(Time::at(kRfc1123Example).toString(), "Sun, 06 Nov 1994 08:49:37 +0000");
}

TEST(Time, SettersCarryOverflowInUtcEvenAcrossLocalDaylightGaps) {
  Zone zone(daylightZone());
  using Step = Time &(Time::*)(int);
  // Values outside a field's usual range carry: day 0 is the last day of the month before, month 0
  // the December before, minute 60 the next hour. 366 days back from 31 December 2024 is exactly a
  // year, as 2024 has a leap day.
  struct Case {
    const char *what;
    int64_t from;
    // Setters and adders have the same signature, so one table can drive them through a member
    // pointer.
    Step step;
    int value;
    int64_t expected;
  } cases[] = {
      {"31 January plus a month", Time::build(2023, 1, 31, 8, 0, 0), &Time::addMonths, 1,
       Time::build(2023, 3, 3, 8, 0, 0)},
      {"31 January plus a month, leap year", Time::build(2024, 1, 31, 8, 0, 0), &Time::addMonths, 1,
       Time::build(2024, 3, 2, 8, 0, 0)},
      {"day 32", Time::build(2024, 1, 10, 0, 0, 0), &Time::setDay, 32,
       Time::build(2024, 2, 1, 0, 0, 0)},
      {"day 0", Time::build(2024, 3, 10, 0, 0, 0), &Time::setDay, 0,
       Time::build(2024, 2, 29, 0, 0, 0)},
      {"month 13", Time::build(2024, 5, 10, 0, 0, 0), &Time::setMonth, 13,
       Time::build(2025, 1, 10, 0, 0, 0)},
      {"month 0", Time::build(2024, 5, 10, 0, 0, 0), &Time::setMonth, 0,
       Time::build(2023, 12, 10, 0, 0, 0)},
      {"second -1", Time::build(2024, 1, 1, 0, 0, 0), &Time::setSeconds, -1,
       Time::build(2023, 12, 31, 23, 59, 59)},
      {"minute 60", Time::build(2024, 1, 1, 5, 0, 0), &Time::setMinutes, 60,
       Time::build(2024, 1, 1, 6, 0, 0)},
      {"hour 25", Time::build(2024, 1, 1, 5, 0, 0), &Time::setHour, 25,
       Time::build(2024, 1, 2, 1, 0, 0)},
      {"minus 366 days", Time::build(2024, 12, 31, 0, 0, 0), &Time::addDays, -366,
       Time::build(2023, 12, 31, 0, 0, 0)},
      {"29 February plus a year", Time::build(2024, 2, 29, 0, 0, 0), &Time::addYears, 1,
       Time::build(2025, 3, 1, 0, 0, 0)},
      {"year", Time::build(2024, 6, 15, 0, 0, 0), &Time::setYear, 1999,
       Time::build(1999, 6, 15, 0, 0, 0)},
      // 02:30 does not exist in local time that night; the fields are UTC.
      {"hour in the local gap", Time::build(2024, 3, 31, 0, 30, 0), &Time::setHour, 2,
       Time::build(2024, 3, 31, 2, 30, 0)},
      {"day onto the local gap", Time::build(2024, 3, 30, 2, 30, 0), &Time::addDays, 1,
       Time::build(2024, 3, 31, 2, 30, 0)},
  };
  for (const Case &c : cases) {
    Time t = Time::at(c.from);
    (t.*c.step)(c.value);
    EXPECT_EQ(t.getTime(), c.expected) << c.what;
    // A fresh object made from the expected seconds. Comparing text, weekday and day of the year
    // with it shows that a change refreshes all derived fields, not only the seconds.
    Time expected = Time::at(c.expected);
    EXPECT_STREQ(t.toString(), expected.toString()) << c.what;
    EXPECT_EQ(t.getWeekDay(), expected.getWeekDay()) << c.what;
    EXPECT_EQ(t.getDayOfYear(), expected.getDayOfYear()) << c.what;
  }
}

TEST(Time, RefusedSettersLeaveTheObjectUnchanged) {
  Time t = Time::at(kRfc1123Example);
  EXPECT_EQ(messageOf([&] { t.setYear(2038); }), "year is outside the range (1970..2037)");
  EXPECT_EQ(messageOf([&] { t.setYear(1969); }), "year is outside the range (1970..2037)");
  // The wording is left open; it only has to raise, and with some text, rather than overflow.
  std::string overflow = messageOf([&] { t.addYears(INT_MAX); });
  EXPECT_NE(overflow, kNothingRaised);
  EXPECT_FALSE(overflow.empty());
  // All three refused calls were made on this one object, so a field changed before its check
  // would show here.
  EXPECT_EQ(t.getTime(), kRfc1123Example);
  EXPECT_STREQ(t.toString(), "Sun, 06 Nov 1994 08:49:37 +0000");
}

TEST(Time, DaysToIsSignedByDirection) {
  Time a = Time::at(kRfc1123Example);
  // Three days less an hour are 71 hours, which round to 3.
  EXPECT_EQ(a.daysTo(Time::at(kRfc1123Example + 3 * kDay - 3600)), 3);
  EXPECT_EQ(a.daysTo(Time::at(kRfc1123Example - 3 * kDay)), -3);
  EXPECT_EQ(a.daysTo(a), 0);
}

TEST(Time, ClocksAgree) {
  Time current;
  int64_t milli = Time::milli(), now = Time::now();
  EXPECT_LE(current.getTime(), now);
  // Leaves a slow machine up to five seconds between the two readings.
  EXPECT_LE(now - current.getTime(), 5);
  EXPECT_LE(milli / 1000, now);
  EXPECT_GE(current.getUsec(), 0);
  EXPECT_LT(current.getUsec(), 1000000);
  Time::Monotonic m = Time::monotonic();
  // The four fields are one reading in different units, each the finer one divided by 1000 and
  // rounded down. Separate readings could disagree at a boundary.
  EXPECT_EQ(m.milliseconds / 1000, m.seconds);
  EXPECT_EQ(m.microseconds / 1000, m.milliseconds);
  EXPECT_EQ(m.nanoseconds / 1000, m.microseconds);
  Time::Monotonic later = Time::monotonic();
  EXPECT_GE(later.nanoseconds, m.nanoseconds);
}

namespace {
// The type that a signal handler may write and the interrupted code read.
volatile sig_atomic_t alarms = 0;
void onAlarm(int) { alarms = alarms + 1; }

// Delivers SIGALRM to a handler without SA_RESTART after the given delay.
struct Alarm {
  struct sigaction saved;
  explicit Alarm(int64_t microseconds) {
    alarms = 0;
    struct sigaction action = {};
    action.sa_handler = onAlarm;
    sigemptyset(&action.sa_mask);
    // Comes before the timer is set, since a SIGALRM without a handler would end the process. The
    // old action is kept for the destructor.
    sigaction(SIGALRM, &action, &saved);
    struct itimerval timer = {};
    // Split because tv_usec must stay below a million. The interval stays zero, so the timer fires
    // once.
    timer.it_value.tv_sec = microseconds / 1000000;
    timer.it_value.tv_usec = microseconds % 1000000;
    setitimer(ITIMER_REAL, &timer, nullptr);
  }
  ~Alarm() {
    struct itimerval off = {};
    // The timer stops before the old action returns; in the other order a late alarm could meet
    // the default action and end the process.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved, nullptr);
  }
};
}  // namespace

TEST(Time, UsleepEndsEarlyOnASignalButUsleepCompleteDoesNot) {
  EXPECT_EQ(Time::usleep(1000), 0);
  EXPECT_THAT(messageOf([] { Time::usleep(-1); }), HasSubstr("negative"));
  EXPECT_THAT(messageOf([] { Time::usleepComplete(-1); }), HasSubstr("negative"));
  {
    Alarm alarm(20000);
    // Bounded: the signal ends this long before its 30 seconds are up.
    EXPECT_EQ(Time::usleep(30000000), -1);
    EXPECT_EQ(alarms, 1);
  }
  {
    Alarm alarm(10000);
    int64_t start = Time::monotonic().microseconds;
    Time::usleepComplete(100000);
    // Shows that the signal did arrive during the sleep; without it the time check below would
    // prove nothing.
    EXPECT_EQ(alarms, 1);
    // The alarm comes after about 10 of the 100 milliseconds, so the full time has passed only if
    // the rest was slept as well.
    EXPECT_GE(Time::monotonic().microseconds - start, 100000);
  }
}

TEST(Time, BackoffRetriesUntilSuccessAtMostTenCalls) {
  struct Case {
    int succeedOnCall;  // 0: never
    bool expected;
    int calls;
  } cases[] = {{1, true, 1}, {3, true, 3}, {0, false, 10}};
  for (const Case &c : cases) {
    int calls = 0;
    // calls is 1 at the first comparison, so 0 never matches and the function fails until backoff
    // gives up after ten calls.
    bool result = Time::backoff([&] { return ++calls == c.succeedOnCall; });
    EXPECT_EQ(result, c.expected) << c.succeedOnCall;
    EXPECT_EQ(calls, c.calls) << c.succeedOnCall;
  }
}
