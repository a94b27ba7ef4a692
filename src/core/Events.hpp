#pragma once
// The event store. save() hands an event to the operation queue; the queue's
// single thread stores it later, in queuing order, so that the host and
// service writes queued before an event (a host's first synchronisation)
// run before it and the ending of superseded events never interleaves with
// another event's. Events queued one right after the other are stored
// together, at most kBatch in one transaction, so that a burst waits for the
// disk once a batch and not once an event. The store:
// - drops the event, storing nothing, when no connection is free, when its
//   host is not cached (deleted while the event waited: logged, and answered
//   as unstored, so that the report sent again makes the host anew), or when
//   the host has no stored service of the event's service name id (logged
//   when it has none at all);
// - otherwise ends the active events it supersedes (an instance event every
//   one of the host, an action event every one of the service, a succeeded
//   event and a lost heartbeat those of its bit on the service; those of its
//   own batch too),
//   inserts it with a new id, active when it failed and its bit is in the
//   service's status or it is a failed heartbeat, and, once its transaction
//   is committed, counts it on the host and the service. The rows of a batch
//   go in multi-row statements; a statement the database refuses is undone
//   alone and its rows go again one at a time, so that a refused row fails
//   its own event only. A failed commit leaves every event of the batch
//   unstored, and so does a failure at which the database ends the
//   transaction itself (a deadlock on MySQL): nothing after it runs, as it
//   would commit alone and the events answered as unstored be sent again.
//   A commit whose connection broke before the database answered may have
//   stored the batch all the same: a new connection learns whether it did
//   (from the transaction's id on PostgreSQL, else from a row the batch
//   inserted) and the events are answered as stored if so; as unstored when
//   it did not or when that cannot be learnt. A batch whose outcome could not
//   be learnt is kept in mind (kRemembered batches at most, the oldest
//   forgotten with a log line) and asked about again before each later batch,
//   without waiting for a transaction still open: one found rolled back is
//   forgotten; one found committed is counted and its processors armed then,
//   and its events sent again are answered as stored, neither inserted nor met
//   by the rules again, for kKeep after that. While the outcome is not known,
//   its events sent again are answered as unstored and not inserted: either way
//   none is stored twice, and none answered as stored unknown. A batch the
//   database cannot tell about kKeep after its loss is forgotten with a log
//   line, so that its events are not refused for good;
//   An agent sends its report again as it was when the answer did not
//   reach it, also when the event was stored (the server killed after the
//   commit, the connection dropped, the agent tired of waiting): the events
//   a producer hands again on failure (store()) are looked up in the table,
//   in the batch's transaction before its inserts, by host, service, time
//   collected, bit, state and message. An event whose time the agent gave
//   could not be taken is stored at the time its report came, each sending
//   at its own, and its microseconds, which tell no time there, are its
//   agent's second modulo kMarks: a copy sent again is looked up by them,
//   with host, service, bit, state and message, among the host's rows
//   stored within kMarkedWindow of its own time. One found is
//   answered as stored, neither inserted, counted nor met by the rules
//   again, its actions queued with it then. When that lookup fails they are
//   answered as unstored and not inserted. Two copies in one batch (sent again while the first was
//   still queued) are in the table neither: a later copy handed again of an
//   event the batch writes, saved or not, is neither inserted, counted nor
//   met by the rules, and is answered as that event is. The watchdog's
//   events (save()) are not looked up. The lookup finds the events of a
//   lost commit found committed as well; those of one whose outcome is not
//   known are not in the table to be seen, and wait as above;
//   A batch waits Hosts::eventWait() at most in all for rows another
//   session holds: once one of its statements was refused for one, those
//   after it wait only what is left of that bound, and where rows are held
//   one by one the batches that follow within one more bound wait for none;
// - applies the alert rules to each event in the same transaction (also
//   when the insert of a saved event that no one raises again failed, its
//   id then perhaps 0), arming the processors of their actions once the
//   transaction is committed, and deletes the event-filter rows of events
//   no longer active, once a batch. An event's actions go with it: when
//   the database refuses them (a held lock, a refused row), an event
//   handed again is taken out again (the rows it ended stay ended) and
//   answered as unstored, so that sent again it meets the rules once. A
//   watchdog's event stays stored and is kept: each later batch, and a turn
//   of the queue asked for at its next time-out while any is kept, first
//   queues their actions again in its transaction, with the rules of then,
//   oldest first until one is refused, which goes behind the others; one
//   whose row is gone (purged, its host deleted) is forgotten. They leave
//   once the batch is committed and their processors are armed with its; a
//   lost commit's are kept with it until its outcome is known (back if it
//   rolled back), or, when none can tell, dropped with a log line rather
//   than queued twice. The stop logs how many were left. A watchdog's event
//   that moves its host's heartbeat writes it to the host's row with its
//   actions, both or neither (none when a newer event's heartbeat went
//   first), and nothing else writes it: a stop or a crash before the
//   database took them leaves the row with the heartbeat before the event,
//   so that the watchdog raises it again after the next start. The
//   watchdog's events queued or kept are the bound (kUnqueued) at most:
//   save() refuses more, and the watchdog raises such an event at a later
//   check, so that none kept is ever dropped. A saved
//   event that ends not stored is told to its producer, which has no one
//   to send it again and raises it again itself; one of a lost commit once
//   the commit is found rolled back, never while its outcome is not known.
// Every failure of the store is logged and the store goes on; nothing
// reaches the queue. Every statement binds its values. A batch whose oldest
// event waited longer than kSlow to its commit is logged as slow (at most
// once every kSlowInterval), as the database then falls behind the events.
// An event waits from its queuing when its producer waits for it (store(),
// which has the queue run at once), and from its taking by the store when
// not (save()): the queue's time-out that holds it until then is by design.
// The wait is measured on the monotonic clock.
//
// An agent forgets an event once the server acknowledges its report, so the
// collector waits for the store (store()) before it answers: an event the
// database did not take is then sent again, not lost in a crash or an
// outage.
//
// The events queued by the time a queued batch of host writes begins go
// before it (Hosts::setAhead), each with its own new host's first write, so
// that a burst of new hosts does not hold up every event behind their
// writes; an event of a host queued behind a delete, or of a stored host
// with a write queued, and those after it, keep their place. Either way an
// event follows its own host's writes queued before it, and the events keep
// their order.
//
// Threads: save() and store() on any thread; the store itself on the
// queue's thread only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/Event.hpp"
#include "core/RuleManager.hpp"
#include "thread/Operation.hpp"

