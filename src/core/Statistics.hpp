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
// memory, and its next write replaces that row. A crash of the server
// therefore loses only the samples of timeframes that had not ended, never a
// finished one; the store's commits wait for no disk write, so a crash of
// the database's machine may also lose what the stores wrote in the last
// fraction of a second before it. A store
// may run at any time; run just after each timeframe's end
// (StatisticsAggregate::phase()) it writes each one at once. Logged texts are
// written by every store.
//
// A store is two steps, so that a rolled-back transaction loses nothing:
// write() gathers the rows (StatisticsStore::flush() writes them) and
// changes nothing in memory but the id of a new statistic; after the
// commit, written() marks what was written. Without written(), the next
// store writes the same again.
//
// No lock of its own: the owning host's lock guards it (write lock for the
// setters and the store, read lock for printing).

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "PreparedStatement.hpp"
#include "core/StatisticsAggregate.hpp"
#include "core/StatisticsData.hpp"

namespace dunnel {
class Connection;
}  // namespace dunnel

namespace ostrane {

class Sequence;

// The settle of one flush of a store run whose hosts were given back with
// new rows or texts gathered (Statistics::kInFlight): another run that
// meets such a host waits for it, so that it writes what it is due to write
// in its own run, neither leaving it to its next run nor writing it twice.
class StatisticsFlight {
 public:
  // The hosts have taken off what the flush wrote, or lifted the marks
  // after its failure.
  void land();
  bool landed();
  // Waits until land() at most wait; whether it landed.
  bool waitFor(std::chrono::milliseconds wait);

 private:
  std::mutex mutex_;
  std::condition_variable landing_;
  bool landed_ = false;
};

// What one store run of one level writes with: the statements prepared once
// on the run's connection and used for every statistic of every host, the
// rows gathered for the hosts being written, and the counts of rows written.
// The rows of many hosts go in one flush (Statistics::gather); a host
// with a stale statistic to drop writes its own.
//
// A host's rows go to the database in multi-row statements: write() and
// remove() gather them, flush() writes them by kind, up to kMaxRows a
// statement, in a transaction whose commit waits for no disk write. A run
// keeps a statement for each power of two and for up to kCounts other row
// counts of each kind; beyond those a count is split into powers of two.
// With batched clear, write() and remove() run each row at once with its
// single-row statement instead, and a failure logs that row: the host's
// second try after a failed flush, which names the row at fault.
struct StatisticsStore {
  // Prepares the statements of a run of level 1..13 at the moment now; with
  // unfinished set the run also writes the unfinished timeframes (the
  // shut-down store). Raises the SQLException of a prepare.
  static StatisticsStore prepare(dunnel::Connection &con, Sequence &sequence, int level,
                                 std::int64_t now, bool unfinished);

  // The kinds of rows, in the order flush() writes them: the new
  // statistics, the deleted ones, the aggregate rows replaced, the aggregate
  // rows and the texts.
  enum Rows { kSave, kRemove, kRemoveAggregate, kSaveAggregate, kSaveString, kRowKinds };
  // At most 512 rows of five values: far below the 32766 values a statement
  // takes on SQLite and the 65535 of the database servers.
  static constexpr std::size_t kMaxRows = 512;
  // Row counts other than powers of two a run keeps a statement for.
  static constexpr std::size_t kCounts = 32;

  // Adds one row of kind, its values in the order of the kind's columns.
  // The values view texts of the statistics, which stay as they are until
  // the flush.
  void add(Rows kind, std::initializer_list<dunnel::Parameter> values);
  // Writes the rows gathered in one transaction of their own on the
  // connection (Connection::Commit::Deferred, Durable with unfinished set:
  // nothing after the stop brings it to the disk), and forgets them; the
  // copies of keep() stay for the notes until settled(). Raises the
  // SQLException of a prepare or a statement, after the rollback; the rows
  // are kept for discard().
  void flush();
  // Forgets the rows gathered (not the copies of keep()).
  void discard();
  // The single-row rewrite of an aggregate row, prepared on first use.
  // Raises the SQLException of the prepare.
  dunnel::PreparedStatement &updateAggregate();
  // The rows gathered, of every kind.
  std::size_t rows() const;

