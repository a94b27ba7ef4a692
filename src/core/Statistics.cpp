/*
 * Turns statistics held in memory into database rows, and a store marks them as written only after
 * its commit. While a host stays held, write() adds rows to the store, flush() sends them and
 * written() takes them off. For many hosts in one flush, gather() also notes what it took and
 * keep() copies the texts; after flush(), gathered() applies each note, and settled() comes last
 * because the notes view those copies. Another run can wait on the StatisticsFlight that settled()
 * lands. With batched clear, each row is executed at once and a refusal is logged.
 */
#include "core/Statistics.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <exception>
#include <string>
#include <utility>

#include "Connection.hpp"
#include "PreparedStatement.hpp"
#include "core/Failure.hpp"
#include "core/Sequence.hpp"
#include "core/String.hpp"
#include "exceptions/Exception.hpp"
#include "log/Error.hpp"

namespace ostrane {

namespace {

// The position in this list is the type number, so a label may only be added or moved together
// with the types. One label too many fails to compile, but one too few leaves the last types with
// an empty label.
constexpr std::array<std::string_view, Statistics::kLast + 1> kTypeLabels{
    "load average",
    "cpu usage user [%]",
    "cpu usage system [%]",
    "cpu usage wait [%]",
    "memory usage [%]",
    "memory usage [kB]",
    "swap usage [%]",
    "swap usage [kB]",
    "process cpu usage [%]",
    "process cpu usage total [%]",
    "process memory usage [%]",
    "process memory usage total [%]",
    "process memory usage",
    "process memory usage total",
    "process children count",
    "port response time",
    "unix socket response time",
    "ping response time",
    "space usage [%]",
    "space usage [MB]",
    "space total [MB]",
    "inode usage [%]",
    "inode usage",
    "inode total",
    "program status",
    "flags",
    "mode",
    "uid",
    "gid",
    "size [B]",
    "pid",
    "parent pid",
    "checksum",
    "timestamp",
    "process uptime",
    "program output",
    "link state",
    "link speed",
    "link duplex",
    "download bytes",
    "download bytes total",
    "download packets",
    "download packets total",
    "download errors",
    "download errors total",
    "upload bytes",
    "upload bytes total",
    "upload packets",
    "upload packets total",
    "upload errors",
    "upload errors total",
    "downtime",
    "process threads count",
    "filesystem type",
    // 54, 55, 58 and 59 count bytes; 56, 57, 60 and 61 operations.
    "filesystem read",
    "filesystem read total",
    "filesystem read",
    "filesystem read total",
    "filesystem write",
    "filesystem write total",
    "filesystem write",
    "filesystem write total",
    "filesystem service time (read)",
    "filesystem service time (write)",
    "filesystem service time (wait)",
    "filesystem service time (run)",
    "filesystem service time",
    "process read [bytes]",
    "process read total [bytes]",
    "process read [operations]",
    "process read total [operations]",
    "process write [bytes]",
    "process write total [bytes]",
    "process write [operations]",
    "process write total [operations]",
    "certificate valid days",
    "access timestamp",
    "change timestamp",
    "modification timestamp",
    "IP address change",
};

// The table name goes into the SQL text itself, as a name cannot be a bound parameter, so the
// level is checked before any statement is built from it.
std::string_view storedTable(int level) {
  ASSERT_MSG(level >= 1 && level <= StatisticsAggregate::kLast, "No stored aggregate level %d",
             level);
  return StatisticsAggregate::table(level);
}

}  // namespace

StatisticsStore StatisticsStore::prepare(dunnel::Connection &con, Sequence &sequence, int level,
                                         std::int64_t now, bool unfinished) {
  return StatisticsStore(con, sequence, level, now, unfinished);
}

StatisticsStore::StatisticsStore(dunnel::Connection &con, Sequence &sequence, int level,
                                 std::int64_t now, bool unfinished)
    : connection(con),
      sequence(sequence),
      save(Statistics::prepareSave(con)),
      remove(Statistics::prepareDelete(con)),
      saveAggregate(Statistics::prepareSaveAggregate(con, level)),
      removeAggregate(Statistics::prepareDeleteAggregate(con, level)),
      saveString(Statistics::prepareSaveString(con)),
      level(level),
      now(now),
      unfinished(unfinished) {
  // One row: the single-row statements.
  statements_[kSave].push_back({1, &save});
  // A reference member's address is that of the statement it refers to, so these pointers do not
  // depend on where the store itself lies. With a count of 1 listed for each kind, statement()
  // never has to build SQL for a single row.
  statements_[kRemove].push_back({1, &remove});
  statements_[kRemoveAggregate].push_back({1, &removeAggregate});
  statements_[kSaveAggregate].push_back({1, &saveAggregate});
  statements_[kSaveString].push_back({1, &saveString});
}

namespace {

// The values of one row of each kind.
constexpr std::array<std::size_t, StatisticsStore::kRowKinds> kColumns{5, 1, 2, 4, 3};

// "head" then rows times "row" separated by "between", then "tail".
std::string repeated(std::string_view head, std::string_view row, std::string_view between,
                     std::size_t rows, std::string_view tail) {
  // Three rows of "?" between "DELETE FROM statistics WHERE id IN (" and ");" end in "(?, ?, ?);".
  // The reserve counts one separator more than is written, which spares a subtraction that would
  // wrap for zero rows.
  std::string sql(head);
  sql.reserve(head.size() + rows * (row.size() + between.size()) + tail.size());
  for (std::size_t i = 0; i < rows; ++i) {
    if (i) sql += between;
    sql += row;
  }
  sql += tail;
  return sql;
}

}  // namespace

// rows goes in as the count still to write and comes back as the count the statement takes, so the
// caller must advance by the returned value and ask again. With 1300 rows the answers are 512, 512
// and 276. If 32 odd counts are already kept and neither 276 nor 20 is among them, the 276 are
// split into 256, 16 and 4.
dunnel::PreparedStatement &StatisticsStore::statement(Rows kind, std::size_t &rows) {
  std::vector<Prepared> &prepared = statements_[kind];
  rows = std::min(rows, kMaxRows);
  std::size_t others = 0;
  for (const Prepared &p : prepared) {
    if (p.rows == rows) return *p.statement;
    if (!std::has_single_bit(p.rows)) ++others;
  }
  // Only counts that are not powers of two use up the allowance. Once it is spent, the count is
  // rounded down and looked up again, because the loop above searched for the unrounded count.
  if (!std::has_single_bit(rows) && others >= kCounts) {
    rows = std::bit_floor(rows);
    for (const Prepared &p : prepared)
      if (p.rows == rows) return *p.statement;
  }
  std::string table(storedTable(level));
  std::string sql;
  switch (kind) {
    case kSave:
      sql = repeated("INSERT INTO statistics (id, serviceid, type, datatype, descriptor) VALUES ",
                     "(?, ?, ?, ?, ?)", ", ", rows, ";");
      break;
    case kRemove:
      sql = repeated("DELETE FROM statistics WHERE id IN (", "?", ", ", rows, ");");
      break;
    case kRemoveAggregate:
      // The casts give the parameters a type, since a bare VALUES list has no column from which
      // PostgreSQL could infer one. Both forms bind the same two values for each row in the same
      // order, so flush() need not know which was chosen.
      if (joinedRemove && rows > 1)
        sql = repeated("DELETE FROM " + table + " USING (VALUES ",
                       "(CAST(? AS BIGINT), CAST(? AS BIGINT))", ", ", rows,
                       ") AS k (statisticsid, collectedsec) WHERE " + table +
                           ".statisticsid=k.statisticsid AND " + table +
                           ".collectedsec=k.collectedsec;");
      else
        sql = repeated("DELETE FROM " + table + " WHERE ", "(statisticsid=? AND collectedsec=?)",
                       " OR ", rows, ";");
      break;
    case kSaveAggregate:
      sql = repeated(
          "INSERT INTO " + table + " (statisticsid, collectedsec, value_avg, count) VALUES ",
          "(?, ?, ?, ?)", ", ", rows, ";");
      break;
    case kSaveString:
      sql = repeated("INSERT INTO statistics_string (statisticsid, collectedsec, value) VALUES ",
                     "(?, ?, ?)", ", ", rows, ";");
      break;
    default:
      THROW(yurn::AssertException, "No statistics rows of kind %d", static_cast<int>(kind));
  }
  // Only the address is kept, so the statement has to stay alive on the connection for as long as
  // the store uses it.
  prepared.push_back({rows, &connection.prepareStatement(sql)});
  return *prepared.back().statement;
}

// Rows lie one after another in a flat list for their kind. The check keeps the list's length a
// multiple of the kind's columns; flush() and rows() divide by that number, and one short row
// would shift the values of all rows after it.
void StatisticsStore::add(Rows kind, std::initializer_list<dunnel::Parameter> values) {
  ASSERT_MSG(values.size() == kColumns[kind], "%zu values for a row of %zu", values.size(),
             kColumns[kind]);
  rows_[kind].insert(rows_[kind].end(), values);
}

// Works in two passes: first it splits the rows into chunks and gets their statements, then it
// executes them in a transaction. A prepare that fails thus raises before any transaction is open.
// The kinds go in enum order, so an aggregate row to be replaced is deleted before its successor
// is inserted.
void StatisticsStore::flush() {
  struct Chunk {
    dunnel::PreparedStatement *statement;
    Rows kind;
    std::size_t first, rows;
  };
  std::vector<Chunk> chunks;
  for (int k = 0; k < kRowKinds; ++k) {
    const Rows kind = static_cast<Rows>(k);
    for (std::size_t first = 0, left = rows_[kind].size() / kColumns[kind]; left > 0;) {
      std::size_t rows = left;
      dunnel::PreparedStatement &st = statement(kind, rows);
      chunks.push_back({&st, kind, first, rows});
      first += rows;
      left -= rows;
    }
  }
  // Binding waits until just before the execution because two chunks may share a statement, as the
  // two of 512 rows do for 1300 rows. For aggregate rows the second of these has first 512 and
  // four columns, so its values start at index 2048 and fill parameters 1 to 2048.
  auto run = [&](const Chunk &chunk) {
    const std::size_t columns = kColumns[chunk.kind];
    const dunnel::Parameter *values = rows_[chunk.kind].data() + chunk.first * columns;
    for (std::size_t i = 0; i < chunk.rows * columns; ++i)
      chunk.statement->set(static_cast<int>(i + 1), values[i]);
    chunk.statement->execute();
  };
  // The commit waits for no disk write: a run commits once for every host,
  // and waiting for each would make the run outlast its level on a disk of
  // a few milliseconds a write, holding up the writes of reports behind it.
  // The stop's does: no later write of the server brings it to the disk.
  if (!chunks.empty()) {
    connection.beginTransaction(
        dunnel::Connection::OnFailure::UndoAll,
        unfinished ? dunnel::Connection::Commit::Durable : dunnel::Connection::Commit::Deferred);
    try {
      for (const Chunk &chunk : chunks) run(chunk);
      connection.commit();
      // Counted after the commit, so that a rollback adds nothing, and before discard() empties
      // the list it is computed from.
      created += rows_[kSave].size() / kColumns[kSave];
    } catch (...) {
      // The exception leaves before discard() is reached, so the rows are still gathered. The
      // caller has to drop them before it gathers the same statistics again, or they would be in
      // the list twice.
      connection.rollbackAfterFailure();
      throw;
    }
  }
  discard();
}

dunnel::PreparedStatement &StatisticsStore::updateAggregate() {
  if (!updateAggregate_) updateAggregate_ = &Statistics::prepareUpdateAggregate(connection, level);
  return *updateAggregate_;
}

// Clearing keeps the capacity of the lists, so later batches of a run gather without growing them
// again.
void StatisticsStore::discard() {
  for (std::vector<dunnel::Parameter> &values : rows_) values.clear();
}

std::size_t StatisticsStore::rows() const {
  std::size_t n = 0;
  for (int k = 0; k < kRowKinds; ++k) n += rows_[k].size() / kColumns[k];
  return n;
}

// The view points into the string held by kept_, not into the caller's text. A vector would not do
// here, since growing it moves short strings together with their characters and leaves earlier
// views dangling.
std::string_view StatisticsStore::keep(std::string_view text) {
  // Most descriptors are empty: a literal's view outlives the flush too.
  if (text.empty()) return std::string_view("", 0);
  return kept_.emplace_back(text);
}

// Rows still gathered may view the copies too, so they must have been flushed or discarded before
// this. The flight is taken out of the store before it lands, and the next batch therefore starts
// with a new one: a flight that has landed never goes back.
void StatisticsStore::settled() {
  noted.clear();
  kept_.clear();
  if (flight_) std::exchange(flight_, nullptr)->land();
}

// The reference is to the store's own pointer, which settled() empties. Whoever is to wait later
// needs a copy of the shared_ptr, which also keeps the flight alive after the store has let go of
// it.
const std::shared_ptr<StatisticsFlight> &StatisticsStore::flight() {
  if (!flight_) flight_ = std::make_shared<StatisticsFlight>();
  return flight_;
}

// The flag is set under the mutex so that a waiter cannot read it as false and then miss the
// notification before it sleeps. It stays set, so a run that comes late does not wait at all.
void StatisticsFlight::land() {
  {
    std::lock_guard lock(mutex_);
    landed_ = true;
  }
  landing_.notify_all();
}

bool StatisticsFlight::landed() {
  std::lock_guard lock(mutex_);
  return landed_;
}

// The predicate covers wake-ups without a landing as well as a landing before the call. False
// means that the time ran out with the flight still open; a wait of zero just reports the present
// state.
bool StatisticsFlight::waitFor(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  return landing_.wait_for(lock, wait, [this] { return landed_; });
}

// Sizes are enough to undo a gathering because gathering only appends.
StatisticsStore::Mark StatisticsStore::mark() const {
  Mark m{{}, noted.size(), kept_.size(), live, snapshots};
  for (int k = 0; k < kRowKinds; ++k) m.rows[k] = rows_[k].size();
  return m;
}

// Valid only while nothing was flushed, discarded or settled since the mark, as the lists must be
// at least as long as they were then. Cutting the end of the deque leaves the earlier copies in
// place, so the views of other hosts' rows hold. dropped is not taken back, because those counts
// have already been taken out of the aggregates.
void StatisticsStore::rewind(const Mark &m) {
  for (int k = 0; k < kRowKinds; ++k)
    rows_[k].erase(rows_[k].begin() + static_cast<std::ptrdiff_t>(m.rows[k]), rows_[k].end());
  noted.erase(noted.begin() + static_cast<std::ptrdiff_t>(m.noted), noted.end());
  kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(m.kept), kept_.end());
  live = m.live;
  snapshots = m.snapshots;
}