namespace dunnel {
class Connection;
class ConnectionPool;
class PooledConnection;
}  // namespace dunnel

namespace yurn {
class OperationQueue;
}  // namespace yurn

namespace ostrane {

class Hosts;
class RuleManager;
class Sequence;

class Events : private yurn::Operation::Series {
 public:
  // Events at most in one transaction.
  static constexpr std::size_t kBatch = 256;
  // Milliseconds from queuing to commit beyond which a batch is slow, and
  // between two lines that say so.
  static constexpr std::int64_t kSlow = 1000;
  static constexpr std::int64_t kSlowInterval = 60000;
  // Batches of lost commits kept in mind at most, and milliseconds a batch
  // found committed is kept for its events sent again (an agent sends a
  // refused report again at its next cycle, once the database is back), or
  // one is kept after its loss while the database answers without telling
  // its outcome (its events are refused meanwhile).
  static constexpr std::size_t kRemembered = 16;
  static constexpr std::int64_t kKeep = 3600000;
  // An event whose time the agent gave could not be taken is stored with
  // the agent's second modulo kMarks as its microseconds: distinct in the
  // agent's seconds over 11.5 days, far more than kMarkedWindow. Its copy
  // sent again is looked up among the rows stored within kMarkedWindow
  // seconds of its own time.
  static constexpr std::int64_t kMarks = 1000000;
  static constexpr std::int64_t kMarkedWindow = 86400;
  // Saved events queued or kept at most: stored events whose actions the
  // database refused are kept to queue them once it takes rows again.
  static constexpr std::size_t kUnqueued = 4096;

  // Stores through database on queue, finds the services in hosts, takes
  // ids from sequence and applies the rules of rules; holds unqueued saved
  // events at most, queued or kept. All must outlive the object and every
  // store it queued. While it lives, hosts runs its events ahead of the
  // hosts' queued writes: none of them may run once it is gone.
  Events(dunnel::ConnectionPool &database, yurn::OperationQueue &queue, Hosts &hosts,
         Sequence &sequence, RuleManager &rules, std::size_t unqueued = kUnqueued);
  // Logs how many stored events' actions were never queued: their
  // heartbeats were not written.
  ~Events() override;
  Events(const Events &) = delete;
  Events &operator=(const Events &) = delete;

