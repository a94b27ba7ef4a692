#pragma once
// Date and time: clocks, calendar fields, conversion between broken-down UTC
// time and seconds since 1970-01-01 00:00:00 UTC, the RFC 1123 date of HTTP
// headers and cookies, a lenient date parser for request headers, other text
// forms, a cron-style matcher, sleeping and a randomised back-off.
//
// All times are seconds since the epoch in a signed 64-bit integer unless the
// name says otherwise. Everything is reentrant; a Time object belongs to one
// thread. Failures are AssertExceptions; a time whose year does not fit the C
// library's broken-down time raises "%lld is outside the range of the calendar".
//
// A Time object holds one instant as UTC calendar fields kept in step with its
// seconds; the log rotation schedule moves it field by field.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>

namespace yurn {

class Time {
 public:
  // Buffer sizes of the text forms, terminating NUL included.
  static constexpr size_t kStrSize = 30;
  static constexpr size_t kLocalStrSize = 26;
  static constexpr size_t kStampSize = 24;
  static constexpr size_t kUptimeSize = 24;
  static constexpr size_t kTextSize = 128;
  // Buffer size of logDate's text, terminating NUL included.
  static constexpr size_t kLogDateSize = 32;

  // One reading of the raw monotonic clock in four units.
  struct Monotonic {
    int64_t seconds;
    int64_t milliseconds;
    int64_t microseconds;
    int64_t nanoseconds;
  };

  // Clocks. A failing clock raises AssertException with the system's error text.
  static int64_t now();
  static int64_t milli();
  static Monotonic monotonic();

  // Fields of a time in local time.
  static int seconds(int64_t time);
  static int minutes(int64_t time);
  static int hour(int64_t time);
  static int weekday(int64_t time);  // 0 is Sunday
  static int day(int64_t time);      // 1-31
  static int month(int64_t time);    // 1-12
  static int year(int64_t time);     // four digits

  // Seconds of a broken-down UTC time (tm_year, tm_mon 0-11, ...); days, hours,
  // minutes and seconds outside their range are counted on. -1 for a month
  // outside 0..11.
  static int64_t timegm(const struct tm &tm);
  // Seconds of a UTC date, month 1-12; a day past the month's end runs into the
  // next month. Raises "year is outside the range (1970..2037)" and the same for
  // month (1..12), day (1..31), hour (0..23), minute (0..59), second (0..61).
  static int64_t build(int year, int month, int day, int hour, int minute, int second);
  // time moved by whole years, months and days in UTC; 31 January plus one
  // month is 3 March (2 March in a leap year).
  static int64_t add(int64_t time, int years, int months, int days);
  // The nearest whole number of days between a and b, never negative.
  static int64_t daysBetween(int64_t a, int64_t b);
  // Seconds of a date in an HTTP header, read leniently as UTC: a four-digit
  // year, a two-digit day and an English month name are needed, an
  // "hh:mm:ss" time is optional; zones, numeric offsets and everything else
  // are skipped. -1 for NULL, empty or unusable text.
  static int64_t parse(const char *text);

  // Text forms. Each writes into the caller's buffer of the given size and
  // returns it.
  // RFC 1123 date, "Sun, 06 Nov 1994 08:49:37 GMT"; NULL for a NULL buffer.
  static char *str(int64_t time, char *result);
  // The same fields in local time without the zone; NULL for a NULL buffer.
  static char *localStr(int64_t time, char *result);
  // str() of the current time into result (kStrSize bytes), for a Date
  // header; formatted once a second on each thread and copied in between.
  // Returns result.
  static char *httpDate(char *result);
  // The current local time as an access log line dates it,
  // "[06/Nov/1994:08:49:37 +0000]", into result (kLogDateSize bytes); cached
  // as httpDate(). Returns result.
  static char *logDate(char *result);
  // strftime of time in UTC; an empty string when the text does not fit in
  // size bytes. Raises AssertException for a NULL argument.
  static char *fmt(char *result, size_t size, const char *format, int64_t time);
  // The current time in UTC, "2024-01-31T12:00:00.000"; raises
  // AssertException for a NULL result.
  static char *stamp(char *result);
  // The same for an instant given with its microseconds (0..999999), rounded
  // to the nearest millisecond.
  static char *stamp(char *result, int64_t time, int64_t microseconds);
  // A duration as "1d, 2h, 3m", "2h, 3m" or "3m"; empty when negative, NULL
  // for a NULL buffer.
  static char *uptime(int64_t seconds, char *result);

