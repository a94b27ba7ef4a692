// The uptime report behind a real connector with Basic login, over a seeded
// model on each database: ten hosts, the services of host 101 and their
// events in the six hours before now. The administrator sees every host,
// "viewer" only hosts 101 and 102, "mixed" host 102 and the members of group
// 301 (hosts 103 and 106), "grouped" those members, "tavro" none. The clock
// stands at 08:00 UTC and the process runs in UTC, so "today" starts at
// 00:00.

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "ServletTestSupport.hpp"
#include "core/Events.hpp"
#include "core/HostGroupObject.hpp"
#include "core/RuleManager.hpp"
#include "ostrane/HeartbeatTask.hpp"
#include "ostrane/PurgeEventsTask.hpp"
#include "ostrane/UptimeServlet.hpp"
#include "thread/Scheduler.hpp"

namespace ostrane {
namespace {

const auto *inUtc = yurn::test::beforeAllTests([] {
  setenv("TZ", "UTC", 1);
  tzset();
});

using test::basic;
using yurn::test::Reply;

constexpr long long kNow = 1800000000;      // 2027-01-15 08:00:00 UTC
constexpr long long kToday = 1799971200;    // 00:00 that day
constexpr long long kT0 = kNow - 6 * 3600;  // 02:00, when most hosts were made
constexpr long long kHour = 3600;
constexpr long long kMinute = 60;

const std::string kAsAdmin = basic("admin:secret");
const std::string kAsViewer = basic("viewer:secret");
const std::string kAsAgent = basic("tavro:secret");  // may view no host
const std::string kAsMixed = basic("mixed:secret");
const std::string kAsGrouped = basic("grouped:secret");

std::string at(long long offset) { return std::to_string(kT0 + offset); }

// An event row: id, host, time, service name id, service type, event bit,
// state.
std::string event(int id, int host, long long time, int service, int type, long long bit,
                  int state) {
  return "(" + std::to_string(id) + ", " + std::to_string(host) + ", " + std::to_string(time) +
         ", 0, " + std::to_string(service) + ", " + std::to_string(type) + ", " +
         std::to_string(bit) + ", " + std::to_string(state) + ", 1, 'e')";
}

// A host row: id (its name 100 on, its agent "t" and id - 100), when it was
// made, status, poll, skew and when its services last changed.
std::string host(int id, long long created, int status, int poll, int skew, long long modified) {
  return "(" + std::to_string(id) + ", " + std::to_string(id + 100) + ", 't" +
         std::to_string(id - 100) + "', " + std::to_string(created) + ", " +
         std::to_string(status) + ", " + std::to_string(poll) + ", " + std::to_string(skew) + ", " +
         std::to_string(modified) + ")";
}

// A service row of host 101: id (its name id - 290), when it was made,
// status, type, monitoring state and when its status last changed.
std::string service(int id, long long created, int status, int type, int monitoring,
                    long long modified) {
  return "(" + std::to_string(id) + ", " + std::to_string(created) + ", " +
         std::to_string(id - 290) + ", 101, " + std::to_string(status) + ", " +
         std::to_string(type) + ", " + std::to_string(monitoring) + ", " +
         std::to_string(modified) + ")";
}

std::string seed() {
  const std::string password = test::shaForm("secret");
  const long long beat = 0x100000, instance = 0x10000, action = 0x20000;
  const int sys = 5, failed = 1, succeeded = 0, changed = 2;
  return "UPDATE users SET password='" + password +
         "' WHERE id IN (7, 8);"
         "INSERT INTO users (id, uname, password) VALUES (9, 'viewer', '" +
         password + "'), (10, 'mixed', '" + password + "'), (11, 'grouped', '" + password +
         "');"
         "INSERT INTO roles (id, role, description, admin, active, builtin) "
         "VALUES (20, 'viewers', '', 0, 1, 0), (22, 'mixed', '', 0, 1, 0),"
         " (23, 'grouped', '', 0, 1, 0);"
         "INSERT INTO rolerow (id, roleid) VALUES (21, 20), (24, 22), (25, 23);"
         "INSERT INTO rolerowhost (rolerowid, hostid) VALUES (21, 101), (21, 102), (24, 102);"
         "INSERT INTO rolerowhostgroup (rolerowid, hostgroupid) VALUES (24, 301), (25, 301);"
         "INSERT INTO rolerowpermission (rolerowid, permission) VALUES (21, 2), (24, 2), (25, 2);"
         "INSERT INTO userroles (userid, roleid) VALUES (9, 20), (10, 22), (11, 23);"
         // The default skew is below 1: it counts as 1.
         "UPDATE ostrane SET skew=0;"
         "INSERT INTO name (id, name) VALUES (201, 'alpha'), (202, 'beta'), (203, 'gamma'),"
         " (204, 'delta'), (205, 'epsilon'), (206, 'zeta'), (207, 'eta'), (208, 'theta'),"
         " (209, 'o\"mega'), (210, 'iota'), (211, 'cpu'), (212, 'disk'), (213, 'web'),"
         " (214, 'proc'), (215, 'sys'), (216, 'nginx'), (217, 'mail'), (218, 'ntp'),"
         " (219, 'dns'), (220, 'smtp'), (230, 'tavro'), (240, 'pair');"
         "INSERT INTO host (id, nameid, tavroid, created_at, status, poll, serviceskew,"
         " servicemodified) VALUES " +
         host(101, kT0, 0, 60, 3, kNow - 10) + "," + host(102, kT0, 0, 60, 3, kNow - 10) + "," +
         host(103, kT0, 0, 60, 3, kNow - 10) + "," + host(104, kT0, 0, 60, 3, kNow - 10) + "," +
         host(105, kT0, 1, 60, 3, kT0 - 2 * 86400) + "," + host(106, kT0, 0, 60, 3, kNow - 10) +
         "," + host(107, kT0, 0, 60, 2, kNow - kHour) + "," +
         host(108, kT0 - 30 * 86400, 0, 60, 3, kT0 - 10 * 86400) + "," +
         host(109, kT0, 0, 10, -1, kNow - 5) + "," + host(110, kT0, 0, 0, 2, kNow - 1) +
         ";"
         "INSERT INTO hostgroup (id, nameid) VALUES (301, 240);"
         "INSERT INTO groupedhost (groupid, hostid) VALUES (301, 103), (301, 106);"
         "INSERT INTO service (id, created_at, nameid, hostid, status, type, monitoringstate,"
         " statusmodified) VALUES " +
         service(501, kT0, 0, 5, 1, kT0) + "," + service(502, kT0, 2, 0, 1, kT0 + 5 * kHour) + "," +
         service(503, kT0, 2, 5, 0, kT0 + 4 * kHour) + "," +
         service(504, kT0 + 2 * kHour, 0, 3, 1, kT0 + 2 * kHour) + "," +
         service(505, kT0, 0, 5, 1, kT0) + "," +
         service(506, kT0 + 4 * kHour, 0, 3, 1, kT0 + 4 * kHour) + "," +
         service(507, kT0, 0, 3, 0, kT0) + "," +
         service(508, kT0 - 3 * 86400, 2, 3, 1, kT0 - 2 * 86400) + "," +
         service(509, kT0, 2, 3, 1, kNow - 10) + "," + service(510, kT0, 2, 3, 1, kNow - kHour) +
         ";"
         "INSERT INTO event (id, hostid, collectedsec, collectedusec, service_nameid,"
         " servicetype, event, state, action, message) VALUES " +
         // Heartbeats: alpha down 03:00 to 03:30; beta back at 04:00 with no
         // failure seen; gamma failing twice before one recovery; delta
         // failing at 07:45 still.
         event(601, 101, kT0 + kHour, 230, sys, beat, failed) + "," +
         event(602, 101, kT0 + kHour + 30 * kMinute, 230, sys, beat, succeeded) + "," +
         event(603, 102, kT0 + 2 * kHour, 230, sys, beat, succeeded) + "," +
         event(604, 103, kT0 + kHour, 230, sys, beat, failed) + "," +
         event(605, 103, kT0 + kHour + 30 * kMinute, 230, sys, beat, failed) + "," +
         event(606, 103, kT0 + 2 * kHour, 230, sys, beat, succeeded) + "," +
         event(607, 104, kT0 + 5 * kHour + 45 * kMinute, 230, sys, beat, failed) + "," +
         // Host 101's services: cpu failing twice and recovering twice; disk
         // failing before the agent's restart at 05:00 and again at 07:00;
         // web failing unmonitored; nginx failing, then mended by an action.
         event(611, 101, kT0 + kHour, 211, sys, 2, failed) + "," +
         event(612, 101, kT0 + kHour + 10 * kMinute, 211, sys, 2, failed) + "," +
         event(613, 101, kT0 + kHour + 20 * kMinute, 211, sys, 2, succeeded) + "," +
         event(614, 101, kT0 + kHour + 30 * kMinute, 211, sys, 2, succeeded) + "," +
         event(615, 101, kT0 + 2 * kHour, 212, 0, 2, failed) + "," +
         event(616, 101, kT0 + 3 * kHour, 215, sys, instance, changed) + "," +
         event(617, 101, kT0 + 5 * kHour, 212, 0, 2, failed) + "," +
         event(618, 101, kT0 + 4 * kHour, 213, sys, 2, failed) + "," +
         event(619, 101, kT0 + 4 * kHour, 216, 3, 4, failed) + "," +
         event(620, 101, kT0 + 4 * kHour + 30 * kMinute, 216, 3, action, changed) + ";";
}

// An item of a report.
std::string item(long long id, int active, const std::string &name, const char *uptime,
                 const char *downtime, int events) {
  return "{\"id\":" + std::to_string(id) + ",\"active\":" + std::to_string(active) +
         ",\"name\":\"" + name + "\",\"uptime\":" + uptime + ",\"downtime\":\"" + downtime +
         "\",\"events\":" + std::to_string(events) + "}";
}

// The items of a report answer by id.
std::map<long long, std::string> items(const std::string &body) {
  std::map<long long, std::string> found;
  std::regex object(R"(\{"id":(\d+),[^{}]*\})");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), object);
       it != std::sregex_iterator(); ++it)
    found[std::stoll((*it)[1].str())] = (*it)[0].str();
  return found;
}

