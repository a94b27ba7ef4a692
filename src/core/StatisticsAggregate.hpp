#pragma once
// The fourteen aggregate levels of a statistic and their time arithmetic.
// Level 0 holds the latest sample only; levels 1 to 13 average the samples
// of one timeframe each and are written to one table per level.
//
// Every timeframe is a half-open span [start, start + width) of whole UTC
// seconds, and every level has one fixed width, also across a new year:
// - levels 1 to 10 (1 minute to 3 days) start at the multiples of their width
//   since 1970-01-01 00:00 UTC, so the levels up to a day split each UTC day
//   into whole timeframes and 3 days are three whole UTC days;
// - levels 11 to 13 (1, 2 and 4 weeks) start on a Monday 00:00 UTC, counted
//   in whole weeks from Monday 1970-01-05, so a week is a calendar week and
//   the 2- and 4-week timeframes are made of whole calendar weeks.
// A time therefore always lies in its own timeframe, and the next timeframe
// starts where the previous one ends, so a periodic task with the level's
// width and phase() as offset meets every boundary.
//
// Pure functions; any thread may call them.

#include <array>
#include <cstdint>
#include <string_view>

namespace ostrane::StatisticsAggregate {

inline constexpr int kLevels = 14;
inline constexpr int kLast = 13;

// The timeframe starts of one moment on every level, index = level.
using Timeframes = std::array<std::int64_t, kLevels>;

// The level's table, "" for level 0. Raises AssertException for a level
// outside 0..13, as do width() and retention().
std::string_view table(int level);

// The timeframe width in seconds, 0 for level 0.
std::int64_t width(int level);

// How long the level's rows are kept, in seconds; 0 for level 0.
std::int64_t retention(int level);

// Where the level's timeframes begin within the multiples of its width since
// the epoch: 0, or 4 days for the week-based levels. A store of the level
// run at epoch + phase + n * width (plus a margin) runs just after each of
// its timeframes ends.
std::int64_t phase(int level);

// The start of the level's timeframe that holds secs; secs itself for level
// 0 and 0 for a level outside 0..13.
std::int64_t currentTimeframe(std::int64_t secs, int level);

// The start of the timeframe after the one that holds secs (secs + 1 for
// level 0).
std::int64_t nextTimeframe(std::int64_t secs, int level);

// currentTimeframe() of secs on every level.
Timeframes timeframes(std::int64_t secs);

// The level that shows the range [from, to] best at the moment now: the first
// whose rows reach back to from and whose width holds a hundredth of the
// range, else 13. Raises AssertException when from > to.
int highestPrecisionForRange(std::int64_t from, std::int64_t to, std::int64_t now);

}  // namespace ostrane::StatisticsAggregate
