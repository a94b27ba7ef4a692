/*
 * Maps a moment in seconds to the start of the timeframe that holds it, on fourteen levels. All of
 * it rests on one constant table of widths, retentions and anchors, with no mutable state.
 * currentTimeframe() does the arithmetic, nextTimeframe() and timeframes() build on it, and
 * highestPrecisionForRange() walks the table from fine to coarse.
 */
#include "core/StatisticsAggregate.hpp"

#include "exceptions/Exception.hpp"

namespace ostrane::StatisticsAggregate {

namespace {

constexpr std::int64_t kDay = 86400;
// Monday 1970-01-05 00:00 UTC; the epoch began on a Thursday.
constexpr std::int64_t kFirstMonday = 4 * kDay;

struct Level {
  std::string_view table;
  std::int64_t width;
  std::int64_t retention;
  std::int64_t anchor;  // a timeframe start
};

constexpr std::array<Level, kLevels> kTable{{
    {"", 0, 0, 0},
    {"statistics_aggregate_1m", 60, 1209600, 0},
    {"statistics_aggregate_2m", 120, 1209600, 0},
    {"statistics_aggregate_15m", 900, 16070400, 0},
    {"statistics_aggregate_30m", 1800, 16070400, 0},
    {"statistics_aggregate_1h", 3600, 31536000, 0},
    {"statistics_aggregate_2h", 7200, 31536000, 0},
    {"statistics_aggregate_4h", 14400, 31536000, 0},
    {"statistics_aggregate_12h", 43200, 94608000, 0},
    {"statistics_aggregate_1d", kDay, 94608000, 0},
    {"statistics_aggregate_3d", 3 * kDay, 94608000, 0},
    {"statistics_aggregate_7d", 7 * kDay, 94608000, kFirstMonday},
    {"statistics_aggregate_14d", 14 * kDay, 94608000, kFirstMonday},
    {"statistics_aggregate_4w", 28 * kDay, 94608000, kFirstMonday},
}};

const Level &at(int level) {
  ASSERT_MSG(level >= 0 && level <= kLast, "No aggregate level %d", level);
  return kTable[level];
}

// Rounds toward minus infinity, so that times before the anchor fall into
// the timeframe that holds them too.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  // C++ division truncates toward zero. For the 7-day level and second 0, -345600 / 604800 gives 0
  // with a remainder, so the quotient drops to -1 and the timeframe starts at -259200, Monday
  // 1969-12-29.
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

std::string_view table(int level) { return at(level).table; }

std::int64_t width(int level) { return at(level).width; }

std::int64_t retention(int level) { return at(level).retention; }

std::int64_t phase(int level) {
  const Level &l = at(level);
  // Level 0 has width 0, which must not reach the modulo.
  return l.width ? l.anchor % l.width : 0;
}

std::int64_t currentTimeframe(std::int64_t secs, int level) {
  if (level < 0 || level > kLast) return 0;
  if (level == 0) return secs;
  const Level &l = kTable[level];
  return l.anchor + floorDiv(secs - l.anchor, l.width) * l.width;
}

std::int64_t nextTimeframe(std::int64_t secs, int level) {
  if (level == 0) return secs + 1;
  if (level < 0 || level > kLast) return 0;
  return currentTimeframe(secs, level) + kTable[level].width;
}

Timeframes timeframes(std::int64_t secs) {
  Timeframes t;
  for (int level = 0; level < kLevels; ++level) t[level] = currentTimeframe(secs, level);
  return t;
}

int highestPrecisionForRange(std::int64_t from, std::int64_t to, std::int64_t now) {
  ASSERT_MSG(from <= to, "%s", "timefrom <= timeto");
  std::int64_t span = (to - from) / 100;
  // For the day ending now the span is 864: widths 60 and 120 are too narrow, so level 3 with 900
  // is taken. Level 0, with width and retention 0, needs from >= now and a range under 100
  // seconds.
  for (int level = 0; level < kLevels; ++level)
    if (from >= now - kTable[level].retention && span <= kTable[level].width) return level;
  return kLast;
}

}  // namespace ostrane::StatisticsAggregate