namespace {

// Hands the type back so that the check can stand in the constructor's initialiser list, where the
// members are set in the order of their declaration.
int checkedType(int type) {
  ASSERT_MSG(type >= 0 && type <= Statistics::kLast, "Invalid statistics type: 0x%x", type);
  return type;
}

}  // namespace

// The type is checked before the data is made, which checks the kind.
Statistics::Statistics(int type, StatisticsData::Kind kind, std::string_view descriptor)
    : descriptor_(descriptor.empty() ? nullptr : std::make_unique<const std::string>(descriptor)),
      type_(checkedType(type)),
      data_(kind) {}

std::string_view Statistics::typeDescription(int type) {
  ASSERT_MSG(type >= 0 && type <= kLast, "Invalid statistics type: 0x%x", type);
  return kTypeLabels[type];
}

void Statistics::setStored(std::int64_t id) {
  id_ = id;
  flags_ |= kStored;
}

void Statistics::setString(std::int64_t time, std::string_view text) { data_.setText(time, text); }

// Whether a text will be lost is worked out before logText(), which may change the list and flags
// it depends on. The error line needs both that and a true result from logText().
void Statistics::logString(std::int64_t time, std::string_view text) {
  // A full snapshot list loses its oldest text when an unsaved one joins it.
  bool dropping = data_.kind() == StatisticsData::String &&
                  (data_.type() & StatisticsData::kUnsaved) &&
                  data_.textSnapshots().size() >= StatisticsData::kMaxPending;
  if (data_.logText(time, text) && dropping)
    yurn::Error::error(
        "Statistics: an unwritten text of statisticsid=%lld dropped -- the store keeps failing\n",
        static_cast<long long>(id_));
}

