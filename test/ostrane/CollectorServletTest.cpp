// The collector behind the real connector on loopback, in a context made
// from the repository's webapps/collector (its web.xml demands Basic login
// against the realm), over the whole model on each database: reports create
// and change hosts, services, groups, memberships and events as agents'
// accounts allow; refused and failed reports leave nothing behind and never
// keep a host locked.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "JsonSupport.hpp"
#include "NetSupport.hpp"
#include "QueueSupport.hpp"
#include "ServletTestSupport.hpp"
#include "core/Config.hpp"
#include "core/Events.hpp"
#include "core/GroupedHostObject.hpp"
#include "core/RuleManager.hpp"
#include "log/Error.hpp"
#include "ostrane/CollectorServlet.hpp"
#include "ostrane/EventsServlet.hpp"
#include "ostrane/HeartbeatTask.hpp"
#include "ostrane/HostServlet.hpp"
#include "ostrane/StatusReport.hpp"
#include "ostrane/StatusServlet.hpp"
#include "thread/Operation.hpp"
#include "thread/Scheduler.hpp"

namespace ostrane {
namespace {

using test::basic;
using test::shaForm;

constexpr std::int64_t kPartial = 301;

// The seeded agent account (tavro, password quelp) may report for any host;
// "partial" only for host 999, through a role of its own.
std::string seed() {
  return "INSERT INTO users (id, uname, password) VALUES (301, 'partial', '" + shaForm("pw") +
         "');"
         "INSERT INTO roles (id, role, description, admin, active, builtin) "
         "VALUES (302, 'some agents', 'x', 0, 1, 0);"
         "INSERT INTO rolerow (id, roleid) VALUES (303, 302);"
         "INSERT INTO rolerowhost (rolerowid, hostid) VALUES (303, 999);"
         "INSERT INTO rolerowpermission (rolerowid, permission) VALUES (303, 1);"
         "INSERT INTO userroles (userid, roleid) VALUES (301, 302);";
}

std::string report(const std::string &inner, const std::string &agent = "agent-1",
                   long long incarnation = 100) {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<tavro id=\"" + agent +
         "\" incarnation=\"" + std::to_string(incarnation) + "\" version=\"5.33.0\">" + inner +
         "</tavro>";
}

std::string event(int id, int type, const char *service, int action, long long collected,
                  int state = 1, const std::string &message = "what happened") {
  return "<event><collected_sec>" + std::to_string(collected) +
         "</collected_sec><collected_usec>5</collected_usec><service>" + service +
         "</service><type>" + std::to_string(type) + "</type><id>" + std::to_string(id) +
         "</id><state>" + std::to_string(state) + "</state><action>" + std::to_string(action) +
         "</action><message>" + message + "</message></event>";
}

const std::string kServices = R"(<services>
<service name="sshd"><type>3</type><monitor>1</monitor><status>0</status><pid>42</pid></service>
<service name="rootfs"><type>0</type><monitor>1</monitor><status>512</status></service>
</services><servicegroups><servicegroup name="base"><service>sshd</service>
<service>rootfs</service></servicegroup></servicegroups>)";

// agent's report of kServices at poll, naming its host name when given.
std::string polled(int poll, const std::string &agent, const std::string &name = "") {
  return report("<server><poll>" + std::to_string(poll) + "</poll>" +
                    (name.empty() ? "" : "<localhostname>" + name + "</localhostname>") +
                    "</server>" + kServices,
                agent);
}

// Counts the host deletes of this database waiting for a lock; empty on
// SQLite. Other test programs share the servers: only this database's sessions.
std::string deletesWaiting(dunnel::test::Dialect dialect) {
  return dunnel::test::pick<std::string>(
      dialect, "",
      "SELECT COUNT(*) FROM pg_stat_activity WHERE datname=current_database() AND "
      "wait_event_type='Lock' AND query LIKE 'DELETE FROM host%'",
      "SELECT COUNT(*) FROM information_schema.processlist WHERE db=DATABASE() AND info LIKE "
      "'DELETE FROM host%'");
}

class CollectorServletTest : public test::ServletFixture {
 protected:
  CollectorServletTest() : ServletFixture(test::usersSeed(seed()), 8) {}

  void SetUp() override {
    ServletFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(path("logs"));
    std::filesystem::create_directories(path("docs/status/hosts"));
    yurn::test::writeFile(path("docs/status/hosts/index.csp"), "hosts");
    yurn::test::writeFile(path("docs/status/hosts/detail.csp"), "host");
    yurn::Error::init(path("logs/error.log").c_str());
    scheduler_ = std::make_unique<yurn::Scheduler>(2);
    makeEventStore(*scheduler_);
    serveAll();
  }

  // The collector, the host status and events servlets that show what the
  // agents reported and the administrator's host editor, behind Basic login.
  void serveAll() {
    heartbeat_ =
        std::make_unique<HeartbeatTask>(*pool_, *scheduler_, manager_->hosts(), *names_, *events_);
    server_ = std::make_unique<test::ServletServer>(path());
    server_->addContext("/collector", OSTRANE_SOURCE_DIR "/webapps/collector")
        .addServlet("Collector", "/",
                    std::make_unique<CollectorServlet>(
                        *access_, manager_->hosts(), manager_->hostGroups(), *names_, *events_,
                        true, path("logs"), [this] { return heartbeat_->getDefaultSkew(); },
                        [this] { return now_.load(); }));
    yurn::Context &root = server_->setRoot(path("docs"));
    for (const char *pattern : {"/status/hosts/*", "/api/2/status/hosts/*"})
      root.addServlet("StatusHostServlet", pattern,
                      std::make_unique<StatusServlet>(*runner_, *access_, manager_->hosts(),
                                                      manager_->hostGroups(), *names_));
    for (const char *pattern : {"/reports/events/*", "/api/2/reports/events/*"})
      root.addServlet(
          "EventsServlet", pattern,
          std::make_unique<EventsServlet>(*access_, *pool_, [this] { return now_.load(); }));
    root.addServlet(
        "HostServlet", "/admin/hosts/*",
        std::make_unique<HostServlet>(*runner_, *access_, manager_->hosts(), *names_, *heartbeat_));
    test::ServletServer::requireLogin(root, {"/*"});
    yurn::HttpConnector &connector = server_->connector();
    connector.setPort(yurn::test::freePort());
    connector.setContentLengthLimit(64 * 1024);
    start();
  }

  // As a restart of the server: the model written back and loaded anew,
  // and served again.
  void restart() {
    stopServing();
    server_.reset();
    // The watchdog saves events too: stopped first, it queues none after
    // the drain.
    heartbeat_.reset();
    drain();
    events_.reset();
    rules_.reset();
    runner_.reset();
    access_.reset();
    CacheManagerFixture::stop();
    CacheManagerFixture::start();
    access_ = std::make_unique<AccessManager>(*pool_, observable_, manager_->hostGroups(),
                                              manager_->users());
    runner_ = std::make_unique<Service>(*access_, *pool_);
    makeEventStore(*scheduler_);
    serveAll();
  }

  void TearDown() override {
    stopServing();
    // As at a restart: a request the stop left running ends before the
    // queue is drained, or its event would outlive the event store.
    server_.reset();
    heartbeat_.reset();
    if (queue_) drain();
    events_.reset();
    rules_.reset();
    scheduler_.reset();
    yurn::Error::destroy();
    ServletFixture::TearDown();
  }

  yurn::test::Reply post(const std::string &body, const std::string &credentials = "tavro:quelp",
                         const std::string &type = "text/xml") {
    std::string extra = credentials.empty() ? "" : basic(credentials);
    extra += "Content-Type: " + type + "\r\n";
    return request("POST", "/collector", extra, body);
  }

  // Posts and expects the empty 200 of a report read, then lets the queue
  // write what it made.
  void accepted(const std::string &body) {
    yurn::test::Reply reply = post(body);
    EXPECT_EQ(200, reply.status) << reply.body;
    EXPECT_EQ("", reply.body);
    drain();
  }

  struct Steady {
    std::int64_t allowed;  // the host's allowed delay
    std::string polled;    // the report, which changes nothing when sent again
    std::int64_t first;    // when it came first
    std::string host;      // the host's id
  };

  // The first of an agent's steady reports at poll, accepted.
  Steady firstSteadyReport(int poll) {
    Steady steady{HeartbeatTask::allowedDelay(poll, -1, heartbeat_->getDefaultSkew()),
                  report("<server><poll>" + std::to_string(poll) + "</poll></server>" + kServices),
                  now_.load(), ""};
    accepted(steady.polled);
    steady.host = std::to_string(agent()->id);
    return steady;
  }

  // The single text a query gives, "<no row>" without one.
  std::string text(const std::string &query) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &rows = con->executeQuery(query);
    if (!rows.next()) return "<no row>";
    return std::string(rows.getString(1).value_or("NULL"));
  }

  Hosts &hosts() { return manager_->hosts(); }
  Hosts::WriteBorrow agent(const char *id = "agent-1") { return hosts().getByTavroId(id); }
  std::int64_t id(const char *name) { return names_->id(name); }
  std::string errorLog() { return yurn::test::fileContents(path("logs/error.log")); }

  // Posts the host editor's form for host id as the administrator.
  yurn::test::Reply saveHost(std::int64_t id, const std::string &form) {
    return postForm("/admin/hosts/update", basic("admin:secret"),
                    "id=" + std::to_string(id) + "&tavrouser=agent&tavropassword=pw&" + form);
  }

  std::atomic<std::int64_t> now_ = 1700000000;
  std::unique_ptr<yurn::Scheduler> scheduler_;
  std::unique_ptr<HeartbeatTask> heartbeat_;
};

