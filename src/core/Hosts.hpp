#pragma once
// Every monitored host, kept in the host cache from start to shut-down and
// written to the database behind the callers' backs. Besides the cache,
// Hosts keeps the agent-id lookup and the six host orders, guarded by the
// host mutex.
//
// Writes are deferred: save() and update() mark the host and queue its
// synchronisation on the operation queue, whose single thread writes the
// host row, its services and its service groups: a stored host under its
// write lock, the stored hosts of one turn of the queue under one commit,
// each statement undone alone when refused, and new hosts many at a time in
// multi-row statements under one commit (HostObject::NewHosts). Any number
// of updates before the queue runs make one write. A write that fails is
// logged and marks the host, what was written before it stays (unless its
// turn's transaction does not commit: then nothing of the turn does), and
// the host's next save or update writes again; the mark goes with the first
// write that wholly succeeds. A caller that must answer for a change (an
// administrator's edit, a report of a new poll) waits for the write that
// takes it (Written). A delete deletes the host's row, and the role and
// rule rows that name it, on the queue; the host stays cached, its agent
// id its own and its changes unwritten, until the rows are gone, so that
// its agent's reports meet it and never make a second host of that agent
// whose row the old one would refuse. A delete that fails leaves the host
// as it was, and the deleter learns of it.
//
// The host list reads no host: each host's listing (what the list shows and
// sorts by) is copied from the host while it is held, whenever a write
// borrow of it goes back changed, and the six orders, in either direction,
// are kept sorted over these copies. A sorted walk places the listings that
// changed since the walk before (copying only the stretches of the order they
// fall in), then walks its order holding no lock.
//
// A stored host whose row another session holds (a transaction left open at
// a database prompt) does not hold up the queue, and so the other hosts'
// writes and the events behind them: the queue's writes wait for no held
// row, and a host whose row was refused so is handed to the watcher, a
// thread of its own that waits for the row on a connection of its own,
// holding no host, and then writes the host. Until then the host stays
// queued: its changes wait for that write, in their order, and those waiting
// for it are told it failed once the first one's bound passes with the row
// still held. The watcher works in rounds: it tries every held row without a
// wait and writes the hosts of those let go, then waits a short slice at
// most for one row, that of the host whose edit has waited longest (until
// that edit's bound passes), else the longest held. However many rows are
// held, a row let go is written within about a round, and an edit is
// answered within its own bound. A delete that meets such a row goes the
// same way to the deleter, a thread of its own, which waits for the rows
// what is left of the delete's bound and deletes there; the host stays as a
// host being deleted meanwhile.
//
// Lock order: the rename mutex, then the cache's lock (with every borrowed
// host), then the host mutex, then the name mutex. The host mutex is never held while waiting for
// a host.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/HostObject.hpp"
#include "core/LockWait.hpp"
#include "core/ObjectCache.hpp"

namespace dunnel {
class Connection;
class ConnectionPool;
class PooledConnection;
}  // namespace dunnel

namespace yurn {
class Bit;
class Observable;
class OperationQueue;
}  // namespace yurn

namespace ostrane {

struct Failure;
class HostGroups;
class Name;
class Sequence;
class StatisticsFlight;
struct StatisticsStore;

// What the host list shows of a host and sorts it by, as the host stood
// when the copy was made.
class HostListing {
 public:
  // Made while host is held; names gives its name.
  HostListing(const HostObject &host, const Name &names);
  bool operator==(const HostListing &) const = default;

  std::int64_t id;
  std::int64_t nameId;
  // The text of nameId; none when it has none.
  std::optional<std::string> name;
  // The agent's address (ipaddrin): what tells hosts of one name apart.
  std::string address;
  int events;
  int status;
  int statusHeartbeat;
  // What HostObject's functions of the same names gave.
  ServiceObject::Led led() const { return led_; }
  double cpuUsage() const { return cpu_; }
  double memoryUsage() const { return memory_; }
  const std::string &statusText() const { return statusText_; }

