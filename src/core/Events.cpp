#include "core/Events.hpp"

#include <strings.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include "BatchInsert.hpp"
#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "ResultSet.hpp"
#include "core/Failure.hpp"
#include "core/Hosts.hpp"
#include "core/LockWait.hpp"
#include "core/RuleManager.hpp"
#include "core/Sequence.hpp"
#include "core/String.hpp"
#include "exceptions/Exception.hpp"
#include "log/Error.hpp"
#include "net/URL.hpp"
#include "system/Time.hpp"
#include "thread/Operation.hpp"
#include "thread/OperationQueue.hpp"
#include "util/Fmt.hpp"

namespace ostrane {

namespace {

constexpr const char *kColumns =
    "id, hostid, serviceid, collectedsec, collectedusec, service_nameid, servicetype, event, "
    "state, action, message, active";
constexpr int kColumnCount = 12;

void endSuperseded(dunnel::Connection &con, const Event &event) {
  switch (event.ends()) {
    case Event::Ends::HostEvents:
      con.execute("UPDATE event SET active=0 WHERE active=1 AND hostid=?;", event.hostid);
      break;
    case Event::Ends::ServiceEvents:
      con.execute("UPDATE event SET active=0 WHERE active=1 AND hostid=? AND service_nameid=?;",
                  event.hostid, event.serviceNameId);
      break;
    case Event::Ends::SameKind:
      con.execute(
          "UPDATE event SET active=0 WHERE active=1 AND hostid=? AND service_nameid=? AND "
          "event=?;",
          event.hostid, event.serviceNameId, event.event);
      break;
    case Event::Ends::Nothing:
      break;
  }
}

// The one bound a batch waits in all for rows another session holds: once
// a statement of it was refused for one, those after it wait only what is
// left of the bound, not a whole one each, or the queue and every report
// behind it would wait a bound per event that meets a held row. Where rows
// are held one by one, the batches that follow within one more bound wait
// for none: the queue writes each report's host before its event, so that
// the reports of several hosts whose rows are held go in batches of their
// own, and each would hold the queue a bound again.
class BatchLockWait {
 public:
  using Clock = std::chrono::steady_clock;
  // Bounds the waits of the statements on con from now on; waited: until
  // when batches wait for no held row.
  BatchLockWait(dunnel::Connection &con, const Hosts &hosts, Clock::time_point &waited)
      : con_(con), hosts_(hosts), waited_(waited) {
    const Clock::time_point now = Clock::now();
    wait_ = hosts.eventWait(con);
    whole_ = now >= waited_;
    deadline_ = whole_ ? now + wait_ : now;
    con.setLockWait(whole_ ? wait_ : kLeast);
  }
  // At once after a statement, before any other runs on the connection:
  // when a held row refused it, bounds the statements after it by what is
  // left of the bound (at least a millisecond, none on MySQL, which waits in
  // whole seconds; at the stop no more than what is left of the stop's).
  void afterStatement() noexcept {
    if (!con_.lockRefused()) return;
    const Clock::time_point now = Clock::now();
    // SQLite's one lock is the server's own writers' too: a refusal there
    // tells nothing of the next batch's wait.
    if (whole_ && con_.locksRows()) waited_ = now + wait_;
    whole_ = false;
    try {
      con_.setLockWait(std::min(LockWait::left(deadline_), hosts_.writeWait()));
    } catch (...) {
      // A broken session: the next statement fails on its own.
    }
  }