TEST_P(CollectorServletTest, AFirstReportMakesTheHostWithItsServicesGroupsAndEvent) {
  accepted(
      report("<server><localhostname>box.example</localhostname><credentials>"
             "<username>admin</username><password>Secret</password></credentials>"
             "</server><hostgroups><name>Web</name><name>db</name></hostgroups>" +
             kServices + event(512, 0, "rootfs", 1, 1699999990)));
  std::int64_t hostid;
  {
    Hosts::WriteBorrow host = agent();
    ASSERT_TRUE(host);
    hostid = host->id;
    EXPECT_EQ(Config::HostStatus::Active, host->status);
    EXPECT_EQ(1, host->statusHeartbeat);
    EXPECT_EQ(-1, host->portOut);
    EXPECT_EQ("127.0.0.1", host->ipAddrIn);
    EXPECT_EQ("admin", host->uname);
    EXPECT_EQ("Secret", host->password);
    EXPECT_EQ(1, host->serviceUp);
    EXPECT_EQ(1, host->serviceDown);
  }
  const std::string host = std::to_string(hostid);
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM host WHERE tavroid = 'agent-1' AND nameid = " +
                     std::to_string(id("box.example"))));
  // When it last reported, also for a host no later report changes, which
  // is written again only at shut-down.
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM host WHERE tavroid = 'agent-1' AND servicemodified = " +
                     std::to_string(now_.load())));
  // sshd, rootfs and the agent's own service.
  EXPECT_EQ(3, count("SELECT COUNT(*) FROM service WHERE hostid = " + host));
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM servicegroup WHERE hostid = " + host));
  EXPECT_EQ(2, count("SELECT COUNT(*) FROM hostgroup"));
  EXPECT_EQ(2, count("SELECT COUNT(*) FROM groupedhost WHERE origin = 1 AND hostid = " + host));
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM event WHERE event = 512 AND hostid = " + host));
  EXPECT_TRUE(manager_->hostGroups().hasName("Web"));

  // The same incarnation keeps the memberships; a new one without host
  // groups leaves the groups it joined from the report.
  accepted(report(kServices));
  EXPECT_EQ(2, count("SELECT COUNT(*) FROM groupedhost WHERE hostid = " + host));
  accepted(report(kServices, "agent-1", 200));
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM groupedhost WHERE hostid = " + host));
}

TEST_P(CollectorServletTest, AnAccountWithoutAnyHostAccessCreatesNothing) {
  yurn::test::Reply reply =
      post(report(kServices + event(512, 0, "rootfs", 1, 1699999990)), "partial:pw");
  EXPECT_EQ(500, reply.status);
  EXPECT_NE(std::string::npos,
            reply.body.find("ServletException: Permission denied: collector role with any-host "
                            "permission is required to be able to create a new host"))
      << reply.body;
  drain();
  EXPECT_EQ(0, hosts().number());
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM host"));
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM event"));
  EXPECT_NE(std::string::npos,
            errorLog().find("when processing message posted from Tavro at host '127.0.0.1' "
                            "(tavroid=?) -- data dumped to error."));

  // A host the account may not report for stays as it was.
  accepted(report(kServices));
  reply = post(report(""), "partial:pw");
  EXPECT_EQ(500, reply.status);
  EXPECT_NE(std::string::npos, reply.body.find("ServletException: Permission denied"));
  EXPECT_TRUE(agent());
}

TEST_P(CollectorServletTest, RefusedRequestsAreAnsweredWithAnError) {
  // No credentials: the container asks for them before the collector runs.
  EXPECT_EQ(401, post(report(kServices), "").status);
  EXPECT_EQ(401, post(report(kServices), "tavro:QUELP").status);
  // An account the realm knows but the model does not.
  pool_->getConnectionOrException()->execute(
      "INSERT INTO users (id, uname, password) VALUES (401, 'late', '" + shaForm("pw") + "')");
  EXPECT_EQ(403, post(report(kServices), "late:pw").status);
  EXPECT_NE(std::string::npos, errorLog().find("Request from [127.0.0.1] has invalid principal"));
  // A body that is no XML part.
  yurn::test::Reply form = post("a=b", "tavro:quelp", "application/x-www-form-urlencoded");
  EXPECT_EQ(400, form.status);
  EXPECT_NE(std::string::npos,
            errorLog().find("Request from [127.0.0.1] does not contain expected data"));
  // Beyond the connector's limit the body is refused before it is read.
  {
    yurn::test::Fd client = yurn::test::connectTo(4, port_);
    std::string head = "POST /collector HTTP/1.1\r\nHost: localhost\r\n" + basic("tavro:quelp") +
                       "Content-Type: text/xml\r\nContent-Length: 1000000000\r\n\r\n<tavro";
    ASSERT_EQ(static_cast<ssize_t>(head.size()),
              ::send(client.get(), head.data(), head.size(), MSG_NOSIGNAL));
    EXPECT_EQ(413, yurn::test::Reply(yurn::test::readAll(client.get()).first).status);
  }
  // Other methods than POST.
  EXPECT_EQ(405, yurn::test::ask(port_, "GET", "/collector", basic("tavro:quelp")).status);
  drain();
  EXPECT_EQ(0, hosts().number());
}

TEST_P(CollectorServletTest, AFailedReportReleasesTheHostAndKeepsACachedOne) {
  accepted(report(kServices));
  struct Case {
    std::string body;
    std::string answer;
  } cases[] = {
      {report("<server><poll></poll></server>"), "NumberFormatException: For input string null"},
      {report("<services><service name=\"x\"/><</services>"),
       "AssertException: XML parse error -- Parse error"},
      {report("", "agent-1").replace(report("").find("5.33.0"), 6, "5.1"),
       "AssertException: Unsupported Tavro version (5.1)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    // The last synchronisation failed: a failing report still never drops
    // the cached host.
    agent()->syncStatus |= HostObject::kSyncFailed;
    yurn::test::Reply reply = post(c.body);
    EXPECT_EQ(500, reply.status);
    EXPECT_NE(std::string::npos, reply.body.find(c.answer)) << reply.body;
    // The host's lock was given back: the next report goes through.
    accepted(report(kServices));
    EXPECT_TRUE(agent());
  }
  // In debug mode the document of a failed report is kept in the logs.
  std::string log = errorLog();
  std::size_t dumped = log.find(" -- data dumped to error.");
  ASSERT_NE(std::string::npos, dumped);
  std::string name = log.substr(dumped + 19, log.find(".xml", dumped) + 4 - dumped - 19);
  EXPECT_TRUE(std::filesystem::exists(path("logs/" + name))) << name;
  EXPECT_NE(std::string::npos, log.find("(tavroid=agent-1)"));
}

// A report's id and version reach the error log as texts of the agent's
// making: each failure stays one line, with the controls they held escaped.
TEST_P(CollectorServletTest, AReportsOwnTextsReachTheLogEscaped) {
  std::string unsupported = report("", "agent-4");
  unsupported.replace(unsupported.find("5.33.0"), 6, "5.1&#10;FAKE");
  // A host group's name in the note that it was left out.
  std::string groups = "<hostgroups>";
  for (std::size_t i = 0; i < StatusReport::kHostGroupsPerReport; i++)
    groups += "<name>g" + std::to_string(i) + "</name>";
  groups += "<name>late&#10;FAKE&#27;[31m</name></hostgroups>";
  const struct {
    std::string body;
    const char *logged;  // within one line
  } cases[] = {
      {report("", "agent-2&#13;&#10;FAKE", -5),
       "Status report from Tavro (tavroid=agent-2\\x0d\\x0aFAKE): incarnation time -5 out of "
       "range"},
      {report("<server><poll></poll></server>", "agent-3&#10;FAKE&#27;[31m"),
       "(tavroid=agent-3\\x0aFAKE\\x1b[31m) -- data dumped to error."},
      {unsupported, "AssertException: Unsupported Tavro version (5.1\\x0aFAKE)"},
      {report(groups, "agent-5"),
       "Status report from Tavro (tavroid=agent-5): host group late\\x0aFAKE\\x1b[31m left out"},
  };
  for (const auto &c : cases) post(c.body);
  drain();
  const std::string log = errorLog();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.logged);
    size_t at = log.find(c.logged);
    ASSERT_NE(std::string::npos, at) << log;
    size_t end = log.find('\n', at);
    ASSERT_NE(std::string::npos, end) << log;
    EXPECT_EQ(std::string::npos, log.substr(at, end - at).find('\r')) << log;
  }
  EXPECT_EQ(std::string::npos, log.find("\nFAKE")) << log;
  EXPECT_EQ(std::string::npos, log.find('\x1b')) << log;
}

// The lines of a write the database refused carry the agent's id and its
// host's name, texts of the report: each stays one line, the controls they
// held escaped.
TEST_P(CollectorServletTest, AReportsTextsInTheLinesOfARefusedWriteAreEscaped) {
  auto execute = [&](const std::string &sql) { pool_->getConnectionOrException()->execute(sql); };
  execute(dunnel::test::refusing(GetParam(), "refusehost", "INSERT", "host"));
  execute(dunnel::test::refusing(GetParam(), "refusename", "INSERT", "name"));
  post(report("<server><localhostname>box&#10;FAKE&#27;[31m</localhostname></server>" + kServices,
              "agent-6&#13;&#10;FAKE&#27;[31m"));
  drain();
  execute(dunnel::test::notRefusing(GetParam(), "refusehost", "host"));
  execute(dunnel::test::notRefusing(GetParam(), "refusename", "name"));
  const std::string log = errorLog();
  for (const char *line : {
           "Host: synchronization of cached object with database failed "
           "(tavroid=agent-6\\x0d\\x0aFAKE\\x1b[31m, cache-db synchronization status=",
           "when storing Name 'box\\x0aFAKE\\x1b[31m' with id=",
       }) {
    SCOPED_TRACE(line);
    EXPECT_NE(std::string::npos, log.find(line)) << log;
  }
  EXPECT_EQ(std::string::npos, log.find('\r')) << log;
  EXPECT_EQ(std::string::npos, log.find("\nFAKE")) << log;
  EXPECT_EQ(std::string::npos, log.find('\x1b')) << log;
}