 private:
  ServiceObject::Led led_;
  double cpu_;
  double memory_;
  std::string statusText_;
};

class Hosts {
 public:
  using Cache = ObjectCache<HostObject>;
  using ReadBorrow = Cache::ReadBorrow;

  // A host borrowed for writing, as the cache's borrow; when it goes back
  // (giveBack() or its end) the host's listing is made again, and the
  // orders told when it changed.
  class WriteBorrow {
   public:
    WriteBorrow() = default;
    WriteBorrow(WriteBorrow &&other) noexcept = default;
    WriteBorrow &operator=(WriteBorrow &&other);
    ~WriteBorrow() { giveBack(); }

    explicit operator bool() const noexcept { return static_cast<bool>(borrow_); }
    HostObject *get() const noexcept { return borrow_.get(); }
    HostObject *operator->() const noexcept { return get(); }
    HostObject &operator*() const noexcept { return *get(); }
    // Gives the host back; nothing when the borrow is empty.
    void giveBack();

   private:
    friend class Hosts;
    WriteBorrow(Hosts &hosts, Cache::WriteBorrow borrow)
        : hosts_(&hosts), borrow_(std::move(borrow)) {}

    Hosts *hosts_ = nullptr;
    Cache::WriteBorrow borrow_;
  };

  // Sent after a host was deleted, with the connection that deleted it.
  static constexpr const char *kChangeTopic = "host change";
  // Sent by the statistics manager once per store run, with the run's
  // StatisticsStore; the object observes it for every stored cached host,
  // from construction to destruction.
  static constexpr const char *kStatisticsStoreTopic = "statistics store";

  // Hosts live in cache and are written through database on queue; new ids
  // come from sequence, names from names; deletes are told on observable and
  // remove the host from groups. All must outlive the object.
  Hosts(Cache &cache, dunnel::ConnectionPool &database, yurn::OperationQueue &queue,
        yurn::Observable &observable, Sequence &sequence, Name &names, HostGroups &groups);
  ~Hosts();
  Hosts(const Hosts &) = delete;
  Hosts &operator=(const Hosts &) = delete;

  // Loads every host with its services, statistics and service groups, and
  // the event counts, on con in one transaction, with parts of the hosts read
  // side by side on other connections the pool spares; of two hosts of one
  // agent id the one of the higher id is logged and dropped. The names must
  // be loaded first. Raises the SQLException of a query.
  void onload(dunnel::Connection &con);
  // Rewrites the row of every stored host on con and deletes the rows of
  // its dropped services and groups (a failure of either is logged per
  // host, and keeps the other) and empties the cache and the lookups; called inside the unload
  // transaction, with the operation queue stopped. The deletes handed off
  // the queue, and the held hosts' writes under way, end first.
  void onunload(dunnel::Connection &con);

  // A new host with a fresh id, in no cache; save() it.
  std::unique_ptr<HostObject> newHost();

  bool has(std::int64_t id) { return cache_.has(id); }
  int number() { return cache_.size(); }
  // The cached host of id, borrowed; empty when there is none. A host
  // borrowed for writing may move in the orders: they are told so.
  WriteBorrow getForWrite(std::int64_t id);
  ReadBorrow getForRead(std::int64_t id) { return cache_.getForRead(id); }
  // The host of that agent id borrowed for writing; empty, with no host
  // lock taken, when no host has it.
  WriteBorrow getByTavroId(std::string_view tavroId);
  // apply(host) for every host, each borrowed during its call, in no fixed
  // order. apply must not borrow from, put into or remove from the cache.
  // mapWrite makes each host's listing again after its call.
  void mapRead(const std::function<void(const HostObject &)> &apply) { cache_.mapRead(apply); }
  void mapWrite(const std::function<void(HostObject &)> &apply);
  // apply(listing) for the listing of every host in the order index,
  // direction: the hosts as their last write borrows left them, those
  // cached when the walk began. The host mutex is held only while the order
  // takes in what changed since its last walk; apply runs with no lock held
  // and may use anything. Raises AssertException for an index outside 0..5,
  // another direction or without apply; an exception from apply passes on.
  void mapSort(HostIndex index, SortDirection direction,
               const std::function<void(const HostListing &)> &apply);
  // As mapSort, for the listings at the positions from..to-1 of the order
  // only (none past its end); answers how many listings the order holds.
  // The page of a list costs its own length, whatever the number of hosts.
  std::size_t mapSort(HostIndex index, SortDirection direction, std::size_t from, std::size_t to,
                      const std::function<void(const HostListing &)> &apply);

