// Statistics: the level arithmetic across a new year, samples and logged
// texts in memory, and the store cycle on each database over a simulated
// week that crosses every level boundary, with a restart, a kill and a
// failed store in the middle.

#include <gtest/gtest.h>
#include <strings.h>
#include <time.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DatabaseSupport.hpp"
#include "SQLException.hpp"
#include "TestSupport.hpp"
#include "core/Sequence.hpp"
#include "core/Statistics.hpp"
#include "core/StatisticsAggregate.hpp"
#include "core/StatisticsData.hpp"

namespace ostrane {
namespace {

namespace SA = StatisticsAggregate;
using dunnel::test::Dialect;
using yurn::test::messageOf;

// Epoch seconds of a UTC date and time, by the C library's calendar.
std::int64_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return timegm(&t);
}

TEST(StatisticsAggregateTest, TimeframesAcrossANewYearAreAlignedToTheCalendar) {
  struct Case {
    const char *moment;
    std::int64_t secs;
    SA::Timeframes expected;
  };
  const std::int64_t newYear = utc(2040, 1, 1);  // a Sunday
  const std::int64_t dec31 = utc(2039, 12, 31), dec26 = utc(2039, 12, 26);
  const std::int64_t dec19 = utc(2039, 12, 19), dec5 = utc(2039, 12, 5);
  const std::int64_t jan2 = utc(2040, 1, 2);
  const Case cases[] = {
      {"last second of 2039",
       newYear - 1,
       {newYear - 1, utc(2039, 12, 31, 23, 59), utc(2039, 12, 31, 23, 58),
        utc(2039, 12, 31, 23, 45), utc(2039, 12, 31, 23, 30), utc(2039, 12, 31, 23),
        utc(2039, 12, 31, 22), utc(2039, 12, 31, 20), utc(2039, 12, 31, 12), dec31, dec31, dec26,
        dec19, dec5}},
      {"first second of 2040",
       newYear,
       {newYear, newYear, newYear, newYear, newYear, newYear, newYear, newYear, newYear, newYear,
        dec31, dec26, dec19, dec5}},
      {"1 January 10:00",
       utc(2040, 1, 1, 10),
       {utc(2040, 1, 1, 10), utc(2040, 1, 1, 10), utc(2040, 1, 1, 10), utc(2040, 1, 1, 10),
        utc(2040, 1, 1, 10), utc(2040, 1, 1, 10), utc(2040, 1, 1, 10), utc(2040, 1, 1, 8), newYear,
        newYear, dec31, dec26, dec19, dec5}},
      {"Monday 2 January",
       jan2,
       {jan2, jan2, jan2, jan2, jan2, jan2, jan2, jan2, jan2, jan2, dec31, jan2, jan2, jan2}},
      {"Wednesday 4 January 23:59:59",
       utc(2040, 1, 4, 23, 59, 59),
       {utc(2040, 1, 4, 23, 59, 59), utc(2040, 1, 4, 23, 59), utc(2040, 1, 4, 23, 58),
        utc(2040, 1, 4, 23, 45), utc(2040, 1, 4, 23, 30), utc(2040, 1, 4, 23), utc(2040, 1, 4, 22),
        utc(2040, 1, 4, 20), utc(2040, 1, 4, 12), utc(2040, 1, 4), utc(2040, 1, 3), jan2, jan2,
        jan2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.moment);
    EXPECT_EQ(c.expected, SA::timeframes(c.secs));
  }
  EXPECT_EQ(0, SA::currentTimeframe(newYear, 14));
}

TEST(StatisticsAggregateTest, EveryTimeframeHoldsItsTimeAndEndsWhereTheNextBegins) {
  // Over six weeks around a new year and a leap day, in steps that meet
  // every phase of the shorter levels.
  for (std::int64_t t = utc(2039, 12, 1, 0, 0, 7); t < utc(2040, 3, 10); t += 7919) {
    for (int level = 1; level <= SA::kLast; ++level) {
      SCOPED_TRACE(testing::Message() << "level " << level << " at " << t);
      std::int64_t start = SA::currentTimeframe(t, level), next = SA::nextTimeframe(t, level);
      ASSERT_LE(start, t);
      ASSERT_GT(next, t);
      ASSERT_EQ(SA::width(level), next - start);
      ASSERT_EQ(next, SA::currentTimeframe(next, level));
      ASSERT_EQ(start, SA::currentTimeframe(next - 1, level));
      ASSERT_EQ(0, (start - SA::phase(level)) % SA::width(level));
      struct tm day;
      time_t s = start;
      gmtime_r(&s, &day);
      if (level >= 9) {
        ASSERT_EQ(0, day.tm_hour * 3600 + day.tm_min * 60 + day.tm_sec);
      }
      if (level >= 11) {
        ASSERT_EQ(1, day.tm_wday) << "a week starts on Monday";
      }
    }
  }
}

TEST(StatisticsAggregateTest, LevelTableAndHighestPrecisionForRange) {
  EXPECT_EQ("", SA::table(0));
  EXPECT_EQ("statistics_aggregate_1m", SA::table(1));
  EXPECT_EQ("statistics_aggregate_4w", SA::table(13));
  EXPECT_EQ(2419200, SA::width(13));
  EXPECT_EQ(1209600, SA::retention(2));
  EXPECT_EQ(345600, SA::phase(11));
  EXPECT_EQ(0, SA::phase(10));
  EXPECT_EQ("No aggregate level 14", messageOf([] { SA::width(14); }));

  const std::int64_t now = utc(2040, 1, 1, 12);
  struct Case {
    std::int64_t from, to;
    int level;
  } cases[] = {
      {now - 3600, now, 1},
      {now - 86400, now, 3},
      {now - 31536000, now, 11},
      {now - 4 * 31536000LL, now, 13},
      {now, now + 50, 0},
      {now - 1209600, now - 1209600 + 5000, 1},
      {now - 1209601, now - 1209601 + 5000, 3},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.level, SA::highestPrecisionForRange(c.from, c.to, now)) << c.from << ".." << c.to;
  EXPECT_NE(yurn::test::kNothingRaised,
            messageOf([&] { SA::highestPrecisionForRange(now, now - 1, now); }));
}

TEST(StatisticsDataTest, SamplesAverageWithinTheirTimeframes) {
  StatisticsData data(StatisticsData::Aggregate);
  const std::int64_t minute = utc(2040, 1, 1, 10, 4);
  data.addSample(SA::timeframes(minute + 1), 10);
  data.addSample(SA::timeframes(minute + 30), 20);
  EXPECT_EQ(2, data.slot(1).count);
  EXPECT_DOUBLE_EQ(15, data.slot(1).average);
  EXPECT_EQ(minute, data.slot(1).start);
  EXPECT_DOUBLE_EQ(20, data.slot(0).average);
  EXPECT_EQ(1, data.slot(0).count);
  EXPECT_TRUE(data.pending().empty());

  // The next minute keeps the completed one pending for its store.
  data.addSample(SA::timeframes(minute + 61), 40);
  ASSERT_EQ(1u, data.pending().size());
  EXPECT_EQ(1, data.pending()[0].level());
  EXPECT_EQ(minute, data.pending()[0].start);
  EXPECT_EQ(2, data.pending()[0].count);
  EXPECT_DOUBLE_EQ(15, data.pending()[0].average);
  EXPECT_EQ(1, data.slot(1).count);
  EXPECT_EQ(3, data.slot(5).count);
  EXPECT_NEAR(70.0 / 3, data.slot(5).average, 1e-12);

  // A late sample misses the minute already passed but joins the longer
  // timeframes.
  data.addSample(SA::timeframes(minute + 2), 100);
  EXPECT_EQ(1, data.slot(1).count);
  EXPECT_EQ(4, data.slot(2).count);
  EXPECT_NEAR(42.5, data.slot(5).average, 1e-12);

  // A value that is no usable number begins timeframes but adds nothing.
  for (double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    data.addSample(SA::timeframes(minute + 3600), bad);
    EXPECT_EQ(4, data.slot(9).count) << bad;
    EXPECT_NEAR(42.5, data.slot(9).average, 1e-12) << bad;
  }
  for (int level : {1, 5}) {
    EXPECT_EQ(0, data.slot(level).count);
    EXPECT_EQ(-1, data.slot(level).average);
  }
  EXPECT_EQ(minute + 3600, data.slot(0).start);
  EXPECT_DOUBLE_EQ(40, data.slot(0).average);
  // The minutes of 10:04 and 10:05, and the 2-minute, 15-minute, 30-minute
  // and hour timeframes of 10:04.
  EXPECT_EQ(6u, data.pending().size());
}

TEST(StatisticsDataTest, SlotIsWrittenOnlyOnceItsTimeframeEnded) {
  StatisticsData data(StatisticsData::Aggregate);
  const std::int64_t hour = utc(2040, 1, 1, 10);
  data.addSample(SA::timeframes(hour + 10), 8);
  EXPECT_FALSE(data.toWrite(5, hour + 3599, false));
  EXPECT_TRUE(data.toWrite(5, hour + 3599, true));

  // The shut-down store writes the unfinished hour and marks it written.
  data.written(5, hour + 3599, true);
  EXPECT_EQ(StatisticsData::kRowWritten, data.slot(5).type & 0xff0000);
  EXPECT_FALSE(data.toWrite(5, hour + 3599, true));
  data.addSample(SA::timeframes(hour + 20), 4);
  EXPECT_EQ(StatisticsData::kUnsaved | StatisticsData::kRowWritten, data.slot(5).type & 0xff0000);
  EXPECT_DOUBLE_EQ(6, data.slot(5).average);

  // Once the hour ended it is written and the slot waits for the next one.
  EXPECT_TRUE(data.toWrite(5, hour + 3600, false));
  data.written(5, hour + 3600, false);
  EXPECT_EQ(hour + 3600, data.slot(5).start);
  EXPECT_EQ(0, data.slot(5).count);
  EXPECT_EQ(0u, data.slot(5).type & 0xff0000);
  data.addSample(SA::timeframes(hour + 30), 4);  // too late for the hour written
  EXPECT_EQ(0, data.slot(5).count);

  // A row read back at start is kept as written; samples make it due again.
  EXPECT_TRUE(data.restore(11, utc(2039, 12, 26), 3, 9));
  EXPECT_FALSE(data.restore(11, utc(2039, 12, 26), std::nan(""), 9));
  EXPECT_FALSE(data.restore(0, hour, 3, 9));
  EXPECT_FALSE(data.toWrite(11, hour, true));
  data.addSample(SA::timeframes(hour + 40), 13);
  EXPECT_EQ(10, data.slot(11).count);
  EXPECT_DOUBLE_EQ(4, data.slot(11).average);
  EXPECT_TRUE(data.toWrite(11, hour, true));
}

// A row gathered from a copy of a slot, with the host given back until it
// is in: what changed meanwhile stays to be written, marked as having its
// row, and only what the copy holds is taken off.
TEST(StatisticsDataTest, WrittenCopyTakesOffOnlyWhatItHolds) {
  const std::int64_t minute = utc(2040, 1, 1, 10);
  struct Case {
    const char *name;
    // Samples after the copy, in seconds after the minute.
    std::vector<int> meanwhile;
    // Afterwards: the slot's start, its marks, the pending timeframes of
    // level 1.
    std::int64_t start;
    std::uint32_t marks;
    std::size_t pending;
  };
  const std::uint32_t unsaved = StatisticsData::kUnsaved, row = StatisticsData::kRowWritten;
  const Case cases[] = {
      {"unchanged: the next minute begins", {}, minute + 60, 0, 0},
      {"a late sample: the row goes again", {50}, minute, unsaved | row, 0},
      {"moved on: the copy pending goes", {70}, minute + 60, unsaved, 0},
      {"a late sample, then moved on: pending again", {50, 70}, minute + 60, unsaved, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StatisticsData data(StatisticsData::Aggregate);
    data.addSample(SA::timeframes(minute + 10), 4);
    ASSERT_TRUE(data.toWrite(1, minute + 65, false));
    const StatisticsData::Slot copy = data.slot(1);
    for (int t : c.meanwhile) data.addSample(SA::timeframes(minute + t), 8);
    data.written(1, minute + 65, false, copy);
    EXPECT_EQ(c.start, data.slot(1).start);
    EXPECT_EQ(c.marks, data.slot(1).type & 0xff0000);
    std::size_t pending = 0;
    for (const StatisticsData::Slot &p : data.pending())
      if (p.level() == 1) {
        ++pending;
        EXPECT_EQ(row, p.type & row);
        EXPECT_EQ(2, p.count);
      }
    EXPECT_EQ(c.pending, pending);
  }
}

TEST(StatisticsDataTest, LoggedTextsKeepEveryUnsavedChange) {
  StatisticsData data(StatisticsData::String);
  EXPECT_TRUE(data.logText(1, "up"));
  EXPECT_FALSE(data.logText(2, "UP"));
  EXPECT_TRUE(data.logText(3, "down"));
  ASSERT_EQ(1u, data.textSnapshots().size());
  EXPECT_EQ(1, data.textSnapshots()[0].time);
  EXPECT_EQ("up", data.textSnapshots()[0].text);
  EXPECT_EQ("down", data.text());
  data.textsWritten();
  EXPECT_TRUE(data.textSnapshots().empty());
  EXPECT_TRUE(data.logText(4, "up"));
  EXPECT_TRUE(data.textSnapshots().empty());  // "down" was written

  StatisticsData live(StatisticsData::String);
  EXPECT_TRUE(live.setText(5, "a"));
  EXPECT_TRUE(live.setText(6, "b"));
  EXPECT_EQ(0u, live.type() & StatisticsData::kUnsaved);
  EXPECT_TRUE(live.textSnapshots().empty());
}

TEST(StatisticsDataTest, UnwrittenBacklogIsBoundedOldestFirst) {
  StatisticsData data(StatisticsData::Aggregate);
  StatisticsData text(StatisticsData::String);
  const std::int64_t start = utc(2040, 1, 1);
  std::size_t dropped = 0;
  for (int minute = 0; minute < 2000; ++minute) {
    dropped += data.addSample(SA::timeframes(start + minute * 60), minute);
    text.logText(minute, minute % 2 ? "up" : "down");
  }
  EXPECT_EQ(StatisticsData::kMaxFrames, data.pending().size());
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(dropped, data.takeDroppedFrames());
  EXPECT_EQ(0u, data.takeDroppedFrames());
  EXPECT_EQ(StatisticsData::kMaxPending, text.textSnapshots().size());
  EXPECT_EQ(1998, text.textSnapshots().back().time);
  EXPECT_EQ(2000 - 1 - static_cast<std::int64_t>(StatisticsData::kMaxPending),
            text.textSnapshots().front().time);
}

// The timeframes kept unwritten are bounded by their number, whatever the
// levels: a finer one goes first, as the coarser ones hold its samples too
// and are kept for longer; among one level the oldest goes.
TEST(StatisticsDataTest, UnwrittenTimeframesDropTheFinestLevelFirst) {
  struct Case {
    const char *name;
    int minutes;  // a sample a minute from midnight, nothing written
    // Per level 1..13, the starts kept pending, as minutes after midnight.
    std::map<int, std::vector<int>> kept;
    std::size_t dropped;
  };
  auto every = [](int first, int step, int last) {
    std::vector<int> v;
    for (int m = first; m <= last; m += step) v.push_back(m);
    return v;
  };
  const std::vector<Case> cases{
      {"within the bound all are kept", 10, {{1, every(0, 1, 8)}, {2, every(0, 2, 6)}}, 0},
      {"the oldest minutes go", 13, {{1, every(2, 1, 11)}, {2, every(0, 2, 10)}}, 2},
      // Past the half hour no minute is kept, and a new one goes at once.
      {"minutes, then two minutes go",
       62,
       {{1, {}}, {2, every(42, 2, 58)}, {3, every(0, 15, 45)}, {4, {0, 30}}, {5, {0}}},
       0},
  };
  const std::int64_t midnight = utc(2040, 1, 2);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StatisticsData data(StatisticsData::Aggregate);
    std::size_t dropped = 0;
    for (int minute = 0; minute < c.minutes; ++minute)
      dropped += data.addSample(SA::timeframes(midnight + minute * 60), 1);
    std::map<int, std::vector<int>> kept;
    for (const auto &[level, starts] : c.kept) kept[level];
    for (const StatisticsData::Slot &p : data.pending())
      kept[p.level()].push_back(static_cast<int>((p.start - midnight) / 60));
    EXPECT_EQ(c.kept, kept);
    EXPECT_LE(data.pending().size(), StatisticsData::kMaxFrames);
    if (c.dropped) EXPECT_EQ(c.dropped, dropped);
  }
}

// A boundary of many levels at once (nine at midnight UTC) leaves as many
// timeframes pending. Once they are written, by level or by the copies a
// store gathered, their room goes with them: kept, it would cost each of
// the aggregates of thousands of hosts that much through the day.
TEST(StatisticsDataTest, WrittenTimeframesGiveBackTheirRoom) {
  const std::int64_t midnight = utc(2040, 1, 2);
  for (bool copies : {false, true}) {
    SCOPED_TRACE(copies ? "by the copies gathered" : "by level");
    StatisticsData data(StatisticsData::Aggregate);
    data.addSample(SA::timeframes(midnight - 10), 4);
    data.addSample(SA::timeframes(midnight + 10), 8);
    const std::vector<StatisticsData::Slot> pending = data.pending();
    ASSERT_GE(pending.size(), 9u);
    // One level written: the others keep their place.
    auto write = [&](const StatisticsData::Slot &p) {
      if (copies)
        data.written(p.level(), midnight + 5, false, p);
      else
        data.written(p.level(), midnight + 5, false);
    };
    write(pending.front());
    EXPECT_EQ(pending.size() - 1, data.pending().size());
    for (std::size_t i = 1; i < pending.size(); ++i) write(pending[i]);
    EXPECT_TRUE(data.pending().empty());
    EXPECT_EQ(0u, data.pending().capacity());
    // The next minute's ends pending again.
    data.addSample(SA::timeframes(midnight + 70), 2);
    ASSERT_EQ(1u, data.pending().size());
    EXPECT_EQ(midnight, data.pending()[0].start);
    EXPECT_DOUBLE_EQ(8, data.pending()[0].average);
  }
}

TEST(StatisticsDataTest, PrintsJSONWithoutNaNOrInfinity) {
  struct Case {
    StatisticsData::Kind kind;
    std::function<void(StatisticsData &)> set;
    const char *json;
  } cases[] = {
      {StatisticsData::String, [](StatisticsData &) {}, "\"\""},
      {StatisticsData::String, [](StatisticsData &d) { d.setText(1, "a\"b\\c/d\te\x01\xc3\xa9"); },
       "\"a\\\"b\\\\c\\/d\\te\\u0001\xc3\xa9\""},
      {StatisticsData::Int, [](StatisticsData &d) { d.setInt(1, -7); }, "-7"},
      {StatisticsData::LLong, [](StatisticsData &d) { d.setLLong(1, 1LL << 40); }, "1099511627776"},
      {StatisticsData::Float, [](StatisticsData &d) { d.setFloat(1, 0.5f); }, "0.500000"},
      {StatisticsData::Double, [](StatisticsData &d) { d.setDouble(1, 2.25); }, "2.250000"},
      {StatisticsData::Double, [](StatisticsData &d) { d.setDouble(1, std::nan("")); }, "null"},
      {StatisticsData::Float,
       [](StatisticsData &d) { d.setFloat(1, -std::numeric_limits<float>::infinity()); }, "null"},
      {StatisticsData::Aggregate,
       [](StatisticsData &d) { d.addSample(SA::timeframes(utc(2040, 1, 1)), 3.5); }, "3.500000"},
  };
  for (const Case &c : cases) {
    StatisticsData data(c.kind);
    c.set(data);
    std::string out = "[";
    data.print(out, 1);
    EXPECT_EQ(std::string("[") + c.json, out);
  }
}

TEST(StatisticsTest, TypesKindsAndLabels) {
  EXPECT_EQ("load average", Statistics::typeDescription(0));
  EXPECT_EQ("filesystem read", Statistics::typeDescription(56));
  EXPECT_EQ("IP address change", Statistics::typeDescription(79));
  EXPECT_EQ("Invalid statistics type: 0x50",
            messageOf([] { Statistics s(80, StatisticsData::Int, ""); }));
  EXPECT_EQ("No statistics data kind 7",
            messageOf([] { Statistics s(1, static_cast<StatisticsData::Kind>(7), ""); }));
  Statistics s(18, StatisticsData::Int, "/var");
  EXPECT_EQ("/var", s.descriptor());
  EXPECT_EQ("The statistic holds int data, not double", messageOf([&] { s.setDouble(1, 2); }));
  EXPECT_EQ("The statistic holds int data, not aggregate",
            messageOf([&] { s.setAggregate(SA::timeframes(1), 2); }));
  EXPECT_EQ("The statistic holds int data, not text", messageOf([&] { s.logString(1, "x"); }));
}

// One sample of the simulated agent: a value for the aggregate and a state
// text for the logged string.
struct Sample {
  std::int64_t time;
  double value;
  const char *text;
};

// A week from Wednesday 28 December 2039 to Thursday 5 January 2040: every
// level boundary from the minute to the four weeks falls into it (the weeks
// begin on Monday 2 January), and so does the new year. A sample every 1381
// seconds, so that some come just after a boundary and before its store, and
// one more 20 seconds after every fifth; every 13th is negative.
std::vector<Sample> simulatedWeek() {
  static const char *const kStates[] = {"ok", "OK", "failed", "failed", "ok", "timeout"};
  std::vector<Sample> samples;
  int n = 0;
  for (std::int64_t t = utc(2039, 12, 28, 0, 0, 2); t < utc(2040, 1, 5); t += 1381) {
    for (int extra = 0; extra < (n % 5 == 0 ? 2 : 1); ++extra, ++n)
      samples.push_back(
          {t + extra * 20, n % 13 == 12 ? -1.0 : (n * 37) % 101 + 0.25, kStates[n % 6]});
  }
  return samples;
}

// The monitoring server as far as statistics go: one aggregate and one
// logged text, read back at start and written by a store of each level 5
// seconds after each of its timeframes ends, as the statistics manager
// does.
class Server {
 public:
  static constexpr std::int64_t kStoreDelay = 5;

  Server(dunnel::ConnectionPool &pool, std::int64_t now) : pool_(pool) {
    sequence_.init(pool);
    dunnel::PooledConnection con = pool.getConnectionOrException();
    dunnel::ResultSet &r =
        con->executeQuery("SELECT id, type, datatype, descriptor FROM statistics ORDER BY type;");
    while (r.next()) {
      auto s = std::make_unique<Statistics>(
          r.getInt(2), static_cast<StatisticsData::Kind>(r.getInt(3)), r.getString(4).value_or(""));
      s->setStored(r.getLLong(1));
      statistics_.push_back(std::move(s));
    }
    if (statistics_.empty()) {
      statistics_.push_back(std::make_unique<Statistics>(18, StatisticsData::Aggregate, "/"));
      statistics_.push_back(std::make_unique<Statistics>(35, StatisticsData::String, ""));
    }
    for (auto &s : statistics_) s->setServiceId(42);
    for (int level = 1; level <= SA::kLast; ++level) {
      dunnel::ResultSet &rows =
          con->executeQuery("SELECT statisticsid, collectedsec, value_avg, count FROM " +
                                std::string(SA::table(level)) + " WHERE collectedsec >= ?;",
                            SA::currentTimeframe(now, level));
      while (rows.next())
        for (auto &s : statistics_) {
          if (s->id() != rows.getLLong(1)) continue;
          EXPECT_TRUE(s->data().restore(level, rows.getLLong(2), rows.getDouble(3),
                                        rows.isNull(4) ? 1 : rows.getLLong(4)));
        }
      nextStore_[level] = SA::nextTimeframe(now, level) + kStoreDelay;
    }
  }

  Statistics &aggregate() { return *statistics_[0]; }
  Statistics &text() { return *statistics_[1]; }

  void sample(const Sample &s) {
    tick(s.time);
    aggregate().setAggregate(SA::timeframes(s.time), s.value);
    text().logString(s.time, s.text);
  }

  // The periodic stores due by now, each at its time; of several runs of a
  // level only the last, as the ones before it would find nothing new.
  void tick(std::int64_t now) {
    for (int level = 1; level <= SA::kLast; ++level) {
      if (nextStore_[level] > now) continue;
      store(level, SA::currentTimeframe(now - kStoreDelay, level) + kStoreDelay, false);
      nextStore_[level] = SA::nextTimeframe(now - kStoreDelay, level) + kStoreDelay;
    }
  }

  void shutdown(std::int64_t now) {
    for (int level = 1; level <= SA::kLast; ++level) store(level, now, true);
  }

  // As a host stores: the rows gathered, written in one transaction.
  bool store(int level, std::int64_t now, bool unfinished) {
    dunnel::PooledConnection con = pool_.getConnectionOrException();
    StatisticsStore run = StatisticsStore::prepare(*con, sequence_, level, now, unfinished);
    try {
      for (auto &s : statistics_) s->write(run);
      run.flush();
    } catch (const dunnel::SQLException &) {
      return false;
    }
    for (auto &s : statistics_) s->written(run);
    return true;
  }

 private:
  dunnel::ConnectionPool &pool_;
  Sequence sequence_;
  std::vector<std::unique_ptr<Statistics>> statistics_;
  SA::Timeframes nextStore_{};
};

struct Row {
  std::int64_t start;
  std::int64_t count;
  double average;
};

class StatisticsStoreTest : public testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (!dunnel::test::isConfigured(GetParam())) GTEST_SKIP() << "no database configured";
    database_ = std::make_unique<dunnel::test::SchemaDatabase>(GetParam());
    // One connection, so that SQLite's commits can skip waiting for the disk.
    pool_ = dunnel::test::startedPool(database_->url(), 1, 1);
    if (GetParam() == Dialect::SQLite)
      pool_->getConnectionOrException()->execute("PRAGMA synchronous = OFF;");
  }

