#pragma once
// One measured quantity of a monitored service: its type (0..79), an
// optional descriptor telling apart several statistics of one type in one
// service, and its value (StatisticsData), with the rows that keep it: its
// row in "statistics", the aggregate rows of levels 1..13 and the logged
// texts in "statistics_string".
//
// A store of level L (StatisticsStore, once per run and connection) writes,
// for each aggregate, the level's completed timeframes and its current slot
// once that timeframe has ended; the unfinished timeframe is written only by
// the shut-down store (unfinished set). At start, before any store or
// cleanup, the rows of each level's current timeframe (collectedsec >=
// StatisticsAggregate::currentTimeframe(now, level)) are read back with
// StatisticsData::restore() and left in their table: the timeframe goes on in
// memory, and its next write replaces that row. A crash therefore loses only
// the samples of timeframes that had not ended, never a finished one. A store
// may run at any time; run just after each timeframe's end
// (StatisticsAggregate::phase()) it writes each one at once. Logged texts are
// written by every store.
//
// A store is two steps, so that a rolled-back transaction loses nothing:
// write() runs the inserts and changes nothing in memory; after the commit,
// written() marks what was written. Without written(), the next store
// writes the same again.
//
// No lock of its own: the owning host's lock guards it (write lock for the
// setters and the store, read lock for printing).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/StatisticsAggregate.hpp"
#include "core/StatisticsData.hpp"

namespace dunnel {
class Connection;
class PreparedStatement;
}  // namespace dunnel

namespace ostrane {

class Sequence;

// What one store run of one level writes with: the statements prepared once
// on the run's connection and used for every statistic of every host, and
// the counts of rows written.
struct StatisticsStore {
  // Prepares the statements of a run of level 1..13 at the moment now; with
  // unfinished set the run also writes the unfinished timeframes (the
  // shut-down store). Raises the SQLException of a prepare.
  static StatisticsStore prepare(dunnel::Connection &con, Sequence &sequence, int level,
                                 std::int64_t now, bool unfinished);

  dunnel::Connection &connection;
  Sequence &sequence;
  dunnel::PreparedStatement &save;
  dunnel::PreparedStatement &remove;
  dunnel::PreparedStatement &saveAggregate;
  dunnel::PreparedStatement &removeAggregate;
  dunnel::PreparedStatement &saveString;
  const int level;
  const std::int64_t now;
  const bool unfinished;
  // Current values and snapshots (earlier texts, completed timeframes)
  // written.
  std::uint64_t live = 0;
  std::uint64_t snapshots = 0;
};

class Statistics {
 public:
  static constexpr int kLast = 79;
  // flags: the row in "statistics" exists.
  static constexpr std::uint32_t kStored = 0x1;

  // A statistic of type 0..79 holding a new value of kind, not stored. An
  // empty descriptor means none. Raises AssertException for a type above 79
  // or a kind outside 1..6.
  Statistics(int type, StatisticsData::Kind kind, std::string_view descriptor);
  Statistics(const Statistics &) = delete;
  Statistics &operator=(const Statistics &) = delete;

  // The label the web interface shows for a type without descriptor. Raises
  // AssertException for a type outside 0..79.
  static std::string_view typeDescription(int type);

  // 0 until the row is first written.
  std::int64_t id() const { return id_; }
  std::int64_t serviceId() const { return serviceId_; }
  void setServiceId(std::int64_t serviceId) { serviceId_ = serviceId; }
  int type() const { return type_; }
  std::string_view descriptor() const { return descriptor_ ? *descriptor_ : std::string_view(""); }
  std::uint32_t flags() const { return flags_; }
  bool stored() const { return flags_ & kStored; }
  // For a statistic loaded from its row.
  void setStored(std::int64_t id);
  StatisticsData &data() { return data_; }
  const StatisticsData &data() const { return data_; }

  // Setters; each raises AssertException when the value is of another kind.
  // A text equal to the current one ignoring letter case changes nothing.
  void setString(std::int64_t time, std::string_view text);
  void logString(std::int64_t time, std::string_view text);
  void setInt(std::int64_t time, std::int32_t value);
  void setLLong(std::int64_t time, std::int64_t value);
  void setFloat(std::int64_t time, float value);
  void setDouble(std::int64_t time, double value);
  // A sample at the moment whose timeframes are given
  // (StatisticsAggregate::timeframes(t), computed once per report).
  void setAggregate(const StatisticsAggregate::Timeframes &timeframes, double value);

  // Appends the value as JSON (StatisticsData::print).
  void print(std::string &out, int level = 0) const { data_.print(out, level); }

  // Statements on con, reusable for any number of statistics. Each raises
  // the SQLException of the prepare; the aggregate ones AssertException for
  // a level outside 1..13.
  static dunnel::PreparedStatement &prepareSave(dunnel::Connection &con);
  static dunnel::PreparedStatement &prepareUpdate(dunnel::Connection &con);
  static dunnel::PreparedStatement &prepareDelete(dunnel::Connection &con);
  static dunnel::PreparedStatement &prepareSaveAggregate(dunnel::Connection &con, int level);
  static dunnel::PreparedStatement &prepareDeleteAggregate(dunnel::Connection &con, int level);
  static dunnel::PreparedStatement &prepareSaveString(dunnel::Connection &con);

  // The execute operations log a failure as one error line and return false;
  // they never throw for a database error.

  // Inserts the row, taking an id from sequence first when it has none (the
  // id stays even when the insert fails), and marks it stored.
  bool executeSave(dunnel::PreparedStatement &save, Sequence &sequence);
  // Rewrites the row of a stored statistic; true without work otherwise.
  bool executeUpdate(dunnel::PreparedStatement &update);
  // Deletes the row of a stored statistic; true without work otherwise. The
  // caller drops the object afterwards; its aggregate and text rows stay.
  bool executeDelete(dunnel::PreparedStatement &remove);

  // The first step of a store (see above): the row when not stored, then
  // for an aggregate the level's pending timeframes and its slot when due,
  // for a text the snapshots and the unsaved current text. False, after the
  // error line, when a write failed; the caller then rolls back and skips
  // written(). Stale statistics are the caller's to skip.
  bool write(StatisticsStore &store);
  // The second step, after the commit of what write() wrote with store.
  void written(const StatisticsStore &store);

 private:
  bool writeSlot(StatisticsStore &store, const StatisticsData::Slot &slot);

  std::int64_t id_ = 0;
  std::int64_t serviceId_ = 0;
  // Null for none, as most statistics have: a pointer is a quarter of a
  // string's size.
  std::unique_ptr<const std::string> descriptor_;
  int type_;
  std::uint32_t flags_ = 0;
  StatisticsData data_;
};

}  // namespace ostrane
