/*
 * Maps names to ids in memory and writes new pairs to the table "name" later, in batches. id()
 * answers under mutex_ and leaves an unstored record in pending_ with an operation on the queue;
 * run() or storeQueued() then takes records from there, one store at a time under storing_.
 * byName_ owns the records, while byId_ and pending_ hold plain pointers to them. A failed write
 * leaves a record's stored flag false, so the next id() for that name queues it again.
 */
#include "core/Name.hpp"

#include <algorithm>
#include <vector>

#include "BatchInsert.hpp"
#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "PreparedStatement.hpp"
#include "ResultSet.hpp"
#include "core/Failure.hpp"
#include "core/Sequence.hpp"
#include "core/String.hpp"
#include "exceptions/Exception.hpp"
#include "log/Error.hpp"
#include "thread/Operation.hpp"
#include "thread/OperationQueue.hpp"

namespace ostrane {

Name::Name(dunnel::ConnectionPool &database, yurn::OperationQueue &queue, Sequence &sequence)
    : database_(database), queue_(queue), sequence_(sequence) {}

Name::~Name() = default;

void Name::onload(dunnel::Connection &con) {
  {
    std::lock_guard lock(mutex_);
    dunnel::ResultSet &r = con.executeQuery("SELECT name, id FROM name;");
    while (r.next()) {
      std::string_view text = r.getString(1).value_or("");
      auto record = std::make_unique<Record>(r.getLLong(2), text, true);
      // A name found twice keeps the later row: after ("a", 5) and ("a", 9), "a" gives 9 and 5 is
      // unknown. The id entry goes first, since erasing from byName_ frees the record it points
      // to.
      if (auto earlier = byName_.find(text); earlier != byName_.end()) {
        byId_.erase(earlier->second->id);
        byName_.erase(earlier);
      }
      byId_[record->id] = record.get();
      std::string_view key = record->name;
      byName_.emplace(key, std::move(record));
    }
  }
  id(kAgent);
}

std::int64_t Name::id(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto known = byName_.find(name); known != byName_.end()) {
    Record &record = *known->second;
    if (!record.stored.load()) queueStore(record);
    return record.id;
  }
  auto record = std::make_unique<Record>(sequence_.next(), name, false);
  Record &made = *record;
  byId_[made.id] = &made;
  // The key is a view of the record's own text, which stays where it is when the pointer moves
  // into the map.
  byName_.emplace(std::string_view(made.name), std::move(record));
  // Should queueing fail, the exception leaves but the record stays in both maps, so a later call
  // finds the same id and tries again.
  queueStore(made);
  return made.id;
}

// The view points into the record and lasts until onunload() or a reload frees it.
std::optional<std::string_view> Name::string(std::int64_t id) const {
  std::lock_guard lock(mutex_);
  auto found = byId_.find(id);
  if (found == byId_.end()) return std::nullopt;
  return std::string_view(found->second->name);
}

// Writes what is still unstored directly, without the queue. The records die with byName_, so no
// pointer to them may be left in pending_ by then.
void Name::onunload() {
  std::lock_guard lock(mutex_);
  for (auto &[text, record] : byName_) store(*record);
  byId_.clear();
  byName_.clear();
}

bool Name::queued(std::int64_t id) const {
  std::lock_guard lock(mutex_);
  auto found = byId_.find(id);
  return found != byId_.end() && found->second->queued.load() && !found->second->stored.load();
}

void Name::queueStore(Record &record) {
  if (record.queued.exchange(true)) return;
  queued_++;
  // The records go in the order of their operations: an operation takes the
  // oldest record left.
  std::lock_guard lock(pendingMutex_);
  pending_.push_back(&record);
  try {
    queue_.add(std::make_unique<yurn::Operation>(static_cast<yurn::Operation::Series &>(*this)));
  } catch (...) {
    pending_.pop_back();
    record.queued.store(false);
    queued_--;
    throw;
  }
}