  // Caches a new host (in the lookups and orders too) and queues its
  // synchronisation. False, with the host dropped, when a cached host has
  // its agent id: another report of the agent made it meanwhile.
  bool save(std::unique_ptr<HostObject> host);
  // For a cached host the caller borrowed for writing: ensures its agent
  // service and queues its synchronisation unless one is queued or a delete
  // is pending (then it is queued if the delete fails); gives the borrow
  // back in every case. save() of a borrowed host is the same.
  void update(WriteBorrow host);
  void save(WriteBorrow host) { update(std::move(host)); }
  // As update() for a host whose last report time alone changed: the write
  // queued updates that column only, unless a write is queued already (it
  // writes the column too) or the host's last write is not done (then the
  // host is written whole). An update() before the write makes it whole.
  void updateReportTime(WriteBorrow host);
  // The outcome of the first write of a host that begins after its change:
  // get() waits for it and raises the SQLException "update of the database
  // failed (id=%lld) -- %s" when the host's row was not written; the
  // change, unless put back, stays in memory and goes with the host's next
  // write. A host
  // deleted meanwhile answers as written. A row another session holds makes
  // the write fail once writeWait(), counted from the change, has passed.
  class Written;
  // As update(), the outcome of the host's write left in written, whose
  // put-back runs on the host before a failure is told; the queue is
  // started rather than left to its time-out, so that an answer that the
  // change is saved can wait for it.
  void update(WriteBorrow host, Written &written);

  enum class Rename { Done, Taken, NoHost };
  // Names host id name, runs change(host) and update()s it, all on one
  // write borrow; Taken, with nothing changed, when name is a new name for
  // the host and another cached host has it. Agents may report one name for
  // two hosts, which keep it, but two renames to one name never both pass:
  // renames run one at a time from their check to the host's listing.
  // change must leave the name alone; an exception from it passes on, with
  // the host given back.
  // With written, the outcome of the host's write is left there, and the
  // queue is started rather than left to its time-out, so that an answer
  // that the change is saved can wait for it. When that write fails,
  // written's put-back runs on the host before the failure is told.
  Rename rename(std::int64_t id, std::string_view name,
                const std::function<void(HostObject &)> &change, Written *written = nullptr);
  // Queues the delete of host id's row and of the role and rule rows
  // naming it, and starts the queue. Once they are gone the host leaves
  // memory and every host group; until then it stays as it is, but is not
  // written. Where rows are held one by one, a delete that meets a row
  // another session holds leaves the queue to the deleter, which waits for
  // the rows what is left of the bound. The answer is ready when the delete
  // has run: it raises the
  // SQLException "delete from the database failed (id=%lld) -- %s" of a
  // delete that failed, which leaves the host as it was and writes the
  // changes it had meanwhile. Raises ServletException "Host not found
  // (id=%lld)" when it is not cached and AssertException "Host delete
  // operation in progress already (id=%lld)" for a host never stored or
  // already being deleted, which stays as it was. The caller holds no host.
  class Deletion;
  Deletion remove(std::int64_t id);

