#pragma once
// The value of one statistic, of one of six kinds: a text, a 32- or 64-bit
// integer, a float, a double, or an aggregate of fourteen level slots.
//
// Texts and aggregates keep what the next store must write: a logged text
// carries the unsaved mark until it is written, and a text replaced before
// that is kept as a snapshot; an aggregate slot carries the unsaved mark while
// it holds samples not yet in its table, and a timeframe completed before its
// store is kept as a pending copy. Only finished timeframes are written by
// the periodic store; the unfinished one is written at shut-down only, and
// then carries the row-written mark, so that the next write of that
// timeframe replaces its row instead of adding a second one.
//
// No lock of its own: the owning host's lock guards it (write lock for the
// setters and the store, read lock for print()).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/StatisticsAggregate.hpp"

namespace ostrane {

class StatisticsData {
 public:
  enum Kind : std::uint32_t {
    None = 0,
    String = 1,
    Int = 2,
    LLong = 3,
    Float = 4,
    Double = 5,
    Aggregate = 6,
    Last = Aggregate
  };

  // The type word of a value or a slot: the kind in the low byte, the slot's
  // level in the next, and marks above.
  static constexpr std::uint32_t kTypeMask = 0xff;
  static constexpr int kLevelShift = 8;
  static constexpr std::uint32_t kLevelMask = 0xff00;
  // Holds what its table does not have yet.
  static constexpr std::uint32_t kUnsaved = 0x10000;
  // Not in the agent's latest report; set and cleared by the host and
  // service code, never here.
  static constexpr std::uint32_t kStale = 0x20000;
  // The slot's timeframe has a row already (an unfinished timeframe written
  // at shut-down, or read back at start).
  static constexpr std::uint32_t kRowWritten = 0x40000;

  // Earlier texts a logged text keeps while their writes fail; beyond that
  // the oldest go.
  static constexpr std::size_t kMaxPending = 1024;
  // Completed timeframes, of all levels together, an aggregate keeps while
  // the store does not write them: about the size of its fourteen slots, so
  // that a database that cannot keep up costs at most as much memory again
  // as the aggregates themselves (with 10,000 hosts of a few dozen
  // aggregates, under 200 MB). Beyond that a timeframe of the finest level
  // among them goes, the oldest of that level: its samples are in the
  // coarser timeframes too, which are kept far longer.
  static constexpr std::size_t kMaxFrames = 16;

  // One timeframe of one level. average is -1 when the timeframe has no
  // value.
  struct Slot {
    std::int64_t start = 0;
    std::int64_t count = 0;
    double average = 0;
    std::uint32_t type = 0;
    int level() const { return static_cast<int>((type & kLevelMask) >> kLevelShift); }
  };

  // An earlier logged text not yet written.
  struct Text {
    std::int64_t time;
    std::string text;
  };

  // A zeroed value; an aggregate's slots have start 0, count 0, average 0.
  // Raises AssertException for a kind outside 1..6.
  explicit StatisticsData(Kind kind);
  ~StatisticsData();
  StatisticsData(const StatisticsData &) = delete;
  StatisticsData &operator=(const StatisticsData &) = delete;

  Kind kind() const { return static_cast<Kind>(type_ & kTypeMask); }
  std::uint32_t type() const { return type_; }
  // The second of the value; of the latest sample for an aggregate.
  std::int64_t time() const;
  bool stale() const { return type_ & kStale; }
  void setStale(bool stale);

  // Each of the accessors and setters below raises AssertException when the
  // value is of another kind.

  // The current text, "" when none was set.
  std::string_view text() const;
  // Logged texts replaced before they were written, oldest first.
  const std::vector<Text> &textSnapshots() const;
  // Replaces the text unless it equals the current one ignoring letter case;
  // false when nothing changed.
  bool setText(std::int64_t time, std::string_view text);
  // The same, and marks the new text unsaved; an unsaved text it replaces
  // becomes a snapshot (the oldest goes beyond kMaxPending).
  bool logText(std::int64_t time, std::string_view text);
  // After the texts were written: drops the snapshots, clears the mark.
  void textsWritten();
  // After a write of the earliest earlier snapshots and, when current is
  // set, of the text of time and text, which may have become a snapshot
  // since: drops those, or clears the mark when it is still the current
  // text. Texts logged since the write stay.
  void textsWritten(std::size_t earlier, bool current, std::int64_t time, std::string_view text);

