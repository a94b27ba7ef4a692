#pragma once
// The name table: host, service, group and control-file names are stored once
// each in the table "name" and referred to by id everywhere else. The whole
// table is held in memory; a text seen for the first time gets its id at once
// and its row is written later by an operation on the operation queue, so
// lookups never wait for the database. Names are case-sensitive and are never
// deleted while the server runs.
//
// Any thread may call id(), string() and queued(). The name mutex guards both lookups
// and is taken last (after a cache's lock and the host mutex); it is held
// while an id is drawn and the store is queued, so two threads interning the
// same new text get the same id. The store itself runs on the queue's thread,
// or a host writer's that stores the names queued ahead of its rows, without
// the mutex. At most one store of a record waits in the queue, so a
// database that is down cannot make the queue grow beyond one operation per
// unstored name. A store takes the names queued after it too (they depend
// on nothing queued before them) and writes them in one transaction, so
// that the many names of a burst of new hosts wait for the disk once and
// not once a name; a row the database refuses fails its own name only. A
// store waits for a lock another session holds no longer than its bound
// (LockWait): a row held elsewhere fails the store, which a later id() of
// the name queues again, instead of holding the queue.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/LockWait.hpp"
#include "thread/Operation.hpp"

namespace dunnel {
class Connection;
class ConnectionPool;
}  // namespace dunnel

namespace yurn {
class OperationQueue;
}

namespace ostrane {

class Sequence;

class Name : private yurn::Operation::Series {
 public:
  // The name every host's agent service has.
  static constexpr std::string_view kAgent = "tavro";
  // Names at most in one store, beyond those of its own operations.
  static constexpr int kBatch = 1000;

  // Stores through database, queued on queue; new ids come from sequence.
  // All three must outlive the object; the queue must be stopped before
  // onunload().
  Name(dunnel::ConnectionPool &database, yurn::OperationQueue &queue, Sequence &sequence);
  ~Name() override;
  Name(const Name &) = delete;
  Name &operator=(const Name &) = delete;

  // Reads every stored name on con (a later row of a text twice replaces the
  // earlier), then interns the agent word so that it always has an id.
  // Raises the SQLException of the query.
  void onload(dunnel::Connection &con);

  // The id of name, made and queued for storing when the text is new; a
  // known text not yet stored is queued again unless its store is pending.
  std::int64_t id(std::string_view name);

  // Stores now the names queued for storing, as their queued store would,
  // for a write that must not wait for it; a store under way on another
  // thread is waited for.
  void storeQueued();

  // Whether the store of name id, or of any name, is queued and not done.
  bool queued(std::int64_t id) const;
  bool queued() const { return queued_.load() > 0; }

  // The text of id, or none. The view stays valid until onunload().
  std::optional<std::string_view> string(std::int64_t id) const;

  // Stores at once, on the calling thread, every name not yet stored, then
  // forgets all names. Called once at shut-down after the model's objects
  // have been written back.
  void onunload();

  // The longest wait of a store for a lock another session holds.
  std::chrono::milliseconds lockWait() const { return lockWait_.get(); }
  // A bound of the tests' own.
  void setLockWait(std::chrono::milliseconds wait) { lockWait_.set(wait); }

 private:
  struct Record {
    Record(std::int64_t id, std::string_view name, bool stored)
        : id(id), name(name), stored(stored) {}
    const std::int64_t id;
    const std::string name;
    std::atomic<bool> stored;          // written by the store step only
    std::atomic<bool> queued = false;  // a store operation is waiting
  };

  void queueStore(Record &record);
  void store(Record &record);
  // The queue's operations: stores the count oldest records queued.
  void run(int count) override;
  // run()'s store, with storing_ held.
  void storeOldest(int count);

  dunnel::ConnectionPool &database_;
  yurn::OperationQueue &queue_;
  Sequence &sequence_;
  mutable std::mutex mutex_;
  // Guarded by mutex_. The text keys view the records' own texts.
  std::unordered_map<std::string_view, std::unique_ptr<Record>> byName_;
  std::unordered_map<std::int64_t, Record *> byId_;
  // Records queued for storing, in the order of their operations; taken
  // after mutex_.
  std::mutex pendingMutex_;
  std::deque<Record *> pending_;
  // Records marked queued.
  std::atomic<int> queued_ = 0;
  // Held through a store, so that one who finds a name queued and stores
  // the names queued learns its outcome.
  std::mutex storing_;
  LockWait lockWait_;
};

}  // namespace ostrane