void Statistics::setInt(std::int64_t time, std::int32_t value) { data_.setInt(time, value); }

void Statistics::setLLong(std::int64_t time, std::int64_t value) { data_.setLLong(time, value); }

void Statistics::setFloat(std::int64_t time, float value) { data_.setFloat(time, value); }

void Statistics::setDouble(std::int64_t time, double value) { data_.setDouble(time, value); }

// Dropped timeframes are told by the store run (StatisticsStore::dropped),
// in one line for every host: a line each here would flood the log just
// when the database cannot keep up.
void Statistics::setAggregate(const StatisticsAggregate::Timeframes &timeframes, double value) {
  data_.addSample(timeframes, value);
}

dunnel::PreparedStatement &Statistics::prepareSave(dunnel::Connection &con) {
  return con.prepareStatement(
      "INSERT INTO statistics (id, serviceid, type, datatype, descriptor) VALUES (?, ?, ?, ?, ?);");
}

// The id is the last parameter here, number 5, whereas the insert takes it first.
dunnel::PreparedStatement &Statistics::prepareUpdate(dunnel::Connection &con) {
  return con.prepareStatement(
      "UPDATE statistics SET serviceid=?, type=?, datatype=?, descriptor=? WHERE id=?;");
}

dunnel::PreparedStatement &Statistics::prepareDelete(dunnel::Connection &con) {
  return con.prepareStatement("DELETE FROM statistics WHERE id=?;");
}