// A write the database refused marks the host, so that the agent's next
// report writes it whole; the good write that follows takes the mark away:
// unchanged reports after it write no service, as before the refusal. Kept,
// the mark had every report of the host write every service until a
// restart.
TEST_P(CollectorServletTest, AfterARefusedWriteAndAGoodOneUnchangedReportsWriteNoService) {
  accepted(report(kServices));
  const std::string host = std::to_string(agent()->id);
  auto execute = [&](const std::string &sql) { pool_->getConnectionOrException()->execute(sql); };
  // The service rows that two unchanged reports write.
  auto written = [&] {
    execute("UPDATE service SET updated_at=0 WHERE hostid=" + host);
    accepted(report(kServices));
    accepted(report(kServices));
    return count("SELECT COUNT(*) FROM service WHERE updated_at<>0 AND hostid=" + host);
  };
  EXPECT_EQ(0, written());
  struct Refusal {
    const char *table;
  } refusals[] = {{"host"}, {"service"}};
  int renamed = 0;
  for (const Refusal &refusal : refusals) {
    SCOPED_TRACE(refusal.table);
    execute(dunnel::test::refusing(GetParam(), "refuse", "UPDATE", refusal.table));
    // A report that changes the host: its write is refused.
    accepted(report("<server><localhostname>box" + std::to_string(++renamed) +
                    "</localhostname></server>" + kServices));
    execute(dunnel::test::notRefusing(GetParam(), "refuse", refusal.table));
    EXPECT_TRUE(agent()->syncStatus & HostObject::kSyncFailed);
    // Written whole, and well.
    accepted(report(kServices));
    EXPECT_FALSE(agent()->syncStatus & HostObject::kSyncFailed);
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM host WHERE nameid=" +
                       std::to_string(id(("box" + std::to_string(renamed)).c_str())) +
                       " AND id=" + host));
    EXPECT_EQ(0, written());
  }
}

// The watchdog takes a host's allowed delay after a start from its stored
// poll: a report whose poll changed, raised or lowered, writes its host as
// a changed one, and one with the same poll does not.
TEST_P(CollectorServletTest, AReportWhosePollChangedWritesItsHost) {
  auto polled = [](int poll) {
    return report("<server><poll>" + std::to_string(poll) + "</poll></server>" + kServices);
  };
  accepted(polled(2));
  const std::string host = std::to_string(agent()->id);
  struct Case {
    int poll;
    bool written;
  } cases[] = {{2, false}, {20, true}, {20, false}, {5, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.poll);
    pool_->getConnectionOrException()->execute("UPDATE host SET updated_at=0 WHERE id=" + host);
    accepted(polled(c.poll));
    EXPECT_EQ(c.written ? 1 : 0,
              count("SELECT COUNT(*) FROM host WHERE updated_at<>0 AND id=" + host));
    EXPECT_EQ(c.poll, count("SELECT poll FROM host WHERE id=" + host));
  }
}

// A report that failed after its poll took the new poll into memory alone:
// the next report of that poll writes it, as the watchdog after a crash
// takes the allowed delay from the row, and the one after writes nothing.
TEST_P(CollectorServletTest, APollOnlyAFailedReportTookIsWrittenByTheNextReport) {
  auto polled = [](int poll, const std::string &services = kServices) {
    return report("<server><poll>" + std::to_string(poll) + "</poll></server>" + services);
  };
  accepted(polled(2));
  const std::string host = std::to_string(agent()->id);
  yurn::test::Reply failed = post(polled(20, "<services><service name=\"x\"/><</services>"));
  EXPECT_EQ(500, failed.status) << failed.body;
  drain();
  EXPECT_EQ(2, count("SELECT poll FROM host WHERE id=" + host));
  for (const bool written : {true, false}) {
    SCOPED_TRACE(written ? "the first report" : "the next");
    pool_->getConnectionOrException()->execute("UPDATE host SET updated_at=0 WHERE id=" + host);
    accepted(polled(20));
    EXPECT_EQ(written ? 1 : 0,
              count("SELECT COUNT(*) FROM host WHERE updated_at<>0 AND id=" + host));
    EXPECT_EQ(20, count("SELECT poll FROM host WHERE id=" + host));
  }
}