  // How long a write on the queue (a delete, a synchronisation, a batch of
  // events) waits at most for a lock another session holds, such as a
  // transaction left open at a database prompt: past it the statement fails
  // as a refused one does, rather than holding the queue and so every
  // report behind it. The server's own transactions hold a host's rows for
  // well under a second, and a delete of a host with many rows waits for
  // none of its own, so a normal write never meets it; a delete that meets
  // a long purge of old events fails and may be repeated.
  static constexpr std::chrono::milliseconds kLockWait = LockWait::kDefault;
  std::chrono::milliseconds lockWait() const { return lockWait_.get(); }
  // A bound of the tests' own.
  void setLockWait(std::chrono::milliseconds wait) { lockWait_.set(wait); }
  // Called as the stop begins, before the queue runs its last operations:
  // from then on every host write, on the queue and in onunload(), waits
  // for held rows only what is left of one bound, so that a row held
  // elsewhere costs the stop that bound once in all, not once per write of
  // it (the queue's and the unload's) or per host; on SQLite the queue's
  // keep their whole bound (queuedWait()). Only the first call counts: the
  // stop may be asked for before it runs.
  void stopping();
  // The bound of a write begun now: lockWait(), or at the stop what is left
  // of it (at least a millisecond, so that a free row is still written).
  std::chrono::milliseconds writeWait() const;
  // Whether the stop's bound is spent: a held row is then waited for no more.
  bool stopSpent() const;
  // Whether the stop has begun.
  bool stopAsked() const { return stopDeadline_.load() != 0; }
  // How long a host write on the queue waits for a row another session
  // holds: as good as not at all (none at all on MariaDB, which waits in
  // whole seconds).
  static constexpr std::chrono::milliseconds kQueuedLockWait{1};
  // The bound of a host write on the queue: kQueuedLockWait where sessions
  // hold single rows; on SQLite, whose one lock any write takes, lockWait()
  // also at the stop, or every write would fail while another is under way,
  // until one of them fails at the stop: then writeWait().
  std::chrono::milliseconds queuedWait(const dunnel::Connection &con) const;
  // The bound of another write on the queue (a batch of events):
  // writeWait() where sessions hold single rows; on SQLite lockWait(), and
  // at the stop, once a write on the queue has failed there, what is left of
  // the stop's bound, as for the hosts' writes.
  std::chrono::milliseconds eventWait(const dunnel::Connection &con) const;
  // Tells that a write on the queue failed on con: on SQLite at the stop the
  // one lock is then held elsewhere.
  void failedAtStop(const dunnel::Connection &con);
  // Hosts whose row another session held at their write, waiting for it
  // with the watcher.
  std::size_t held();

  // What runs on the queue's thread before each queued batch of host writes
  // takes its hosts: the event store's writes of the events queued by then,
  // which take their own new hosts' first writes with them (writeAhead()).
  // An event then waits for its own host's write, not for those of every
  // host queued before it, as it did when many new hosts came at once. Nothing
  // once its owner let it go; the owner must outlive every write that began.
  void setAhead(std::weak_ptr<const std::function<void()>> ahead);
  // On the queue's thread: writes now the queued first writes of the new
  // hosts of ids, in their order, taking them out of the queue, as the
  // queued write would (names first, so that no row names a name not yet
  // stored). A stored host whose services all have their rows needs
  // nothing of its queued write, which keeps its place. Stops at the first
  // host queued behind a delete, or stored with a write queued that writes
  // a service's first row; answers how many of ids lead up to it (ids.size()
  // when none is).
  std::size_t writeAhead(const std::vector<std::int64_t> &ids);

  // Writes host id's statistics for a store run; no work when the host is
  // not cached or not stored.
  void storeStatistics(std::int64_t id, StatisticsStore &store);

  // Whether host hostid has a service group named groupNameId holding
  // serviceNameId; false when either is missing. The caller holds no host.
  bool hasServiceInGroup(std::int64_t hostid, std::int64_t groupNameId, std::int64_t serviceNameId);
  // Whether some service group of host hostid whose name id is in
  // groupNameIds holds serviceNameId. The caller holds no host.
  bool hasServiceInGroups(std::int64_t hostid, std::int64_t serviceNameId,
                          const yurn::Bit &groupNameIds);
  // Whether some cached host group of the ids in groupIds has hostid as a
  // member (one group read-locked at a time, no host lock).
  bool isHostGroupMember(std::int64_t hostid, const yurn::Bit &groupIds);