// The precision in the format passes the name's length, since a string_view need not end in a null
// character. The level is fixed in the text, so the statement serves that one level only.
dunnel::PreparedStatement &Statistics::prepareSaveAggregate(dunnel::Connection &con, int level) {
  std::string_view table = storedTable(level);
  return con.prepareStatementFormat(
      "INSERT INTO %.*s (statisticsid, collectedsec, value_avg, count) VALUES (?, ?, ?, ?);",
      static_cast<int>(table.size()), table.data());
}

dunnel::PreparedStatement &Statistics::prepareDeleteAggregate(dunnel::Connection &con, int level) {
  std::string_view table = storedTable(level);
  return con.prepareStatementFormat("DELETE FROM %.*s WHERE statisticsid=? AND collectedsec=?;",
                                    static_cast<int>(table.size()), table.data());
}

// The new values come first and the key last, the reverse of the insert's order; writeSlot() binds
// them accordingly.
dunnel::PreparedStatement &Statistics::prepareUpdateAggregate(dunnel::Connection &con, int level) {
  std::string_view table = storedTable(level);
  return con.prepareStatementFormat(
      "UPDATE %.*s SET value_avg=?, count=? WHERE statisticsid=? AND collectedsec=?;",
      static_cast<int>(table.size()), table.data());
}