// After a crash the watchdog gives a host the allowed delay of the poll its
// row holds: a report that changes the poll, raised or lowered, is answered
// only once the row holds it, where the answer went out with the write still
// queued and a crash then had the agent, reporting at its new poll, paged at
// the old one. Another change at the same poll, and a new host's first
// report, are answered as before with their writes queued (here the queue
// runs only when asked).
TEST_P(CollectorServletTest, AReportThatChangesThePollIsAnsweredOnceItsHostsRowHoldsIt) {
  accepted(polled(60, "agent-1"));
  accepted(polled(60, "agent-2"));
  const std::string host = std::to_string(agent()->id);
  const std::string renamed = std::to_string(id("renamed"));
  const struct {
    const char *what;
    std::string report;
    std::string query;
    long long answered;  // what query gives at the answer
    long long written;   // and once the queue has run
  } cases[] = {
      {"raised", polled(600, "agent-1"), "SELECT poll FROM host WHERE id=" + host, 600, 600},
      {"lowered", polled(30, "agent-1"), "SELECT poll FROM host WHERE id=" + host, 30, 30},
      {"renamed at the same poll", polled(60, "agent-2", "renamed"),
       "SELECT COUNT(*) FROM host WHERE tavroid='agent-2' AND nameid=" + renamed, 0, 1},
      {"a new host", polled(60, "agent-3"), "SELECT COUNT(*) FROM host WHERE tavroid='agent-3'", 0,
       1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    yurn::test::Reply reply = post(c.report);
    EXPECT_EQ(200, reply.status) << reply.body;
    EXPECT_EQ(c.answered, count(c.query));
    drain();
    EXPECT_EQ(c.written, count(c.query));
  }
}

// A changed poll whose write the database refuses is answered as before,
// with the empty 200 of a report read: the report is taken, and the host,
// marked, is written by the agent's next report, which is answered once the
// row holds the poll.
TEST_P(CollectorServletTest, AChangedPollWhoseWriteIsRefusedIsAnsweredAndWrittenByTheNextReport) {
  auto polled = [](int poll) {
    return report("<server><poll>" + std::to_string(poll) + "</poll></server>" + kServices);
  };
  accepted(polled(60));
  const std::string poll = "SELECT poll FROM host WHERE id=" + std::to_string(agent()->id);
  auto execute = [&](const std::string &sql) { pool_->getConnectionOrException()->execute(sql); };
  execute(dunnel::test::refusing(GetParam(), "refuse", "UPDATE", "host"));
  yurn::test::Reply refused = post(polled(600));
  EXPECT_EQ(200, refused.status) << refused.body;
  EXPECT_EQ("", refused.body);
  EXPECT_TRUE(agent()->syncStatus & HostObject::kSyncFailed);
  EXPECT_EQ(60, count(poll));
  execute(dunnel::test::notRefusing(GetParam(), "refuse", "host"));
  yurn::test::Reply next = post(polled(600));
  EXPECT_EQ(200, next.status) << next.body;
  EXPECT_EQ(600, count(poll));
  EXPECT_FALSE(agent()->syncStatus & HostObject::kSyncFailed);
}

// A report that changes the poll waits for its write one lock bound at
// most, and is then answered as one whose write failed: behind writes of
// other hosts queued ahead while the database's lock (SQLite) or their rows
// are held elsewhere, each of which waits its own bound, it waited one bound
// for each, or more than the agent waits for an answer.
TEST_P(CollectorServletTest, AReportThatChangesThePollWaitsForItsWriteOneBoundAtMost) {
  constexpr int kAhead = 3;
  constexpr auto kBound = std::chrono::milliseconds(1000);
  for (int i = 1; i <= kAhead + 1; i++) accepted(polled(60, "agent-" + std::to_string(i)));
  hosts().setLockWait(kBound);
  // Queued, answered at once.
  for (int i = 1; i <= kAhead; i++)
    EXPECT_EQ(
        200, post(polled(60, "agent-" + std::to_string(i), "renamed-" + std::to_string(i))).status);
  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  holder->beginTransaction();
  if (GetParam() == dunnel::test::Dialect::SQLite)
    holder->execute("UPDATE host SET description='x' WHERE id=-1");
  else
    for (int i = 1; i <= kAhead; i++) {
      dunnel::ResultSet &r =
          holder->executeQuery("SELECT id FROM host WHERE id=? FOR UPDATE",
                               agent(("agent-" + std::to_string(i)).c_str())->id);
      while (r.next()) {
      }
    }
  const auto began = std::chrono::steady_clock::now();
  yurn::test::Reply reply = post(polled(600, "agent-" + std::to_string(kAhead + 1)));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(200, reply.status) << reply.body;
  EXPECT_LT(took, kBound * kAhead);
  holder->rollback();
  holder = {};
  // Written once the hold ends: by its queued write, or where that met the
  // hold and was refused, by the agent's next report.
  drain();
  EXPECT_EQ(200, post(polled(600, "agent-" + std::to_string(kAhead + 1))).status);
  drain();
  EXPECT_EQ(
      600, count("SELECT poll FROM host WHERE tavroid='agent-" + std::to_string(kAhead + 1) + "'"));
}

// A fleet changing its poll while the database's lock (SQLite) or its host
// rows are held elsewhere: only a few of the reports wait for their writes
// at once, the others are answered at once with their writes queued, and
// every row holds the new poll once the hold ends. Each waited a bound (here
// longer than the test), holding a worker, so that the reports of the other
// agents waited behind them till the watchdog took those for silent.
TEST_P(CollectorServletTest, OnlyAFewReportsOfANewPollWaitForTheirWritesAtOnce) {
  constexpr int kAgents = CollectorServlet::kPollWaits + 3;
  for (int i = 0; i < kAgents; i++) accepted(polled(60, "agent-" + std::to_string(i)));
  hosts().setLockWait(std::chrono::seconds(120));
  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  holder->beginTransaction();
  if (GetParam() == dunnel::test::Dialect::SQLite)
    holder->execute("UPDATE host SET description='x' WHERE id=-1");
  else {
    dunnel::ResultSet &r = holder->executeQuery("SELECT id FROM host FOR UPDATE");
    while (r.next()) {
    }
  }
  std::atomic<int> answered{0};
  std::vector<std::thread> agents;
  for (int i = 0; i < kAgents; i++)
    agents.emplace_back([&, i] {
      yurn::test::Reply reply = post(polled(600, "agent-" + std::to_string(i)));
      EXPECT_EQ(200, reply.status) << reply.body;
      answered++;
    });
  EXPECT_TRUE(
      yurn::test::eventually([&] { return answered >= kAgents - CollectorServlet::kPollWaits; }));
  holder->rollback();
  holder = {};
  for (std::thread &agent : agents) agent.join();
  drain();
  EXPECT_EQ(kAgents, count("SELECT COUNT(*) FROM host WHERE poll=600"));
}

// Reports that change nothing write their host only once the last report
// time its row holds lags theirs by more than the watchdog's allowed delay
// (poll times skew), so that after a crash a silent host's alert names a
// last report at most that much before its real one; a clean stop writes
// the last report's time.
TEST_P(CollectorServletTest,
       UnchangedReportsWriteTheirHostOnceItsRowsLastReportLagsTheAllowedDelay) {
  constexpr int kPoll = 10;
  const auto [allowed, polled, first, host] = firstSteadyReport(kPoll);
  struct Case {
    std::int64_t at;      // after the first report
    std::int64_t stored;  // the row's last report time after it
  } cases[] = {{kPoll, 0},
               {allowed, 0},
               {allowed + 1, allowed + 1},
               {allowed + 1 + kPoll, allowed + 1},
               {2 * allowed + 1, allowed + 1},
               {2 * allowed + 2, 2 * allowed + 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.at);
    now_ = first + c.at;
    accepted(polled);
    EXPECT_EQ(first + c.stored, count("SELECT servicemodified FROM host WHERE id=" + host));
  }
  now_ = first + 2 * allowed + 2 + kPoll;
  accepted(polled);
  EXPECT_EQ(first + 2 * allowed + 2, count("SELECT servicemodified FROM host WHERE id=" + host));
  restart();
  EXPECT_EQ(now_.load(), count("SELECT servicemodified FROM host WHERE id=" + host));
  EXPECT_EQ(now_.load(), agent()->serviceModified);
}

// An unchanged report whose last report time lags the row's by more than the
// allowed delay writes that column alone: one small statement, where the
// whole row and every service's row made a write storm of many agents'
// steady reports. The heartbeat column moves only with its event. A report
// that changes something still writes the host whole, also when it lags.
TEST_P(CollectorServletTest, AnUnchangedReportThatLagsWritesItsRowsLastReportTimeAlone) {
  constexpr int kPoll = 10;
  const auto [allowed, polled, first, host] = firstSteadyReport(kPoll);
  ASSERT_LT(0, count("SELECT COUNT(*) FROM service WHERE hostid=" + host));
  auto marked = [&] {
    auto con = pool_->getConnectionOrException();
    con->execute("UPDATE host SET updated_at=1, statusheartbeat=7 WHERE id=" + host);
    con->execute("UPDATE service SET updated_at=1 WHERE hostid=" + host);
  };
  auto servicesWritten = [&] {
    return count("SELECT COUNT(*) FROM service WHERE updated_at<>1 AND hostid=" + host);
  };
  struct Case {
    const char *what;
    std::int64_t at;  // after the first report
    std::string report;
    std::int64_t stored;  // the row's last report time after it
    bool whole;           // the host's row and its services' rows written
  } cases[] = {
      {"within the allowed delay", allowed, polled, first, false},
      {"lagging", allowed + 1, polled, first + allowed + 1, false},
      {"within it again", allowed + 1 + kPoll, polled, first + allowed + 1, false},
      {"lagging with a new poll", 2 * allowed + 2,
       report("<server><poll>11</poll></server>" + kServices), first + 2 * allowed + 2, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    marked();
    now_ = first + c.at;
    accepted(c.report);
    EXPECT_EQ(c.stored, count("SELECT servicemodified FROM host WHERE id=" + host));
    EXPECT_EQ(c.whole ? 1 : 0,
              count("SELECT COUNT(*) FROM host WHERE updated_at<>1 AND id=" + host));
    EXPECT_EQ(c.whole ? count("SELECT COUNT(*) FROM service WHERE hostid=" + host) : 0,
              servicesWritten());
    EXPECT_EQ(7, count("SELECT statusheartbeat FROM host WHERE id=" + host));
  }
}

// A change that comes while a lagging report's write of its last report time
// waits on the queue makes that write whole: the change is not lost.
TEST_P(CollectorServletTest, AChangeBehindALaggingReportsQueuedWriteIsWrittenWhole) {
  constexpr int kPoll = 10;
  const std::int64_t allowed = HeartbeatTask::allowedDelay(kPoll, -1, heartbeat_->getDefaultSkew());
  auto polled = [](int poll) {
    return report("<server><poll>" + std::to_string(poll) + "</poll></server>" + kServices);
  };
  const std::int64_t first = now_;
  accepted(polled(kPoll));
  const std::string host = std::to_string(agent()->id);
  {
    auto con = pool_->getConnectionOrException();
    con->execute("UPDATE host SET updated_at=1 WHERE id=" + host);
    con->execute("UPDATE service SET updated_at=1 WHERE hostid=" + host);
  }
  // The queue held until both reports are in; the second, whose new poll
  // is answered once written, until its change is in memory.
  std::promise<void> release;
  std::promise<void> holding;
  queue_->add(std::make_unique<yurn::Operation>(
      [released = release.get_future().share(), &holding]() mutable {
        holding.set_value();
        released.wait();
      }));
  queue_->invoke();
  holding.get_future().wait();
  now_ = first + allowed + 1;
  EXPECT_EQ(200, post(polled(kPoll)).status);
  auto changing = std::async(std::launch::async, [&] { return post(polled(kPoll + 1)); });
  EXPECT_TRUE(yurn::test::eventually([&] { return agent()->poll == kPoll + 1; }));
  release.set_value();
  EXPECT_EQ(200, changing.get().status);
  drain();
  EXPECT_EQ(kPoll + 1, count("SELECT poll FROM host WHERE id=" + host));
  EXPECT_EQ(first + allowed + 1, count("SELECT servicemodified FROM host WHERE id=" + host));
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM host WHERE updated_at<>1 AND id=" + host));
  EXPECT_EQ(count("SELECT COUNT(*) FROM service WHERE hostid=" + host),
            count("SELECT COUNT(*) FROM service WHERE updated_at<>1 AND hostid=" + host));
}

// A host row another session holds (a transaction left open at a database
// prompt) holds up only its own host's writes: another agent's report with
// an event is stored and answered while the row is held, though the bound on
// a held row is far longer than the test. The held host's write waited on
// the queue for the bound, and again with each of its agent's reports, so
// every report with an event waited behind it. Its change is written once
// the row is let go, by the one session that waits for the row. SQLite has
// one write lock for the whole database, which holds every writer alike.
TEST_P(CollectorServletTest, AHostRowAnotherSessionHoldsHoldsUpNoOtherAgent) {
  if (GetParam() == dunnel::test::Dialect::SQLite)
    GTEST_SKIP() << "one write lock holds every writer, the events' too";
  accepted(report(kServices));
  accepted(report(kServices, "agent-2"));
  const std::string held = std::to_string(agent()->id);
  const std::string other = std::to_string(agent("agent-2")->id);
  hosts().setLockWait(std::chrono::minutes(10));
  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  holder->beginTransaction();
  holder->executeQuery("SELECT id FROM host WHERE id=" + held + " FOR UPDATE;");

  // The held agent reports a new name twice; the other an event after each.
  for (const std::string name : {"moved", "moved-again"}) {
    EXPECT_EQ(200, post(report("<server><localhostname>" + name + "</localhostname></server>" +
                               kServices))
                       .status);
    auto reporting = std::async(std::launch::async, [&] {
      return post(report(kServices + event(512, 0, "rootfs", 1, ++now_), "agent-2"));
    });
    // Far below the bound: the event does not wait for the held row.
    ASSERT_EQ(std::future_status::ready, reporting.wait_for(std::chrono::seconds(60)));
    yurn::test::Reply reply = reporting.get();
    EXPECT_EQ(200, reply.status) << reply.body;
    EXPECT_EQ("", reply.body);
  }
  // Committed while the row is still held, seen by another session.
  EXPECT_EQ(2, count("SELECT COUNT(*) FROM event WHERE event=512 AND hostid=" + other));
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM host WHERE nameid=" + std::to_string(id("moved"))));
  EXPECT_EQ(1u, hosts().held());
  // One session waits for the row, the one that writes it once it is free.
  const std::string waiting = dunnel::test::pick<std::string>(
      GetParam(), "",
      "SELECT COUNT(*) FROM pg_stat_activity WHERE datname=current_database() AND "
      "wait_event_type='Lock' AND query LIKE 'UPDATE host%'",
      "SELECT COUNT(*) FROM information_schema.processlist WHERE db=DATABASE() AND info LIKE "
      "'UPDATE host%'");
  EXPECT_TRUE(yurn::test::eventually([&] { return count(waiting) == 1; }));

  holder->rollback();
  holder = {};
  EXPECT_TRUE(yurn::test::eventually([&] { return hosts().held() == 0; }));
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM host WHERE id=" + held +
                     " AND nameid=" + std::to_string(id("moved-again"))));
  EXPECT_FALSE(agent()->syncStatus & (HostObject::kSyncQueued | HostObject::kSyncFailed));
  // Its writes go through the queue again.
  accepted(report("<server><localhostname>back</localhostname></server>" + kServices));
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM host WHERE id=" + held +
                     " AND nameid=" + std::to_string(id("back"))));
}

// On SQLite every write takes the database's one lock: a host write on the
// queue waits for it as any other write does, up to the busy time-out,
// rather than fail at once as it does on a row another session holds.
TEST_P(CollectorServletTest, OnSQLiteAQueuedHostWriteWaitsForTheLockAnotherWriterHolds) {
  if (GetParam() != dunnel::test::Dialect::SQLite) GTEST_SKIP() << "rows are held one by one";
  accepted(report(kServices));
  const std::string host = std::to_string(agent()->id);
  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  holder->beginTransaction();
  holder->execute("UPDATE host SET description='held' WHERE id=" + host + ";");
  // A restarted agent: its host row changes, and no new name is stored
  // first (that store would wait for the lock and shield the host's write).
  auto reporting = std::async(std::launch::async, [&] {
    return post(report(kServices + event(512, 0, "rootfs", 1, ++now_), "agent-1", 200));
  });
  // Held well within the busy time-out. The pause only lets the writes meet
  // the lock: were it too short, the test would prove less, never fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  holder->rollback();
  holder = {};
  yurn::test::Reply reply = reporting.get();
  EXPECT_EQ(200, reply.status) << reply.body;
  // The report's event may go ahead of its host's queued write.
  EXPECT_TRUE(yurn::test::eventually([&] {
    return count("SELECT COUNT(*) FROM host WHERE id=" + host + " AND incarnation=200") == 1 &&
           !(agent()->syncStatus & HostObject::kSyncQueued);
  }));
  EXPECT_FALSE(agent()->syncStatus & HostObject::kSyncFailed);
}