  std::int64_t statisticId(int type) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery("SELECT id FROM statistics WHERE type = ?;", type);
    return r.next() ? r.getLLong(1) : -1;
  }

  std::vector<Row> rows(int level) {
    std::int64_t id = statisticId(18);
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery("SELECT collectedsec, count, value_avg FROM " +
                                                 std::string(SA::table(level)) +
                                                 " WHERE statisticsid = ? ORDER BY collectedsec;",
                                             id);
    std::vector<Row> found;
    while (r.next()) found.push_back({r.getLLong(1), r.getLLong(2), r.getDouble(3)});
    return found;
  }

  // Every level's rows against the averages of the samples kept(sample,
  // level) says the database holds, timeframe by timeframe.
  void expectAggregates(const std::vector<Sample> &samples,
                        const std::function<bool(const Sample &, int)> &kept) {
    for (int level = 1; level <= SA::kLast; ++level) {
      SCOPED_TRACE(SA::table(level));
      std::map<std::int64_t, std::pair<double, std::int64_t>> sums;
      for (const Sample &s : samples) {
        if (s.value < 0 || !kept(s, level)) continue;
        auto &[sum, count] = sums[SA::currentTimeframe(s.time, level)];
        sum += s.value;
        ++count;
      }
      std::vector<Row> found = rows(level);
      ASSERT_EQ(sums.size(), found.size());
      auto expected = sums.begin();
      for (const Row &row : found) {
        EXPECT_EQ(expected->first, row.start);
        EXPECT_EQ(expected->second.second, row.count) << "at " << row.start;
        EXPECT_NEAR(expected->second.first / expected->second.second, row.average, 1e-9)
            << "at " << row.start;
        ++expected;
      }
    }
  }

  // The logged texts against the changes among the samples kept.
  // A server started at restartedAt knows no earlier text.
  void expectTexts(const std::vector<Sample> &samples,
                   const std::function<bool(const Sample &)> &kept, std::int64_t restartedAt = 0) {
    std::vector<std::pair<std::int64_t, std::string>> expected;
    std::string current;
    for (const Sample &s : samples) {
      if (restartedAt && s.time >= restartedAt) {
        current.clear();
        restartedAt = 0;
      }
      if (!kept(s) || strcasecmp(current.c_str(), s.text) == 0) continue;
      current = s.text;
      expected.emplace_back(s.time, s.text);
    }
    std::int64_t id = statisticId(35);
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery(
        "SELECT collectedsec, value FROM statistics_string WHERE statisticsid = ? ORDER BY "
        "collectedsec;",
        id);
    std::vector<std::pair<std::int64_t, std::string>> found;
    while (r.next()) found.emplace_back(r.getLLong(1), std::string(r.getString(2).value_or("")));
    EXPECT_EQ(expected, found);
  }

  std::unique_ptr<dunnel::test::SchemaDatabase> database_;
  std::unique_ptr<dunnel::ConnectionPool> pool_;
};