dunnel::PreparedStatement &Statistics::prepareSaveString(dunnel::Connection &con) {
  return con.prepareStatement(
      "INSERT INTO statistics_string (statisticsid, collectedsec, value) VALUES (?, ?, ?);");
}

// Taking the id lies inside the try, so a sequence that fails is logged like a refused insert and
// leaves the id 0. The stored mark is set as soon as the statement succeeds, whether or not a
// surrounding transaction is committed later; write() undoes it for that reason.
bool Statistics::executeSave(dunnel::PreparedStatement &save, Sequence &sequence) {
  try {
    if (id_ == 0) id_ = sequence.next();
    save.setLLong(1, id_);
    save.setLLong(2, serviceId_);
    save.setInt(3, type_);
    save.setInt(4, static_cast<int>(data_.kind()));
    save.setString(5, descriptor());
    save.execute();
    flags_ |= kStored;
    return true;
  } catch (...) {
    Failure f = Failure::current();
    yurn::Error::error(
        "Statistics: database insert error (serviceid=%lld, statisticsid=%lld) -- %s: %s\n",
        static_cast<long long>(serviceId_), static_cast<long long>(id_), f.name.c_str(),
        String::forLog(f.message).c_str());
    return false;
  }
}

bool Statistics::executeUpdate(dunnel::PreparedStatement &update) {
  if (!stored()) return true;
  try {
    update.setLLong(1, serviceId_);
    update.setInt(2, type_);
    update.setInt(3, static_cast<int>(data_.kind()));
    update.setString(4, descriptor());
    update.setLLong(5, id_);
    update.execute();
    return true;
  } catch (...) {
    Failure f = Failure::current();
    yurn::Error::error(
        "Statistics: database update error (serviceid=%lld, statisticsid=%lld) -- %s: %s\n",
        static_cast<long long>(serviceId_), static_cast<long long>(id_), f.name.c_str(),
        String::forLog(f.message).c_str());
    return false;
  }
}