 private:
  // A host's listing as the orders hold it; a newer listing of the host
  // replaces it in listed_ (guarded by the host mutex). Walks read only
  // listing.
  struct Listed {
    Listed(const HostObject &host, const Name &names) : listing(host, names), host(&host) {}
    const HostListing listing;
    const HostObject *const host;  // whose listing: never read through
  };
  using Slots = std::vector<std::shared_ptr<Listed>>;
  // An order as a walk found it, in stretches (chunks) of about kChunk
  // listings: a change copies only the stretch it falls in, and every
  // stretch it leaves alone is shared with the order before. Never changed
  // once made.
  struct Sorted {
    std::vector<std::shared_ptr<const Slots>> chunks;
    // The position after each chunk's last listing.
    std::vector<std::size_t> ends;
    std::size_t size() const { return ends.empty() ? 0 : ends.back(); }
  };
  // One host order in one direction, made at its first walk: sorted as its
  // last walk left it, the listings that came since, and those of sorted
  // (or of added) that were replaced or left since.
  struct Order {
    std::shared_ptr<const Sorted> sorted;
    Slots added;
    Slots removed;
  };
  static constexpr std::size_t kOrders = 2 * (kHostIndexLast + 1);
  static constexpr std::size_t kChunk = 128;

  // Forgets every listing and order.
  void clearOrders();
  // Reads every host with its services, statistics and groups, in id order,
  // on con and on as many other pooled connections as the pool spares, each
  // a share of the hosts by id, side by side.
  std::vector<std::unique_ptr<HostObject>> loadHosts(dunnel::Connection &con);
  // Queues the synchronisation of a held host and marks it queued.
  void queueSync(HostObject &host);
  // The queued operations: writes the hosts queued (the oldest kSyncBatch);
  // deletes host id's rows and then the host. A failure of the statements
  // is logged and answered; one raised (no connection) is not logged. Either
  // leaves the host as it was.
  void synchronize();
  // Writes the hosts of ids, taken out of the queue, on a pooled connection.
  void write(const std::vector<std::int64_t> &ids);
  // Makes host id, whose delete failed, writable again, and writes what
  // changed meanwhile: through the queue when onQueue, else through the
  // watcher.
  void keep(std::int64_t id, bool onQueue = true);
  // Caches host, in the lookup and the orders; false, with the host dropped,
  // when another host has its agent id. That is logged as a duplicate agent
  // unless raced: then another report of the agent made its host first.
  bool cache(std::unique_ptr<HostObject> host, bool raced = false);
  // Takes host out of the lookup and the orders.
  void unlist(const HostObject &host);
  // Makes the listing of host, held for writing, again and lists it when
  // it changed and host is listed.
  void relist(const HostObject &host);
  // With the host mutex held: listed becomes its host's listing.
  void list(std::shared_ptr<Listed> listed);
  // With the host mutex held: tells every order made that added came (when
  // not null) and gone went (when not null).
  void tell(const std::shared_ptr<Listed> &added, const std::shared_ptr<Listed> &gone);
  // With the host mutex held: the order of index, direction, brought up to
  // date.
  std::shared_ptr<const Sorted> sorted(HostIndex index, SortDirection direction);
  // The checks of mapSort's arguments, and the order brought up to date.
  std::shared_ptr<const Sorted> walked(HostIndex index, SortDirection direction,
                                       const std::function<void(const HostListing &)> &apply);
  // The observer's work: writes every cached host's statistics, many
  // hosts' rows a transaction, each host held while its rows are gathered
  // and again once they are in.
  void storeRun(StatisticsStore &store);
  // Writes the rows gathered for the hosts of batch, begun at mark begun,
  // and takes them off as written; after a failure each host, its
  // statistics out of flight, writes on its own. Without write the rows
  // are only forgotten and the marks lifted. Lands the batch's flight and
  // empties batch; a batch written is told to store.batchWritten.
  void flushStatistics(StatisticsStore &store, std::vector<std::int64_t> &batch,
                       const StatisticsStore::Mark &begun, bool write = true);
  // Waits for the flight another store run has host id's new rows or texts
  // in, at most lockWait(): that run is writing them. False, logged, when
  // it has not landed by then; the host's rows of store's level wait for
  // its next run then.
  bool awaitFlight(StatisticsFlight &flight, std::int64_t id, const StatisticsStore &store);
  // Rows of many hosts a store run writes in one transaction, at least: a
  // few hundred hosts' worth, in statements of StatisticsStore::kMaxRows.
  static constexpr std::size_t kStatisticsRows = 4096;