 private:
  static constexpr std::chrono::milliseconds kLeast{1};
  dunnel::Connection &con_;
  const Hosts &hosts_;
  Clock::time_point &waited_;
  std::chrono::milliseconds wait_{0};
  // Whether the batch waits a whole bound, until its first refusal.
  bool whole_ = true;
  Clock::time_point deadline_;
};

}  // namespace

Events::Events(dunnel::ConnectionPool &database, yurn::OperationQueue &queue, Hosts &hosts,
               Sequence &sequence, RuleManager &rules, std::size_t unqueued)
    : database_(database),
      queue_(queue),
      hosts_(hosts),
      sequence_(sequence),
      rules_(rules),
      valuesList_(strcasecmp(database.getURL().getProtocol(), "postgresql") == 0),
      ahead_(std::make_shared<const std::function<void()>>([this] { ahead(); })),
      bound_(unqueued) {
  hosts_.setAhead(ahead_);
}

Events::~Events() {
  if (!unqueued_.empty())
    yurn::Error::error(
        "Event: the actions of %zu stored events were never queued, the database refused them "
        "until the stop -- their hosts' rows keep the heartbeat before them, and the watchdog "
        "raises them again after the next start\n",
        unqueued_.size());
}

bool Events::save(std::unique_ptr<Event> event, std::function<void()> unstored) {
  ASSERT_MSG(event, "The event to store is missing");
  // Its wait counts from its taking by the store (run()): until then the
  // queue holds it for its time-out by design, which is no slowness.
  return queue({std::move(event), false, nullptr, 0, std::move(unstored)});
}

void Events::callUnstored(std::vector<std::function<void()>> &unstored) noexcept {
  for (std::function<void()> &call : unstored) {
    try {
      if (call) call();
    } catch (...) {
      Failure f = Failure::current();
      yurn::Error::error("Event: cannot tell an unstored event to its producer -- %s: %s\n",
                         f.name.c_str(), f.message.c_str());
    }
  }
  unstored.clear();
}

bool Events::store(std::unique_ptr<Event> event) {
  ASSERT_MSG(event, "The event to store is missing");
  auto stored = std::make_shared<std::promise<bool>>();
  std::future<bool> done = stored->get_future();
  queue({std::move(event), true, stored, yurn::Time::monotonic().milliseconds, {}});
  queue_.invoke();
  return done.get();
}

std::size_t Events::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

Events::Written Events::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

bool Events::queue(Entry entry) {
  // Stored at the receive second, whose microseconds tell no time, such an
  // event keeps there what tells its copies sent again in the table.
  if (entry.event->agentSec) entry.event->collectedusec = agentMark(*entry.event->agentSec);
  // The entries go in the order of their operations: an operation takes
  // the oldest entry left.
  std::lock_guard lock(mutex_);
  // Each saved event may end up kept: none goes in that the bound could
  // not keep, so that none kept is ever dropped.
  if (!entry.again && saved_ + kept_ >= bound_) return false;
  pending_.push_back(std::move(entry));
  try {
    queue_.add(std::make_unique<yurn::Operation>(static_cast<yurn::Operation::Series &>(*this)));
  } catch (...) {
    pending_.pop_back();
    throw;
  }
  if (!pending_.back().again) saved_++;
  return true;
}

void Events::run(int count) {
  {
    std::lock_guard lock(mutex_);
    const std::size_t before = std::min(stored_, static_cast<std::size_t>(std::max(count, 0)));
    stored_ -= before;
    count -= static_cast<int>(before);
  }
  std::vector<Entry> batch;
  while (count > 0) {
    batch.clear();
    const std::int64_t taken = yurn::Time::monotonic().milliseconds;
    {
      std::lock_guard lock(mutex_);
      while (count > 0 && batch.size() < kBatch && !pending_.empty()) {
        batch.push_back(std::move(pending_.front()));
        pending_.pop_front();
        if (!batch.back().queued) batch.back().queued = taken;
        count--;
      }
    }
    if (batch.empty()) return;
    write(batch);
  }
}

void Events::ahead() {
  // Those queued by now: events queued while these are written wait for
  // the next batch of host writes, which does not wait for them for good.
  std::size_t left;
  {
    std::lock_guard lock(mutex_);
    left = pending_.size();
  }
  std::vector<std::int64_t> hosts;
  std::vector<Entry> batch;
  while (left > 0) {
    hosts.clear();
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < std::min({left, kBatch, pending_.size()}); i++)
        hosts.push_back(pending_[i].event->hostid);
    }
    if (hosts.empty()) return;
    const std::size_t ready = hosts_.writeAhead(hosts);
    batch.clear();
    const std::int64_t taken = yurn::Time::monotonic().milliseconds;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < ready; i++) {
        batch.push_back(std::move(pending_.front()));
        pending_.pop_front();
        if (!batch.back().queued) batch.back().queued = taken;
      }
      stored_ += ready;
    }
    if (!batch.empty()) write(batch);
    // The next waits behind a delete, and keeps its place with those after.
    if (ready < hosts.size()) return;
    left -= ready;
  }
}

namespace {

// What the store made of one entry.
struct Outcome {
  bool found = false;   // its service has a row: it goes to the database
  bool taken = true;    // false: the database failed it
  bool active = false;  // of its row
};

void logInsertFailure(const Event &event) {
  Failure f = Failure::current();
  // The database's message may quote the event's text, the agent's.
  yurn::Error::error("Event: database insert failed (hostid=%lld, serviceid=%lld) -- %s: %s\n",
                     static_cast<long long>(event.hostid), static_cast<long long>(event.serviceid),
                     f.name.c_str(), String::forLog(f.message).c_str());
}

std::string duration(std::int64_t milli) {
  char text[16];
  return yurn::Fmt::time2str(text, static_cast<double>(milli));
}

// On con: whether the transaction with id transaction, or else the one that
// inserted row, committed; waits about wait for one the database is still
// ending. Raises the SQLException of the query.
dunnel::Connection::Outcome outcomeOf(dunnel::Connection &con, std::optional<long long> transaction,
                                      std::int64_t row, std::chrono::milliseconds wait) {
  if (transaction) return con.outcomeOf(*transaction, wait);
  // A locking read of a row the batch inserted waits for a transaction the
  // database is still ending.
  con.setLockWait(wait);
  dunnel::ResultSet &r = con.executeQuery("SELECT id FROM event WHERE id=? FOR UPDATE", row);
  return r.next() ? dunnel::Connection::Outcome::Committed
                  : dunnel::Connection::Outcome::RolledBack;
}

}  // namespace