bool Statistics::executeDelete(dunnel::PreparedStatement &remove) {
  if (!stored()) return true;
  try {
    remove.setLLong(1, id_);
    remove.execute();
    return true;
  } catch (...) {
    Failure f = Failure::current();
    yurn::Error::error(
        "Statistics: database delete error (serviceid=%lld, statisticsid=%lld) -- %s: %s\n",
        static_cast<long long>(serviceId_), static_cast<long long>(id_), f.name.c_str(),
        f.message.c_str());
    return false;
  }
}

// Batched, a row already in the table is replaced by a delete and an insert, which flush() runs in
// that order; without the delete the table would get a second row for the same statistic and
// timeframe. In this mode the result is always true, as nothing has been executed yet.
bool Statistics::writeSlot(StatisticsStore &store, const StatisticsData::Slot &slot) {
  if (store.batched) {
    if (slot.type & StatisticsData::kRowWritten)
      store.add(StatisticsStore::kRemoveAggregate, {id_, slot.start});
    store.add(StatisticsStore::kSaveAggregate, {id_, slot.start, slot.average, slot.count});
    return true;
  }
  try {
    // One statement replaces the row, so that a refusal, undone alone,
    // keeps it rather than leaving the timeframe without one; a row gone
    // meanwhile is inserted again.
    if (slot.type & StatisticsData::kRowWritten) {
      dunnel::PreparedStatement &update = store.updateAggregate();
      update.setDouble(1, slot.average);
      update.setLLong(2, slot.count);
      update.setLLong(3, id_);
      update.setLLong(4, slot.start);
      update.execute();
      // A row that was changed ends the work here; with none changed, control falls through to the
      // insert below.
      if (update.rowsChanged() > 0) return true;
    }
    store.saveAggregate.setLLong(1, id_);
    store.saveAggregate.setLLong(2, slot.start);
    store.saveAggregate.setDouble(3, slot.average);
    store.saveAggregate.setLLong(4, slot.count);
    store.saveAggregate.execute();
    return true;
  } catch (...) {
    Failure f = Failure::current();
    yurn::Error::error(
        "Statistics aggregate data: database insert error (serviceid=%lld, statisticsid=%lld: "
        "timestamp=%lld, data=%f, count=%lld) -- %s: %s\n",
        static_cast<long long>(serviceId_), static_cast<long long>(id_),
        static_cast<long long>(slot.start), slot.average, static_cast<long long>(slot.count),
        f.name.c_str(), f.message.c_str());
    return false;
  }
}