TEST_P(StatisticsStoreTest, SimulatedWeekWritesEachTimeframeOnceWithAllItsSamples) {
  std::vector<Sample> samples = simulatedWeek();
  {
    Server server(*pool_, samples.front().time);
    for (const Sample &s : samples) server.sample(s);
    // Before shut-down only the finished timeframes are there.
    std::int64_t now = samples.back().time + 1;
    server.tick(now);
    expectAggregates(samples, [&](const Sample &s, int level) {
      return SA::nextTimeframe(s.time, level) + Server::kStoreDelay <= now;
    });
    server.shutdown(now);
  }
  expectAggregates(samples, [](const Sample &, int) { return true; });
  expectTexts(samples, [](const Sample &) { return true; });
}

TEST_P(StatisticsStoreTest, RestartContinuesTheUnfinishedTimeframes) {
  std::vector<Sample> samples = simulatedWeek();
  // Stopped on Saturday 31 December 2039 at 10:05 and started again 2.5
  // hours later: the timeframes up to an hour ended while it was down,
  // the longer ones go on.
  const std::size_t stop = samples.size() * 3 / 7;
  const std::int64_t stoppedAt = samples[stop].time + 1, startedAt = stoppedAt + 9000;
  {
    Server server(*pool_, samples.front().time);
    for (std::size_t i = 0; i <= stop; ++i) server.sample(samples[i]);
    server.shutdown(stoppedAt);
  }
  // A restart within the same minute too.
  {
    Server server(*pool_, stoppedAt + 2);
    server.shutdown(stoppedAt + 3);
  }
  {
    Server server(*pool_, startedAt);
    for (const Sample &s : samples)
      if (s.time >= startedAt) server.sample(s);
    server.shutdown(samples.back().time + 1);
  }
  auto ran = [&](const Sample &s) { return s.time <= stoppedAt || s.time >= startedAt; };
  expectAggregates(samples, [&](const Sample &s, int) { return ran(s); });
  expectTexts(samples, ran, startedAt);
}

