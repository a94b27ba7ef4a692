#include "system/Time.hpp"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "exceptions/Exception.hpp"
#include "system/Random.hpp"
#include "system/System.hpp"

static_assert(sizeof(time_t) == 8, "times are 64-bit seconds");

namespace yurn {

namespace {

constexpr char kDayNames[] = "SunMonTueWedThuFriSat";
constexpr char kMonthNames[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
constexpr int kDaysBeforeMonth[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Back-off waits are multiples of this many microseconds.
constexpr int64_t kBackoffUnit = 5100;

#define CHECK_RANGE(v, lo, hi)                                                    \
  do {                                                                            \
    if ((v) < (lo) || (v) > (hi))                                                 \
      THROW(AssertException, "%s is outside the range (%d..%d)", #v, (lo), (hi)); \
  } while (0)

// Calendar fields wide enough that adding an int to any of them cannot
// overflow; year is the full year, month 0-11 or beyond.
struct Fields {
  int64_t year, month, day, hour, minute, second;
};

Fields fieldsOf(const struct tm &tm) {
  return {tm.tm_year + 1900LL, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

bool isLeap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Month 0-11; every other field is counted on, so day 32 runs into the next
// month and a negative hour into the day before.
int64_t utcSeconds(const Fields &f) {
  int64_t y = f.year - 1;
  int64_t days = y / 4 - y / 100 + y / 400 + (f.year - 1970) * 365 - 477 +
                 kDaysBeforeMonth[f.month] + f.day - 1;
  if (f.month > 1 && isLeap(f.year)) days++;
  return days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

// Carries months outside 0-11 into the year, then converts. Plain calendar
// arithmetic: local time and its daylight-saving gaps play no part.
int64_t normalisedSeconds(Fields f) {
  int64_t carry = f.month / 12 - (f.month % 12 < 0 ? 1 : 0);
  f.year += carry;
  f.month -= carry * 12;
  return utcSeconds(f);
}

// The seconds of tm with field set to value; the others carry over as
// normalisedSeconds says.
int64_t withField(const struct tm &tm, int64_t Fields::*field, int64_t value) {
  Fields f = fieldsOf(tm);
  f.*field = value;
  return normalisedSeconds(f);
}

// Broken-down time in UTC or local time. The year must fit an int as the
// full year too, so that callers can add 1900 freely.
struct tm brokenDown(int64_t time, bool local) {
  time_t t = time;
  struct tm tm;
  struct tm *ok = local ? localtime_r(&t, &tm) : gmtime_r(&t, &tm);
  if (!ok || tm.tm_year > INT_MAX - 1900)
    THROW(AssertException, "%lld is outside the range of the calendar",
          static_cast<long long>(time));
  return tm;
}

// Texts cut to the caller's buffer on purpose: a year of more than four digits
// must not run past it.
__attribute__((format(printf, 3, 4))) void print(char *result, size_t size, const char *format,
                                                 ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(result, size, format, ap);
  va_end(ap);
}

// The fields of "Sun, 06 Nov 1994 08:49:37" into result of size bytes, then
// suffix.
char *writeDate(char *result, size_t size, const struct tm &tm, const char *suffix) {
  print(result, size, "%.3s, %02d %.3s %04lld %02d:%02d:%02d%s", kDayNames + 3 * tm.tm_wday,
        tm.tm_mday, kMonthNames + 3 * tm.tm_mon, tm.tm_year + 1900LL, tm.tm_hour, tm.tm_min,
        tm.tm_sec, suffix);
  return result;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Month 0-11 of an English three-letter name in any letter case, else -1.
int monthOf(std::string_view name) {
  for (int m = 0; m < 12; m++) {
    const char *candidate = kMonthNames + 3 * m;
    if (lower(name[0]) == lower(candidate[0]) && lower(name[1]) == lower(candidate[1]) &&
        lower(name[2]) == lower(candidate[2]))
      return m;
  }
  return -1;
}

// A cron number at *p, moving p past its digits. Stops growing beyond any
// field's value so that long digit runs cannot overflow.
int cronNumber(const char *&p) {
  int n = 0;
  for (; isDigit(*p); p++)
    if (n < 100000) n = n * 10 + (*p - '0');
  return n;
}

struct timespec interval(int64_t microseconds) {
  return {static_cast<time_t>(microseconds / 1000000),
          static_cast<long>(microseconds % 1000000 * 1000)};
}

struct timespec clockNow(clockid_t clock) {
  struct timespec ts;
  if (clock_gettime(clock, &ts) != 0) THROW(AssertException, "%s", System::getLastError());
  return ts;
}

}  // namespace

int64_t Time::now() { return clockNow(CLOCK_REALTIME).tv_sec; }

int64_t Time::milli() {
  struct timespec ts = clockNow(CLOCK_REALTIME);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

Time::Monotonic Time::monotonic() {
  struct timespec ts = clockNow(CLOCK_MONOTONIC_RAW);
  return {ts.tv_sec, ts.tv_sec * 1000LL + ts.tv_nsec / 1000000,
          ts.tv_sec * 1000000LL + ts.tv_nsec / 1000, ts.tv_sec * 1000000000LL + ts.tv_nsec};
}

int Time::seconds(int64_t time) { return brokenDown(time, true).tm_sec; }
int Time::minutes(int64_t time) { return brokenDown(time, true).tm_min; }
int Time::hour(int64_t time) { return brokenDown(time, true).tm_hour; }
int Time::weekday(int64_t time) { return brokenDown(time, true).tm_wday; }
int Time::day(int64_t time) { return brokenDown(time, true).tm_mday; }
int Time::month(int64_t time) { return brokenDown(time, true).tm_mon + 1; }
int Time::year(int64_t time) { return brokenDown(time, true).tm_year + 1900; }

int64_t Time::timegm(const struct tm &tm) {
  if (tm.tm_mon < 0 || tm.tm_mon > 11) return -1;
  return utcSeconds(fieldsOf(tm));
}

int64_t Time::build(int year, int month, int day, int hour, int minute, int second) {
  CHECK_RANGE(year, 1970, 2037);
  CHECK_RANGE(month, 1, 12);
  CHECK_RANGE(day, 1, 31);
  CHECK_RANGE(hour, 0, 23);
  CHECK_RANGE(minute, 0, 59);
  CHECK_RANGE(second, 0, 61);
  return utcSeconds({year, month - 1, day, hour, minute, second});
}

int64_t Time::add(int64_t time, int years, int months, int days) {
  Fields f = fieldsOf(brokenDown(time, false));
  f.year += years;
  f.month += months;
  f.day += days;
  return normalisedSeconds(f);
}

int64_t Time::daysBetween(int64_t a, int64_t b) {
  // Unsigned: the distance between any two times fits, and rounding to the
  // nearest day is done without adding to it.
  uint64_t diff = a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                        : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
  return static_cast<int64_t>(diff / 86400 + (diff % 86400 + 43200) / 86400);
}

int64_t Time::parse(const char *text) {
  if (!text || !*text) return -1;
  const std::string_view s(text);
  const size_t n = s.size();
  auto digits = [&](size_t at, size_t count) {
    if (at + count > n) return false;
    for (size_t k = at; k < at + count; k++)
      if (!isDigit(s[k])) return false;
    return true;
  };
  auto value = [&](size_t at, size_t count) {
    int v = 0;
    for (size_t k = at; k < at + count; k++) v = v * 10 + (s[k] - '0');
    return v;
  };
  int year = -1, month = -1, day = -1, hour = 0, minute = 0, second = 0;
  for (size_t i = 0; i < n;) {
    if ((s[i] == ' ' || s[i] == '\t') && i + 1 < n && (s[i + 1] == '+' || s[i + 1] == '-') &&
        digits(i + 2, 4)) {
      // A numeric zone offset, " +0200": the zone is ignored, and its digits
      // must not replace the year read before it.
      i += 6;
    } else if (digits(i, 4)) {
      year = value(i, 4);
      i += 4;
    } else if (digits(i, 2) && i + 8 <= n && s[i + 2] == ':' && digits(i + 3, 2) &&
               s[i + 5] == ':' && digits(i + 6, 2)) {
      hour = value(i, 2);
      minute = value(i + 3, 2);
      second = value(i + 6, 2);
      i += 8;
    } else if (digits(i, 2)) {
      day = value(i, 2);
      i += 2;
    } else if (int m; i + 3 <= n && (m = monthOf(s.substr(i, 3))) >= 0) {
      month = m;
      i += 3;
    } else {
      i++;
    }
  }
  if (year < 0 || month < 0 || day < 0) return -1;
  return utcSeconds({year, month, day, hour, minute, second});
}

char *Time::str(int64_t time, char *result) {
  if (!result) return nullptr;
  // Years 0000 to 9999 by plain arithmetic: every response head dates its
  // file, and the C library's gmtime takes a process-wide lock.
  constexpr int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00
  constexpr int64_t kEnd = 253402300800;    // 10000-01-01T00:00:00
  if (time < kFirst || time >= kEnd)
    return writeDate(result, kStrSize, brokenDown(time, false), " GMT");
  int64_t days = time / 86400, second = time % 86400;
  if (second < 0) {
    second += 86400;
    days--;
  }
  // Days since 1970 to year, month and day, counted in 400-year eras from
  // 1 March 0000 so that the leap day ends each year.
  int64_t shifted = days + 719468;
  int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  int64_t dayOfEra = shifted - era * 146097;
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  int day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  int month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 2 : monthFromMarch - 10);
  int year = static_cast<int>(yearOfEra + era * 400 + (month < 2 ? 1 : 0));
  // 1 January 1970 was a Thursday.
  int weekday = static_cast<int>(((days % 7) + 11) % 7);
  auto two = [](char *at, int value) {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
  };
  char *p = result;
  memcpy(p, kDayNames + 3 * weekday, 3);
  memcpy(p + 3, ", ", 2);
  two(p + 5, day);
  p[7] = ' ';
  memcpy(p + 8, kMonthNames + 3 * month, 3);
  p[11] = ' ';
  two(p + 12, year / 100);
  two(p + 14, year % 100);
  p[16] = ' ';
  two(p + 17, static_cast<int>(second / 3600));
  p[19] = ':';
  two(p + 20, static_cast<int>(second / 60 % 60));
  p[22] = ':';
  two(p + 23, static_cast<int>(second % 60));
  memcpy(p + 25, " GMT", 5);
  return result;
}

namespace {

// The text of one second, kept by each thread that asks: a server's loops and
// workers date every response, and the calendar and the formatting need not
// run more than once a second for them.
struct SecondText {
  int64_t second = INT64_MIN;
  char text[Time::kLogDateSize] = {};
};

}  // namespace

char *Time::httpDate(char *result) {
  static_assert(kStrSize <= kLogDateSize);
  thread_local SecondText cached;
  int64_t second = now();
  if (second != cached.second) {
    str(second, cached.text);
    cached.second = second;
  }
  memcpy(result, cached.text, kStrSize);
  return result;
}

char *Time::logDate(char *result) {
  thread_local SecondText cached;
  int64_t second = now();
  if (second != cached.second) {
    struct tm tm = brokenDown(second, true);
    if (strftime(cached.text, sizeof cached.text, "[%d/%b/%Y:%H:%M:%S %z]", &tm) == 0)
      cached.text[0] = 0;
    cached.second = second;
  }
  memcpy(result, cached.text, kLogDateSize);
  return result;
}

char *Time::localStr(int64_t time, char *result) {
  if (!result) return nullptr;
  return writeDate(result, kLocalStrSize, brokenDown(time, true), "");
}

char *Time::fmt(char *result, size_t size, const char *format, int64_t time) {
  ASSERT_MSG(result, "The result buffer is missing");
  ASSERT_MSG(format, "The format is missing");
  struct tm tm = brokenDown(time, false);
  if (size > 0 && strftime(result, size, format, &tm) == 0) *result = 0;
  return result;
}

char *Time::stamp(char *result) {
  ASSERT_MSG(result, "The result buffer is missing");
  struct timespec ts = clockNow(CLOCK_REALTIME);
  return stamp(result, ts.tv_sec, ts.tv_nsec / 1000);
}

char *Time::stamp(char *result, int64_t time, int64_t microseconds) {
  ASSERT_MSG(result, "The result buffer is missing");
  ASSERT_MSG(microseconds >= 0 && microseconds < 1000000,
             "The microseconds %lld are not between 0 and 999999",
             static_cast<long long>(microseconds));
  int64_t milliseconds = (microseconds + 500) / 1000;
  if (milliseconds == 1000) {
    time++;
    milliseconds = 0;
  }
  struct tm tm = brokenDown(time, false);
  print(result, kStampSize, "%04lld-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900LL,
        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
        static_cast<int>(milliseconds));
  return result;
}

char *Time::uptime(int64_t seconds, char *result) {
  if (!result) return nullptr;
  if (seconds < 0) {
    *result = 0;
    return result;
  }
  long long days = seconds / 86400, hours = seconds % 86400 / 3600, minutes = seconds % 3600 / 60;
  if (days > 0 && hours > 0)
    print(result, kUptimeSize, "%lldd, %lldh, %lldm", days, hours, minutes);
  else if (days > 0)
    print(result, kUptimeSize, "%lldd, %lldm", days, minutes);
  else if (hours > 0)
    print(result, kUptimeSize, "%lldh, %lldm", hours, minutes);
  else
    print(result, kUptimeSize, "%lldm", minutes);
  return result;
}

bool Time::incron(const char *cron, int64_t time) {
  ASSERT_MSG(cron, "The cron expression is missing");
  struct tm tm = brokenDown(time, true);
  const int values[5] = {tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon + 1, tm.tm_wday};
  // A field matches when any item of its list does; counting matching items
  // instead would let two overlapping items stand in for a field that fails.
  bool matched[5] = {};
  int n = 0, fields = 0;
  for (const char *p = cron; *p;) {
    switch (*p) {
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        p++;
        continue;
      case ',':
        if (--n < 0)
          THROW(AssertException, "The cron expression '%s' has a ',' before its first field", cron);
        p++;
        continue;
      case '*':
        if (n < 5) matched[n] = true;
        p++;
        break;
      default: {
        if (!isDigit(*p)) return false;
        int first = cronNumber(p), last = first;
        if (*p == '-' && isDigit(p[1])) {
          p++;
          last = cronNumber(p);
        }
        // Items past the fifth field have nothing to compare with.
        if (n < 5 && first <= values[n] && values[n] <= last) matched[n] = true;
        break;
      }
    }
    n++;
    if (n > fields) fields = n;
  }
  if (fields != 5) return false;
  for (bool m : matched)
    if (!m) return false;
  return true;
}

int Time::usleep(int64_t microseconds) {
  ASSERT_MSG(microseconds >= 0, "The time to sleep %lld is negative",
             static_cast<long long>(microseconds));
  // A stop and continue resumes nanosleep in the kernel; only a handled
  // signal ends it early.
  struct timespec request = interval(microseconds);
  return nanosleep(&request, nullptr) == 0 ? 0 : -1;
}

void Time::usleepComplete(int64_t microseconds) {
  ASSERT_MSG(microseconds >= 0, "The time to sleep %lld is negative",
             static_cast<long long>(microseconds));
  struct timespec request = interval(microseconds), remaining;
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

bool Time::backoff(const std::function<bool()> &attempt) {
  auto wait = [](uint64_t mask) {
    usleepComplete(static_cast<int64_t>(Random::number() & mask) * kBackoffUnit);
  };
  bool done = attempt();
  for (int retry = 1; !done && retry <= 9; retry++) {
    wait(retry == 1 ? 1 : retry == 2 ? 3 : (uint64_t{1} << (retry - 1)) - 1);
    done = attempt();
  }
  if (!done) wait(511);
  return done;
}

Time::Time() {
  struct timespec ts = clockNow(CLOCK_REALTIME);
  tm_ = brokenDown(ts.tv_sec, false);
  time_ = ts.tv_sec;
  usec_ = ts.tv_nsec / 1000;
}

Time::Time(int64_t time, int64_t microseconds)
    : tm_(brokenDown(time, false)), time_(time), usec_(microseconds) {}

Time Time::at(int64_t time) { return Time(time, 0); }

Time Time::create(int year, int month, int day, int hour, int minute, int second,
                  int64_t microseconds) {
  // The fields come back from the seconds so that weekday and day of year are
  // right and a day past the month's end shows as the day it runs into.
  return Time(build(year, month, day, hour, minute, second), microseconds);
}

Time &Time::setSeconds(int seconds) { return assign(withField(tm_, &Fields::second, seconds)); }

Time &Time::setMinutes(int minutes) { return assign(withField(tm_, &Fields::minute, minutes)); }

Time &Time::setHour(int hour) { return assign(withField(tm_, &Fields::hour, hour)); }

Time &Time::setDay(int day) { return assign(withField(tm_, &Fields::day, day)); }

Time &Time::setMonth(int month) { return assign(withField(tm_, &Fields::month, month - 1LL)); }

Time &Time::setYear(int year) {
  CHECK_RANGE(year, 1970, 2037);
  return assign(withField(tm_, &Fields::year, year));
}

Time &Time::addDays(int days) { return assign(add(time_, 0, 0, days)); }

Time &Time::addMonths(int months) { return assign(add(time_, 0, months, 0)); }

Time &Time::addYears(int years) { return assign(add(time_, years, 0, 0)); }

Time &Time::assign(int64_t time) {
  // Break down first: a time outside the calendar leaves the object unchanged.
  tm_ = brokenDown(time, false);
  time_ = time;
  return *this;
}

int64_t Time::daysTo(const Time &other) const {
  int64_t days = daysBetween(time_, other.time_);
  return other.time_ < time_ ? -days : days;
}

const char *Time::toString() { return toStringFmt("%a, %d %b %Y %H:%M:%S %z"); }

const char *Time::toStringFmt(const char *format) {
  ASSERT_MSG(format, "The format is missing");
  if (strftime(text_, sizeof text_, format, &tm_) == 0) *text_ = 0;
  return text_;
}

}  // namespace yurn
