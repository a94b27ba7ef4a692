#include "core/Events.hpp"

#include <exception>
#include <future>
#include <utility>

#include "ConnectionPool.hpp"
#include "core/Failure.hpp"
#include "core/Hosts.hpp"
#include "core/RuleManager.hpp"
#include "core/Sequence.hpp"
#include "exceptions/Exception.hpp"
#include "log/Error.hpp"
#include "thread/Operation.hpp"
#include "thread/OperationQueue.hpp"

namespace ostrane {

namespace {

void insert(dunnel::Connection &con, const Event &event, bool active) {
  dunnel::PreparedStatement &p = con.prepareStatement(
      "INSERT INTO event (id, hostid, serviceid, collectedsec, collectedusec, service_nameid, "
      "servicetype, event, state, action, message, active) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
  p.setLLong(1, event.id);
  p.setLLong(2, event.hostid);
  p.setLLong(3, event.serviceid);
  p.setLLong(4, event.collectedsec);
  p.setLLong(5, event.collectedusec);
  p.setLLong(6, event.serviceNameId);
  p.setInt(7, event.servicetype);
  p.setInt(8, event.event);
  p.setInt(9, event.state);
  p.setInt(10, event.action);
  p.set(11, event.message);
  p.setInt(12, active ? 1 : 0);
  p.execute();
}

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

}  // namespace

Events::Events(dunnel::ConnectionPool &database, yurn::OperationQueue &queue, Hosts &hosts,
               Sequence &sequence, RuleManager &rules)
    : database_(database), queue_(queue), hosts_(hosts), sequence_(sequence), rules_(rules) {}

void Events::save(std::unique_ptr<Event> event) {
  ASSERT_MSG(event, "The event to store is missing");
  // shared_ptr: the operation's function must be copyable.
  std::shared_ptr<Event> queued(std::move(event));
  queue_.add(std::make_unique<yurn::Operation>([this, queued] { run(*queued, false); }));
}

bool Events::store(std::unique_ptr<Event> event) {
  ASSERT_MSG(event, "The event to store is missing");
  std::shared_ptr<Event> queued(std::move(event));
  auto stored = std::make_shared<std::promise<bool>>();
  std::future<bool> done = stored->get_future();
  queue_.add(std::make_unique<yurn::Operation>(
      [this, queued, stored] { stored->set_value(run(*queued, true)); }));
  queue_.invoke();
  return done.get();
}

bool Events::run(Event &event, bool again) noexcept {
  dunnel::PooledConnection con;
  try {
    con = database_.getConnection();
  } catch (...) {
    return false;  // without a connection the event is dropped, as when none is free
  }
  if (!con) return false;
  bool found = false;
  bool taken = true;
  {
    Hosts::WriteBorrow host = hosts_.getForWrite(event.hostid);
    ServiceObject *service = host ? host->getServiceByNameId(event.serviceNameId) : nullptr;
    // A service without its row yet: the host's write failed.
    if (service && !service->stored()) taken = false;
    if (service && service->stored()) {
      found = true;
      event.serviceid = service->id();
      bool active = event.activeWith(service->status);
      try {
        endSuperseded(*con, event);
        event.id = sequence_.next();
        insert(*con, event, active);
        host->events++;
        service->events++;
      } catch (...) {
        taken = false;
        Failure f = Failure::current();
        yurn::Error::error(
            "Event: database insert failed (hostid=%lld, serviceid=%lld) -- %s: %s\n",
            static_cast<long long>(event.hostid), static_cast<long long>(event.serviceid),
            f.name.c_str(), f.message.c_str());
      }
    }
  }
  // An event sent again later meets the rules then, once.
  if (found && (taken || !again)) {
    try {
      rules_.apply(RuleManager::prepare(*con), event, 0, RuleManager::kNew);
    } catch (...) {
      Failure f = Failure::current();
      yurn::Error::error("Event: rules processing failed (hostid=%lld, serviceid=%lld) -- %s: %s\n",
                         static_cast<long long>(event.hostid),
                         static_cast<long long>(event.serviceid), f.name.c_str(),
                         f.message.c_str());
    }
  }
  try {
    con->execute(
        "DELETE FROM eventfilter WHERE eventid NOT IN (SELECT id FROM event WHERE active=1);");
  } catch (...) {
    Failure f = Failure::current();
    yurn::Error::error("Event: cannot update the event filter -- %s: %s\n", f.name.c_str(),
                       f.message.c_str());
  }
  return taken;
}

}  // namespace ostrane