  // Whether time, in local time, matches five cron fields: minute, hour, day
  // of month, month (1-12) and weekday (0 Sunday), each "*", a number, a range
  // "a-b" or a comma-separated list of these. Any other text does not match.
  // Raises AssertException for a NULL cron and, for a list that starts before
  // the first field, "The cron expression '<cron>' has a ',' before its first
  // field".
  static bool incron(const char *cron, int64_t time);

  // Sleeps; 0, or -1 when a signal ended the sleep early. Raises
  // AssertException for a negative time.
  static int usleep(int64_t microseconds);
  // Sleeps the whole time, continuing after signals. Raises AssertException for a
  // negative time.
  static void usleepComplete(int64_t microseconds);
  // Calls attempt until it returns true, at most ten times, with random waits
  // growing from up to 5.1 ms to up to 1.3 s between calls and one more wait
  // of up to 2.6 s after the last failure; returns the last result.
  static bool backoff(const std::function<bool()> &attempt);

  // The current time with microseconds.
  Time();
  // The instant time, microseconds 0.
  static Time at(int64_t time);
  // A UTC date, month 1-12, checked as by build; a day past the month's end
  // runs into the next month.
  static Time create(int year, int month, int day, int hour, int minute, int second,
                     int64_t microseconds);

  int64_t getTime() const { return time_; }
  int64_t getUsec() const { return usec_; }
  int64_t getTimeMilli() const { return time_ * 1000 + usec_ / 1000; }
  double toFloat() const { return static_cast<double>(time_) + usec_ / 1000000.0; }

  // UTC fields.
  int getSeconds() const { return tm_.tm_sec; }
  int getMinutes() const { return tm_.tm_min; }
  int getHour() const { return tm_.tm_hour; }
  int getWeekDay() const { return tm_.tm_wday; }    // 0 is Sunday
  int getDayOfYear() const { return tm_.tm_yday; }  // 0-365
  int getDay() const { return tm_.tm_mday; }        // 1-31
  int getMonth() const { return tm_.tm_mon + 1; }   // 1-12
  int getYear() const { return tm_.tm_year + 1900; }

  // Setters put the value into one field and carry whatever overflows into
  // the next fields (day 32 becomes a day of the next month, month 13 one of
  // the next year, negative values count backwards); microseconds stay.
  Time &setSeconds(int seconds);
  Time &setMinutes(int minutes);
  Time &setHour(int hour);
  Time &setDay(int day);
  Time &setMonth(int month);  // 1-12
  // Raises "year is outside the range (1970..2037)".
  Time &setYear(int year);
  Time &addDays(int days);
  Time &addMonths(int months);
  Time &addYears(int years);

  // Days from this time to other as by daysBetween, negative when other is
  // earlier.
  int64_t daysTo(const Time &other) const;

  // "Sun, 06 Nov 1994 08:49:37 +0000" in the object's own buffer, valid until
  // the next call; empty when it does not fit.
  const char *toString();
  // The same with the caller's strftime format; raises AssertException for a NULL
  // format.
  const char *toStringFmt(const char *format);

 private:
  Time(int64_t time, int64_t microseconds);
  // Takes time as the new instant, its fields refilled in UTC.
  Time &assign(int64_t time);

  struct tm tm_ {};  // UTC, in step with time_
  int64_t time_ = 0;
  int64_t usec_ = 0;
  char text_[kTextSize] = {};
};

}  // namespace yurn