  Cache &cache_;
  dunnel::ConnectionPool &database_;
  yurn::OperationQueue &queue_;
  yurn::Observable &observable_;
  Sequence &sequence_;
  Name &names_;
  HostGroups &groups_;
  // Held by rename() from its check until the renamed host is listed.
  std::mutex renameMutex_;
  // The host mutex: guards byTavroId_, listed_ and orders_.
  std::mutex mutex_;
  std::unordered_map<std::string, std::int64_t> byTavroId_;
  // The current listing of every cached host by id.
  std::unordered_map<std::int64_t, std::shared_ptr<Listed>> listed_;
  // The six host orders, in HostIndex order, ascending then descending.
  std::array<Order, kOrders> orders_;
  // The ids of the hosts whose synchronisation is queued, oldest first, and
  // a kDeleteMark where a delete was queued. Each operation takes up to
  // kSyncBatch, never past a mark; an id gets an operation of its own only
  // when those queued and not yet started (syncOperations_) could miss it.
  static constexpr std::size_t kSyncBatch = 256;
  static constexpr std::int64_t kDeleteMark = -1;
  // The delete operation's first step: its mark goes.
  void passDeleteMark();
  // How long a turn writes stored hosts at most before the hosts left go
  // back to the head of the queue (requeue()), behind the events queued
  // meanwhile: a stored host's write takes a statement a service.
  static constexpr std::chrono::milliseconds kTurn{100};
  // Puts the hosts left of a turn, taken from the queue and not borrowed,
  // back at its head, with an operation of their own; false, with nothing
  // put back, when the operation could not be queued.
  bool requeue(const std::vector<std::int64_t> &left);
  std::mutex syncMutex_;
  std::deque<std::int64_t> syncing_;
  // At the stop, bounds con's lock waits by what is left of the stop's bound.
  void boundAtStop(dunnel::Connection &con) const noexcept;