// The fields after the items.
std::string totals(const std::string &body) {
  std::size_t at = body.rfind("],\"range\"");
  return at == std::string::npos ? body : body.substr(at + 2);
}

class UptimeServletTest : public test::ServletFixture {
 protected:
  UptimeServletTest() : ServletFixture(seed(), 4) {}

  void SetUp() override {
    ServletFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Hosts &hosts = manager_->hosts();
    makeEventStore(scheduler_);
    heartbeat_ = std::make_unique<HeartbeatTask>(*pool_, scheduler_, hosts, *names_, *events_,
                                                 [] { return kNow; });
    purge_ = std::make_unique<PurgeEventsTask>(*pool_, scheduler_, hosts, [] { return kNow; });
    std::string docs = path("docs");
    std::filesystem::create_directories(docs + "/reports/uptime/host");
    yurn::test::writeFile(docs + "/reports/uptime/index.csp",
                          "overview user=<?cs var:Request.Param.RemoteUserId ?> tavro=<?cs "
                          "var:Tavro.NameId ?> max=<?cs var:RangeMax ?>");
    yurn::test::writeFile(
        docs + "/reports/uptime/host/index.csp",
        "host <?cs var:Host.name ?> <?cs var:Host.id ?> max=<?cs var:RangeMax ?>");
    serve(docs, {"/*"}, [&](yurn::Context &root) {
      auto servlet = [&] {
        return std::make_unique<UptimeServlet>(*access_, *pool_, hosts, *names_, *heartbeat_,
                                               *purge_, [] { return kNow; });
      };
      root.addServlet("UptimeServlet", "/reports/uptime/*", servlet());
      root.addServlet("HostUptimeServlet", "/reports/uptime/host/*", servlet());
      root.addServletMapping("HostUptimeServlet", "/api/2/reports/uptime/host/*");
    });
  }

