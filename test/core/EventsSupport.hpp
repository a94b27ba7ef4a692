#pragma once
// The event store and the rule manager over the host model of HostsFixture,
// on a scratch database seeded with two hosts:
// - 1000 "h1" in host group 2000, services 3000 "svcA" (status 0x8) and
//   3001 "svcB" (status 0), and service group "grp" holding svcA;
// - 1001 "h2", service 3002 "svcA" (status 0).
// The test's own rows (rules, settings) go in with seed() before build();
// the clock is the wall clock plus skew_, so that arming a processor keeps
// the scheduler's epoch.

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>

#include "HostsSupport.hpp"
#include "core/Event.hpp"
#include "core/Events.hpp"
#include "core/RuleManager.hpp"
#include "thread/Scheduler.hpp"

namespace ostrane::test {

inline constexpr std::int64_t kH1 = 1000, kH2 = 1001;
inline constexpr std::int64_t kGroup = 2000;
inline constexpr std::int64_t kSvcA = 910, kSvcB = 911, kGrp = 920;

class EventsFixture : public HostsFixture {
 protected:
  void SetUp() override {
    HostsFixture::SetUp();
    if (IsSkipped()) return;
    execute(
        "INSERT INTO name (id, name) VALUES (900, 'h1'), (901, 'h2'), (910, 'svcA'), "
        "(911, 'svcB'), (920, 'grp');"
        "INSERT INTO host (id, nameid, tavroid, ipaddrin) VALUES (1000, 900, 'a', '10.0.0.1'), "
        "(1001, 901, 'b', '10.0.0.2');"
        "INSERT INTO service (id, nameid, hostid, status, type, monitoringstate) VALUES "
        "(3000, 910, 1000, 8, 3, 1), (3001, 911, 1000, 0, 3, 1), (3002, 910, 1001, 0, 3, 1);"
        "INSERT INTO servicegroup (id, nameid, hostid) VALUES (3100, 920, 1000);"
        "INSERT INTO groupedservices (servicegroupid, service_nameid) VALUES (3100, 910);"
        "INSERT INTO name (id, name) VALUES (902, 'g');"
        "INSERT INTO hostgroup (id, nameid) VALUES (2000, 902);"
        "INSERT INTO groupedhost (groupid, hostid, origin) VALUES (2000, 1000, 0);");
  }

  void TearDown() override {
    if (hosts_) stop();  // the queue first: its stores use the rules
    events_.reset();
    rules_.reset();
    scheduler_.reset();
  }

  // Rows of the test, read by the next build().
  void seed(const std::string &sql) {
    if (!sql.empty()) execute(sql);
  }

  // The model reloaded, then the rule manager and the event store.
  void build() {
    stop();
    // Before the scheduler their tasks are on.
    events_.reset();
    rules_.reset();
    start();
    scheduler_ = std::make_unique<yurn::Scheduler>(2);
    rules_ = std::make_unique<RuleManager>(*pool_, observable_, *scheduler_, *hosts_,
                                           [this] { return now(); });
    events_ = std::make_unique<Events>(*pool_, *queue_, *hosts_, sequence_, *rules_);
  }

  std::int64_t now() const {
    if (clockRead_) clockRead_();
    return static_cast<std::int64_t>(time(nullptr)) + skew_;
  }

  static Event event(std::int64_t host, std::int64_t service, int state, int bit) {
    Event e;
    e.hostid = host;
    e.serviceNameId = service;
    e.state = state;
    e.event = bit;
    e.servicetype = 3;
    e.collectedsec = 1700000000;
    e.collectedusec = 250;
    return e;
  }

  // The queued actions as (actionrowid, eventid, created_at, process_at).
  std::set<std::tuple<long long, long long, long long, long long>> actionQueue() {
    std::set<std::tuple<long long, long long, long long, long long>> rows;
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r =
        con->executeQuery("SELECT actionrowid, eventid, created_at, process_at FROM actionqueue");
    while (r.next()) rows.emplace(r.getLLong(1), r.getLLong(2), r.getLLong(3), r.getLLong(4));
    return rows;
  }

  std::set<long long> idSet(const std::string &sql) {
    std::vector<long long> found = ids(sql);
    return {found.begin(), found.end()};
  }

  std::int64_t skew_ = 0;
  // Called at each reading of the clock, on the reading thread; set before
  // build().
  std::function<void()> clockRead_;
  std::unique_ptr<yurn::Scheduler> scheduler_;
  std::unique_ptr<RuleManager> rules_;
  std::unique_ptr<Events> events_;
};

}  // namespace ostrane::test