std::optional<bool> Events::committedAfterAll(dunnel::PooledConnection &lost,
                                              std::optional<long long> transaction,
                                              std::int64_t row, std::size_t events) noexcept {
  // Back to the pool, which closes it.
  lost.close();
  std::optional<bool> stored;
  try {
    dunnel::PooledConnection con = database_.getConnection();
    if (con) {
      const dunnel::Connection::Outcome found =
          outcomeOf(*con, transaction, row, hosts_.lockWait());
      if (found != dunnel::Connection::Outcome::Unknown)
        stored = found == dunnel::Connection::Outcome::Committed;
    }
  } catch (...) {
    Failure f = Failure::current();
    yurn::Error::error("Event: cannot learn the outcome of a lost commit -- %s: %s\n",
                       f.name.c_str(), f.message.c_str());
  }
  yurn::Error::error(
      "Event: the database connection broke at the commit of %zu events, which are %s\n", events,
      !stored   ? "not known"
      : *stored ? "stored"
                : "not stored");
  return stored;
}

void Events::remember(const std::vector<Entry> &batch, const std::vector<std::size_t> &inserted,
                      std::optional<long long> transaction, std::int64_t row,
                      const RuleManager::Arming &arming, std::vector<Event> requeued,
                      std::vector<Event> unqueued, std::vector<std::function<void()>> unstored) {
  if (lost_.size() >= kRemembered) {
    const Lost &oldest = lost_.front();
    if (!oldest.committed && !oldest.unstored.empty())
      yurn::Error::error(
          "Event: %zu saved events of a lost commit whose outcome is not known may not be stored, "
          "they are not raised again\n",
          oldest.unstored.size());
    yurn::Error::error(
        "Event: too many lost commits, forgot the %zu events of the oldest, which are %s: sent "
        "again, they may be stored twice\n",
        oldest.events.size(), oldest.committed ? "stored" : "not known");
    if (!oldest.committed && oldest.requeued.size() + oldest.unqueued.size() > 0)
      yurn::Error::error(
          "Event: the actions of %zu stored events may not be queued, those of a lost commit "
          "whose outcome is not known\n",
          oldest.requeued.size() + oldest.unqueued.size());
    lost_.pop_front();
  }
  Lost lost;
  lost.lost = yurn::Time::monotonic().milliseconds;
  lost.transaction = transaction;
  lost.row = row;
  lost.arming = arming;
  lost.requeued = std::move(requeued);
  lost.unqueued = std::move(unqueued);
  lost.unstored = std::move(unstored);
  for (std::size_t i : inserted) lost.events.push_back(identity(*batch[i].event));
  std::sort(lost.events.begin(), lost.events.end());
  lost_.push_back(std::move(lost));
}

void Events::learn(dunnel::Connection &con) noexcept {
  const std::int64_t now = yurn::Time::monotonic().milliseconds;
  std::erase_if(lost_,
                [&](const Lost &lost) { return lost.committed && now - *lost.committed >= kKeep; });
  for (auto at = lost_.begin(); at != lost_.end();) {
    if (at->committed) {
      ++at;
      continue;
    }
    dunnel::Connection::Outcome found;
    try {
      // The first ask waited its bound: a transaction still open after it
      // (its session's network silent) may stay so for hours, and waiting
      // again before every batch would hold the queue a bound each time.
      found = outcomeOf(con, at->transaction, at->row, std::chrono::milliseconds(1));
    } catch (...) {
      // Its row still held: not known yet.
      if (con.lockRefused()) {
        found = dunnel::Connection::Outcome::Unknown;
      } else {
        Failure f = Failure::current();
        yurn::Error::error("Event: cannot learn the outcome of a lost commit -- %s: %s\n",
                           f.name.c_str(), f.message.c_str());
        return;
      }
    }
    if (found == dunnel::Connection::Outcome::Unknown) {
      if (now - at->lost < kKeep) {
        ++at;
        continue;
      }
      yurn::Error::error(
          "Event: forgot the %zu events of a lost commit whose outcome the database cannot tell: "
          "sent again, they may be stored twice\n",
          at->events.size());
      if (at->requeued.size() + at->unqueued.size() > 0)
        yurn::Error::error(
            "Event: the actions of %zu stored events may not be queued, those of a lost commit "
            "whose outcome the database cannot tell\n",
            at->requeued.size() + at->unqueued.size());
      if (!at->unstored.empty())
        yurn::Error::error(
            "Event: %zu saved events of a lost commit whose outcome the database cannot tell may "
            "not be stored, they are not raised again\n",
            at->unstored.size());
      at = lost_.erase(at);
      continue;
    }
    const bool stored = found == dunnel::Connection::Outcome::Committed;
    yurn::Error::error("Event: the %zu events of a lost commit are %s after all\n",
                       at->events.size(), stored ? "stored" : "not stored");
    // Its kept events' actions were queued, or are to be, as it went.
    keep(std::move(stored ? at->unqueued : at->requeued));
    at->requeued.clear();
    at->unqueued.clear();
    if (!stored) {
      // Its saved events are raised again by their producers.
      callUnstored(at->unstored);
      at = lost_.erase(at);
      continue;
    }
    at->committed = now;
    at->unstored.clear();
    // What the commit would have done, had its answer come.
    for (const Identity &e : at->events) count(e.hostid, e.serviceNameId);
    {
      std::lock_guard lock(mutex_);
      written_.transactions++;
      written_.events += static_cast<std::int64_t>(at->events.size());
    }
    arm(at->arming);
    ++at;
  }
}

