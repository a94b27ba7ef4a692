#pragma once
// The event store. save() hands an event to the operation queue; the queue's
// single thread stores it later, in queuing order and one at a time, so that
// the host and service writes queued before an event (a host's first
// synchronisation) run before it and the ending of superseded events never
// interleaves with another event's. The store:
// - drops the event, storing nothing, when no connection is free, when its
//   host is not cached, or when the host has no stored service of the
//   event's service name id;
// - otherwise, holding the host for writing, ends the active events it
//   supersedes (an instance event every one of the host, an action event
//   every one of the service, a succeeded event those of its bit on the
//   service), inserts it with a new id, active when it failed and its bit is
//   in the service's status or it is a failed heartbeat, and counts it on
//   the host and the service;
// - then, with the host given back, applies the alert rules to it (also when
//   the insert failed, its id then perhaps 0), and deletes the event-filter
//   rows of events no longer active.
// Every failure of the store is logged and the store goes on; nothing
// reaches the queue. Every statement binds its values.
//
// An agent forgets an event once the server acknowledges its report, so the
// collector waits for the store (store()) before it answers: an event the
// database did not take is then sent again, not lost in a crash or an
// outage.
//
// Threads: save() and store() on any thread; the store itself on the
// queue's thread only.

#include <memory>

#include "core/Event.hpp"

namespace dunnel {
class ConnectionPool;
}  // namespace dunnel

namespace yurn {
class OperationQueue;
}  // namespace yurn

namespace ostrane {

class Hosts;
class RuleManager;
class Sequence;

class Events {
 public:
  // Stores through database on queue, finds the services in hosts, takes
  // ids from sequence and applies the rules of rules. All must outlive the
  // object and every store it queued.
  Events(dunnel::ConnectionPool &database, yurn::OperationQueue &queue, Hosts &hosts,
         Sequence &sequence, RuleManager &rules);
  Events(const Events &) = delete;
  Events &operator=(const Events &) = delete;

  // Queues the store of event and returns at once. Raises AssertException
  // without an event, and those of OperationQueue::add.
  void save(std::unique_ptr<Event> event);
  // Queues the store of event as save() does, has the queue run at once and
  // waits for the store. False when the database failed it: no connection,
  // the service's row not written yet, or a failed write; the rules are not
  // applied then, as the caller hands the event again. True otherwise, also
  // when the event was dropped for its host or service being gone.
  bool store(std::unique_ptr<Event> event);

 private:
  // The queued operation; logs every failure. Returns as store() does.
  // again: the producer hands the event again when it returns false, so
  // the rules are then left to that store.
  bool run(Event &event, bool again) noexcept;

  dunnel::ConnectionPool &database_;
  yurn::OperationQueue &queue_;
  Hosts &hosts_;
  Sequence &sequence_;
  RuleManager &rules_;
};

}  // namespace ostrane