// An administrator's edit of a host whose row another session holds is
// answered as the row's bound has it: saved once the row is let go within
// the bound, and refused when the bound passes first, the host's write then
// still waiting for the row and done once it is let go (with the edit put
// back, what is stored).
TEST_P(CollectorServletTest, AnEditOfAHeldHostIsAnsweredWithinTheRowsBound) {
  if (GetParam() == dunnel::test::Dialect::SQLite)
    GTEST_SKIP() << "one write lock holds every writer, the events' too";
  accepted(report(kServices));
  const std::int64_t hostid = agent()->id;
  const std::string host = std::to_string(hostid);
  const struct {
    const char *name;
    std::chrono::milliseconds bound;
    bool releasedWithin;
    int status;
  } cases[] = {
      {"let go within the bound", std::chrono::minutes(10), true, 200},
      {"held past the bound", std::chrono::milliseconds(300), false, 500},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    hosts().setLockWait(c.bound);
    dunnel::PooledConnection holder = pool_->getConnectionOrException();
    holder->beginTransaction();
    holder->executeQuery("SELECT id FROM host WHERE id=" + host + " FOR UPDATE;");
    auto editing = std::async(std::launch::async, [&] {
      return saveHost(hostid, "hostname=agent-1&description=" + std::string(c.name));
    });
    if (c.releasedWithin) {
      // The edit's write met the row and waits for it.
      EXPECT_TRUE(yurn::test::eventually([&] { return hosts().held() == 1; }));
      EXPECT_NE(std::future_status::ready, editing.wait_for(std::chrono::seconds(0)));
      holder->rollback();
    }
    // Far beyond the short bound.
    ASSERT_EQ(std::future_status::ready, editing.wait_for(std::chrono::seconds(60)));
    yurn::test::Reply reply = editing.get();
    EXPECT_EQ(c.status, reply.status) << reply.body;
    if (c.status != 200)
      EXPECT_EQ(0u,
                reply.body.find(R"({"error":"SQLException: update of the database failed (id=)" +
                                host + ") -- "))
          << reply.body;
    if (!c.releasedWithin) {
      EXPECT_EQ(1u, hosts().held());
      holder->rollback();
    }
    holder = {};
    EXPECT_TRUE(yurn::test::eventually([&] { return hosts().held() == 0; }));
    // The refused edit was put back: the first edit stays.
    EXPECT_EQ(cases[0].name, text("SELECT description FROM host WHERE id=" + host));
  }
}

// An administrator deletes a host while the database holds the delete up
// (a row lock on the servers, a held queue on SQLite), the agent reports
// meanwhile with an event and a new name, and then the delete fails (its
// connection ended on the servers, refused by a trigger on SQLite). The
// agent keeps its one host: the report met it, its event went in, the
// administrator is told the delete failed, the new name is written, and the
// host is the same after a restart. A second host of the agent, made by the
// report, would have had its row refused by the old one's for good.
TEST_P(CollectorServletTest, AHostWhoseDeleteFailsWhileItsAgentReportsStaysItsOneHost) {
  // Its names known, the report queues its event alone.
  id("renamed");
  id("again");
  accepted(report(kServices));
  const std::int64_t hostid = agent()->id;
  const std::string host = std::to_string(hostid);
  auto execute = [&](const std::string &sql) { pool_->getConnectionOrException()->execute(sql); };

  // Holding the delete up, for longer than the test takes: it is ended
  // below.
  hosts().setLockWait(std::chrono::minutes(10));
  std::promise<void> release;
  dunnel::PooledConnection holder;
  if (GetParam() == dunnel::test::Dialect::SQLite) {
    ASSERT_TRUE(test::held(*queue_, release.get_future().share()));
  } else {
    holder = pool_->getConnectionOrException();
    holder->beginTransaction();
    holder->executeQuery("SELECT id FROM host WHERE id=" + host + " FOR UPDATE;");
  }
  std::optional<yurn::test::Reply> deleted;
  std::jthread administrator(
      [&] { deleted = postForm("/admin/hosts/delete", basic("admin:secret"), "id=" + host); });
  const std::string waiting = deletesWaiting(GetParam());
  EXPECT_TRUE(yurn::test::eventually([&] {
    return (agent()->syncStatus & HostObject::kDeletePending) &&
           (waiting.empty() || count(waiting) == 1);
  }));
  const int queued = queue_->size();

  std::optional<yurn::test::Reply> reported;
  std::jthread reporter([&] {
    reported = post(report("<server><localhostname>renamed</localhostname></server>" + kServices +
                           event(512, 0, "rootfs", 1, 1699999995)));
  });
  // Its event waits behind the delete on SQLite; on the servers the delete
  // waits for the row off the queue, and the event is stored meanwhile.
  if (GetParam() == dunnel::test::Dialect::SQLite) {
    EXPECT_TRUE(yurn::test::eventually([&] { return queue_->size() == queued + 1; }));
  } else {
    reporter.join();
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM event WHERE event=512 AND hostid=" + host));
    EXPECT_TRUE(yurn::test::eventually([&] { return count(waiting) == 1; }));
  }
  EXPECT_EQ(hostid, agent()->id);

  switch (GetParam()) {
    case dunnel::test::Dialect::SQLite:
      execute(dunnel::test::refusing(GetParam(), "refuse", "DELETE", "host"));
      release.set_value();
      break;
    case dunnel::test::Dialect::PostgreSQL:
      EXPECT_EQ(1, count("SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                         "datname=current_database() AND wait_event_type='Lock' AND query LIKE "
                         "'DELETE FROM host%'"));
      break;
    case dunnel::test::Dialect::MySQL:
      execute("KILL CONNECTION " +
              std::to_string(count("SELECT id FROM information_schema.processlist WHERE "
                                   "db=DATABASE() AND info LIKE 'DELETE FROM host%'")));
      break;
  }
  administrator.join();
  if (reporter.joinable()) reporter.join();
  // The renamed host's write meets the held row and waits for it apart.
  drain();
  if (holder) holder->rollback();
  holder = {};
  EXPECT_TRUE(yurn::test::eventually([&] { return hosts().held() == 0; }));
  if (GetParam() == dunnel::test::Dialect::SQLite)
    execute(dunnel::test::notRefusing(GetParam(), "refuse", "host"));
  drain();

  EXPECT_EQ(500, deleted->status);
  EXPECT_EQ(0u,
            deleted->body.find(R"({"error":"SQLException: delete from the database failed (id=)" +
                               host + ") -- "))
      << deleted->body;
  EXPECT_EQ(200, reported->status) << reported->body;
  EXPECT_EQ("", reported->body);
  EXPECT_EQ(1, hosts().number());
  EXPECT_EQ(hostid, agent()->id);
  EXPECT_EQ(host, text("SELECT id FROM host WHERE tavroid='agent-1'"));
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM host"));
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM host WHERE nameid=" + std::to_string(id("renamed"))));
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM event WHERE event=512 AND hostid=" + host));
  EXPECT_EQ(std::string::npos, errorLog().find("duplicate TavroID")) << errorLog();
  // The agent's reports go on being written to it.
  accepted(report("<server><localhostname>again</localhostname></server>" + kServices +
                  event(512, 0, "rootfs", 1, 1699999996)));
  EXPECT_EQ(2, count("SELECT COUNT(*) FROM event WHERE event=512 AND hostid=" + host));
  restart();
  EXPECT_EQ(1, hosts().number());
  EXPECT_EQ(hostid, agent()->id);
  EXPECT_EQ(id("again"), agent()->nameId);
}

// An administrator's delete of a host whose row another session holds (a
// transaction left open at a database prompt) waits for the row off the
// queue: other agents' reports with events are answered and their events
// stored meanwhile, though the bound is far longer than the test. The
// delete is answered as the row's bound has it: done once the row is let go
// within the bound, refused when the bound passes first, the host then kept
// and the change its agent reported meanwhile written. The delete held the
// queue, and every report with an event behind it, for the whole bound.
// SQLite's one write lock holds every writer alike: there the delete waits
// on the queue, as before.
TEST_P(CollectorServletTest, ADeleteOfAHostAnotherSessionHoldsHoldsUpNoOtherAgent) {
  const bool sqlite = GetParam() == dunnel::test::Dialect::SQLite;
  const struct {
    const char *name;
    std::chrono::milliseconds bound;
    bool releasedWithin;
  } cases[] = {
      {"let go within the bound", std::chrono::minutes(10), true},
      // MariaDB waits in whole seconds.
      {"held past the bound", std::chrono::seconds(3), false},
  };
  // Known, so that a report stores no name while the database is held.
  const std::int64_t kept = id("kept");
  accepted(report(kServices, "agent-2"));
  const std::string other = std::to_string(agent("agent-2")->id);
  const std::string waiting = deletesWaiting(GetParam());
  int events = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The first case's delete took the agent's host: its report makes it anew.
    accepted(report(kServices));
    const std::int64_t hostid = agent()->id;
    const std::string host = std::to_string(hostid);
    hosts().setLockWait(c.bound);
    // Before the holder: a failed check lets the row go first.
    std::future<yurn::test::Reply> deleting;
    dunnel::PooledConnection holder = pool_->getConnectionOrException();
    holder->beginTransaction();
    if (sqlite)
      holder->execute("UPDATE host SET description='held' WHERE id=" + host + ";");
    else
      holder->executeQuery("SELECT id FROM host WHERE id=" + host + " FOR UPDATE;");
    deleting = std::async(std::launch::async, [&] {
      return postForm("/admin/hosts/delete", basic("admin:secret"), "id=" + host);
    });
    EXPECT_TRUE(yurn::test::eventually(
        [&] { return (agent()->syncStatus & HostObject::kDeletePending) != 0; }));
    // Its agent renames it while the delete is under way.
    EXPECT_EQ(
        200,
        post(report("<server><localhostname>kept</localhostname></server>" + kServices)).status);
    if (!sqlite) {
      EXPECT_TRUE(yurn::test::eventually([&] { return count(waiting) == 1; }));
      for (int sent = 0; sent < 2; sent++) {
        auto reporting = std::async(std::launch::async, [&] {
          return post(report(kServices + event(512, 0, "rootfs", 1, ++now_), "agent-2"));
        });
        // Far below the bound: the event does not wait for the held row.
        ASSERT_EQ(std::future_status::ready, reporting.wait_for(std::chrono::seconds(60)));
        yurn::test::Reply reply = reporting.get();
        EXPECT_EQ(200, reply.status) << reply.body;
        events++;
      }
      // Committed while the row is still held, seen by another session.
      EXPECT_EQ(events, count("SELECT COUNT(*) FROM event WHERE event=512 AND hostid=" + other));
    }
    if (c.releasedWithin) {
      EXPECT_NE(std::future_status::ready, deleting.wait_for(std::chrono::seconds(0)));
      holder->rollback();
    }
    // Far beyond the short bound.
    ASSERT_EQ(std::future_status::ready, deleting.wait_for(std::chrono::seconds(60)));
    yurn::test::Reply reply = deleting.get();
    if (c.releasedWithin) {
      EXPECT_EQ(200, reply.status) << reply.body;
      EXPECT_FALSE(hosts().has(hostid));
      EXPECT_FALSE(agent());
      EXPECT_EQ(0, count("SELECT COUNT(*) FROM host WHERE id=" + host));
      continue;
    }
    EXPECT_EQ(500, reply.status);
    EXPECT_EQ(0u,
              reply.body.find(R"({"error":"SQLException: delete from the database failed (id=)" +
                              host + ") -- "))
        << reply.body;
    EXPECT_TRUE(hosts().has(hostid));
    EXPECT_EQ(hostid, agent()->id);
    holder->rollback();
    holder = {};
    drain();
    EXPECT_TRUE(yurn::test::eventually([&] { return hosts().held() == 0; }));
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM host WHERE id=" + host +
                       " AND nameid=" + std::to_string(kept)));
    EXPECT_FALSE(agent()->syncStatus &
                 (HostObject::kDeletePending | HostObject::kSyncQueued | HostObject::kSyncFailed));
  }
}

