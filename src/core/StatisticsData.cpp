/*
 * Holds one statistic's value in a union whose active member follows from the kind in type_, and
 * tracks what a store still has to write. Samples enter an aggregate through addSample(), which
 * averages them into the level slots and moves completed unsaved timeframes to pending. A store
 * reads pending() and toWrite(), writes the rows, then calls written() to clear what it saved.
 * Logged texts take the same path through logText(), snapshots and textsWritten(), while numbers
 * are simply overwritten.
 */
#include "core/StatisticsData.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

#include "core/String.hpp"
#include "exceptions/Exception.hpp"
#include "util/Str.hpp"

namespace ostrane {

namespace {

// Indexed by Kind, so the order must follow the enum.
constexpr const char *kKindNames[] = {"no", "text", "int", "long", "float", "double", "aggregate"};

// Negative values are refused because an average of -1 stands for a timeframe without a value.
bool usable(double value) { return std::isfinite(value) && value >= 0; }

// The timeframes of a boundary of many levels (nine at midnight UTC) grow
// the room pending takes: kept once they are written, it would stay with
// every aggregate for nothing, some 400 MB at 10,000 hosts.
void release(std::vector<StatisticsData::Slot> &pending) {
  if (pending.empty()) pending.shrink_to_fit();
}

void appendNumber(std::string &out, const char *format, double value) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The first call only measures. The second needs room for the terminating zero, hence n + 1, and
  // the last resize cuts that zero off again.
  int n = std::snprintf(nullptr, 0, format, value);
  std::size_t at = out.size();
  out.resize(at + n + 1);
  std::snprintf(out.data() + at, n + 1, format, value);
  out.resize(at + n);
}

}  // namespace

// The union starts out as a zero integer, so the pointer kinds must construct their unique_ptr in
// place before anything reads or assigns it.
StatisticsData::StatisticsData(Kind kind) : type_(kind) {
  switch (kind) {
    case String:
      std::construct_at(&value_.texts);
      break;
    case Int:
      value_.integer = 0;
      break;
    case LLong:
      value_.llong = 0;
      break;
    case Float:
      value_.real = 0.0f;
      break;
    case Double:
      value_.precise = 0.0;
      break;
    case Aggregate:
      // The slots come with the first sample or restore: most aggregates of
      // a loaded model have none yet, and an empty block is most of their
      // size.
      std::construct_at(&value_.slots);
      break;
    default:
      THROW(yurn::AssertException, "No statistics data kind %u", static_cast<unsigned>(kind));
  }
}

// The union's own destructor does nothing, so the pointer that the kind makes active has to be
// destroyed by hand.
StatisticsData::~StatisticsData() {
  if (kind() == String)
    std::destroy_at(&value_.texts);
  else if (kind() == Aggregate)
    std::destroy_at(&value_.slots);
}

void StatisticsData::expect(Kind kind) const {
  ASSERT_MSG(this->kind() == kind, "The statistic holds %s data, not %s", kKindNames[this->kind()],
             kKindNames[kind]);
}

// The level is stored in the slot's type word, so a copy in pending still tells its level: level 3
// gives 0x306. Code that changes the marks must leave these bits alone.
StatisticsData::Slots::Slots() {
  for (int level = 0; level < StatisticsAggregate::kLevels; ++level)
    slots[level].type = Aggregate | (static_cast<std::uint32_t>(level) << kLevelShift);
}

StatisticsData::Slots &StatisticsData::slots() {
  expect(Aggregate);
  std::unique_ptr<Slots> &s = value_.slots;
  if (!s) s = std::make_unique<Slots>();
  return *s;
}

const StatisticsData::Slots &StatisticsData::slots() const {
  expect(Aggregate);
  // Read-only and never changed: what an aggregate without slots reads.
  static const Slots empty;
  const std::unique_ptr<Slots> &s = value_.slots;
  return s ? *s : empty;
}