TEST_P(StatisticsStoreTest, KillBetweenTwoStoresLosesNoFinishedTimeframe) {
  std::vector<Sample> samples = simulatedWeek();
  // Killed at 23:55:05 on 31 December 2039, just after the stores at second
  // 5 of a minute, and started again ten minutes later, in the new year.
  const std::int64_t killedAt = SA::nextTimeframe(samples[samples.size() / 2].time, 1) + 5;
  const std::int64_t startedAt = killedAt + 600;
  {
    Server server(*pool_, samples.front().time);
    for (const Sample &s : samples)
      if (s.time < killedAt) server.sample(s);
    server.tick(killedAt);
  }
  {
    Server server(*pool_, startedAt);
    for (const Sample &s : samples)
      if (s.time >= startedAt) server.sample(s);
    server.shutdown(samples.back().time + 1);
  }
  // Only the samples of timeframes unfinished at the kill are gone.
  expectAggregates(samples, [&](const Sample &s, int level) {
    return s.time >= startedAt ||
           SA::nextTimeframe(s.time, level) + Server::kStoreDelay <= killedAt;
  });
  expectTexts(
      samples, [&](const Sample &s) { return s.time < killedAt || s.time >= startedAt; },
      startedAt);
}

TEST_P(StatisticsStoreTest, FailedStoreIsRolledBackAndWrittenAgain) {
  std::vector<Sample> samples = simulatedWeek();
  Server server(*pool_, samples.front().time);
  // A row in the way of the text statistic's insert makes every store fail
  // for the first hour, after the aggregate's rows were written in the
  // same transaction: as long as the timeframes it leaves unwritten are
  // within StatisticsData::kMaxFrames.
  Sequence probe;
  probe.init(*pool_);
  probe.next();
  const std::int64_t id = probe.next();
  pool_->getConnectionOrException()->execute(
      "INSERT INTO statistics (id, serviceid, type, datatype, descriptor) VALUES (?, 0, 1, 1, '');",
      id);
  std::size_t i = 0;
  for (; samples[i].time < samples.front().time + 3600; ++i) server.sample(samples[i]);
  EXPECT_LE(server.aggregate().data().pending().size(), StatisticsData::kMaxFrames);
  EXPECT_FALSE(server.store(1, samples[i].time, false));
  EXPECT_EQ(0u, rows(1).size());
  pool_->getConnectionOrException()->execute("DELETE FROM statistics WHERE id = ?;", id);
  for (; i < samples.size(); ++i) server.sample(samples[i]);
  server.shutdown(samples.back().time + 1);
  expectAggregates(samples, [](const Sample &, int) { return true; });
  expectTexts(samples, [](const Sample &) { return true; });
}