void Events::count(std::int64_t hostid, std::int64_t serviceNameId) {
  Hosts::WriteBorrow host = hosts_.getForWrite(hostid);
  if (!host) return;
  host->events++;
  if (ServiceObject *service = host->getServiceByNameId(serviceNameId)) service->events++;
}

void Events::arm(const RuleManager::Arming &arming) noexcept {
  try {
    rules_.arm(arming);
  } catch (...) {
    Failure f = Failure::current();
    yurn::Error::error("Event: cannot arm the rules' processors -- %s: %s\n", f.name.c_str(),
                       f.message.c_str());
  }
}

void Events::keep(std::vector<Event> events) {
  // save() counted them: within the bound.
  for (Event &event : events) unqueued_.push_back(std::move(event));
}

void Events::settle(const std::vector<Entry> &batch) {
  std::size_t kept = unqueued_.size();
  for (const Lost &lost : lost_) kept += lost.requeued.size() + lost.unqueued.size();
  std::lock_guard lock(mutex_);
  for (const Entry &entry : batch) saved_ -= !entry.again;
  kept_ = kept;
}

std::size_t Events::requeue(dunnel::Connection &con, RuleManager::Arming &arming,
                            const std::function<void()> &afterStatement) {
  std::size_t queued = 0;
  while (queued < unqueued_.size()) {
    const Event &event = unqueued_[queued];
    try {
      // Purged or its host deleted meanwhile: nothing to raise any more.
      dunnel::ResultSet &row = con.executeQuery("SELECT id FROM event WHERE id=?;", event.id);
      if (!row.next()) {
        unqueued_.erase(unqueued_.begin() + static_cast<std::ptrdiff_t>(queued));
        continue;
      }
      RuleManager::Arming raised;
      queueActions(con, event, true, raised, afterStatement);
      arming.add(raised);
      queued++;
    } catch (...) {
      afterStatement();
      if (!con.inTransaction()) throw;
      Failure f = Failure::current();
      yurn::Error::error("Event: cannot queue the actions of %zu stored events yet -- %s: %s\n",
                         unqueued_.size() - queued, f.name.c_str(), f.message.c_str());
      // Behind the others: one refused for good holds up none of them.
      Event refused = std::move(unqueued_[queued]);
      unqueued_.erase(unqueued_.begin() + static_cast<std::ptrdiff_t>(queued));
      unqueued_.push_back(std::move(refused));
      break;
    }
  }
  return queued;
}

void Events::queueActions(dunnel::Connection &con, const Event &event, bool stored,
                          RuleManager::Arming &arming,
                          const std::function<void()> &afterStatement) {
  std::optional<std::int32_t> before;
  if (event.heartbeat && stored) {
    auto newest = heartbeats_.find(event.hostid);
    // Its own id too: a lost commit found rolled back queues it again, and
    // the row holds what it held before.
    if (newest == heartbeats_.end() || newest->second <= event.id) {
      dunnel::ResultSet &row =
          con.executeQuery("SELECT statusheartbeat FROM host WHERE id=?;", event.hostid);
      if (row.next()) before = row.getInt(1);
    }
  }
  const bool moves = before && *before != *event.heartbeat;
  if (moves)
    con.execute("UPDATE host SET statusheartbeat=? WHERE id=?;", *event.heartbeat, event.hostid);
  try {
    rules_.queue(con, event, arming);
  } catch (...) {
    if (moves) {
      afterStatement();
      // The row is the batch's own by now: only a broken session refuses
      // this, and then the whole batch goes.
      try {
        if (con.inTransaction())
          con.execute("UPDATE host SET statusheartbeat=? WHERE id=?;", *before, event.hostid);
      } catch (...) {
        con.rollbackAfterFailure();
        throw;
      }
    }
    throw;
  }
  if (!before) return;
  auto newest = heartbeats_.find(event.hostid);
  heartbeatsBefore_.emplace_back(event.hostid, newest == heartbeats_.end()
                                                   ? std::nullopt
                                                   : std::optional<std::int64_t>(newest->second));
  heartbeats_[event.hostid] = event.id;
}