  std::size_t syncOperations_ = 0;
  // setAhead()'s, guarded by syncMutex_.
  std::weak_ptr<const std::function<void()>> ahead_;
  // Held from an entry's push into syncing_ until its operation is queued,
  // so that operations are queued in the order of their entries: else a
  // host pushed after a mark could have its operation queued before the
  // delete's, find the mark first and take nothing, and stay unwritten.
  // Taken before syncMutex_.
  std::mutex queueing_;
  LockWait lockWait_;
  // The end of the stop's one bound, as steady_clock ticks; 0 before the
  // stop.
  std::atomic<std::int64_t> stopDeadline_{0};
  // On SQLite, a queued host write failed at the stop: the one lock is held
  // elsewhere, and the writes after it wait only what is left of the bound.
  std::atomic<bool> stopWaitSpent_{false};
  // Those waiting for a host's next write (Written), by host id, guarded by
  // syncMutex_; added while the host is held and taken by the write that
  // borrows it next, so that the write they learn of has their change.
  struct Waiting {
    std::promise<std::string> outcome;
    std::function<void(HostObject &)> putBack;
    // When its bound, counted from the edit, passes.
    std::chrono::steady_clock::time_point due;
  };
  using Waiter = std::shared_ptr<Waiting>;
  std::unordered_map<std::int64_t, std::vector<Waiter>> waiters_;
  // Takes host id's waiters, or tells them outcome (empty: written).
  std::vector<Waiter> takeWaiters(std::int64_t id);
  // The host id borrowed for its queued write, its waiters moved to waiting
  // and its queued mark taken off; none for a host gone, whose waiters are
  // answered, or one being deleted.
  WriteBorrow borrowToWrite(std::int64_t id, std::vector<Waiter> &waiting);
  // Tells waiters, oldest first, outcome (empty: written). A failure first
  // puts their changes back on host, held, newest first: the host is left
  // as its row has it, and an edit that begins after the answer starts from
  // that. Without host (one gone) nothing is put back.
  static void answer(std::vector<Waiter> &waiters, const std::string &outcome,
                     HostObject *host = nullptr);
  // A host written in a turn's transaction: its waiters, answered once the
  // transaction ends, whether its write wholly succeeded, and what it marked
  // stored (its row, services and groups by id), taken back should the
  // transaction not commit.
  struct InTurn {
    std::int64_t id;
    std::vector<Waiter> waiting;
    bool whole;
    bool inserted;
    // The poll its row held before: still there should the turn not commit.
    std::int32_t writtenPoll;
    std::vector<std::int64_t> services;
    std::vector<std::int64_t> groups;
    // The rows of dropped services and groups it deleted.
    std::vector<std::int64_t> deleted;
    std::vector<std::int64_t> deletedGroups;
  };
  // The write of a stored host or one whose row insert failed, borrowed by
  // borrowToWrite with waiting, on con; a failure is logged. With mayHold,
  // false, with the host queued again and its waiters put back, when its
  // row was refused for a lock another session holds; else the outcome is
  // answered, or, with turn (con's transaction being open), left to
  // endTurn() with the host added to turn.
  bool writeOne(dunnel::Connection &con, WriteBorrow &host, std::vector<Waiter> &waiting,
                std::int64_t now, bool mayHold, std::vector<InTurn> *turn = nullptr);
  // Marks host, borrowed for its write, failed for want of a connection,
  // logs it and answers waiting so.
  void failWithoutConnection(HostObject &host, std::vector<Waiter> &waiting);
  // Commits the turn's transaction on con and ends its hosts as endTurn()
  // does; after a commit whose answer was lost, as the database tells.
  void commitTurn(dunnel::PooledConnection &con, std::vector<InTurn> &turn);
  // After a commit of turn whose answer was lost on lost, which goes back to
  // the pool: whether it committed, asked on another connection by the
  // transaction's id, else by a row it inserted; nullopt, logged, when that
  // cannot be told.
  std::optional<bool> committedAfterAll(dunnel::PooledConnection &lost,
                                        std::optional<long long> transaction,
                                        const std::vector<InTurn> &turn) noexcept;
  // Ends the hosts of turn, each held again: marked written and answered
  // when committed, else their stored marks taken back (made maybe stored
  // when the outcome is not known) and their deletes left to be done again,
  // marked failed, logged with failure and answered so. Empties turn.
  void endTurn(std::vector<InTurn> &turn, std::optional<bool> committed,
               const std::string &failure);
  // Leaves host, borrowed by borrowToWrite, queued with waiting in front
  // of the waiters that came meanwhile.
  void putBack(HostObject &host, std::vector<Waiter> &waiting);
  // Hands host id, whose row another session holds, to the watcher.
  void hold(std::int64_t id);
  // The longest wait of the watcher's for one row: the other held rows are
  // tried again after it.
  static constexpr std::chrono::milliseconds kHeldSlice{1000};
  // The watcher: rounds as long as hosts are held.
  void watch(std::stop_token stop);
  // One round over the held hosts of round, on a pooled connection: each
  // tried without a wait, then one waited for a slice at most. While that
  // one stays held, when the round's wait was to end.
  std::optional<std::chrono::steady_clock::time_point> watchRound(
      const std::stop_token &stop, const std::vector<std::int64_t> &round);
  // Host id's write given up, logged as the queue logs it (no connection
  // when failure is null), and its waiters told.
  void giveUp(std::int64_t id, const Failure *failure);
  // One wait on con, at most wait, for the row of held host id, and its
  // write once the row is free; false while the row stays held, its waiters
  // told so when answers. A failure other than a held row, and a held row
  // once the stop's bound is spent, give the host up.
  bool writeHeld(dunnel::Connection &con, std::int64_t id, std::chrono::milliseconds wait,
                 bool answers);
  // The held hosts, oldest first, guarded by syncMutex_; the watcher waits
  // on heldChanged_ for one.
  std::deque<std::int64_t> held_;
  std::condition_variable_any heldChanged_;
  // The held host the watcher is taking a turn with, and whether it was
  // handed over again meanwhile (a delete that failed, with changes): the
  // turn's end then leaves it listed, as the turn may have passed it over
  // before those changes. Guarded by syncMutex_.
  std::optional<std::int64_t> turning_;
  bool handedAgain_ = false;
  // Its end waits for a wait in progress.
  std::jthread watcher_;