TEST_P(CollectorServletTest, ANewIncarnationDropsWhatTheAgentNoLongerReports) {
  accepted(report(kServices));
  const std::string host = std::to_string(agent()->id);
  const std::string fewer = R"(<services><service name="sshd"><monitor>1</monitor></service>
</services>)";
  accepted(report(fewer));
  EXPECT_EQ(3, count("SELECT COUNT(*) FROM service WHERE hostid = " + host));
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM servicegroup WHERE hostid = " + host));
  accepted(report(fewer, "agent-1", 200));
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM service WHERE hostid = " + host +
                     " AND nameid = " + std::to_string(id("rootfs"))));
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM service WHERE hostid = " + host +
                     " AND nameid = " + std::to_string(id("tavro"))));
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM servicegroup WHERE hostid = " + host));
  EXPECT_EQ(nullptr, agent()->getServiceByNameId(id("rootfs")));
}

TEST_P(CollectorServletTest, HostStatusAndEventsFollowTheReports) {
  accepted(report(kServices));
  const std::string host = std::to_string(agent()->id);
  const std::string events = "SELECT COUNT(*) FROM event WHERE hostid = " + host;

  // A heartbeat event is the server's own; an agent's is dropped.
  accepted(report(kServices + event(0x100000, 3, "sshd", 0, now_ + 1)));
  EXPECT_EQ(0, count(events));

  // The agent stopped: the host is Inactive, and the event stored.
  accepted(report(kServices + event(0x10000, 5, "tavro", Config::Action::Stop, now_ + 5, 2)));
  EXPECT_EQ(Config::HostStatus::Inactive, agent()->status);
  EXPECT_EQ(now_ + 5, agent()->statusModified);
  EXPECT_EQ(1, count(events));
  // Any later report revives it.
  accepted(report(kServices));
  EXPECT_EQ(Config::HostStatus::Active, agent()->status);

  // An Ignored host stays so and keeps no events.
  agent()->status = Config::HostStatus::Ignored;
  accepted(report(kServices + event(512, 0, "rootfs", 1, now_ + 9)));
  EXPECT_EQ(Config::HostStatus::Ignored, agent()->status);
  EXPECT_EQ(1, count(events));
}

TEST_P(CollectorServletTest, AgentCredentialsAreComparedExactly) {
  const std::string first =
      "<server><credentials><username>admin</username><password>Secret</password>"
      "</credentials></server>" +
      kServices;
  accepted(report(first));
  std::string second = first;
  second.replace(second.find("Secret"), 6, "secret");
  second.replace(second.find("admin"), 5, "Admin");
  accepted(report(second, "agent-1", 200));
  EXPECT_EQ("Admin", agent()->uname);
  EXPECT_EQ("secret", agent()->password);
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM host WHERE password = 'secret'"));
}

TEST_P(CollectorServletTest, AgentsReportAtOnce) {
  constexpr int kAgents = 4, kReports = 5;
  std::vector<std::thread> agents;
  std::atomic<int> answered = 0;
  for (int a = 0; a < kAgents; a++)
    agents.emplace_back([&, a] {
      for (int r = 0; r < kReports; r++) {
        // Each also reports for one agent id they share, new at first.
        for (const std::string &agent : {"agent-" + std::to_string(a), std::string("shared")}) {
          const std::string body =
              report(kServices + event(512, 0, "rootfs", 1, now_ + r), agent, 100 + r);
          // A first report that met another one of its agent is sent again.
          int status;
          while ((status = post(body).status) == 503) {
          }
          if (status == 200) answered++;
        }
      }
    });
  for (std::thread &agent : agents) agent.join();
  drain();
  EXPECT_EQ(2 * kAgents * kReports, answered.load());
  EXPECT_EQ(kAgents + 1, hosts().number());
  EXPECT_EQ(kAgents + 1, count("SELECT COUNT(*) FROM host"));
  for (int a = 0; a < kAgents; a++) {
    Hosts::WriteBorrow host = agent(("agent-" + std::to_string(a)).c_str());
    ASSERT_TRUE(host);
    EXPECT_EQ(100 + kReports - 1, host->incarnation);
  }
}

// New agents' first reports queue their hosts' writes before their events;
// waiting together, their events still go to the database in one
// transaction, behind the one write of all their hosts.
TEST_P(CollectorServletTest, FirstReportsOfNewAgentsWaitingTogetherStoreTheirEventsTogether) {
  constexpr int kAgents = 4;
  std::promise<void> release;
  ASSERT_TRUE(test::held(*queue_, release.get_future().share()));
  const Events::Written before = events_->written();
  std::vector<std::future<int>> answers;
  for (int a = 0; a < kAgents; a++) {
    answers.push_back(std::async(std::launch::async, [this, a] {
      return post(report(kServices + event(512, 0, "rootfs", 1, now_), "new-" + std::to_string(a)))
          .status;
    }));
    // One after the other: each agent's host is made and its event queued
    // before the next reports.
    EXPECT_TRUE(yurn::test::eventually([&] {
      return events_->pending() == static_cast<std::size_t>(a + 1) && hosts().number() == a + 1;
    }));
  }
  release.set_value();
  for (std::future<int> &answer : answers) EXPECT_EQ(200, answer.get());
  drain();
  const Events::Written after = events_->written();
  EXPECT_EQ(after.events - before.events, kAgents);
  EXPECT_EQ(after.transactions - before.transactions, 1);
  EXPECT_EQ(kAgents, count("SELECT COUNT(*) FROM host"));
  EXPECT_EQ(kAgents, count("SELECT COUNT(*) FROM event e JOIN service s ON s.id = e.serviceid"));
}

TEST_P(CollectorServletTest, FirstReportsOfOneAgentAtOnceKeepEveryAcknowledgedEvent) {
  constexpr int kReports = 12, kRounds = 4;
  std::atomic<int> refusedHost = 0, refusedEvent = 0;
  for (int round = 0; round < kRounds; round++) {
    const std::string agent = "fresh-" + std::to_string(round);
    std::atomic<int> ready = 0, acknowledged = 0;
    std::vector<std::thread> reports;
    for (int r = 0; r < kReports; r++)
      reports.emplace_back([&, r] {
        const std::string body =
            report("<hostgroups><name>Fleet</name></hostgroups>" + kServices +
                       event(512, 0, "rootfs", 1, now_, 1, "report " + std::to_string(r)),
                   agent);
        // All at once, so that several find no host and make one.
        ready++;
        while (ready.load() < kReports) std::this_thread::yield();
        yurn::test::Reply reply = post(body);
        while (reply.status == 503) {
          EXPECT_NE(std::string::npos, reply.body.find("send it again")) << reply.body;
          (reply.body.find("being made") != std::string::npos ? refusedHost : refusedEvent)++;
          reply = post(body);
        }
        EXPECT_EQ(200, reply.status) << reply.body;
        if (reply.status == 200) acknowledged++;
      });
    for (std::thread &report : reports) report.join();
    drain();
    SCOPED_TRACE(agent);
    EXPECT_EQ(kReports, acknowledged.load());
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM host WHERE tavroid = '" + agent + "'"));
    // Every acknowledged report's event is stored, on the one host.
    EXPECT_EQ(kReports, count("SELECT COUNT(*) FROM event e JOIN host h ON h.id = e.hostid "
                              "WHERE h.tavroid = '" +
                              agent + "' AND e.message LIKE 'report %'"));
  }
  // Each kind of refusal is in the error log too (repeats of a line are
  // counted there, not written again).
  const std::string log = errorLog();
  if (refusedHost > 0)
    EXPECT_NE(std::string::npos, log.find("came while another report of its agent made the "
                                          "host -- answered 503, to be sent again\n"))
        << log;
  if (refusedEvent > 0)
    EXPECT_NE(std::string::npos,
              log.find("carried an event that could not be stored -- answered 503, to be sent "
                       "again\n"))
        << log;
  // No membership names a host that was made and dropped.
  EXPECT_EQ(kRounds, count("SELECT COUNT(*) FROM groupedhost"));
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM groupedhost WHERE hostid NOT IN (SELECT id FROM host)"));
}