std::int64_t StatisticsData::time() const {
  // On level 0 the timeframe start is the sample's second itself, so an aggregate leaves time_
  // unused.
  return kind() == Aggregate ? slots().slots[0].start : time_;
}

void StatisticsData::setStale(bool stale) {
  if (stale)
    type_ |= kStale;
  else
    type_ &= ~kStale;
}

StatisticsData::Texts &StatisticsData::texts() {
  expect(String);
  std::unique_ptr<Texts> &t = value_.texts;
  if (!t) t = std::make_unique<Texts>();
  return *t;
}

const StatisticsData::Texts &StatisticsData::texts() const {
  expect(String);
  // Read-only and never changed: what a text never set reads.
  static const Texts empty;
  const std::unique_ptr<Texts> &t = value_.texts;
  return t ? *t : empty;
}

std::string_view StatisticsData::text() const { return texts().text; }

const std::vector<StatisticsData::Text> &StatisticsData::textSnapshots() const {
  return texts().snapshots;
}

bool StatisticsData::setText(std::int64_t time, std::string_view text) {
  // Compares through the const reader, so an unchanged text allocates nothing, and its time stays
  // that of the first report.
  if (yurn::Str::equalIgnoringCase(this->text(), text)) return false;
  Texts &t = texts();
  time_ = time;
  t.text.assign(text);
  return true;
}

bool StatisticsData::logText(std::int64_t time, std::string_view text) {
  if (yurn::Str::equalIgnoringCase(this->text(), text)) return false;
  Texts &t = texts();
  if (type_ & kUnsaved) {
    if (t.snapshots.size() >= kMaxPending) t.snapshots.erase(t.snapshots.begin());
    // The old text leaves with its own time, so this must come before time_ and the text are
    // overwritten below.
    t.snapshots.push_back(Text{time_, std::move(t.text)});
  }
  time_ = time;
  t.text.assign(text);
  type_ |= kUnsaved;
  return true;
}

void StatisticsData::textsWritten() {
  expect(String);
  if (std::unique_ptr<Texts> &t = value_.texts) {
    t->snapshots.clear();
    t->snapshots.shrink_to_fit();
  }
  type_ &= ~kUnsaved;
}

void StatisticsData::textsWritten(std::size_t earlier, bool current, std::int64_t time,
                                  std::string_view text) {
  expect(String);
  std::unique_ptr<Texts> &t = value_.texts;
  if (!t) return;
  std::vector<Text> &snapshots = t->snapshots;
  // Logged meanwhile, the current text written became the snapshot after
  // the earlier ones: a newer text stands in its place.
  const bool moved = current && !((type_ & kUnsaved) && time_ == time && t->text == text);
  std::size_t drop = std::min(earlier, snapshots.size());
  // With two earlier snapshots written and the current text replaced during the write, that text
  // now sits at index 2 and goes too, making three. Comparing time and text keeps a different
  // snapshot at that place from being dropped unwritten.
  if (moved && drop < snapshots.size() && snapshots[drop].time == time &&
      snapshots[drop].text == text)
    ++drop;
  snapshots.erase(snapshots.begin(), snapshots.begin() + static_cast<std::ptrdiff_t>(drop));
  if (snapshots.empty()) snapshots.shrink_to_fit();
  // If a newer text took the place of the written one, the mark belongs to the newer text and
  // stays.
  if (current && !moved) type_ &= ~kUnsaved;
}

void StatisticsData::setInt(std::int64_t time, std::int32_t value) {
  expect(Int);
  time_ = time;
  value_.integer = value;
}

void StatisticsData::setLLong(std::int64_t time, std::int64_t value) {
  expect(LLong);
  time_ = time;
  value_.llong = value;
}

void StatisticsData::setFloat(std::int64_t time, float value) {
  expect(Float);
  time_ = time;
  value_.real = value;
}

void StatisticsData::setDouble(std::int64_t time, double value) {
  expect(Double);
  time_ = time;
  value_.precise = value;
}