  // Queues the store of event and returns true at once; false, queuing
  // nothing, while the events saved and not yet stored, and those stored
  // whose actions wait, are as many as the bound: the caller raises the
  // event again later. unstored, when given, is called on the queue's
  // thread once the store ended with the event not stored (no connection,
  // its insert refused, its batch rolled back, its host gone or its
  // service's row not written yet), so that the caller raises it again; an
  // event of a lost commit waits for its outcome, and is neither called
  // for when that is never learnt, nor when it was stored after all. It
  // may run while the queue's thread holds the hosts' locks: it takes no
  // lock but a leaf one of its own. Raises AssertException without an
  // event, and those of OperationQueue::add.
  bool save(std::unique_ptr<Event> event, std::function<void()> unstored = {});
  // Queues the store of event as save() does, has the queue run at once and
  // waits for the store. False when the database failed it: no connection,
  // the service's row not written yet, a failed write, or its rules' actions
  // refused; and when its host is gone. None of its actions is queued then, as
  // the caller hands the event again. True otherwise, also when the event
  // was dropped for its host having no such service.
  bool store(std::unique_ptr<Event> event);

  // Transactions that stored events, and the events they stored.
  struct Written {
    std::int64_t transactions = 0;
    std::int64_t events = 0;
  };
  Written written() const;
  // Events queued for their store and not yet taken by it.
  std::size_t pending() const;

 private:
  // An event waiting for its store. again: the producer hands the event
  // again when the store fails, so the rules are then left to that store;
  // stored, when set, hears whether the database took the event.
  struct Entry {
    std::unique_ptr<Event> event;
    bool again = false;
    std::shared_ptr<std::promise<bool>> stored;
    // Milliseconds on the monotonic clock from which the entry's wait
    // counts; 0 until the store takes an entry saved.
    std::int64_t queued = 0;
    // Of a saved entry: called when the store ends with it not stored.
    std::function<void()> unstored;
  };

  // What tells an agent's event sent again from others: the agent sends
  // its refused report again as it was. The message tells apart events of
  // one check at one time (a file system short of both space and inodes).
  // The time is the one the agent gave (a row's: the one it was stored at).
  struct Identity {
    std::int64_t hostid = 0;
    std::int64_t serviceNameId = 0;
    std::int64_t collectedsec = 0;
    std::int64_t collectedusec = 0;
    std::int32_t event = 0;
    std::int32_t state = 0;
    std::optional<std::string> message;
    auto operator<=>(const Identity &) const = default;
  };
  static Identity identity(const Event &event);
  // A batch whose lost commit's outcome could not be learnt.
  struct Lost {
    std::optional<long long> transaction;
    std::int64_t row = 0;
    // Of the events it inserted, sorted.
    std::vector<Identity> events;
    RuleManager::Arming arming;
    // Stored events whose actions it queued again, and those whose actions
    // it could not queue: back to unqueued_ if it rolled back, to it if it
    // committed.
    std::vector<Event> requeued;
    std::vector<Event> unqueued;
    // Of the saved events it inserted: called if it rolled back.
    std::vector<std::function<void()>> unstored;
    // When it was lost, and when it was found committed, on the monotonic
    // clock; committed unset while its outcome is not known.
    std::int64_t lost = 0;
    std::optional<std::int64_t> committed;
  };