  // Several hosts' rows in one flush: a host's aggregate rows gathered with
  // Statistics::gather() are noted with a copy of the slot each was made
  // from, so that once they are in, with the hosts given back meanwhile,
  // exactly that is taken off as written (Statistics::gathered()).
  // A new statistic's row and a text's rows are noted the same way: what
  // was gathered, so that the texts logged meanwhile stay unsaved.
  struct Noted {
    // An aggregate's slot, a new statistic's row, or texts.
    enum What : std::uint8_t { kSlot, kRow, kTexts };
    std::int64_t host;
    std::int64_t statistic;
    StatisticsData::Slot slot;
    What what = kSlot;
    // kTexts: the earlier texts gathered, oldest first, and the current
    // text when it was gathered too, viewing the store's copy.
    std::size_t earlier = 0;
    bool current = false;
    std::int64_t time = 0;
    std::string_view text;
  };
  std::vector<Noted> noted;
  // A copy of text that lives until settled(): the rows and notes of many
  // hosts outlive each host's hold, while its texts may change or go.
  std::string_view keep(std::string_view text);
  // Forgets the notes and the copies, once the hosts have taken them off,
  // and lands the flight of the hosts given back with them.
  void settled();
  // The flight the hosts whose new rows or texts are gathered now wait in,
  // until settled().
  const std::shared_ptr<StatisticsFlight> &flight();
  // Where the gathering stood, to undo a host's gathering that failed
  // halfway.
  struct Mark {
    std::array<std::size_t, kRowKinds> rows;
    std::size_t noted;
    std::size_t kept;
    std::uint64_t live, snapshots;
  };
  Mark mark() const;
  void rewind(const Mark &mark);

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
  // Rows of new statistics the run committed.
  std::uint64_t created = 0;
  // Rows are gathered for flush(); clear: written one at a time.
  bool batched = true;
  // Aggregate rows replaced go as a join with a list of their keys, not as
  // an OR of key pairs: PostgreSQL plans each pair of the OR anew at every
  // run of the statement, fifty times slower and more (the shut-down store
  // replaces every aggregate's row of each level it reloaded). Set on
  // PostgreSQL only, before the first flush: SQLite has no DELETE with a
  // join.
  bool joinedRemove = false;
  // Completed timeframes the aggregates dropped unwritten (kMaxFrames),
  // taken from them as they are written or gathered.
  std::uint64_t dropped = 0;
  // Called by a run over many hosts after each batch it committed, with no
  // host held and out of any transaction: the first run after many new
  // hosts lasts tens of seconds, and what the run's owner does about the
  // tables filled meanwhile cannot wait for its end. Unset: nothing.
  std::function<void()> batchWritten;

 private:
  StatisticsStore(dunnel::Connection &con, Sequence &sequence, int level, std::int64_t now,
                  bool unfinished);
  struct Prepared {
    std::size_t rows;
    dunnel::PreparedStatement *statement;
  };
  // The statement of kind for as many of rows as one takes, prepared on
  // first use; sets rows to that number.
  dunnel::PreparedStatement &statement(Rows kind, std::size_t &rows);

  std::array<std::vector<dunnel::Parameter>, kRowKinds> rows_;
  std::array<std::vector<Prepared>, kRowKinds> statements_;
  dunnel::PreparedStatement *updateAggregate_ = nullptr;
  // The texts of keep(): a deque keeps each string where it is as more come.
  std::deque<std::string> kept_;
  std::shared_ptr<StatisticsFlight> flight_;
};

class Statistics {
 public:
  static constexpr int kLast = 79;
  // flags: the row in "statistics" exists.
  static constexpr std::uint32_t kStored = 0x1;
  // flags: a store run gathered its row or its texts and gave the host
  // back before they were in: the other runs wait for that run to take
  // them off or fail (the host's StatisticsFlight), so that no row goes in
  // twice, and a statistic dropped meanwhile leaves no row behind.
  static constexpr std::uint32_t kInFlight = 0x2;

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
  bool inFlight() const { return flags_ & kInFlight; }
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
  static dunnel::PreparedStatement &prepareUpdateAggregate(dunnel::Connection &con, int level);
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
  // for a text the snapshots and the unsaved current text. Batched, it
  // gathers the rows (taking the id of a new statistic) and is true.
  // Otherwise it writes them, and is false, after the error line, when the
  // row of a new statistic was refused: the caller skips it this time and
  // its written(), and the next store inserts it again under the same id. A
  // refused row of the data is logged and left out, the rest written;
  // written() then takes that value off as written. Stale statistics are
  // the caller's to skip.
  bool write(StatisticsStore &store);
  // Deletes the row of a stored statistic for store, as write() writes.
  bool remove(StatisticsStore &store);
  // The second step, after the commit of what write() wrote with store.
  void written(const StatisticsStore &store);
  // For a statistic of host that is not stale and not inFlight(): gathers,
  // as write() does batched, its row when it is not stored (taking its id),
  // then for an aggregate the level's pending timeframes and its slot when
  // due, for a text its earlier texts and its unsaved current one, each
  // noted in store.noted, the texts copied (StatisticsStore::keep), so that
  // the rows stay valid with the host given back. A row or texts gathered
  // mark it inFlight(); nothing else changes in memory. Raises
  // AssertException for a statistic in flight or a store a row at a time.
  void gather(StatisticsStore &store, std::int64_t host);
  // After the commit of the rows gathered: takes off what noted names, as
  // far as the statistic still holds it: a row is stored, a slot as
  // StatisticsData::written, texts as StatisticsData::textsWritten.
  void gathered(const StatisticsStore &store, const StatisticsStore::Noted &noted);
  // After the rows gathered failed: no longer in flight, for the next
  // write to gather again (under the id taken).
  void ungathered() { flags_ &= ~kInFlight; }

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