// A statistic without a row adds nothing when batched, and executeDelete() makes the same test for
// the other mode.
bool Statistics::remove(StatisticsStore &store) {
  if (!store.batched) return executeDelete(store.remove);
  if (stored()) store.add(StatisticsStore::kRemove, {id_});
  return true;
}

bool Statistics::write(StatisticsStore &store) {
  // The stored mark waits for written(): a rolled-back row is inserted
  // again by the next store, under the same id.
  if (!stored() && store.batched) {
    if (id_ == 0) id_ = store.sequence.next();
    store.add(StatisticsStore::kSave,
              {id_, serviceId_, type_, static_cast<int>(data_.kind()), descriptor()});
  } else if (!stored()) {
    // executeSave() sets the stored mark at once, but the transaction may still be rolled back.
    // Putting the old flags back leaves the marking to written(), while the id taken remains.
    std::uint32_t before = flags_;
    if (!executeSave(store.save, store.sequence)) return false;
    flags_ = before;
  }
  // A refused row of the data (logged) is left out, and that value with
  // it: written() takes it off as written, so that it cannot hold back the
  // values after it.
  switch (data_.kind()) {
    case StatisticsData::Aggregate: {
      store.dropped += data_.takeDroppedFrames();
      // Pending timeframes of all levels share one list, and those of other levels are left for
      // their own stores. A refused slot is not counted, yet the result stays true.
      for (const StatisticsData::Slot &p : data_.pending()) {
        if (p.level() != store.level) continue;
        if (writeSlot(store, p)) ++store.snapshots;
      }
      if (data_.toWrite(store.level, store.now, store.unfinished)) {
        if (writeSlot(store, data_.slot(store.level))) ++store.live;
      }
      return true;
    }
    case StatisticsData::String: {
      // The batched rows view the statistic's own texts, without keep(), so the host must stay
      // held and unchanged until the flush is over. Use gather() where the host is given back
      // earlier.
      auto insert = [&](std::int64_t time, std::string_view text) {
        if (store.batched) {
          store.add(StatisticsStore::kSaveString, {id_, time, text});
          return true;
        }
        try {
          store.saveString.setLLong(1, id_);
          store.saveString.setLLong(2, time);
          store.saveString.setString(3, text);
          store.saveString.execute();
          return true;
        } catch (...) {
          Failure f = Failure::current();
          // The text is the agent's, as may be the database's message.
          yurn::Error::error(
              "Statistics string data: database insert error (serviceid=%lld, "
              "statisticsid=%lld: timestamp=%lld, data=%s) -- %s: %s\n",
              static_cast<long long>(serviceId_), static_cast<long long>(id_),
              static_cast<long long>(time), String::forLog(text).c_str(), f.name.c_str(),
              String::forLog(f.message).c_str());
          return false;
        }
      };
      for (const StatisticsData::Text &t : data_.textSnapshots())
        if (insert(t.time, t.text)) ++store.snapshots;
      // An empty current text gets no row, even when it is unsaved.
      if ((data_.type() & StatisticsData::kUnsaved) && !data_.text().empty()) {
        if (insert(data_.time(), data_.text())) ++store.live;
      }
      return true;
    }
    // The other kinds have no rows beyond the one in "statistics", which was dealt with above.
    default:
      return true;
  }
}

namespace {

StatisticsStore::Noted note(std::int64_t host, std::int64_t statistic,
                            StatisticsStore::Noted::What what,
                            const StatisticsData::Slot &slot = {}) {
  StatisticsStore::Noted noted;
  noted.host = host;
  noted.statistic = statistic;
  noted.slot = slot;
  noted.what = what;
  return noted;
}

}  // namespace

