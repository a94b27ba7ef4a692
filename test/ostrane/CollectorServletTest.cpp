// The collector behind the real connector on loopback, in a context made
// from the repository's webapps/collector (its web.xml demands Basic login
// against the realm), over the whole model on each database: reports create
// and change hosts, services, groups, memberships and events as agents'
// accounts allow; refused and failed reports leave nothing behind and never
// keep a host locked.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NetSupport.hpp"
#include "ServletTestSupport.hpp"
#include "core/Config.hpp"
#include "core/Events.hpp"
#include "core/GroupedHostObject.hpp"
#include "core/RuleManager.hpp"
#include "log/Error.hpp"
#include "ostrane/CollectorServlet.hpp"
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
                  int state = 1) {
  return "<event><collected_sec>" + std::to_string(collected) +
         "</collected_sec><collected_usec>5</collected_usec><service>" + service +
         "</service><type>" + std::to_string(type) + "</type><id>" + std::to_string(id) +
         "</id><state>" + std::to_string(state) + "</state><action>" + std::to_string(action) +
         "</action><message>what happened</message></event>";
}

const std::string kServices = R"(<services>
<service name="sshd"><type>3</type><monitor>1</monitor><status>0</status><pid>42</pid></service>
<service name="rootfs"><type>0</type><monitor>1</monitor><status>512</status></service>
</services><servicegroups><servicegroup name="base"><service>sshd</service>
<service>rootfs</service></servicegroup></servicegroups>)";

class CollectorServletTest : public test::ServletFixture {
 protected:
  CollectorServletTest() : ServletFixture(seed(), 8) {}

  void SetUp() override {
    ServletFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(path("logs"));
    yurn::Error::init(path("logs/error.log").c_str());
    scheduler_ = std::make_unique<yurn::Scheduler>(2);
    makeEventStore(*scheduler_);

    server_ = std::make_unique<test::ServletServer>(path());
    server_->addContext("/collector", OSTRANE_SOURCE_DIR "/webapps/collector")
        .addServlet("Collector", "/",
                    std::make_unique<CollectorServlet>(
                        *access_, manager_->hosts(), manager_->hostGroups(), *names_, *events_,
                        true, path("logs"), [this] { return now_.load(); }));
    yurn::HttpConnector &connector = server_->connector();
    connector.setPort(yurn::test::freePort());
    connector.setContentLengthLimit(64 * 1024);
    start();
  }

  void TearDown() override {
    stopServing();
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

  Hosts &hosts() { return manager_->hosts(); }
  Hosts::WriteBorrow agent(const char *id = "agent-1") { return hosts().getByTavroId(id); }
  std::int64_t id(const char *name) { return names_->id(name); }
  std::string errorLog() { return yurn::test::fileContents(path("logs/error.log")); }

  std::atomic<std::int64_t> now_ = 1700000000;
  std::unique_ptr<yurn::Scheduler> scheduler_;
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
        for (const std::string &agent : {"agent-" + std::to_string(a), std::string("shared")})
          if (post(report(kServices + event(512, 0, "rootfs", 1, now_ + r), agent, 100 + r))
                  .status == 200)
            answered++;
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

INSTANTIATE_TEST_SUITE_P(Databases, CollectorServletTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