  void setInt(std::int64_t time, std::int32_t value);
  void setLLong(std::int64_t time, std::int64_t value);
  void setFloat(std::int64_t time, float value);
  void setDouble(std::int64_t time, double value);
  std::int32_t intValue() const;
  std::int64_t llongValue() const;
  float floatValue() const;
  double doubleValue() const;

  // The slot of level 0..13.
  const Slot &slot(int level) const;
  // Completed timeframes not yet written, oldest first, of every level.
  const std::vector<Slot> &pending() const;
  // Adds a sample taken at the moment whose timeframe starts are timeframes.
  // A slot whose timeframe is older starts the new one, keeping its unsaved
  // values as a pending copy; a slot whose timeframe is newer ignores the
  // sample. A negative, NaN or infinite value only starts timeframes. Returns
  // the number of completed timeframes dropped for kMaxFrames, which
  // droppedFrames() adds up.
  std::size_t addSample(const StatisticsAggregate::Timeframes &timeframes, double value);
  // The timeframes dropped since the last call, for the store's log line.
  std::uint32_t takeDroppedFrames();
  // Puts a row read back at start into the level's slot, marked as written;
  // false, changing nothing, for level 0 or a value that is not a finite
  // number >= 0 with a count >= 1.
  bool restore(int level, std::int64_t start, double average, std::int64_t count);
  // Whether the level's slot timeframe has ended at now.
  bool finished(int level, std::int64_t now) const;
  // A written slot: on to the next timeframe once its own has ended, else
  // marked as having a row that the next write replaces.
  void settle(Slot &slot, int level, std::int64_t now, bool unfinished) const;
  // Whether the slot of level is to be written by a store at now: it holds
  // unsaved samples and its timeframe ended or unfinished is set.
  bool toWrite(int level, std::int64_t now, bool unfinished) const;
  // After a store of level at now wrote what pending() and toWrite() named:
  // drops the level's pending timeframes; a finished slot starts its next
  // timeframe empty; an unfinished slot written keeps its values, marked as
  // written.
  void written(int level, std::int64_t now, bool unfinished);
  // The same for one slot of level whose row a store at now wrote, copied
  // as it was when the row was gathered, the aggregate having changed since
  // perhaps: a pending timeframe or the slot still as copied goes as
  // written() takes it off; one that took samples since keeps them unsaved,
  // marked as having its row, so that the next store replaces the row.
  void written(int level, std::int64_t now, bool unfinished, const Slot &copy);

  // Appends the value as JSON: a quoted, escaped text, a number with six
  // decimals for the real kinds, the average of the slot of level for an
  // aggregate, null for NaN or infinity.
  void print(std::string &out, int level = 0) const;

 private:
  struct Texts {
    std::string text;
    std::vector<Text> snapshots;
  };
  struct Slots {
    Slots();
    std::array<Slot, StatisticsAggregate::kLevels> slots;
    std::vector<Slot> pending;
    std::uint32_t dropped = 0;
  };

  void expect(Kind kind) const;
  // The texts or the slots, made on first change.
  Texts &texts();
  const Texts &texts() const;
  Slots &slots();
  const Slots &slots() const;

  // The member the kind names holds the value. A text's texts and an
  // aggregate's slots are made on first change; until then they read as an
  // empty text and empty slots, and the value stays a word wide.
  union Value {
    Value() : llong(0) {}
    ~Value() {}
    std::unique_ptr<Texts> texts;
    std::int32_t integer;
    std::int64_t llong;
    float real;
    double precise;
    std::unique_ptr<Slots> slots;
  };

  std::int64_t time_ = 0;
  Value value_;
  std::uint32_t type_;
};

}  // namespace ostrane