TEST_P(StatisticsStoreTest, StatisticRowsAreSavedUpdatedAndDeleted) {
  Sequence sequence;
  sequence.init(*pool_);
  dunnel::PooledConnection con = pool_->getConnectionOrException();
  Statistics s(19, StatisticsData::Double, "/home");
  s.setServiceId(7);
  EXPECT_TRUE(s.executeUpdate(Statistics::prepareUpdate(*con)));  // nothing to update yet
  EXPECT_TRUE(s.executeSave(Statistics::prepareSave(*con), sequence));
  EXPECT_TRUE(s.stored());
  s.setServiceId(8);
  EXPECT_TRUE(s.executeUpdate(Statistics::prepareUpdate(*con)));
  dunnel::ResultSet &r = con->executeQuery(
      "SELECT serviceid, type, datatype, descriptor FROM statistics WHERE id = ?;", s.id());
  ASSERT_TRUE(r.next());
  EXPECT_EQ(8, r.getLLong(1));
  EXPECT_EQ(19, r.getInt(2));
  EXPECT_EQ(5, r.getInt(3));
  EXPECT_EQ(std::optional<std::string_view>("/home"), r.getString(4));
  // A second insert of the same id fails as a result, not an exception.
  EXPECT_FALSE(s.executeSave(Statistics::prepareSave(*con), sequence));
  EXPECT_TRUE(s.executeDelete(Statistics::prepareDelete(*con)));
  EXPECT_FALSE(con->executeQuery("SELECT id FROM statistics;").next());
}

INSTANTIATE_TEST_SUITE_P(Databases, StatisticsStoreTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