  // False for a saved entry past the bound, not queued.
  bool queue(Entry entry);
  // The queue's operations: stores the count oldest entries, less those
  // their operations had stored ahead.
  void run(int count) override;
  // Before a batch of host writes: stores the entries queued by then, each
  // batch after its hosts' queued writes.
  void ahead();
  // Stores the batch; logs every failure.
  void write(std::vector<Entry> &batch) noexcept;
  // After the commit of events on lost broke: whether the transaction
  // committed all the same, learnt on a new connection from its id, or else
  // from row, which it inserted. nullopt when that cannot be learnt.
  std::optional<bool> committedAfterAll(dunnel::PooledConnection &lost,
                                        std::optional<long long> transaction, std::int64_t row,
                                        std::size_t events) noexcept;
  // Keeps in mind the events of batch that it inserted, whose commit's
  // outcome could not be learnt.
  void remember(const std::vector<Entry> &batch, const std::vector<std::size_t> &inserted,
                std::optional<long long> transaction, std::int64_t row,
                const RuleManager::Arming &arming, std::vector<Event> requeued,
                std::vector<Event> unqueued, std::vector<std::function<void()>> unstored);
  // Calls each of unstored, logging a failure.
  static void callUnstored(std::vector<std::function<void()>> &unstored) noexcept;
  // Keeps events, stored, to queue their actions later.
  void keep(std::vector<Event> events);
  // After batch: its saved entries leave saved_, and kept_ takes the events
  // kept now.
  void settle(const std::vector<Entry> &batch);
  // Queues on con the actions of the kept events again, oldest first, until
  // one is refused; forgets those whose row is gone. Returns how many of
  // the oldest it queued. Raises when the database ended the transaction.
  std::size_t requeue(dunnel::Connection &con, RuleManager::Arming &arming,
                      const std::function<void()> &afterStatement);
  // Queues on con the actions of event, adding them to arming, and, of one
  // stored that moves its host's heartbeat, writes the heartbeat to the
  // host's row with them: both or neither. Raises the SQLException of a
  // statement refused, afterStatement run at once after it.
  void queueActions(dunnel::Connection &con, const Event &event, bool stored,
                    RuleManager::Arming &arming, const std::function<void()> &afterStatement);
  // Has the queue try the kept events again at its next turn, when none
  // is asked for and the stop has not begun.
  void nudge();
  // Asks con about the batches kept in mind whose outcome is not known, and
  // forgets those rolled back, those committed kKeep ago and those lost
  // kKeep ago whose outcome con cannot tell. Logs every failure.
  void learn(dunnel::Connection &con) noexcept;
  // Counts a stored event on its host and service, when they are cached.
  void count(std::int64_t hostid, std::int64_t serviceNameId);
  // Arms the rules' processors for the actions of a committed batch; logs a
  // failure.
  void arm(const RuleManager::Arming &arming) noexcept;
  // The batch kept in mind that inserted event, nullptr when none did.
  const Lost *remembered(const Event &event) const;
  // The microseconds an event is stored with whose agent gave agentSec,
  // a time that could not be taken: agentSec modulo kMarks.
  static std::int64_t agentMark(std::int64_t agentSec);
  // Of the entries of batch at sent, those whose event is in the table
  // already, looked up on con in one statement, and one statement for each
  // whose agent's time could not be taken (storedMarked()). Raises the
  // SQLException of a query.
  std::vector<std::size_t> storedBefore(dunnel::Connection &con, const std::vector<Entry> &batch,
                                        const std::vector<std::size_t> &sent);
  // Whether a row of event, whose agent's time could not be taken, is in
  // the table already: by its mark, within kMarkedWindow.
  static bool storedMarked(dunnel::Connection &con, const Event &event);
  // Entry at of a batch, handed again, and of, the earlier entry of its
  // identity that the batch writes.
  struct Copy {
    std::size_t at = 0;
    std::size_t of = 0;
  };
  // Of the entries of batch at writing, those handed again whose identity
  // an earlier one of them has, each with the first that has it.
  static std::vector<Copy> sentTwice(const std::vector<Entry> &batch,
                                     const std::vector<std::size_t> &writing);

  dunnel::ConnectionPool &database_;
  yurn::OperationQueue &queue_;
  Hosts &hosts_;
  Sequence &sequence_;
  RuleManager &rules_;
  // storedBefore() joins its keys as a VALUES list, else as a union of
  // one-row selects (MySQL names a VALUES list's columns by its first row):
  // PostgreSQL plans an OR of key pairs pair by pair, and such a union with
  // workers of its own, each many times slower.
  const bool valuesList_;

  mutable std::mutex mutex_;
  // Entries queued and not yet taken, in the order of their operations.
  std::deque<Entry> pending_;
  // ahead(), as hosts_ runs it while the object lives.
  const std::shared_ptr<const std::function<void()>> ahead_;
  // Entries ahead() stored whose operations have not run yet.
  std::size_t stored_ = 0;
  // Saved entries queued or in the batch being written, and the events kept
  // after the last batch (unqueued_ and those of lost_): with the bound,
  // which save() refuses at, they hold the watchdog's events in memory.
  std::size_t saved_ = 0;
  std::size_t kept_ = 0;
  Written written_;
  // When the last slow batch was logged, on the monotonic clock.
  std::optional<std::int64_t> slowLogged_;
  // Oldest first; the queue's thread only.
  std::deque<Lost> lost_;
  // Until when batches wait for no row held elsewhere, since one waited its
  // whole bound for such a row in vain; the queue's thread only.
  std::chrono::steady_clock::time_point heldWaited_{};
  // Stored events whose actions the database refused, oldest first, and
  // whether a turn of the queue is asked to try them again; the queue's
  // thread only.
  std::deque<Event> unqueued_;
  bool nudged_ = false;
  // By host, the id of the newest event whose heartbeat was written with its
  // actions, and what the batch being written changed of it, taken back
  // should it not commit; the queue's thread only. An older event whose
  // actions are queued later, as the database refused them and took a newer
  // one's, leaves the newer's heartbeat.
  std::unordered_map<std::int64_t, std::int64_t> heartbeats_;
  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> heartbeatsBefore_;
  const std::size_t bound_;
};

}  // namespace ostrane