void Events::nudge() {
  if (unqueued_.empty() || nudged_ || hosts_.stopAsked()) return;
  try {
    queue_.add(std::make_unique<yurn::Operation>([this] {
      nudged_ = false;
      {
        // The batch that waits tries them, and its commit tells whether it
        // queued them where no turn without events could.
        std::lock_guard lock(mutex_);
        if (!pending_.empty()) return;
      }
      std::vector<Entry> none;
      write(none);
    }));
    nudged_ = true;
  } catch (...) {
    // The next event's turn tries them again.
  }
}

Events::Identity Events::identity(const Event &e) {
  return {e.hostid, e.serviceNameId, e.agentSec.value_or(e.collectedsec), e.collectedusec, e.event,
          e.state,  e.message};
}

std::int64_t Events::agentMark(std::int64_t agentSec) {
  const std::int64_t mark = agentSec % kMarks;
  return mark < 0 ? mark + kMarks : mark;
}

const Events::Lost *Events::remembered(const Event &e) const {
  const Identity sent = identity(e);
  for (const Lost &lost : lost_)
    if (std::binary_search(lost.events.begin(), lost.events.end(), sent)) return &lost;
  return nullptr;
}

namespace {

// The rows of table event at keys keys (host id, time collected), each
// bound as two parameters: a join with the keys, which the index
// event_host_time serves one key at a time.
std::string storedQuery(bool valuesList, std::size_t keys) {
  std::string sql =
      "SELECT e.hostid, e.service_nameid, e.collectedsec, e.collectedusec, e.event, e.state, "
      "e.message, e.id FROM event e JOIN (";
  if (valuesList) {
    sql += "VALUES ";
    for (std::size_t i = 0; i < keys; i++) {
      if (i) sql += ", ";
      sql += "(CAST(? AS BIGINT), CAST(? AS BIGINT))";
    }
    sql += ") AS k (hostid, collectedsec)";
  } else {
    sql += "SELECT ? AS hostid, ? AS collectedsec";
    for (std::size_t i = 1; i < keys; i++) sql += " UNION ALL SELECT ?, ?";
    sql += ") AS k";
  }
  sql += " ON e.hostid=k.hostid AND e.collectedsec=k.collectedsec";
  return sql;
}

}  // namespace

std::vector<std::size_t> Events::storedBefore(dunnel::Connection &con,
                                              const std::vector<Entry> &batch,
                                              const std::vector<std::size_t> &sent) {
  static_assert(kBatch <= 500, "SQLite takes 500 selects in a union at most");
  std::vector<std::size_t> found;
  std::vector<std::pair<std::int64_t, std::int64_t>> keys;
  std::vector<std::pair<Identity, std::size_t>> wanted;
  for (std::size_t i : sent) {
    const Event &e = *batch[i].event;
    if (e.agentSec) {
      if (storedMarked(con, e)) found.push_back(i);
    } else {
      keys.emplace_back(e.hostid, e.collectedsec);
      wanted.emplace_back(identity(e), i);
    }
  }
  if (!keys.empty()) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::sort(wanted.begin(), wanted.end());
    // Padded with the last key to a power of two, so that a few statements
    // serve every batch and stay prepared on the connection.
    const std::size_t count = std::bit_ceil(keys.size());
    dunnel::PreparedStatement &query = con.prepareStatement(storedQuery(valuesList_, count));
    int parameter = 1;
    for (std::size_t k = 0; k < count; k++) {
      const auto &[hostid, collectedsec] = keys[std::min(k, keys.size() - 1)];
      query.set(parameter++, hostid);
      query.set(parameter++, collectedsec);
    }
    dunnel::ResultSet &r = query.executeQuery();
    while (r.next()) {
      const Identity row{r.getLLong(1), r.getLLong(2), r.getLLong(3), r.getLLong(4),
                         r.getInt(5),   r.getInt(6),   r.getText(7)};
      auto at = std::lower_bound(wanted.begin(), wanted.end(), row,
                                 [](const auto &w, const Identity &id) { return w.first < id; });
      for (; at != wanted.end() && at->first == row; ++at) found.push_back(at->second);
    }
  }
  // A padded key gives its rows again.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

bool Events::storedMarked(dunnel::Connection &con, const Event &e) {
  // The index event_host_time serves the window of the host's rows.
  dunnel::ResultSet &r = con.executeQuery(
      "SELECT message FROM event WHERE hostid=? AND collectedsec BETWEEN ? AND ? AND "
      "service_nameid=? AND event=? AND state=? AND collectedusec=?;",
      e.hostid, e.collectedsec - kMarkedWindow, e.collectedsec + kMarkedWindow, e.serviceNameId,
      e.event, e.state, e.collectedusec);
  bool stored = false;
  while (r.next())
    if (r.getText(1) == e.message) stored = true;
  return stored;
}