std::int32_t StatisticsData::intValue() const {
  expect(Int);
  return value_.integer;
}

std::int64_t StatisticsData::llongValue() const {
  expect(LLong);
  return value_.llong;
}

float StatisticsData::floatValue() const {
  expect(Float);
  return value_.real;
}

double StatisticsData::doubleValue() const {
  expect(Double);
  return value_.precise;
}

const StatisticsData::Slot &StatisticsData::slot(int level) const {
  ASSERT_MSG(level >= 0 && level <= StatisticsAggregate::kLast, "No aggregate level %d", level);
  return slots().slots[level];
}

const std::vector<StatisticsData::Slot> &StatisticsData::pending() const { return slots().pending; }

// Updates the levels independently. After a sample at second 60, one from second 59 is too old for
// the 1-minute slot, which began at 60, but still counts in the 2-minute slot, which began at 0.
std::size_t StatisticsData::addSample(const StatisticsAggregate::Timeframes &timeframes,
                                      double value) {
  Slots &s = slots();
  std::size_t dropped = 0;
  for (int level = 0; level < StatisticsAggregate::kLevels; ++level) {
    Slot &slot = s.slots[level];
    std::int64_t t = timeframes[level];
    if (t > slot.start) {
      // Level 0 has no table, so it makes no pending copy. It also keeps its last average until a
      // usable value replaces it.
      if (level >= 1) {
        // A timeframe without the unsaved mark is in its table already or never had a value, so no
        // copy is needed.
        if ((slot.type & kUnsaved) && slot.average >= 0) {
          bool keep = true;
          if (s.pending.size() >= kMaxFrames) {
            ++dropped;
            // The finest level among them, the new one's included: its
            // oldest goes, or the new one when no kept one is as fine.
            auto finest = std::min_element(
                s.pending.begin(), s.pending.end(),
                [](const Slot &a, const Slot &b) { return a.level() < b.level(); });
            // min_element returns the first of equal levels, and copies are appended in order, so
            // finest is the oldest of its level. On a tie with the new timeframe the kept one is
            // older and goes.
            if (finest->level() > level)
              keep = false;
            else
              s.pending.erase(finest);
          }
          if (keep) s.pending.push_back(slot);
        }
        slot.average = -1;
        // Both marks describe the timeframe just left; carried over, they would claim a row for
        // the new one.
        slot.type &= ~(kUnsaved | kRowWritten);
      }
      slot.count = 0;
      slot.start = t;
    } else if (t < slot.start) {
      continue;
    }
    // Tested after the timeframe change, so that an unusable value still closes the old timeframe.
    if (!usable(value)) continue;
    slot.type |= kUnsaved;
    if (slot.count == 0) {
      slot.count = 1;
      slot.average = value;
    } else {
      ++slot.count;
      // Running mean without a stored sum: 4, then 8 gives 4 + 4 / 2 = 6, then 3 gives 6 - 3 / 3 =
      // 5.
      slot.average += (value - slot.average) / static_cast<double>(slot.count);
    }
  }
  s.dropped += static_cast<std::uint32_t>(dropped);
  return dropped;
}

std::uint32_t StatisticsData::takeDroppedFrames() {
  expect(Aggregate);
  // Reads the pointer directly, so that asking an aggregate without samples does not allocate its
  // slots.
  return value_.slots ? std::exchange(value_.slots->dropped, 0) : 0;
}

bool StatisticsData::restore(int level, std::int64_t start, double average, std::int64_t count) {
  expect(Aggregate);
  if (level < 1 || level > StatisticsAggregate::kLast || !usable(average) || count < 1)
    return false;
  Slot &slot = slots().slots[level];
  slot.start = start;
  slot.average = average;
  // The count lets later samples of the same timeframe continue the mean: a restored 10 over 4
  // samples and a new 20 give 10 + 10 / 5 = 12.
  slot.count = count;
  slot.type = (slot.type & ~kUnsaved) | kRowWritten;
  return true;
}