// Reports whose events the database takes are acknowledged; one whose event
// it refuses is answered 503, to be sent again, and its neighbours are not.
TEST_P(CollectorServletTest, AReportWhoseEventIsRefusedIsAnsweredToBeSentAgain) {
  for (int a = 0; a < 3; a++) accepted(report(kServices, "agent-" + std::to_string(a)));
  pool_->getConnectionOrException()->execute(
      "CREATE UNIQUE INDEX event_once ON event (collectedsec);"
      "INSERT INTO event (id, hostid, collectedsec, active) VALUES (99999, 1, 1700000500, 0);");
  std::vector<std::thread> agents;
  std::vector<int> status(3);
  for (int a = 0; a < 3; a++)
    agents.emplace_back([&, a] {
      // Agent 1's event clashes with the row above.
      status[a] = post(report(kServices + event(512, 0, "rootfs", 1, 1700000000 + 500 * a),
                              "agent-" + std::to_string(a)))
                      .status;
    });
  for (std::thread &agent : agents) agent.join();
  drain();
  EXPECT_EQ(status, (std::vector<int>{200, 503, 200}));
  EXPECT_EQ(2, count("SELECT COUNT(*) FROM event WHERE id <> 99999"));
  EXPECT_NE(std::string::npos, errorLog().find("Event: database insert failed")) << errorLog();
  EXPECT_NE(std::string::npos,
            errorLog().find("Request from [127.0.0.1] carried an event that could not be stored "
                            "-- answered 503, to be sent again\n"))
      << errorLog();
}

// A report whose event's alert the database cannot queue (another session
// holds actionqueue, a row refused) is answered 503 and its event not
// stored: acknowledged, the alert was lost for good. Sent again once the
// database takes the rows, its event is stored once with its action once,
// also when sent once more.
TEST_P(CollectorServletTest, AReportWhoseEventsAlertCannotBeQueuedIsAnsweredToBeSentAgain) {
  const dunnel::test::Dialect dialect = GetParam();
  accepted(report(kServices));
  {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    // A program for every event.
    con->execute(
        "INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES "
        "(800, 1, 1, 'every event', 1, 1);"
        "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES "
        "(801, 800, 4, 0, 0);");
    rules_->refresh(*con);
  }
  hosts().setLockWait(std::chrono::milliseconds(1000));
  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  if (dialect == dunnel::test::Dialect::SQLite) {
    holder->execute(dunnel::test::refusing(dialect, "refuse", "INSERT", "actionqueue"));
  } else {
    holder->beginTransaction();
    holder->execute(dialect == dunnel::test::Dialect::PostgreSQL
                        ? "LOCK TABLE actionqueue IN SHARE MODE"
                        : "SELECT actionrowid FROM actionqueue FOR UPDATE");
  }
  const std::string sent = report(kServices + event(512, 0, "rootfs", 1, now_ + 5));
  const std::string events =
      "SELECT COUNT(*) FROM event WHERE event=512 AND hostid=" + std::to_string(agent()->id);
  const std::string actions =
      "SELECT COUNT(*) FROM actionqueue WHERE actionrowid=801 AND eventid IN (SELECT id FROM "
      "event WHERE event=512)";
  EXPECT_EQ(503, post(sent).status);
  if (dialect == dunnel::test::Dialect::SQLite)
    holder->execute(dunnel::test::notRefusing(dialect, "refuse", "actionqueue"));
  else
    holder->rollback();
  holder = {};
  hosts().setLockWait(LockWait::kDefault);
  EXPECT_EQ(0, count(events));
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM actionqueue"));
  EXPECT_NE(std::string::npos, errorLog().find("Event: rules processing failed (hostid=" +
                                               std::to_string(agent()->id)))
      << errorLog();
  for (int again = 0; again < 2; again++) {
    accepted(sent);
    EXPECT_EQ(1, count(events));
    EXPECT_EQ(1, count(actions));
  }
}

// An event whose host an administrator deletes while the event waits for
// its store is answered 503: sent again, the report makes the host anew and
// its event is stored. An event naming a service its report does not list
// is not stored and answered 200, as nothing would make the service; both
// are logged.
TEST_P(CollectorServletTest, AnEventWhoseHostOrServiceIsGoneIsLoggedAndForADeletedHostSentAgain) {
  accepted(report(kServices));
  const std::int64_t hostid = agent()->id;
  std::promise<void> release;
  ASSERT_TRUE(test::held(*queue_, release.get_future().share()));
  std::optional<yurn::test::Reply> deleted, reported;
  const int held = queue_->size();
  std::jthread administrator([&] {
    deleted =
        postForm("/admin/hosts/delete", basic("admin:secret"), "id=" + std::to_string(hostid));
  });
  // The delete marks its host before it queues its operation: an event
  // queued in between would go before the delete.
  EXPECT_TRUE(yurn::test::eventually(
      [&] { return (agent()->syncStatus & HostObject::kDeletePending) && queue_->size() > held; }));
  const int queued = queue_->size();
  const std::string sent = report(kServices + event(512, 0, "rootfs", 1, now_ + 5));
  std::jthread reporter([&] { reported = post(sent); });
  // Its event waits behind the delete.
  EXPECT_TRUE(yurn::test::eventually([&] { return queue_->size() > queued; }));
  release.set_value();
  administrator.join();
  reporter.join();
  EXPECT_EQ(200, deleted->status) << deleted->body;
  EXPECT_EQ(503, reported->status) << reported->body;
  EXPECT_NE(std::string::npos,
            errorLog().find("Event: the event's host is gone, the event is not stored (hostid=" +
                            std::to_string(hostid) +
                            ", service_nameid=" + std::to_string(id("rootfs")) + ")\n"))
      << errorLog();
  accepted(sent);
  EXPECT_NE(hostid, agent()->id);
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM event WHERE event=512"));
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM event WHERE hostid=" + std::to_string(agent()->id)));

  accepted(report(kServices + event(512, 0, "nosuch", 1, now_ + 35)));
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM event WHERE event=512"));
  EXPECT_NE(std::string::npos,
            errorLog().find("Event: the event's host has no such service, the event is not "
                            "stored (hostid=" +
                            std::to_string(agent()->id) +
                            ", service_nameid=" + std::to_string(id("nosuch")) + ")\n"))
      << errorLog();
}

// An agent whose report's answer did not reach it (the server killed after
// the commit, the connection dropped) sends the report again as it was: it
// is answered as stored, also after a restart, and its event is stored
// once. A later event of the same check is stored.
TEST_P(CollectorServletTest, AReportSentAgainAsItWasStoresItsEventOnce) {
  accepted(report(kServices));
  const std::string sent = report(kServices + event(512, 0, "rootfs", 1, now_ + 5));
  const std::string events =
      "SELECT COUNT(*) FROM event WHERE event = 512 AND hostid = " + std::to_string(agent()->id);
  accepted(sent);
  accepted(sent);
  EXPECT_EQ(1, count(events));
  restart();
  accepted(sent);
  EXPECT_EQ(1, count(events));
  EXPECT_NE(std::string::npos,
            errorLog().find("Event: 1 events sent again were already stored, they are not "
                            "stored twice"))
      << errorLog();
  accepted(report(kServices + event(512, 0, "rootfs", 1, now_ + 35)));
  EXPECT_EQ(2, count(events));
  // Copies sent at once, as by an agent tired of waiting: one is stored.
  constexpr int kCopies = 8;
  const std::string copied = report(kServices + event(512, 0, "rootfs", 1, now_ + 65));
  std::atomic<int> ready = 0;
  std::vector<std::thread> copies;
  for (int c = 0; c < kCopies; c++)
    copies.emplace_back([&] {
      ready++;
      while (ready.load() < kCopies) std::this_thread::yield();
      EXPECT_EQ(200, post(copied).status);
    });
  for (std::thread &copy : copies) copy.join();
  drain();
  EXPECT_EQ(3, count(events));
}