  void TearDown() override {
    stopServing();
    purge_.reset();
    heartbeat_.reset();
    ServletFixture::TearDown();
  }

  Reply get(const std::string &path, const std::string &as) { return request("GET", path, as); }
  Reply report(const std::string &query, const std::string &as = kAsAdmin) {
    return get("/reports/uptime/get" + query, as);
  }

  yurn::Scheduler scheduler_{2};
  std::unique_ptr<HeartbeatTask> heartbeat_;
  std::unique_ptr<PurgeEventsTask> purge_;
};

TEST_P(UptimeServletTest, HostReportReplaysHeartbeatsAndJudgesQuietHostsByTheirLastReport) {
  const std::string today = ",\"range\":0,\"datefrom\":1799971200,\"dateto\":1800000000";
  struct Case {
    const std::string &as;
    std::string body;
  } cases[] = {
      {kAsAdmin, "{\"items\":[" + item(101, 1, "alpha", "91.67", "30m", 2) + "," +
                     item(102, 1, "beta", "66.67", "2h, 0m", 1) + "," +
                     item(103, 1, "gamma", "83.33", "1h, 0m", 3) + "," +
                     item(104, 1, "delta", "95.83", "15m", 1) + "," +
                     item(105, 0, "epsilon", "0.00", "0m", 0) + "," +
                     item(106, 1, "zeta", "100.00", "0m", 0) + "," +
                     item(107, 1, "eta", "83.33", "1h, 0m", 0) + "," +
                     item(108, 1, "theta", "0.00", "8h, 0m", 0) + "," +
                     item(109, 1, "o\\\"mega", "100.00", "0m", 0) + "," +
                     item(110, 1, "iota", "100.00", "0m", 0) + "]" + today +
                     ",\"uptime\":80.09,\"downtime\":\"1h, 25m\"}"},
      {kAsViewer, "{\"items\":[" + item(101, 1, "alpha", "91.67", "30m", 2) + "," +
                      item(102, 1, "beta", "66.67", "2h, 0m", 1) + "]" + today +
                      ",\"uptime\":79.17,\"downtime\":\"1h, 15m\"}"},
      {kAsAgent, "{\"items\":[]" + today + ",\"uptime\":0.00,\"downtime\":\"0m\"}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.as);
    Reply reply = report("", c.as);
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ(c.body, reply.body);
  }
  // The same answer at "/list", in any case, and at the host servlet.
  EXPECT_EQ(report("?range=0").body, get("/reports/uptime/LIST", kAsAdmin).body);
  EXPECT_EQ(report("?id=-1").body, get("/reports/uptime/host/Get", kAsAdmin).body);
}

// A role row grants on the hosts it names and on its groups' members, those
// with heartbeat events and those without alike; a member the group gains
// later counts too.
TEST_P(UptimeServletTest, ARowOfHostsAndGroupsReportsTheUptimeOfBoth) {
  const std::string today = ",\"range\":0,\"datefrom\":1799971200,\"dateto\":1800000000";
  const std::string beta = item(102, 1, "beta", "66.67", "2h, 0m", 1);
  const std::string gamma = item(103, 1, "gamma", "83.33", "1h, 0m", 3);
  const std::string zeta = item(106, 1, "zeta", "100.00", "0m", 0);
  EXPECT_EQ("{\"items\":[" + beta + "," + gamma + "," + zeta + "]" + today +
                ",\"uptime\":83.33,\"downtime\":\"1h, 0m\"}",
            report("", kAsMixed).body);
  EXPECT_EQ(
      "{\"items\":[" + gamma + "," + zeta + "]" + today + ",\"uptime\":91.67,\"downtime\":\"30m\"}",
      report("", kAsGrouped).body);

  // Alpha joins the group.
  {
    HostGroups::WriteBorrow group = manager_->hostGroups().getForWrite(301);
    ASSERT_TRUE(group);
    group->addHost(101, HostGroupObject::Origin::kWeb);
    manager_->hostGroups().save(std::move(group));
  }
  drain();
  const std::string alpha = item(101, 1, "alpha", "91.67", "30m", 2);
  std::map<long long, std::string> mixed = items(report("", kAsMixed).body);
  EXPECT_EQ(
      (std::map<long long, std::string>{{101, alpha}, {102, beta}, {103, gamma}, {106, zeta}}),
      mixed);
  std::map<long long, std::string> grouped = items(report("", kAsGrouped).body);
  EXPECT_EQ((std::map<long long, std::string>{{101, alpha}, {103, gamma}, {106, zeta}}), grouped);
}

TEST_P(UptimeServletTest, ServiceReportReplaysEveryEventOfTheHost) {
  const std::string expected =
      "{\"items\":[" + item(211, 1, "cpu", "91.67", "30m", 4) + "," +
      item(212, 1, "disk", "66.67", "2h, 0m", 2) + "," + item(213, 0, "web", "66.67", "2h, 0m", 1) +
      "," + item(215, 1, "sys", "100.00", "0m", 1) + "," +
      item(216, 1, "nginx", "75.00", "30m", 2) + "," + item(504, 1, "proc", "100.00", "0m", 0) +
      "," + item(507, 0, "mail", "0.00", "0m", 0) + "," + item(508, 1, "ntp", "0.00", "8h, 0m", 0) +
      "," + item(509, 1, "dns", "99.95", "0m", 0) + "," +
      item(510, 1, "smtp", "83.33", "1h, 0m", 0) +
      "],\"range\":0,\"datefrom\":1799971200,\"dateto\":1800000000,\"uptime\":75.92,"
      "\"downtime\":\"1h, 33m\"}";
  EXPECT_EQ(expected, report("?id=101").body);
  EXPECT_EQ(expected, report("?id=101", kAsViewer).body);
  EXPECT_EQ(expected, get("/api/2/reports/uptime/host/get?id=101", kAsViewer).body);
  // Heartbeats belong to no service of the host.
  EXPECT_EQ(
      "{\"items\":[],\"range\":0,\"datefrom\":1799971200,\"dateto\":1800000000,"
      "\"uptime\":0.00,\"downtime\":\"0m\"}",
      report("?id=102").body);
}

TEST_P(UptimeServletTest, RangesStartWhereTheirCodeSaysAndCustomRangesEndWhereTheySay) {
  struct Case {
    const char *query;
    std::string totals;
  } cases[] = {
      {"", "\"range\":0,\"datefrom\":1799971200,\"dateto\":1800000000"},
      {"?range=2", "\"range\":0,\"datefrom\":1799971200,\"dateto\":1800000000"},
      {"?range=4", "\"range\":4,\"datefrom\":1799366400,\"dateto\":1800000000"},
      {"?range=5", "\"range\":5,\"datefrom\":1797292800,\"dateto\":1800000000"},
      {"?range=8", "\"range\":8,\"datefrom\":1768435200,\"dateto\":1800000000"},
      {"?range=10", "\"range\":10,\"datefrom\":" + at(kHour) + ",\"dateto\":1800000000"},
      {"?range=10&id=102", "\"range\":10,\"datefrom\":" + at(2 * kHour) + ",\"dateto\":1800000000"},
      {"?range=11&datefrom=5&dateto=7", "\"range\":11,\"datefrom\":5,\"dateto\":7"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    Reply reply = report(c.query);
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ(0u, totals(reply.body).find(c.totals)) << reply.body;
  }
  // A week back, a host silent since before it is down up to today's
  // midnight only.
  EXPECT_EQ(item(108, 1, "theta", "0.00", "7d, 0m", 0), items(report("?range=4").body)[108]);

  // Ending at 03:15: alpha's failure counts up to the end and its recovery
  // after it is not an event of the range; beta, back only at 04:00, was
  // down all along.
  const std::string custom = "?range=11&datefrom=" + at(0) + "&dateto=" + at(kHour + 15 * kMinute);
  EXPECT_EQ("{\"items\":[" + item(101, 1, "alpha", "80.00", "15m", 1) + "," +
                item(102, 1, "beta", "0.00", "1h, 15m", 0) +
                "],\"range\":11,\"datefrom\":" + at(0) + ",\"dateto\":" + at(kHour + 15 * kMinute) +
                ",\"uptime\":40.00,\"downtime\":\"45m\"}",
            report(custom, kAsViewer).body);
  // A failure after the end counts nothing, and a service made after it
  // spans no time.
  EXPECT_EQ(item(104, 1, "delta", "100.00", "0m", 0), items(report(custom).body)[104]);
  const std::string report101 = report(custom + "&id=101").body;
  std::map<long long, std::string> services = items(report101);
  EXPECT_EQ(item(216, 1, "nginx", "100.00", "0m", 0), services[216]);
  EXPECT_EQ(item(504, 1, "proc", "100.00", "0m", 0), services[504]);
  EXPECT_EQ(item(211, 1, "cpu", "80.00", "15m", 2), services[211]);
  EXPECT_EQ(item(508, 1, "ntp", "0.00", "1h, 15m", 0), services[508]);
  // Of the ten, neither those two nor the unmonitored mail count: seven,
  // with ntp down all along and cpu down 15 minutes.
  EXPECT_EQ(10u, services.size());
  EXPECT_NE(std::string::npos, report101.find("\"uptime\":82.86,\"downtime\":\"12m\"}"))
      << report101;

  // A range to the end of time ends now, so no span or sum overflows.
  for (const char *id : {"", "&id=101"}) {
    Reply far = report(std::string("?range=11&datefrom=1&dateto=9223372036854775807") + id);
    EXPECT_EQ(200, far.status) << far.body;
    EXPECT_NE(std::string::npos,
              far.body.find("\"range\":11,\"datefrom\":1,\"dateto\":1800000000,"))
        << far.body;
  }
}

TEST_P(UptimeServletTest, TheWholeRangeStartsAtTheFirstEventUpToNow) {
  // The agent's clock runs ahead of the server's: zeta's only event is
  // collected a minute from now. Its whole range is that of a host without
  // events until then.
  pool_->getConnectionOrException()->execute(
      "INSERT INTO event (id, hostid, collectedsec, collectedusec, service_nameid, servicetype, "
      "event, state, action, message) VALUES " +
      event(690, 106, kNow + kMinute, 230, 5, 0x100000, 1) + ";");
  Reply reply = report("?range=10&id=106");
  EXPECT_EQ(200, reply.status) << reply.body;
  EXPECT_EQ(0u, totals(reply.body).find("\"range\":10,\"datefrom\":0,\"dateto\":1800000000"))
      << reply.body;
  // The report of all hosts still starts at the first event that has been.
  EXPECT_EQ(0u, totals(report("?range=10").body)
                    .find("\"range\":10,\"datefrom\":" + at(kHour) + ",\"dateto\":1800000000"));
  // Eta's only event was collected this very second: its whole range is
  // that of a host without events, not one that ends where it starts.
  pool_->getConnectionOrException()->execute(
      "INSERT INTO event (id, hostid, collectedsec, collectedusec, service_nameid, servicetype, "
      "event, state, action, message) VALUES " +
      event(691, 107, kNow, 230, 5, 0x100000, 1) + ";");
  reply = report("?range=10&id=107");
  EXPECT_EQ(200, reply.status) << reply.body;
  EXPECT_EQ(0u, totals(reply.body).find("\"range\":10,\"datefrom\":0,\"dateto\":1800000000"))
      << reply.body;
}

// An agent that polls every ten hours last reported before the first event
// of all: it missed no heartbeat, and it and its services are up all along.
TEST_P(UptimeServletTest, ALastReportBeforeTheRangeThatIsNotYetLateIsUp) {
  {
    Hosts::WriteBorrow alpha = manager_->hosts().getForWrite(101);
    ASSERT_TRUE(alpha);
    alpha->poll = 10 * 3600;
    alpha->serviceModified = kT0 + 10 * kMinute;
  }
  // Zeta, silent as long with its poll of a minute, is down all along.
  {
    Hosts::WriteBorrow zeta = manager_->hosts().getForWrite(106);
    ASSERT_TRUE(zeta);
    zeta->serviceModified = kT0 + 10 * kMinute;
  }
  std::map<long long, std::string> all = items(report("?range=10").body);
  EXPECT_NE(std::string::npos, all[106].find("\"uptime\":0.00,\"downtime\":\"5h, 0m\""))
      << all[106];
  // Alpha's own heartbeat events still count; a range after them finds it up.
  EXPECT_EQ(
      item(101, 1, "alpha", "100.00", "0m", 0),
      items(report("?range=11&datefrom=" + at(5 * kHour) + "&dateto=" + at(6 * kHour)).body)[101]);
  std::map<long long, std::string> services =
      items(report("?range=11&id=101&datefrom=" + at(5 * kHour + 30 * kMinute) +
                   "&dateto=" + at(6 * kHour))
                .body);
  EXPECT_EQ(item(505, 1, "sys", "100.00", "0m", 0), services[505]);
}

// A failed service is down from its failure, or from the range's start when
// it failed before it, however short the range: the delay an agent is
// allowed before it counts as silent forgives no failure.
TEST_P(UptimeServletTest, AFailedServiceIsDownFromItsFailureInAShortRange) {
  // Smtp failed an hour ago, while its host reports on.
  const long long failed = kNow - kHour;
  struct Case {
    long long from, to;
    std::string smtp;
  } cases[] = {
      {failed + 30, failed + 90, item(510, 1, "smtp", "0.00", "1m", 0)},
      {failed - 60, failed + 60, item(510, 1, "smtp", "50.00", "1m", 0)},
      {failed - 120, failed - 60, item(510, 1, "smtp", "100.00", "0m", 0)},
  };
  for (const Case &c : cases) {
    const std::string range =
        "?range=11&datefrom=" + std::to_string(c.from) + "&dateto=" + std::to_string(c.to);
    SCOPED_TRACE(range);
    std::map<long long, std::string> services = items(report(range + "&id=101").body);
    EXPECT_EQ(c.smtp, services[510]);
    EXPECT_EQ(item(504, 1, "proc", "100.00", "0m", 0), services[504]);
  }
  // Its agent fell silent half an hour after the failure: smtp is down
  // from its failure still, its other services from the agent's silence.
  manager_->hosts().getForWrite(101)->serviceModified = failed + 30 * kMinute;
  std::map<long long, std::string> silent =
      items(report("?range=11&datefrom=" + std::to_string(failed - 60) +
                   "&dateto=" + std::to_string(kNow) + "&id=101")
                .body);
  EXPECT_EQ(item(510, 1, "smtp", "1.64", "1h, 0m", 0), silent[510]);
  EXPECT_EQ(item(504, 1, "proc", "50.82", "30m", 0), silent[504]);
  // A host that reported a moment before the range's end is up in it.
  EXPECT_EQ(item(109, 1, "o\\\"mega", "100.00", "0m", 0),
            items(report("?range=11&datefrom=" + std::to_string(kNow - kMinute) +
                         "&dateto=" + std::to_string(kNow - 2))
                      .body)[109]);
}

TEST_P(UptimeServletTest, RefusalsAnswerJSONErrors) {
  struct Case {
    const std::string &as;
    const char *query;
    int status;
    const char *error;
  } cases[] = {
      // The uptime page takes the range and the dates from its address: a
      // value that is missing or no number is one the report does not take.
      {kAsAdmin, "?range=11&datefrom=100", 400,
       "ServletException: Invalid &#39;dateto&#39; parameter:"},
      {kAsAdmin, "?range=11&datefrom=abc&dateto=10", 400,
       "ServletException: Invalid &#39;datefrom&#39; parameter: abc"},
      {kAsAdmin, "?range=11&datefrom=-5&dateto=10", 400,
       "ServletException: Invalid range from value: -5"},
      {kAsAdmin, "?range=11&datefrom=10&dateto=10", 400,
       "ServletException: Range from (10) has to be smaller then range to value (10)"},
      {kAsAdmin, "?range=x", 400, "ServletException: Invalid &#39;range&#39; parameter: x"},
      {kAsAdmin, "?range=99999999999999999999", 400,
       "ServletException: Invalid &#39;range&#39; parameter: 99999999999999999999"},
      // An id that is no number names no host the address could mean.
      {kAsAdmin, "?id=x", 400, "ServletException: Invalid &#39;id&#39; parameter: x"},
      {kAsViewer, "?id=103", 403, "ServletException: Permission denied for host 103"},
      {kAsAgent, "?id=101", 403, "ServletException: Permission denied for host 101"},
      {kAsAdmin, "?id=999", 404, "ServletException: Host id 999 not found"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    Reply reply = report(c.query, c.as);
    EXPECT_EQ(c.status, reply.status);
    EXPECT_EQ(std::string("{\"error\":\"") + c.error + "\"}", reply.body);
  }
}

TEST_P(UptimeServletTest, OtherPathsRenderTheOverviewOrTheHostPage) {
  struct Case {
    const char *method;
    const char *path;
    const std::string &as;
    int status;
    const char *body;  // the page, or a text of the error page
  } cases[] = {
      {"GET", "/reports/uptime/", kAsViewer, 200, "overview user=9 tavro=230 max=8"},
      {"POST", "/reports/uptime/x", kAsAdmin, 200, "overview user=7 tavro=230 max=8"},
      {"GET", "/reports/uptime/host/101", kAsViewer, 200, "host alpha 101 max=8"},
      {"POST", "/reports/uptime/host/109", kAsAdmin, 200, "host o&quot;mega 109 max=8"},
      {"GET", "/reports/uptime/host/", kAsAdmin, 400, "The address names no host."},
      {"GET", "/reports/uptime/host/x1", kAsAdmin, 400, "The address names no host."},
      {"GET", "/reports/uptime/host/103", kAsViewer, 403, "You may not view this host."},
      {"GET", "/reports/uptime/host/999", kAsAdmin, 404, "There is no host with this id."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Reply reply = yurn::test::ask(port_, c.method, c.path, c.as);
    EXPECT_EQ(c.status, reply.status);
    if (c.status == 200)
      EXPECT_EQ(c.body, reply.body);
    else
      EXPECT_NE(std::string::npos, reply.body.find(c.body)) << reply.body;
  }
  EXPECT_EQ(401, get("/reports/uptime/get", "").status);
}

INSTANTIATE_TEST_SUITE_P(Databases, UptimeServletTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