bool StatisticsData::finished(int level, std::int64_t now) const {
  // The end is exclusive: a 1-minute timeframe starting at 0 is finished at now = 60.
  return StatisticsAggregate::nextTimeframe(slot(level).start, level) <= now;
}

bool StatisticsData::toWrite(int level, std::int64_t now, bool unfinished) const {
  const Slot &s = slot(level);
  return level >= 1 && (s.type & kUnsaved) && s.average >= 0 &&
         (unfinished || finished(level, now));
}

void StatisticsData::written(int level, std::int64_t now, bool unfinished) {
  ASSERT_MSG(level >= 1 && level <= StatisticsAggregate::kLast, "No stored aggregate level %d",
             level);
  expect(Aggregate);
  // Without slots there is nothing pending and nothing unsaved.
  if (!value_.slots) return;
  Slots &s = slots();
  std::erase_if(s.pending, [level](const Slot &p) { return p.level() == level; });
  release(s.pending);
  Slot &slot = s.slots[level];
  // A slot with neither mark has nothing that was written, so its start is left alone.
  if (!(slot.type & (kUnsaved | kRowWritten))) return;
  settle(slot, level, now, unfinished);
}

// finished() looks at this object's own slot of level, so the slot passed in must be that one, not
// a copy.
void StatisticsData::settle(Slot &slot, int level, std::int64_t now, bool unfinished) const {
  if (finished(level, now)) {
    // Moving the start on makes addSample() ignore late samples of the written timeframe, which
    // would otherwise begin a second row for it.
    slot.start = StatisticsAggregate::nextTimeframe(slot.start, level);
    slot.count = 0;
    slot.average = -1;
    slot.type &= ~(kUnsaved | kRowWritten);
  } else if (unfinished && (slot.type & kUnsaved)) {
    slot.type = (slot.type & ~kUnsaved) | kRowWritten;
  }
}

void StatisticsData::written(int level, std::int64_t now, bool unfinished, const Slot &copy) {
  ASSERT_MSG(level >= 1 && level <= StatisticsAggregate::kLast, "No stored aggregate level %d",
             level);
  expect(Aggregate);
  if (!value_.slots) return;
  Slots &s = *value_.slots;
  Slot &slot = s.slots[level];
  // If the copy had count 5 and the slot now has 6, the unsaved mark stays and the row mark is
  // added, so the next store writes the fuller average over the same row.
  if (copy.start == slot.start) {
    // A sample counts once it is >= 0: the same count, the same values.
    if (copy.count != slot.count)
      slot.type |= kRowWritten;
    else
      settle(slot, level, now, unfinished);
    return;
  }
  // The slot went on to a later timeframe meanwhile: the copy is pending
  // now, unless dropped.
  auto p = std::find_if(s.pending.begin(), s.pending.end(),
                        [&](const Slot &p) { return p.level() == level && p.start == copy.start; });
  if (p == s.pending.end()) return;
  // A different count means that samples arrived between the copy and the timeframe's end; the
  // entry then stays pending for the next store.
  if (p->count == copy.count) {
    s.pending.erase(p);
    release(s.pending);
  } else {
    p->type |= kRowWritten;
  }
}

void StatisticsData::print(std::string &out, int level) const {
  switch (kind()) {
    case String:
      out += '"';
      // Qualified because inside this class String names the enumerator.
      ostrane::String::appendJSON(out, text());
      out += '"';
      break;
    case Int:
      out += std::to_string(value_.integer);
      break;
    case LLong:
      out += std::to_string(value_.llong);
      break;
    case Float:
      appendNumber(out, "%.6f", value_.real);
      break;
    case Double:
      appendNumber(out, "%.6f", value_.precise);
      break;
    case Aggregate:
      // An aggregate without samples prints 0.000000, and a stored level whose timeframe has no
      // value yet prints -1.000000.
      appendNumber(out, "%.6f", slot(level).average);
      break;
    default:
      break;
  }
}

}  // namespace ostrane