  // A delete refused on the queue for a row another session holds, handed
  // to the deleter with what is left of its bound and its answer.
  using DeleteAnswer = std::shared_ptr<std::promise<std::string>>;
  struct HeldDelete {
    std::int64_t id;
    std::chrono::milliseconds left;
    DeleteAnswer done;
  };
  // The delete operation's work: deletes host id's rows on the queue, its
  // held rows waited for as long as the queue's host writes wait. The
  // failure's text, empty once the rows are gone; none when the delete was
  // handed to the deleter, which answers done.
  std::optional<std::string> erase(std::int64_t id, const DeleteAnswer &done);
  // The delete's statements on con in one transaction, left open when one
  // fails.
  static void deleteRows(dunnel::Connection &con, std::int64_t id);
  // Host id, whose rows are gone, out of memory and every host group; its
  // waiters answered and the delete told with con.
  void forget(std::int64_t id, dunnel::Connection &con);
  void handOff(HeldDelete held);
  // The deleter: a thread of its own that runs the handed deletes in turn,
  // each on a connection of its own, holding no host.
  void deleteHeld(std::stop_token stop);
  // A handed delete of host id, waiting for held rows at most left (at the
  // stop, what the stop's bound leaves): the failure's text, empty once the
  // rows are gone. A failure keeps the host.
  std::string eraseHeld(std::int64_t id, std::chrono::milliseconds left);
  // The handed deletes, oldest first, guarded by syncMutex_; the deleter
  // waits on heldDeletesChanged_ for one.
  std::deque<HeldDelete> heldDeletes_;
  std::condition_variable_any heldDeletesChanged_;
  // Last, so that it goes first, before the watcher it may hand a host to:
  // its end waits for the deletes handed to it, each bounded.
  std::jthread deleter_;
};

class Hosts::Written {
 public:
  Written() = default;
  // putBack(host) undoes the change on the host, held, when its write
  // fails, before the failure is told: put back later, it could undo an
  // edit written meanwhile.
  explicit Written(std::function<void(HostObject &)> putBack) : putBack_(std::move(putBack)) {}
  // Waits for the write; raises SQLException when the row was not written.
  // Nothing when no write was asked for.
  void get();
  // As get(), waiting at most within: false when the write is not done by
  // then (it goes on, queued).
  bool get(std::chrono::milliseconds within);

 private:
  friend class Hosts;
  std::function<void(HostObject &)> putBack_;
  std::future<std::string> outcome_;
};

// The outcome of a queued delete. Only its text crosses from the queue's
// thread: get() raises the SQLException in the thread that waits.
class Hosts::Deletion {
 public:
  explicit Deletion(std::future<std::string> outcome) : outcome_(std::move(outcome)) {}
  // Waits for the delete; raises SQLException when it failed.
  void get();

 private:
  std::future<std::string> outcome_;
};

}  // namespace ostrane
