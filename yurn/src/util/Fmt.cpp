#include "util/Fmt.hpp"

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "exceptions/Exception.hpp"
#include "util/Str.hpp"

namespace yurn::Fmt {

namespace {

struct Unit {
  const char *prefix;  // matched case-insensitively; what follows is ignored
  double factor;
  bool given;
};

// The first matching prefix wins, so the longer units come before the single
// letters that stand for "followed by anything else".
constexpr Unit kUnits[] = {
    {"KB", 1e3, true},
    {"KIB", 1024.0, true},
    {"K", 1, false},
    {"MB", 1e6, true},
    {"MIB", 1048576.0, true},
    {"MS", 1, true},
    {"MILLISECOND", 1, true},
    {"M", 60000.0, true},
    {"GB", 1e9, true},
    {"GIB", 1073741824.0, true},
    {"G", 1, false},
    {"TB", 1e12, true},
    {"TIB", 1099511627776.0, true},
    {"T", 1, false},
    {"PB", 1e15, true},
    {"PIB", 1125899906842624.0, true},
    {"P", 1, false},
    {"B", 1, true},
    {"S", 1000.0, true},
    {"H", 3600000.0, true},
    {"D", 86400000.0, true},
    {"Y", 31556952000.0, true},
};

const Unit kNoUnit = {"", 1, false};

const Unit &unitAt(const char *s) {
  for (const Unit &unit : kUnits)
    if (strncasecmp(s, unit.prefix, strlen(unit.prefix)) == 0) return unit;
  return kNoUnit;
}

// Writes "<sign><a> <unit>" into s of size bytes: without decimals when a is
// whole, else with the given number of decimals, or fewer where the text would
// not fit, so that the unit is never cut off.
char *render(char *s, size_t size, const char *sign, double a, const char *unit, int decimals) {
  static constexpr const char *kFormats[] = {"%s%.0lf %s", "%s%.1lf %s", "%s%.2lf %s",
                                             "%s%.3lf %s"};
  if (std::fabs(a - std::round(a)) < 0.000001) decimals = 0;
  for (; decimals >= 0; decimals--)
    if (static_cast<size_t>(snprintf(s, size, kFormats[decimals], sign, a, unit)) < size) break;
  return s;
}

}  // namespace

Value value(const char *text) {
  if (!text || !*text) THROW(NumberFormatException, "For input string null");
  std::string copy(text);
  Str::wstrim(copy.data());
  const char *s = copy.c_str();
  const char *digit = strpbrk(s, "0123456789");
  if (!digit) THROW(NumberFormatException, "For input string %s", text);
  const char *start = digit > s && digit[-1] == '.' ? digit - 1 : digit;
  char *end = nullptr;
  errno = 0;
  double number = strtod(start, &end);
  if (errno == ERANGE || end == start) THROW(NumberFormatException, "For input string %s", text);
  const Unit &unit = unitAt(end);
  // 2^63 is the first value int64_t cannot hold; NaN fails the comparisons.
  double rounded = std::round(number * unit.factor);
  if (!(rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0))
    THROW(NumberFormatException, "For input string %s", text);
  return {unit.given, static_cast<int64_t>(rounded)};
}

char *bytes2str(char *s, double bytes) {
  ASSERT_MSG(s, "The result buffer is missing");
  *s = 0;
  const char *sign = bytes < 0 ? "-" : "";
  bytes = std::fabs(bytes);
  ASSERT_MSG(bytes < 1e+24, "The byte count is too large to show");
  static constexpr const char *kNames[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB"};
  size_t u = 0;
  for (; bytes >= 1024 && u + 1 < std::size(kNames); u++) bytes /= 1024;
  return render(s, 10, sign, bytes, kNames[u], 1);
}

char *time2str(char *s, double milli) {
  ASSERT_MSG(s, "The result buffer is missing");
  *s = 0;
  const char *sign = milli < 0 ? "-" : "";
  milli = std::fabs(milli);
  ASSERT_MSG(milli < 3.14e+12, "The time is too long to show");
  struct Step {
    double size;  // of the next unit in the current one
    const char *unit;
  };
  static constexpr Step kSteps[] = {{1000, "s"}, {60, "m"}, {60, "h"}, {24, "d"}, {365, "y"}};
  const char *unit = "ms";
  for (const Step &step : kSteps) {
    if (milli < step.size) break;
    milli /= step.size;
    unit = step.unit;
  }
  return render(s, 11, sign, milli, unit, 3);
}

}  // namespace yurn::Fmt