std::vector<Events::Copy> Events::sentTwice(const std::vector<Entry> &batch,
                                            const std::vector<std::size_t> &writing) {
  std::vector<std::pair<Identity, std::size_t>> sorted;
  for (std::size_t i : writing) sorted.emplace_back(identity(*batch[i].event), i);
  // Each identity's entries in the batch's order, the first of them first.
  std::sort(sorted.begin(), sorted.end());
  std::vector<Copy> copies;
  for (std::size_t first = 0, at = 1; at < sorted.size(); at++) {
    if (sorted[at].first != sorted[first].first)
      first = at;
    else if (batch[sorted[at].second].again)
      copies.push_back({sorted[at].second, sorted[first].second});
  }
  return copies;
}

void Events::write(std::vector<Entry> &batch) noexcept {
  std::vector<Outcome> outcome(batch.size());
  heartbeatsBefore_.clear();
  auto answer = [&] {
    for (std::size_t i = 0; i < batch.size(); i++)
      if (batch[i].stored) batch[i].stored->set_value(outcome[i].taken);
    std::vector<std::function<void()>> unstored;
    for (std::size_t i = 0; i < batch.size(); i++)
      if (!batch[i].again && !outcome[i].taken && batch[i].unstored)
        unstored.push_back(std::exchange(batch[i].unstored, {}));
    callUnstored(unstored);
  };
  dunnel::PooledConnection con;
  try {
    con = database_.getConnection();
  } catch (...) {
  }
  if (!con) {
    // Without a connection the events are dropped, as when none is free.
    for (Outcome &o : outcome) o.taken = false;
    settle(batch);
    answer();
    nudge();
    return;
  }
  // An event sent again that a lost commit inserted goes in neither again
  // nor before its outcome is known.
  std::size_t known = 0, waiting = 0;
  if (!lost_.empty()) learn(*con);
  // The services are looked up with each host held only for that: no page
  // or report waits for a host while its events go to the disk.
  std::vector<std::size_t> writing;
  for (std::size_t i = 0; i < batch.size(); i++) {
    Event &event = *batch[i].event;
    if (const Lost *lost = batch[i].again && !lost_.empty() ? remembered(event) : nullptr) {
      outcome[i].taken = lost->committed.has_value();
      (lost->committed ? known : waiting)++;
      continue;
    }
    Hosts::WriteBorrow host = hosts_.getForWrite(event.hostid);
    if (!host) {
      // Deleted while the event waited: sent again, its report makes the
      // host anew.
      yurn::Error::error(
          "Event: the event's host is gone, the event is not stored (hostid=%lld, "
          "service_nameid=%lld)\n",
          static_cast<long long>(event.hostid), static_cast<long long>(event.serviceNameId));
      outcome[i].taken = false;
      continue;
    }
    ServiceObject *service = host->getServiceByNameId(event.serviceNameId);
    if (!service) {
      yurn::Error::error(
          "Event: the event's host has no such service, the event is not stored (hostid=%lld, "
          "service_nameid=%lld)\n",
          static_cast<long long>(event.hostid), static_cast<long long>(event.serviceNameId));
      continue;
    }
    // A service without its row yet: the host's write failed.
    if (!service->stored()) {
      outcome[i].taken = false;
      continue;
    }
    outcome[i].found = true;
    event.serviceid = service->id();
    outcome[i].active = event.activeWith(service->status);
    writing.push_back(i);
  }
  // An agent tired of waiting sends its report again while the first is
  // still queued: the lookup finds neither copy in the table, so the later
  // goes in no second time and is answered as the earlier.
  const std::vector<Copy> copies = sentTwice(batch, writing);
  for (const Copy &copy : copies) outcome[copy.at].found = false;
  std::erase_if(writing, [&](std::size_t i) { return !outcome[i].found; });
  std::size_t committed = 0, storedAlready = 0;
  bool begun = false, committing = false, stored = false, unknown = false;
  // What tells after a lost commit whether the batch is on disk: the
  // transaction's id where the database has one, else a row it inserted.
  std::optional<long long> transaction;
  std::optional<std::int64_t> inserted;
  RuleManager::Arming arming;
  // Of the kept events, the oldest requeued had their actions queued in the
  // batch; those of unqueued, stored with it, were refused theirs.
  std::size_t requeued = 0;
  std::vector<std::size_t> unqueued;
  try {
    // A row another session holds fails its statement after the bound
    // rather than holding every report queued behind the batch.
    BatchLockWait wait(*con, hosts_, heldWaited_);
    // A refused statement is undone alone: it costs its own event only.
    con->beginTransaction(dunnel::Connection::OnFailure::UndoStatement);
    begun = true;
    if (!unqueued_.empty()) requeued = requeue(*con, arming, [&] { wait.afterStatement(); });
    // An event sent again that is in the table already goes in no second
    // time; when that cannot be looked up, it waits for its next sending.
    std::vector<std::size_t> sent;
    for (std::size_t i : writing)
      if (batch[i].again) sent.push_back(i);
    try {
      const std::vector<std::size_t> already = storedBefore(*con, batch, sent);
      storedAlready = already.size();
      for (std::size_t i : already) outcome[i].found = false;
    } catch (...) {
      wait.afterStatement();
      if (!con->inTransaction()) throw;
      Failure f = Failure::current();
      yurn::Error::error(
          "Event: cannot look up %zu events sent again, they are not stored -- %s: %s\n",
          sent.size(), f.name.c_str(), f.message.c_str());
      for (std::size_t i : sent) {
        outcome[i].found = false;
        outcome[i].taken = false;
      }
    }
    std::erase_if(writing, [&](std::size_t i) { return !outcome[i].found; });
    // The rows of the batch are inserted after every update of the batch,
    // so an event ends those of the batch before it here.
    for (std::size_t at = 0; at < writing.size(); at++)
      for (std::size_t j = 0; j < at; j++)
        if (outcome[writing[j]].active &&
            batch[writing[at]].event->endsRow(*batch[writing[j]].event))
          outcome[writing[j]].active = false;
    dunnel::BatchInsert rows("event", kColumns, kColumnCount);
    std::vector<std::size_t> inserting;
    for (std::size_t i : writing) {
      Event &event = *batch[i].event;
      try {
        endSuperseded(*con, event);
        event.id = sequence_.next();
      } catch (...) {
        wait.afterStatement();
        // The database ended the transaction (a deadlock on MySQL): the
        // whole batch fails, as what follows would commit alone.
        if (!con->inTransaction()) throw;
        logInsertFailure(event);
        outcome[i].taken = false;
        continue;
      }
      rows.add({event.id, event.hostid, event.serviceid, event.collectedsec, event.collectedusec,
                event.serviceNameId, event.servicetype, event.event, event.state, event.action,
                event.message, outcome[i].active ? 1 : 0});
      inserting.push_back(i);
    }
    rows.execute(
        *con,
        [&](std::size_t row) {
          logInsertFailure(*batch[inserting[row]].event);
          outcome[inserting[row]].taken = false;
        },
        [&] { wait.afterStatement(); });
    // The actions the rules queue go with the events that raise them; their
    // processors are armed once the rows are there to be seen.
    for (std::size_t i = 0; i < batch.size(); i++) {
      // An event sent again, or raised again by its producer, later meets
      // the rules then, once.
      const bool again = batch[i].again || batch[i].unstored;
      if (!outcome[i].found || !(outcome[i].taken || !again)) continue;
      const Event &event = *batch[i].event;
      RuleManager::Arming queued;
      try {
        queueActions(*con, event, outcome[i].taken, queued, [&] { wait.afterStatement(); });
      } catch (...) {
        wait.afterStatement();
        if (!con->inTransaction()) throw;
        // Stored without its actions, an event acknowledged would never
        // raise them: it goes out again, and sent again meets the rules
        // then. The watchdog's events have no one to send them again: they
        // are kept and their actions queued once the database takes them.
        const bool undone = batch[i].again && outcome[i].taken;
        const bool kept = !batch[i].again && outcome[i].taken;
        Failure f = Failure::current();
        yurn::Error::error(
            "Event: rules processing failed (hostid=%lld, serviceid=%lld)%s -- %s: %s\n",
            static_cast<long long>(event.hostid), static_cast<long long>(event.serviceid),
            undone ? ", the event is not stored"
            : kept ? ", its actions are queued later"
                   : "",
            f.name.c_str(), f.message.c_str());
        if (undone) {
          // Its superseded events stay ended, as when its insert is refused.
          con->execute("DELETE FROM event WHERE id=?;", event.id);
          outcome[i].taken = false;
        }
        if (kept) unqueued.push_back(i);
        continue;
      }
      arming.add(queued);
    }
    // A turn with no events of its own leaves no filter row behind.
    if (!batch.empty()) {
      try {
        con->execute(
            "DELETE FROM eventfilter WHERE eventid NOT IN (SELECT id FROM event WHERE active=1);");
      } catch (...) {
        if (!con->inTransaction()) throw;
        Failure f = Failure::current();
        yurn::Error::error("Event: cannot update the event filter -- %s: %s\n", f.name.c_str(),
                           f.message.c_str());
      }
    }
    for (std::size_t i : inserting)
      if (outcome[i].taken) {
        inserted = batch[i].event->id;
        break;
      }
    transaction = con->transactionId();
    committing = true;
    con->commit();
    stored = true;
  } catch (...) {
    // A commit whose answer was lost may have stored the batch: its events
    // are then answered as stored, or they would be sent again and stored
    // twice.
    if (committing && con->commitLost() && (inserted || (transaction && requeued > 0))) {
      const std::optional<bool> found =
          committedAfterAll(con, transaction, inserted.value_or(0), writing.size());
      stored = found.value_or(false);
      // Its heartbeats may be written: an older event's is not written over
      // them.
      unknown = !found;
      if (!found) {
        // Sent again, its events are told from new ones until it is known;
        // its kept events go with it, queued neither twice nor never.
        std::vector<std::size_t> taken;
        for (std::size_t i : writing)
          if (outcome[i].taken) taken.push_back(i);
        std::vector<Event> again(unqueued_.begin(),
                                 unqueued_.begin() + static_cast<std::ptrdiff_t>(requeued));
        unqueued_.erase(unqueued_.begin(),
                        unqueued_.begin() + static_cast<std::ptrdiff_t>(requeued));
        std::vector<Event> refused;
        for (std::size_t i : unqueued) refused.push_back(*batch[i].event);
        // Its saved events are raised again only once it is found rolled
        // back: committed, they are stored.
        std::vector<std::function<void()>> waiting;
        for (std::size_t i : taken)
          if (!batch[i].again && batch[i].unstored)
            waiting.push_back(std::exchange(batch[i].unstored, {}));
        remember(batch, taken, transaction, inserted.value_or(0), arming, std::move(again),
                 std::move(refused), std::move(waiting));
        requeued = 0;
        unqueued.clear();
      }
    } else if (committing && con->commitLost() && requeued > 0) {
      // No row or transaction id to tell whether it queued them: rather
      // lost than queued twice.
      yurn::Error::error(
          "Event: the database connection broke at the commit of the actions of %zu stored "
          "events, which may not be queued\n",
          requeued);
      unqueued_.erase(unqueued_.begin(), unqueued_.begin() + static_cast<std::ptrdiff_t>(requeued));
      requeued = 0;
      unknown = true;
    }
    if (!stored) {
      // Nothing of the batch is on disk, or that is not known: each event
      // is sent again or lost as with a failed insert.
      for (std::size_t i : writing) {
        if (!outcome[i].taken) continue;
        logInsertFailure(*batch[i].event);
        outcome[i].taken = false;
      }
      if (begun && con) con->rollbackAfterFailure();
      if (con) hosts_.failedAtStop(*con);
    }
  }
  if (!stored && !unknown)
    for (auto at = heartbeatsBefore_.rbegin(); at != heartbeatsBefore_.rend(); ++at) {
      if (at->second)
        heartbeats_[at->first] = *at->second;
      else
        heartbeats_.erase(at->first);
    }
  heartbeatsBefore_.clear();
  if (stored) {
    for (std::size_t i : writing) committed += outcome[i].taken;
    unqueued_.erase(unqueued_.begin(), unqueued_.begin() + static_cast<std::ptrdiff_t>(requeued));
    std::vector<Event> refused;
    for (std::size_t i : unqueued) refused.push_back(*batch[i].event);
    keep(std::move(refused));
    arm(arming);
  }
  nudge();
  for (const Copy &copy : copies) outcome[copy.at].taken = outcome[copy.of].taken;
  for (std::size_t i : writing)
    if (outcome[i].taken) count(batch[i].event->hostid, batch[i].event->serviceNameId);
  if (storedAlready > 0)
    yurn::Error::error(
        "Event: %zu events sent again were already stored, they are not stored twice\n",
        storedAlready);
  if (!copies.empty())
    yurn::Error::error(
        "Event: %zu events sent twice in one batch are answered as their first copy, not stored "
        "twice\n",
        copies.size());
  if (known > 0)
    yurn::Error::error(
        "Event: %zu events sent again were stored by a lost commit, they are not stored twice\n",
        known);
  if (waiting > 0)
    yurn::Error::error(
        "Event: %zu events sent again wait for the outcome of a lost commit, they are not "
        "stored\n",
        waiting);
  settle(batch);
  const std::int64_t now = yurn::Time::monotonic().milliseconds;
  {
    std::lock_guard lock(mutex_);
    if (committed > 0) {
      written_.transactions++;
      written_.events += static_cast<std::int64_t>(committed);
    }
    std::int64_t oldest = now;
    for (const Entry &entry : batch) oldest = std::min(oldest, entry.queued);
    const std::int64_t waited = now - oldest;
    if (waited > kSlow && (!slowLogged_ || now - *slowLogged_ >= kSlowInterval)) {
      slowLogged_ = now;
      yurn::Error::error(
          "Event: the database write is slow, stored %zu of %zu events in one transaction, the "
          "oldest %s after it was queued (limit <= %s)\n",
          committed, batch.size(), duration(waited).c_str(), duration(kSlow).c_str());
    }
  }
  answer();
}

}  // namespace ostrane