namespace {

// The name is an agent's text, as may be the database's message quoting it.
void logStoreFailure(const std::string &name, std::int64_t id) {
  Failure f = Failure::current();
  yurn::Error::error("%s: %s when storing Name '%s' with id=%lld\n", f.name.c_str(),
                     String::forLog(f.message).c_str(), String::forLog(name).c_str(),
                     static_cast<long long>(id));
}

}  // namespace

void Name::storeQueued() {
  // Those queued by now, a batch a store; names queued meanwhile may go
  // with them.
  std::lock_guard storing(storing_);
  std::size_t left;
  {
    std::lock_guard lock(pendingMutex_);
    left = pending_.size();
  }
  for (; left > 0; left -= std::min<std::size_t>(left, kBatch)) storeOldest(0);
}

void Name::run(int count) {
  std::lock_guard storing(storing_);
  storeOldest(count);
}

void Name::storeOldest(int count) {
  // A name waits for nothing queued before it, so the first store takes
  // the names queued after it too, up to kBatch: the operations between
  // them (a new host's synchronisation, its event) would otherwise leave a
  // transaction for each name. Its own are taken in any case.
  std::vector<Record *> records;
  {
    std::lock_guard lock(pendingMutex_);
    // With count 3 and ten names waiting, all ten go if kBatch is at least 10, but three if kBatch
    // is 2. count may fall below zero, which merely leaves the batch size to decide.
    while (!pending_.empty() && (count > 0 || records.size() < static_cast<std::size_t>(kBatch))) {
      records.push_back(pending_.front());
      pending_.pop_front();
      count--;
    }
  }
  std::vector<Record *> writing;
  dunnel::BatchInsert rows("name", "id, name", 2);
  for (Record *record : records) {
    if (record->stored.load()) continue;
    try {
      ASSERT_MSG(!record->name.empty(), "A name to store must not be empty");
      rows.add({record->id, record->name});
      // The position in writing must match the row number in the batch, by which failures and
      // results are reported below.
      writing.push_back(record);
    } catch (...) {
      logStoreFailure(record->name, record->id);
    }
  }
  if (!writing.empty()) {
    std::vector<bool> in;
    try {
      dunnel::PooledConnection con = database_.getConnectionOrException();
      lockWait_.bound(*con);
      // A refused row is undone alone and fails its own name only.
      con->beginTransaction(dunnel::Connection::OnFailure::UndoStatement);
      in = rows.execute(
          *con, [&](std::size_t row) { logStoreFailure(writing[row]->name, writing[row]->id); });
      con->commit();
    } catch (...) {
      // Refused rows were logged by the callback and have in[i] false. If execute() raises, in is
      // still empty and all names are logged here; if the commit fails after {true, false, true},
      // the first and third are.
      for (std::size_t i = 0; i < writing.size(); i++)
        if (i >= in.size() || in[i]) logStoreFailure(writing[i]->name, writing[i]->id);
      in.assign(writing.size(), false);
    }
    for (std::size_t i = 0; i < writing.size(); i++)
      if (in[i]) writing[i]->stored.store(true);
  }
  // Cleared after stored is set: the other way round, id() could find neither flag set and queue a
  // name just written a second time.
  for (Record *record : records) {
    record->queued.store(false);
    queued_--;
  }
}

// Failures are logged and not raised, so that onunload() goes on to the remaining names.
void Name::store(Record &record) {
  if (record.stored.load()) return;
  try {
    ASSERT_MSG(!record.name.empty(), "A name to store must not be empty");
    dunnel::PooledConnection con = database_.getConnectionOrException();
    lockWait_.bound(*con);
    con->execute("INSERT INTO name (id, name) VALUES (?, ?);", record.id, record.name);
    record.stored.store(true);
  } catch (const yurn::Exception &e) {
    yurn::Error::error("%s: %s when storing Name '%s' with id=%lld\n", e.name(),
                       String::forLog(e.message()).c_str(), String::forLog(record.name).c_str(),
                       static_cast<long long>(record.id));
  } catch (const std::exception &e) {
    yurn::Error::error("%s when storing Name '%s' with id=%lld\n", e.what(),
                       String::forLog(record.name).c_str(), static_cast<long long>(record.id));
  }
}

}  // namespace ostrane