// Rows, notes and copies are added step by step, so an exception can leave a part of them in the
// store. The caller takes a mark() before a host and goes back to it with rewind(); an id already
// taken stays with the statistic.
void Statistics::gather(StatisticsStore &store, std::int64_t host) {
  ASSERT_MSG(!inFlight(), "statisticsid=%lld is being written by another store",
             static_cast<long long>(id_));
  ASSERT_MSG(store.batched, "%s", "A store a row at a time gathers nothing");
  using Noted = StatisticsStore::Noted;
  // Set for a new row or for texts, but not for aggregate slots: their notes hold a copy of the
  // slot, and gathered() takes off just that.
  bool flying = false;
  if (!stored()) {
    if (id_ == 0) id_ = store.sequence.next();
    store.add(StatisticsStore::kSave,
              {id_, serviceId_, type_, static_cast<int>(data_.kind()), store.keep(descriptor())});
    store.noted.push_back(note(host, id_, Noted::kRow));
    flying = true;
  }
  switch (data_.kind()) {
    case StatisticsData::Aggregate: {
      store.dropped += data_.takeDroppedFrames();
      auto gather = [&](const StatisticsData::Slot &slot) {
        writeSlot(store, slot);
        store.noted.push_back(note(host, id_, Noted::kSlot, slot));
      };
      for (const StatisticsData::Slot &p : data_.pending()) {
        if (p.level() != store.level) continue;
        gather(p);
        ++store.snapshots;
      }
      if (data_.toWrite(store.level, store.now, store.unfinished)) {
        gather(data_.slot(store.level));
        ++store.live;
      }
      break;
    }
    case StatisticsData::String: {
      // One note stands for all texts of the statistic. Two earlier texts and an unsaved current
      // one make three rows, but a single note with earlier 2 and current true.
      Noted texts = note(host, id_, Noted::kTexts);
      for (const StatisticsData::Text &t : data_.textSnapshots()) {
        store.add(StatisticsStore::kSaveString, {id_, t.time, store.keep(t.text)});
        ++texts.earlier;
        ++store.snapshots;
      }
      if ((data_.type() & StatisticsData::kUnsaved) && !data_.text().empty()) {
        texts.current = true;
        texts.time = data_.time();
        // The row and the note share this copy, so gathered() can compare or take off the text as
        // it was written even if the statistic holds another by then.
        texts.text = store.keep(data_.text());
        store.add(StatisticsStore::kSaveString, {id_, texts.time, texts.text});
        ++store.live;
      }
      if (texts.earlier || texts.current) {
        store.noted.push_back(texts);
        flying = true;
      }
      break;
    }
    default:
      break;
  }
  // Marked only at the end, so that an exception on the way does not leave the statistic in flight
  // with no note to release it.
  if (flying) flags_ |= kInFlight;
}

// The host may have changed since gather(), so the kind is tested again before a slot or texts are
// taken off. For a new row, flags of 0x2 become 0x1: stored and no longer in flight.
void Statistics::gathered(const StatisticsStore &store, const StatisticsStore::Noted &noted) {
  switch (noted.what) {
    case StatisticsStore::Noted::kRow:
      flags_ = (flags_ | kStored) & ~kInFlight;
      break;
    case StatisticsStore::Noted::kSlot:
      if (data_.kind() == StatisticsData::Aggregate)
        data_.written(store.level, store.now, store.unfinished, noted.slot);
      break;
    case StatisticsStore::Noted::kTexts:
      flags_ &= ~kInFlight;
      if (data_.kind() == StatisticsData::String)
        data_.textsWritten(noted.earlier, noted.current, noted.time, noted.text);
      break;
  }
}

// Has no notes to go by and takes off whatever was due for the store's level, moment and
// unfinished setting. The statistic must therefore be the same as when write() saw it, with the
// host held from one call to the other.
void Statistics::written(const StatisticsStore &store) {
  flags_ |= kStored;
  if (data_.kind() == StatisticsData::Aggregate)
    data_.written(store.level, store.now, store.unfinished);
  else if (data_.kind() == StatisticsData::String)
    data_.textsWritten();
}

}  // namespace ostrane