// An agent whose clock is off dates its events more than a day ahead or
// before 1970: such an event is stored at the time its report came, and its
// report sent again later is told by the time the agent gave, so that the
// event is stored and meets the rules once, also after a restart. Two events
// of such an agent are two, also when they come in one second.
TEST_P(CollectorServletTest, AnEventDatedOutOfRangeAndSentAgainLaterIsStoredOnce) {
  // A rule for every event: each stored event queues its program once.
  pool_->getConnectionOrException()->execute(
      "INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES "
      "(7000, 1, 1, 'all', 1, 1);"
      "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES "
      "(7001, 7000, 1, 0, 0);");
  restart();
  accepted(report(kServices));
  const std::string events =
      "SELECT COUNT(*) FROM event WHERE hostid = " + std::to_string(agent()->id);
  constexpr long long kDays2 = 2 * 86400;
  struct Case {
    const char *what;
    // The agent's times, from the first report's receive time unless
    // absolute, and the seconds between the reports.
    long long first, second;
    bool absolute;
    long long after;
    bool restart;  // between the reports
    int rows;
  } cases[] = {
      {"two days ahead, sent again 2.5 s later", kDays2, kDays2, false, 3, false, 1},
      {"two days ahead, sent again after a restart", kDays2, kDays2, false, 3, true, 1},
      {"before 1970, sent again", -5, -5, true, 3, false, 1},
      {"before 1970, sent again after a restart", -5, -5, true, 3, true, 1},
      {"a normal time, sent again", -60, -60, false, 3, false, 1},
      {"two events of a clock-off agent in one second", kDays2, kDays2 + 30, false, 0, false, 2},
      {"two events of a clock-off agent", kDays2, kDays2 + 30, false, 3, false, 2},
      {"two events of a clock-off agent after a restart", kDays2, kDays2 + 30, false, 3, true, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    pool_->getConnectionOrException()->execute("DELETE FROM actionqueue; DELETE FROM event;");
    const long long received = now_ += 10;
    const long long base = c.absolute ? 0 : received;
    accepted(report(kServices + event(512, 0, "rootfs", 1, base + c.first)));
    now_ += c.after;
    if (c.restart) restart();
    accepted(report(kServices + event(512, 0, "rootfs", 1, base + c.second)));
    EXPECT_EQ(c.rows, count(events));
    EXPECT_EQ(c.rows, count("SELECT COUNT(*) FROM actionqueue"));
    // Stored at the time the agent gave, or else at the first receive time.
    const bool inRange = !c.absolute && c.first < 86400;
    EXPECT_EQ(inRange ? received + c.first : received,
              count("SELECT MIN(collectedsec) FROM event"));
  }
}

TEST_P(CollectorServletTest, ReportsInAnEightBitEncodingAreStoredAsTheAgentMeantThem) {
  // Latin-1 bytes, not UTF-8: "café", "«déjà»".
  accepted(
      report("<platform><name>caf\xe9</name></platform><services><service name=\"d\xe9j\xe0\">"
             "<type>3</type><monitor>1</monitor></service></services>" +
             event(2, 3, "d\xe9j\xe0", 1, 1699999990, 1,
                   "\xab"
                   "d\xe9j\xe0\xbb")));
  EXPECT_EQ("caf\u00e9", text("SELECT platformname FROM host WHERE tavroid = 'agent-1'"));
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM name WHERE name = 'd\u00e9j\u00e0'"));
  EXPECT_EQ("\u00abd\u00e9j\u00e0\u00bb", text("SELECT message FROM event"));

  // What US-ASCII cannot hold, and bytes that are no UTF-8, are U+FFFD.
  std::string ascii = report("<platform><name>caf\xe9</name></platform>", "agent-2");
  ascii.replace(ascii.find("ISO-8859-1"), 10, "US-ASCII");
  accepted(ascii);
  EXPECT_EQ("caf\uFFFD", text("SELECT platformname FROM host WHERE tavroid = 'agent-2'"));
  std::string utf8 = report("<platform><name>\u00fcber \xff</name></platform>", "agent-3");
  utf8.replace(utf8.find("ISO-8859-1"), 10, "UTF-8");
  accepted(utf8);
  EXPECT_EQ("\u00fcber \uFFFD", text("SELECT platformname FROM host WHERE tavroid = 'agent-3'"));
}

TEST_P(CollectorServletTest, AReportWithCodesOutsideTheTablesIsServedAlsoAfterARestart) {
  const std::string odd = R"(<services>
<service name="odd"><type>9</type><monitor>1</monitor><status>0</status><pendingaction>8</pendingaction>
</service>
<service name="negative"><type>-1</type><monitor>5</monitor><status>0</status>
<pendingaction>-1</pendingaction></service>
<service name="sshd"><type>3</type><monitor>1</monitor><status>0</status><pendingaction>2</pendingaction>
</service></services>
<event><collected_sec>1699999990</collected_sec><service>odd</service><type>12</type>
<id>1073741824</id><state>9</state><action>99</action><message>odd codes</message></event>)";
  accepted(report(odd));
  const std::string host = std::to_string(agent()->id);
  const std::string eventId = text("SELECT id FROM event");
  const std::string admin = basic("admin:secret");
  auto answers = [&](bool restarted) {
    SCOPED_TRACE(restarted ? "after the restart" : "before the restart");
    std::vector<std::string> paths = {
        "/api/2/status/hosts/summary", "/status/hosts/", "/status/hosts/detail?id=" + host,
        "/api/2/reports/events/list", "/api/2/reports/events/get?id=" + eventId};
    for (const char *sort : {"led", "hostname", "events", "cpu", "mem", "status"})
      for (const char *dir : {"asc", "desc"})
        paths.push_back(std::string("/api/2/status/hosts/list?sort=") + sort + "&dir=" + dir);
    for (const char *sort : {"led", "type", "name", "status", "events"})
      for (const char *dir : {"asc", "desc"})
        paths.push_back("/api/2/status/hosts/get?id=" + host + "&sort=" + sort + "&dir=" + dir);
    for (const std::string &path : paths) {
      SCOPED_TRACE(path);
      yurn::test::Reply reply = request("GET", path, admin);
      ASSERT_EQ(200, reply.status) << reply.body;
      if (path.find("/api/") != std::string::npos) EXPECT_NO_THROW(test::Flat{reply.body});
    }
    test::Flat services(
        request("GET", "/api/2/status/hosts/get?id=" + host + "&sort=name&dir=asc", admin).body);
    // negative, odd, sshd, tavro: an unknown type shows its number, and the
    // status text leaves out what has no text.
    EXPECT_EQ(R"("-1")", services["records.host.services.0.type"]);
    EXPECT_EQ("\" (Waiting)\"", services["records.host.services.0.status"]);
    EXPECT_EQ(R"("9")", services["records.host.services.1.type"]);
    EXPECT_EQ(R"("")", services["records.host.services.1.status"]);
    EXPECT_EQ(restarted ? R"("Running")" : R"("Running - Restart pending")",
              services["records.host.services.2.status"]);
    test::Flat event(request("GET", "/api/2/reports/events/get?id=" + eventId, admin).body);
    EXPECT_EQ(R"("12")", event["servicetype"]);
    EXPECT_EQ(R"("1073741824")", event["event"]);
    EXPECT_EQ(R"("99")", event["action"]);
  };
  answers(false);
  restart();
  answers(true);
  // And the agent's next report is taken as before.
  accepted(report(odd));
}

// Agents may report one name for two hosts. The administrator saves either
// with its name as it is, but renames no host to a name another one has, and
// of renames to one new name at once only one passes.
TEST_P(CollectorServletTest, TheHostEditorKeepsANameAgentsShareButRenamesToNoTakenName) {
  const std::pair<const char *, const char *> agents[] = {
      {"agent-1", "alpha"}, {"agent-2", "alpha"}, {"agent-3", "beta"}};
  std::vector<std::int64_t> ids;
  for (const auto &[agent, name] : agents) {
    accepted(
        report(std::string("<server><localhostname>") + name + "</localhostname></server>", agent));
    Hosts::WriteBorrow host = this->agent(agent);
    ASSERT_TRUE(host);
    ids.push_back(host->id);
  }
  auto named = [&](std::int64_t host, const char *name) {
    return count("SELECT COUNT(*) FROM host WHERE id = " + std::to_string(host) +
                 " AND nameid = " + std::to_string(id(name)));
  };

  yurn::test::Reply saved = saveHost(ids[0], "hostname=alpha&status=1");
  EXPECT_EQ(200, saved.status) << saved.body;
  drain();
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM host WHERE status = 1 AND uname = 'agent' AND id = " +
                     std::to_string(ids[0])));
  EXPECT_EQ(1, named(ids[0], "alpha"));

  yurn::test::Reply refused = saveHost(ids[2], "hostname=alpha&status=1");
  EXPECT_EQ(409, refused.status);
  EXPECT_EQ(R"({"error":"hostname: Host exists already. Please choose another name"})",
            refused.body);
  drain();
  EXPECT_EQ(1,
            count("SELECT COUNT(*) FROM host WHERE status = 0 AND id = " + std::to_string(ids[2])));
  EXPECT_EQ(1, named(ids[2], "beta"));

  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE(round);
    const std::string name = "renamed-" + std::to_string(round);
    std::atomic<int> ready = 0;
    std::vector<int> statuses(ids.size());
    std::vector<std::thread> editors;
    for (std::size_t i = 0; i < ids.size(); i++)
      editors.emplace_back([&, i] {
        ready++;
        while (ready.load() < static_cast<int>(ids.size())) std::this_thread::yield();
        statuses[i] = saveHost(ids[i], "hostname=" + name).status;
      });
    for (std::thread &editor : editors) editor.join();
    EXPECT_EQ(1, std::count(statuses.begin(), statuses.end(), 200));
    EXPECT_EQ(2, std::count(statuses.begin(), statuses.end(), 409));
    drain();
    EXPECT_EQ(
        1, count("SELECT COUNT(*) FROM host WHERE nameid = " + std::to_string(id(name.c_str()))));
  }
}

// What the model holds in memory only (the system's current figures and the
// agent's uptime) is unknown after a restart until the agent reports again:
// null in the host's record, never an invented 0.
TEST_P(CollectorServletTest, AHostSilentSinceARestartShowsItsLiveFiguresUnknown) {
  const std::string system = report(
      "<server><uptime>7260</uptime><poll>60</poll></server><services>"
      "<service name=\"box\"><type>5</type><monitor>1</monitor><status>0</status><system>"
      "<cpu><user>12.5</user><system>3.5</system><wait>0.5</wait></cpu><memory>"
      "<percent>40.0</percent><kilobyte>86339955</kilobyte></memory></system></service>"
      "</services>");
  accepted(system);
  const std::string host = std::to_string(agent()->id);
  const std::string admin = basic("admin:secret");
  auto figures = [&] {
    test::Flat record(request("GET", "/api/2/status/hosts/get?id=" + host, admin).body);
    test::Flat list(request("GET", "/api/2/status/hosts/list", admin).body);
    std::vector<std::string> values = record.column("records.host.services.0.statistics", "value");
    return std::vector<std::string>{record["records.host.tavro.uptime"], list["records.0.cpu"],
                                    list["records.0.mem"], values.empty() ? "" : values.front()};
  };
  std::vector<std::string> before = figures();
  EXPECT_EQ(R"("2h, 1m")", before[0]);
  EXPECT_EQ("16.5", before[1]);
  EXPECT_EQ("40", before[2]);
  EXPECT_NE("null", before[3]);

  restart();
  EXPECT_EQ(1, agent()->statusHeartbeat);
  std::vector<std::string> after = figures();
  EXPECT_EQ("null", after[0]);
  // Statistics the model read back have no value yet, but for the agent's
  // address, which the host's row keeps; when it was logged is lost, its
  // record never stored.
  test::Flat record(request("GET", "/api/2/status/hosts/get?id=" + host, admin).body);
  int addresses = 0;
  for (const auto &[path, value] : record.fields()) {
    if (!path.ends_with(".value")) continue;
    const std::string statistic = path.substr(0, path.size() - std::string_view(".value").size());
    if (record[statistic + ".type"] == "79") {
      addresses++;
      EXPECT_EQ(R"("127.0.0.1")", value) << path;
      EXPECT_EQ("null", record[statistic + ".time"]) << path;
    } else {
      EXPECT_EQ("null", value) << path;
    }
  }
  EXPECT_EQ(1, addresses);

  // The next report makes them known again.
  accepted(system);
  EXPECT_EQ(before, figures());
}

INSTANTIATE_TEST_SUITE_P(Databases, CollectorServletTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
