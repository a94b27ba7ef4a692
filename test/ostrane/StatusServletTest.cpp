// The host status servlet behind a real connector with Basic login, over a
// cached model of six hosts on a scratch database: the JSON of its three
// endpoints field by field, the cut to the hosts a viewer may see, paging,
// sorting, its pages and its error answers.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "JsonSupport.hpp"
#include "ServletTestSupport.hpp"
#include "core/Config.hpp"
#include "core/Hosts.hpp"
#include "core/Name.hpp"
#include "core/Statistics.hpp"
#include "json/JSON.hpp"
#include "ostrane/StatusServlet.hpp"

namespace ostrane {
namespace {

using test::basic;
using yurn::test::Reply;

// A complete header line for ask(), which puts further header lines straight behind it. The pages
// print the logged in user's id, so the tests tell the two accounts apart as 7 for the admin and
// 10 for the viewer.
const std::string kAsAdmin = basic("admin:secret");
const std::string kAsViewer = basic("viewer:secret");

// Hosts: alpha all well (green), beta silent (red), gamma with its one
// service down (red), delta inactive, epsilon ignored (both grey), zeta with
// one service of two down (orange). Group web holds alpha and gamma, group
// empty nobody. The viewer sees alpha and beta, with service actions on
// alpha only.
constexpr std::int64_t kAlpha = 201, kBeta = 202, kGamma = 203, kDelta = 204, kEpsilon = 205,
                       kZeta = 206, kWeb = 601, kEmpty = 602;

// The rows the tests count on. User 10 gets role 21, whose row 31 gives permission 2 on hosts 201
// and 202 and whose row 32 gives permission 4 on 201 alone; a host added to either row changes
// what the viewer tests expect. Name 109 belongs to no host or group: model() uses it as alpha's
// control file. The ipaddrin values matter too, since the address tests compare them after a
// restart.
std::string seed() {
  return test::usersSeed(
      "INSERT INTO name (id, name) VALUES (101, 'alpha'), (102, 'beta'), (103, 'gamma'), "
      "(104, 'delta'), (105, 'epsilon'), (106, 'zeta'), (107, 'web'), (108, 'empty'), "
      "(109, '/etc/tavrorc');"
      "INSERT INTO host (id, nameid, tavroid, ipaddrin, portin, poll, description) VALUES "
      "(201, 101, 'a1', '10.0.0.1', 2812, 30, ''), (202, 102, 'a2', '10.0.0.2', 2812, 30, ''), "
      "(203, 103, 'a3', '10.0.0.3', 2812, 30, ''), (204, 104, 'a4', '10.0.0.4', 2812, 30, ''), "
      "(205, 105, 'a5', '10.0.0.5', 2812, 30, ''), (206, 106, 'a6', '10.0.0.6', 2812, 30, '');"
      "INSERT INTO hostgroup (id, nameid) VALUES (601, 107), (602, 108);"
      "INSERT INTO groupedhost (groupid, hostid, origin) VALUES (601, 201, 0), (601, 203, 0);"
      "INSERT INTO roles (id, role, description, admin, active, builtin) VALUES "
      "(21, 'viewers', NULL, 0, 1, 0);"
      "INSERT INTO rolerow (id, roleid) VALUES (31, 21), (32, 21);"
      "INSERT INTO rolerowpermission (rolerowid, permission) VALUES (31, 2), (32, 4);"
      "INSERT INTO rolerowhost (rolerowid, hostid) VALUES (31, 201), (31, 202), (32, 201);"
      "INSERT INTO userroles (userid, roleid) VALUES (10, 21);");
}

using test::Flat;

class StatusServletTest : public test::ServletFixture {
 protected:
  StatusServletTest() : ServletFixture(seed(), 2) {}

  void SetUp() override {
    ServletFixture::SetUp();
    // A skip or a fatal failure in the base SetUp() only returns from that function, so it has to
    // be asked for here. Without the check model() would go on with a fixture that was not fully
    // set up.
    if (IsSkipped() || HasFatalFailure()) return;
    model();

    std::string docs = path("docs");
    std::filesystem::create_directories(docs + "/status/hosts");
    // Each page prints its own word and the user id handed to the template, so a body such as
    // "index user=7" proves both which page was chosen and who was logged in.
    yurn::test::writeFile(docs + "/status/hosts/index.csp",
                          "index user=<?cs var:Request.Param.RemoteUserId ?>");
    yurn::test::writeFile(docs + "/status/hosts/detail.csp",
                          "detail user=<?cs var:Request.Param.RemoteUserId ?>");
    serveStatus();
  }

  // The server stopped, its model loaded again from the database, served
  // again.
  void restart() {
    // Taken down in the reverse order of use: the servlets hold references to the runner and the
    // access manager, the runner was built on the access manager, and that one on the host groups
    // and users of the cache manager. Each goes before what it refers to, and the lines after
    // stop() build them up again the other way round. model() is not run again, so only what
    // reached the database is there afterwards.
    stopServing();
    runner_.reset();
    access_.reset();
    stop();
    CacheManagerFixture::start();
    access_ = std::make_unique<AccessManager>(*pool_, observable_, manager_->hostGroups(),
                                              manager_->users());
    runner_ = std::make_unique<Service>(*access_, *pool_);
    serveStatus();
  }

  // Used by SetUp() and by restart(). The servlets get references to the objects current at the
  // time of the call, so after those are replaced this has to run again. Two instances serve the
  // same hosts, one for the pages' addresses and one for the API's, and the tests switch between
  // the two prefixes.
  void serveStatus() {
    serve(path("docs"), {"/status/*", "/api/*"}, [this](yurn::Context &root) {
      for (const char *pattern : {"/status/hosts/*", "/api/2/status/hosts/*"})
        root.addServlet("StatusHostServlet", pattern,
                        std::make_unique<StatusServlet>(*runner_, *access_, manager_->hosts(),
                                                        manager_->hostGroups(), *names_));
    });
  }

  // What the agents' reports would have left in the model, written back so
  // that services and statistics have their ids.
  void model() {
    Hosts &hosts = manager_->hosts();
    auto set = [&](std::int64_t id, int status, int heartbeat, int up, int down, int events) {
      Hosts::WriteBorrow host = hosts.getForWrite(id);
      // A failed assertion leaves only this lambda, not model() or the test; the failure is still
      // recorded.
      ASSERT_TRUE(host);
      host->status = status;
      host->statusHeartbeat = heartbeat;
      host->serviceUp = up;
      host->serviceDown = down;
      host->events = events;
      // The borrow is moved into the update, so the host must not be touched through it after this
      // line.
      hosts.update(std::move(host));
    };
    set(kAlpha, 0, 1, 3, 0, 4);
    set(kBeta, 0, 0, 1, 0, 9);
    set(kGamma, 0, 1, 0, 1, 2);
    set(kDelta, 1, 1, 1, 0, 0);
    set(kEpsilon, 2, 1, 1, 0, 1);
    set(kZeta, 0, 1, 1, 1, 7);
    {
      Hosts::WriteBorrow alpha = hosts.getForWrite(kAlpha);
      alpha->platformName = "Linux";
      alpha->platformRelease = "6.1.0";
      // The quotes are there to be escaped in the JSON answer.
      alpha->platformVersion = "#1 SMP \"deb\"";
      alpha->platformMachine = "x86_64";
      alpha->platformCpu = 8;
      alpha->platformMemory = 16777216;
      alpha->platformSwap = 2097152;
      alpha->platformUptime = 90061;  // 1d, 1h, 1m
      // 3660 seconds are one hour and one minute, shown as "1h, 1m".
      alpha->agentUptime = 3660;
      alpha->version = "5.1";
      // The id of the seeded name '/etc/tavrorc', which the answer prints with its slashes
      // escaped.
      alpha->controlFileNameId = 109;
      alpha->startDelay = 5;
      // Each service is filled in completely before the next one is added, so no reference is used
      // across a further addService().
      ServiceObject &system = alpha->addService(names_->id("alpha"));
      system.type = Config::ServiceType::System;
      system.monitoringState = 1;
      system.events = 1;
      // The host list adds the types 1, 2 and 3 up to its cpu column: 10 + 5 + 2.5 = 17.5. Type 4
      // is its mem column, where 31.25 comes out with one decimal as 31.2, while the detail answer
      // keeps 31.25.
      system.setFloat(1, "", 1000, 10.0f);
      system.setFloat(2, "", 1000, 5.0f);
      system.setFloat(3, "", 1000, 2.5f);
      system.setFloat(4, "", 1000, 31.25f);
      // JSON has no way to write NaN, so this statistic must come out as null and not break the
      // document.
      system.setDouble(6, "", 1000, NAN);
      ServiceObject &web = alpha->addService(names_->id("web"));
      web.type = Config::ServiceType::Process;
      web.monitoringState = 1;
      web.status = 0x200;  // gone: its statistics are not shown
      web.everyType = ServiceObject::kEveryCycles;
      web.everyCycleNumber = 3;
      // Gives the service a value to hide: without it the empty statistics array in the answer
      // would prove nothing.
      web.setInt(10, "", 1000, 7);
      // The monitoring state is left unset, which makes this the service shown as "Not monitored"
      // with LED 1. Its name and the descriptor below carry quotes to be escaped.
      ServiceObject &disk = alpha->addService(names_->id("disk <\"root\">"));
      disk.type = Config::ServiceType::Filesystem;
      disk.everyType = ServiceObject::kNotEveryCron;
      disk.everyCron = "* 8-19 * * 1-5";
      // Too large for 32 bits, so a value cut short on its way to the JSON would show.
      disk.setLLong(30, "sda\"1", 1000, 123456789012LL);
      hosts.update(std::move(alpha));
    }
    {
      // Only the types 1 and 4 are set, so the list's cpu is the 40 of type 1 alone: parts that
      // are missing add nothing. A host with none of them shows -1.
      Hosts::WriteBorrow zeta = hosts.getForWrite(kZeta);
      ServiceObject &system = zeta->addService(names_->id("zeta"));
      system.type = Config::ServiceType::System;
      system.monitoringState = 1;
      system.setFloat(1, "", 1000, 40.0f);
      system.setFloat(4, "", 1000, 80.0f);
      hosts.update(std::move(zeta));
    }
    // Has to come after the last update: the tests compare the ids that services and statistics
    // get when they are written back.
    drain();
  }

  // Sends one request as the given user, the admin unless told otherwise. What is passed as extra
  // must be whole header lines, each with its line end, since it is put directly behind the login
  // header.
  Reply ask(const std::string &path, const std::string &as = kAsAdmin,
            const std::string &method = "GET", const std::string &extra = "") {
    return request(method, path, as + extra);
  }

  // Looks the id up in the model, as it is given out at run time and cannot be written into the
  // expected values. A host without such a service gives -1; the host itself has to exist.
  std::int64_t serviceId(std::int64_t hostId, const char *name) {
    Hosts::ReadBorrow host = manager_->hosts().getForRead(hostId);
    const ServiceObject *service = host->getServiceByNameId(names_->id(name));
    return service ? service->id() : -1;
  }

  // Host, service and statistic must all exist, as none of the lookups is checked.
  std::int64_t statisticsId(std::int64_t hostId, const char *service, int type,
                            const char *descriptor) {
    Hosts::ReadBorrow host = manager_->hosts().getForRead(hostId);
    return host->getServiceByNameId(names_->id(service))->statistics(type, descriptor)->id();
  }
};

TEST_P(StatusServletTest, ListPrintsEachHostInTheLayoutOfTheApi) {
  // Compared as raw text, and so the one place where the order of the keys and the form of the
  // numbers in a record are pinned: a host without a system service prints -1.0, which the
  // flattened answers below show as -1. It also fixes the defaults of 15 records a page, sorted by
  // led descending.
  Reply one = ask("/status/hosts/list?hostid=204");
  EXPECT_EQ(200, one.status);
  EXPECT_EQ(R"({"records":[{"id":204,"led":3,"hostname":"delta","address":"10.0.0.4","events":0,)"
            R"("cpu":-1.0,"mem":-1.0,)"
            R"("status":"Inactive","statusid":1,"heartbeat":1}],"pageSize":15,"recordsReturned":1,)"
            R"("totalRecords":1,"startIndex":0,"sort":"led","dir":"desc"})",
            one.body);

  // The endpoint's name is in capitals and under the API's prefix on purpose: neither may change
  // the answer. Sorting by name fixes the rows as alpha, beta, delta, epsilon, gamma, zeta, which
  // the columns below rely on.
  Flat all(ask("/api/2/status/hosts/LIST?sort=hostname&dir=asc").body);
  EXPECT_EQ((std::vector<std::string>{R"("alpha")", R"("beta")", R"("delta")", R"("epsilon")",
                                      R"("gamma")", R"("zeta")"}),
            all.column("records", "hostname"));
  EXPECT_EQ((std::vector<std::string>{"2", "0", "3", "3", "0", "1"}), all.column("records", "led"));
  EXPECT_EQ((std::vector<std::string>{"17.5", "-1", "-1", "-1", "-1", "40"}),
            all.column("records", "cpu"));
  EXPECT_EQ((std::vector<std::string>{"31.2", "-1", "-1", "-1", "-1", "80"}),
            all.column("records", "mem"));
  EXPECT_EQ((std::vector<std::string>{"4", "9", "0", "1", "2", "7"}),
            all.column("records", "events"));
  // The second number is up plus down: gamma with 0 up and 1 down gives "0 out of 1", zeta with 1
  // and 1 gives "1 out of 2".
  EXPECT_EQ((std::vector<std::string>{R"("All 3 services are available")", R"("Inactive")",
                                      R"("Ignored")", R"("0 out of 1 services are available")",
                                      R"("1 out of 2 services are available")"}),
            std::vector<std::string>({all["records.0.status"], all["records.2.status"],
                                      all["records.3.status"], all["records.4.status"],
                                      all["records.5.status"]}));
  EXPECT_EQ("0", all["records.1.heartbeat"]);
  EXPECT_EQ("2", all["records.3.statusid"]);
  EXPECT_EQ("6", all["totalRecords"]);
  EXPECT_EQ(R"("hostname")", all["sort"]);
  EXPECT_EQ(R"("asc")", all["dir"]);
}

// Sort keys and directions are taken by their beginning and in either case: "c", "Cpu" and "Hx"
// work, and the answer names the full key. Hosts that tie keep the order of the list in both
// directions, as beta, delta, epsilon and gamma do with their cpu of -1. A pattern matches
// anywhere in the name whatever its case, so ET finds beta and zeta.
TEST_P(StatusServletTest, ListFiltersPagesAndSorts) {
  // Repeated values of one filter widen it, while different filters narrow each other: group 601
  // with host 203 leaves gamma. An empty led is skipped wherever it stands, but an empty first
  // hostid drops the whole host filter, so "hostid=&hostid=202" lists all six; an empty one
  // further on is skipped. A group that is empty or unknown selects no host instead of lifting the
  // filter.
  struct Case {
    const char *query;
    std::vector<std::string> hosts;  // names in the order listed
    // The count after filtering but before paging: with startindex=9 no host is listed and the
    // total is still 6. With results=2 and startindex=2 the third and fourth name are listed,
    // delta and epsilon.
    int total;
    const char *sort;
    const char *dir;
  } cases[] = {
      {"", {"delta", "epsilon", "alpha", "zeta", "beta", "gamma"}, 6, "led", "desc"},
      {"sort=Cpu", {"zeta", "alpha", "beta", "delta", "epsilon", "gamma"}, 6, "cpu", "desc"},
      {"sort=c&dir=Ascending",
       {"beta", "delta", "epsilon", "gamma", "alpha", "zeta"},
       6,
       "cpu",
       "asc"},
      {"sort=events", {"beta", "zeta", "alpha", "gamma", "epsilon", "delta"}, 6, "events", "desc"},
      {"sort=Hx&dir=a&results=2&startindex=2", {"delta", "epsilon"}, 6, "hostname", "asc"},
      {"sort=h&dir=a&results=4&startindex=4", {"gamma", "zeta"}, 6, "hostname", "asc"},
      {"sort=h&dir=a&startindex=9", {}, 6, "hostname", "asc"},
      {"led=0&led=3&sort=h&dir=a", {"beta", "delta", "epsilon", "gamma"}, 4, "hostname", "asc"},
      {"led=&led=1", {"zeta"}, 1, "led", "desc"},
      {"hostpattern=ET&sort=h&dir=a", {"beta", "zeta"}, 2, "hostname", "asc"},
      {"hostid=202&hostid=&hostid=201&sort=h&dir=a", {"alpha", "beta"}, 2, "hostname", "asc"},
      {"hostid=&hostid=202&sort=h&dir=a",
       {"alpha", "beta", "delta", "epsilon", "gamma", "zeta"},
       6,
       "hostname",
       "asc"},
      {"hostgroupid=601&sort=h&dir=a", {"alpha", "gamma"}, 2, "hostname", "asc"},
      {"hostgroupid=601&hostid=203", {"gamma"}, 1, "led", "desc"},
      {"hostgroupid=602", {}, 0, "led", "desc"},
      {"hostgroupid=999&hostgroupid=602", {}, 0, "led", "desc"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    Reply reply = ask(std::string("/status/hosts/list?") + c.query);
    ASSERT_EQ(200, reply.status) << reply.body;
    Flat answer(reply.body);
    std::vector<std::string> expected;
    // Flat keeps strings as they stand in the JSON, quotes included, so the expected names need
    // theirs too.
    for (const std::string &host : c.hosts) expected.push_back('"' + host + '"');
    EXPECT_EQ(expected, answer.column("records", "hostname"));
    EXPECT_EQ(std::to_string(c.total), answer["totalRecords"]);
    EXPECT_EQ(std::to_string(c.hosts.size()), answer["recordsReturned"]);
    EXPECT_EQ('"' + std::string(c.sort) + '"', answer["sort"]);
    EXPECT_EQ('"' + std::string(c.dir) + '"', answer["dir"]);
  }
}

TEST_P(StatusServletTest, GetPrintsTheHostItsServicesAndStatistics) {
  // The sort is given explicitly because the paths below address services by their position.
  Reply reply = ask("/status/hosts/get?id=201&sort=name&dir=asc");
  ASSERT_EQ(200, reply.status) << reply.body;
  Flat host(reply.body);
  const std::string alpha = std::to_string(serviceId(kAlpha, "alpha"));
  const std::string disk = std::to_string(serviceId(kAlpha, "disk <\"root\">"));
  const std::string web = std::to_string(serviceId(kAlpha, "web"));
  // An id of 0 would mean that the service was not written back, and comparing it with the answer
  // would then prove nothing.
  ASSERT_NE("0", alpha);
  const std::map<std::string, std::string> expected = {
      {"records.serviceactions", "true"},
      {"records.host.id", "201"},
      {"records.host.name", R"("alpha")"},
      {"records.host.led", "2"},
      {"records.host.status", R"("All 3 services are available")"},
      {"records.host.statusid", "0"},
      {"records.host.heartbeat", "1"},
      {"records.host.platform.name", R"("Linux")"},
      {"records.host.platform.release", R"("6.1.0")"},
      {"records.host.platform.version", R"("#1 SMP \"deb\"")"},
      {"records.host.platform.machine", R"("x86_64")"},
      {"records.host.cpu.count", "8"},
      {"records.host.memory.size", "16777216"},
      {"records.host.swap.size", "2097152"},
      {"records.host.uptime", R"("1d, 1h, 1m")"},
      {"records.host.tavro.id", R"("a1")"},
      {"records.host.tavro.version", R"("5.1")"},
      {"records.host.tavro.controlfile", R"("\/etc\/tavrorc")"},
      {"records.host.tavro.poll", "30"},
      {"records.host.tavro.startdelay", "5"},
      {"records.host.tavro.uptime", R"("1h, 1m")"},
      // Sorted by name ascending: alpha, disk, tavro (the agent's own), web.
      {"records.host.services.0.id", alpha},
      {"records.host.services.0.name", R"("alpha")"},
      {"records.host.services.0.nameid", "101"},
      {"records.host.services.0.type", R"("System")"},
      {"records.host.services.0.typeid", "5"},
      {"records.host.services.0.monitorstate", "1"},
      {"records.host.services.0.led", "2"},
      {"records.host.services.0.events", "1"},
      {"records.host.services.0.every", R"("Every cycle")"},
      {"records.host.services.0.statistics.0.type", "1"},
      {"records.host.services.0.statistics.0.descriptor", R"("")"},
      {"records.host.services.0.statistics.0.value", "10"},
      {"records.host.services.0.statistics.3.value", "31.25"},
      {"records.host.services.0.statistics.4.type", "6"},
      {"records.host.services.0.statistics.4.value", "null"},
      {"records.host.services.1.id", disk},
      {"records.host.services.1.name", R"("disk <\"root\">")"},
      {"records.host.services.1.type", R"("Filesystem")"},
      {"records.host.services.1.typeid", "0"},
      {"records.host.services.1.monitorstate", "0"},
      {"records.host.services.1.led", "1"},
      {"records.host.services.1.status", R"("Not monitored")"},
      {"records.host.services.1.every", R"("Wait for not every cron '* 8-19 * * 1-5'")"},
      {"records.host.services.1.statistics.0.type", "30"},
      {"records.host.services.1.statistics.0.descriptor", R"("sda\"1")"},
      {"records.host.services.1.statistics.0.value", "123456789012"},
      {"records.host.services.2.name", R"("tavro")"},
      {"records.host.services.3.id", web},
      {"records.host.services.3.every", R"("Wait for 3 cycles")"},
      {"records.host.services.3.statistics.0.id", "<none>"},
      {"records.host.services.4.id", "<none>"},
      {"pageSize", "100000"},
      {"recordsReturned", "4"},
      {"totalRecords", "4"},
      {"startIndex", "0"},
      {"sort", R"("name")"},
      {"dir", R"("asc")"},
  };
  for (const auto &[path, value] : expected) EXPECT_EQ(value, host[path]) << path;
  // An empty array leaves no path in the flattened answer, so only the raw body tells it from a
  // missing key.
  EXPECT_NE(std::string::npos, reply.body.find(R"("statistics":[]})")) << reply.body;
  EXPECT_EQ(std::to_string(statisticsId(kAlpha, "disk <\"root\">", 30, "sda\"1")),
            host["records.host.services.1.statistics.0.id"]);

  // Names are written with the backslashes they have in the JSON. With led=1&led=0 the faulty web
  // and the unmonitored disk remain, still ordered by type and not by LED. In the last case the
  // descending names are web, tavro, disk, alpha, and skipping one with a page of one leaves
  // tavro, while the total stays 4.
  struct Case {
    const char *query;
    std::vector<std::string> services;
    int total;
    const char *sort;
  } cases[] = {
      // The default order: type descending, ties in the order of the list,
      // where the agent's own service came first.
      {"", {"alpha", "tavro", "web", "disk <\\\"root\\\">"}, 4, "type"},
      {"servicepattern=O", {"tavro", "disk <\\\"root\\\">"}, 2, "type"},
      {"led=1&led=0", {"web", "disk <\\\"root\\\">"}, 2, "type"},
      {"sort=name&dir=desc&results=1&startindex=1", {"tavro"}, 4, "name"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    Flat answer(ask(std::string("/status/hosts/get?id=201&") + c.query).body);
    std::vector<std::string> expected;
    for (const std::string &name : c.services) expected.push_back('"' + name + '"');
    EXPECT_EQ(expected, answer.column("records.host.services", "name"));
    EXPECT_EQ(std::to_string(c.total), answer["totalRecords"]);
    EXPECT_EQ('"' + std::string(c.sort) + '"', answer["sort"]);
  }
}

TEST_P(StatusServletTest, ASilentHostShowsNoUptimeButTheAgentsLast) {
  {
    // Changed in memory only, without an update. The borrow ends with the block, before the
    // request reads the same host.
    Hosts::WriteBorrow beta = manager_->hosts().getForWrite(kBeta);
    beta->platformUptime = 7200;
    beta->agentUptime = 120;
  }
  Flat beta(ask("/status/hosts/get?id=202", kAsViewer).body);
  EXPECT_EQ("0", beta["records.host.heartbeat"]);
  EXPECT_EQ("0", beta["records.host.led"]);
  // The 7200 seconds set above would be two hours, but a host without heartbeat shows an empty
  // string. The agent's own uptime of 120 seconds stays visible as "2m".
  EXPECT_EQ(R"("")", beta["records.host.uptime"]);
  EXPECT_EQ(R"("2m")", beta["records.host.tavro.uptime"]);
  EXPECT_EQ(R"("")", beta["records.host.tavro.controlfile"]);
  // The viewer may see beta, yet the permission for service actions covers alpha alone.
  EXPECT_EQ("false", beta["records.serviceactions"]);
  EXPECT_EQ(R"("Offline")", beta["records.host.services.0.status"]);
}

TEST_P(StatusServletTest, AfterARestartTheAgentShowsTheHostsAddress) {
  // The collector logs the address when it changes; a store run writes it.
  {
    // In a block of its own so that the borrow is given back before the store run below goes over
    // the hosts.
    Hosts::WriteBorrow alpha = manager_->hosts().getForWrite(kAlpha);
    alpha->getTavroService().logString(79, "", 1000, "10.0.0.1");
  }
  {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    // The store works on the connection taken above and is handed to the observers by pointer;
    // both live until the end of this block, which is before the first request.
    StatisticsStore store = StatisticsStore::prepare(*con, sequence_, 1, 2000, true);
    observable_.notifyObservers(Hosts::kStatisticsStoreTopic, &store);
  }
  // The pattern leaves just the agent's service, so it is at position 0. Called before and after
  // the restart, with the same answer expected.
  auto address = [this] {
    Flat alpha(ask("/status/hosts/get?id=201&servicepattern=tavro").body);
    EXPECT_EQ(R"("tavro")", alpha["records.host.services.0.name"]);
    EXPECT_EQ("79", alpha["records.host.services.0.statistics.0.type"]);
    return alpha["records.host.services.0.statistics.0.value"];
  };
  EXPECT_EQ(R"("10.0.0.1")", address());
  restart();
  // The agent reports the same address: nothing logs it again.
  EXPECT_EQ(R"("10.0.0.1")", address());
  // A live value the agent has not reported since stays unknown.
  Flat zeta(ask("/status/hosts/get?id=206&servicepattern=zeta").body);
  EXPECT_EQ("null", zeta["records.host.services.0.statistics.0.value"]);
}

TEST_P(StatusServletTest, TheAgentsAddressShowsWithTheTimeOfItsChangeAcrossARestart) {
  // What the agent's service shows under "IP address change", before a
  // restart and after it.
  struct Case {
    const char *name;
    std::int64_t host;
    const char *logged;  // the address the collector logged at 1500
    bool stored;         // whether a store run wrote it before the stop
    const char *before, *timeBefore, *after, *timeAfter;
  } cases[] = {
      {"stored", kAlpha, "10.0.0.1", true, R"("10.0.0.1")", "1500", R"("10.0.0.1")", "1500"},
      // Killed before its first store, or the store at the stop refused:
      // the host's row still has the address, its time is lost.
      {"unstored", kBeta, "10.0.0.2", false, R"("10.0.0.2")", "1500", R"("10.0.0.2")", "null"},
      // The host's row holds another address than the last record (edited
      // since): no time of a record of another address.
      {"moved", kGamma, "10.0.0.9", true, R"("10.0.0.9")", "1500", R"("10.0.0.3")", "null"},
  };
  // The time 1500 differs from the 1000 that model() uses, so a time taken from another statistic
  // would be noticed.
  auto log = [this](const Case &c) {
    Hosts::WriteBorrow host = manager_->hosts().getForWrite(c.host);
    host->getTavroService().logString(79, "", 1500, c.logged);
    manager_->hosts().update(std::move(host));
    drain();
  };
  for (const Case &c : cases)
    if (c.stored) log(c);
  {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    StatisticsStore store = StatisticsStore::prepare(*con, sequence_, 1, 2000, true);
    observable_.notifyObservers(Hosts::kStatisticsStoreTopic, &store);
  }
  // Must stay behind the store run: logged earlier, this address would be written with the others
  // and the case would no longer stand for a lost record.
  for (const Case &c : cases)
    if (!c.stored) log(c);
  // Value and time are returned as a pair, so that a mismatch in one is reported together with the
  // other.
  auto shown = [this](std::int64_t id) {
    Flat host(ask("/status/hosts/get?servicepattern=tavro&id=" + std::to_string(id)).body);
    EXPECT_EQ(R"("tavro")", host["records.host.services.0.name"]);
    EXPECT_EQ("79", host["records.host.services.0.statistics.0.type"]);
    return std::make_pair(host["records.host.services.0.statistics.0.value"],
                          host["records.host.services.0.statistics.0.time"]);
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::make_pair(std::string(c.before), std::string(c.timeBefore)), shown(c.host));
  }
  // Every statistic carries the time of its value.
  Flat alpha(ask("/status/hosts/get?id=201&servicepattern=alpha").body);
  EXPECT_EQ("10", alpha["records.host.services.0.statistics.0.value"]);
  EXPECT_EQ("1000", alpha["records.host.services.0.statistics.0.time"]);

  restart();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::make_pair(std::string(c.after), std::string(c.timeAfter)), shown(c.host));
  }
  // A value not reported since the start has neither.
  Flat zeta(ask("/status/hosts/get?id=206&servicepattern=zeta").body);
  EXPECT_EQ("null", zeta["records.host.services.0.statistics.0.value"]);
  EXPECT_EQ("null", zeta["records.host.services.0.statistics.0.time"]);
}

// The six labels split the red hosts in two: beta without heartbeat is "failed", gamma with its
// services down is "services failed". With one host for each label, the unfiltered answer is all
// ones, and a host counted under the wrong label shows at once.
TEST_P(StatusServletTest, SummaryCountsHostsByState) {
  // The system value is the lowest LED among the counted hosts: alpha and zeta have 2 and 1 and
  // give 1, delta and epsilon give 3. With no host to count it is 2, and the status array is empty
  // instead of holding six zeros.
  struct Case {
    const char *query;
    const char *body;
  } cases[] = {
      {"", R"({"status":[{"label":"failed","data":1},{"label":"services failed","data":1},)"
           R"({"label":"some services failed/unmonitored","data":1},{"label":"ok","data":1},)"
           R"({"label":"inactive","data":1},{"label":"ignored","data":1}],"system":0})"},
      {"hostid=201&hostid=206",
       R"({"status":[{"label":"failed","data":0},{"label":"services failed","data":0},)"
       R"({"label":"some services failed/unmonitored","data":1},{"label":"ok","data":1},)"
       R"({"label":"inactive","data":0},{"label":"ignored","data":0}],"system":1})"},
      {"hostid=201",
       R"({"status":[{"label":"failed","data":0},{"label":"services failed","data":0},)"
       R"({"label":"some services failed/unmonitored","data":0},{"label":"ok","data":1},)"
       R"({"label":"inactive","data":0},{"label":"ignored","data":0}],"system":2})"},
      {"hostid=204&hostid=205",
       R"({"status":[{"label":"failed","data":0},{"label":"services failed","data":0},)"
       R"({"label":"some services failed/unmonitored","data":0},{"label":"ok","data":0},)"
       R"({"label":"inactive","data":1},{"label":"ignored","data":1}],"system":3})"},
      {"hostgroupid=601&hostid=203",
       R"({"status":[{"label":"failed","data":0},{"label":"services failed","data":1},)"
       R"({"label":"some services failed/unmonitored","data":0},{"label":"ok","data":0},)"
       R"({"label":"inactive","data":0},{"label":"ignored","data":0}],"system":0})"},
      {"hostgroupid=602", R"({"status":[],"system":2})"},
      {"hostgroupid=999", R"({"status":[],"system":2})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    Reply reply = ask(std::string("/api/2/status/hosts/summary?") + c.query);
    EXPECT_EQ(200, reply.status);
    // The whole body is compared, so the order of the labels is pinned and so is the printing of
    // labels with a count of zero.
    EXPECT_EQ(c.body, reply.body);
  }
}

TEST_P(StatusServletTest, AViewerSeesOnlyHisHosts) {
  Flat list(ask("/status/hosts/list?sort=h&dir=a", kAsViewer).body);
  EXPECT_EQ((std::vector<std::string>{R"("alpha")", R"("beta")"}),
            list.column("records", "hostname"));
  EXPECT_EQ("2", list["totalRecords"]);
  // Only the hosts he sees count, also when he names others.
  Flat named(ask("/status/hosts/list?hostid=203&hostid=202", kAsViewer).body);
  EXPECT_EQ((std::vector<std::string>{R"("beta")"}), named.column("records", "hostname"));
  EXPECT_EQ(R"({"status":[{"label":"failed","data":1},{"label":"services failed","data":0},)"
            R"({"label":"some services failed/unmonitored","data":0},{"label":"ok","data":1},)"
            R"({"label":"inactive","data":0},{"label":"ignored","data":0}],"system":0})",
            ask("/status/hosts/summary", kAsViewer).body);
  EXPECT_EQ("true",
            Flat(ask("/status/hosts/get?id=201", kAsViewer).body)["records.serviceactions"]);

  // A missing id is treated as -1. Permission is checked before existence, so the same request
  // without an id is 403 for the viewer and 404 for the admin.
  struct Case {
    const std::string &as;
    const char *query;
    int status;
    const char *error;
  } cases[] = {
      {kAsViewer, "id=203", 403, "ServletException: Permission denied to host 203"},
      {kAsViewer, "", 403, "ServletException: Permission denied to host -1"},
      {kAsAdmin, "", 404, "ServletException: Host -1 does not exist"},
      {kAsAdmin, "id=999", 404, "ServletException: Host 999 does not exist"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    Reply reply = ask(std::string("/status/hosts/get?") + c.query, c.as);
    EXPECT_EQ(c.status, reply.status);
    EXPECT_EQ(std::string(R"({"error":")") + c.error + R"("})", reply.body);
  }
}

// One bad value refuses the request even when the ones before it are good, as in
// led=2&led=99999999999. A number too large for the parameter gets the same message as text, while
// a readable LED outside 0 to 3 has a message of its own.
TEST_P(StatusServletTest, BadParametersAnswerOneEncodedError) {
  // Messages are expected in their encoded form, with &#39; for a single and &#34; for a double
  // quote. The sort keys belong to their endpoint: hostname is valid for the list and refused by
  // get. The paging cases mark the lower limits, as a page size of 0 and a start of -1 are both
  // refused.
  struct Case {
    const char *path;
    int status;
    const char *error;
  } cases[] = {
      // A paging value or an id that is no number is refused as a bad sort
      // is: the address holds a value the list does not take.
      {"list?hostid=x1", 400, "ServletException: Invalid &#39;hostid&#39; parameter: x1"},
      {"summary?hostgroupid=601&hostgroupid=g", 400,
       "ServletException: Invalid &#39;hostgroupid&#39; parameter: g"},
      {"list?results=abc", 400, "ServletException: Invalid &#39;results&#39; parameter: abc"},
      {"list?results=99999999999", 400,
       "ServletException: Invalid &#39;results&#39; parameter: 99999999999"},
      {"list?startindex=abc", 400,
       "ServletException: Invalid &#39;startindex&#39; parameter: abc"},
      {"get?id=201&results=x", 400, "ServletException: Invalid &#39;results&#39; parameter: x"},
      {"list?led=4", 400, "ServletException: Invalid LED parameter: 4"},
      // The host list takes its LED filter from the page's address.
      {"list?led=abc", 400, "ServletException: Invalid &#39;led&#39; parameter: abc"},
      {"get?id=201&led=99999999999", 400,
       "ServletException: Invalid &#39;led&#39; parameter: 99999999999"},
      {"get?id=201&led=-1", 400, "ServletException: Invalid LED parameter: -1"},
      {"list?led=abc", 400, "ServletException: Invalid &#39;led&#39; parameter: abc"},
      {"list?led=2&led=99999999999", 400,
       "ServletException: Invalid &#39;led&#39; parameter: 99999999999"},
      {"get?id=201&led=x", 400, "ServletException: Invalid &#39;led&#39; parameter: x"},
      {"list?sort=xyz", 400, "ServletException: Invalid &#39;sort&#39; parameter value: xyz"},
      {"list?sort=%22q%22", 400,
       "ServletException: Invalid &#39;sort&#39; parameter value: &#34;q&#34;"},
      {"get?id=201&sort=hostname", 400,
       "ServletException: Invalid &#39;sort&#39; parameter value: hostname"},
      {"list?dir=x", 400, "ServletException: Invalid &#39;dir&#39; parameter value: x"},
      {"list?results=0", 400, "ServletException: Invalid &#39;results&#39; parameter: 0"},
      {"get?id=201&startindex=-1", 400,
       "ServletException: Invalid &#39;startindex&#39; parameter: -1"},
      {"get?id=abc", 400, "ServletException: Invalid &#39;id&#39; parameter: abc"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // The client offers gzip, so the missing Content-Encoding checked below shows that error
    // answers go out uncompressed; a successful answer to the same offer is compressed.
    Reply reply =
        ask(std::string("/status/hosts/") + c.path, kAsAdmin, "GET", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(c.status, reply.status);
    EXPECT_EQ(std::string(R"({"error":")") + c.error + R"("})", reply.body);
    EXPECT_EQ("<none>", reply.header("Content-Encoding"));
  }
  Reply anonymous = yurn::test::ask(port_, "GET", "/status/hosts/list", basic("nobody:secret"));
  EXPECT_EQ(401, anonymous.status);
}

TEST_P(StatusServletTest, OtherPathsArePagesOrNoService) {
  // The method decides what an unknown path gets: GET falls back to the index page, POST gets a
  // JSON 404. This holds for the detail page as well, which exists for GET only. Its name is
  // matched in either case, and an empty id leads to the index instead of an error.
  struct Case {
    const char *method;
    const char *path;
    int status;
    const char *body;
  } cases[] = {
      {"GET", "/status/hosts/", 200, "index user=7"},
      {"GET", "/status/hosts/detail?id=201", 200, "detail user=7"},
      {"GET", "/status/hosts/DETAIL?id=201", 200, "detail user=7"},
      {"GET", "/status/hosts/detail?id=", 200, "index user=7"},
      {"GET", "/status/hosts/other", 200, "index user=7"},
      {"POST", "/status/hosts/other", 404, R"({"error":"No such service"})"},
      {"POST", "/api/2/status/hosts/detail?id=201", 404, R"({"error":"No such service"})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Reply reply = ask(c.path, kAsAdmin, c.method);
    EXPECT_EQ(c.status, reply.status);
    EXPECT_EQ(c.body, reply.body);
  }
  // The JSON answers also come by POST, gzip-compressed for a client that
  // takes it.
  Reply posted = ask("/status/hosts/summary", kAsAdmin, "POST", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(200, posted.status);
  EXPECT_EQ("gzip", posted.header("Content-Encoding"));
}

// The host's page shows a host the user may view, and else one state: not
// allowed, not found, or an address whose id is none, as its neighbours
// refuse one; never an exception's text.
TEST_P(StatusServletTest, TheHostPageIsAllowedFoundOrSaysWhichNot) {
  // The id is read first, then the permission, then the host is looked up. A malformed id is
  // therefore 400 for both users, and the viewer gets the same 403 for host 203, which exists, as
  // for 999, which does not. The value 9223372036854775807 is the largest that fits 64 bits and so
  // a valid id without a host, a 404; the longer 12345678901234567890 does not fit and is a 400.
  struct Case {
    const std::string &as;
    const char *path;
    int status;
    const char *text;
  } cases[] = {
      {kAsViewer, "/status/hosts/detail?id=201", 200, "detail user=10"},
      {kAsViewer, "/status/hosts/detail?id=203", 403, "You may not view this host."},
      {kAsViewer, "/status/hosts/detail?id=999", 403, "You may not view this host."},
      {kAsAdmin, "/status/hosts/detail?id=201", 200, "detail user=7"},
      {kAsAdmin, "/status/hosts/detail?id=999", 404, "There is no host with this id."},
      {kAsAdmin, "/status/hosts/detail?id=9223372036854775807", 404,
       "There is no host with this id."},
      {kAsAdmin, "/status/hosts/detail?id=x1", 400, "Invalid &#39;id&#39; parameter: x1"},
      {kAsAdmin, "/status/hosts/detail?id=abc", 400, "Invalid &#39;id&#39; parameter: abc"},
      {kAsAdmin, "/status/hosts/detail?id=-1", 400, "Invalid &#39;id&#39; parameter: -1"},
      {kAsAdmin, "/status/hosts/detail?id=1e3", 400, "Invalid &#39;id&#39; parameter: 1e3"},
      {kAsAdmin, "/status/hosts/detail?id=12345678901234567890", 400,
       "Invalid &#39;id&#39; parameter: 12345678901234567890"},
      {kAsViewer, "/status/hosts/detail?id=abc", 400, "Invalid &#39;id&#39; parameter: abc"},
      {kAsViewer, "/status/hosts/detail?id=-1", 400, "Invalid &#39;id&#39; parameter: -1"},
      {kAsViewer, "/status/hosts/detail?id=1e3", 400, "Invalid &#39;id&#39; parameter: 1e3"},
      {kAsViewer, "/status/hosts/detail?id=12345678901234567890", 400,
       "Invalid &#39;id&#39; parameter: 12345678901234567890"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Reply reply = ask(c.path, c.as);
    EXPECT_EQ(c.status, reply.status);
    EXPECT_NE(std::string::npos, reply.body.find(c.text)) << reply.body;
    // The JSON endpoints begin their messages with "ServletException:"; a page must not show that
    // to its reader.
    EXPECT_EQ(std::string::npos, reply.body.find("Exception")) << reply.body;
  }
}

// Readers on connector workers while reports change the hosts: every answer
// is whole and well formed.
TEST_P(StatusServletTest, AnswersStayWholeWhileHostsChange) {
  constexpr int kClients = 4, kRounds = 15;
  std::atomic<bool> reporting = true;
  // Changes alpha in odd rounds and zeta in even ones. Each borrow ends with its round, which lets
  // the readers in between. The remainders 3 and 5 move the LED between its states while answers
  // are being built.
  std::thread reports([&] {
    for (int i = 0; reporting; i++) {
      Hosts::WriteBorrow host = manager_->hosts().getForWrite(i % 2 ? kAlpha : kZeta);
      host->events = i;
      host->serviceDown = i % 3;
      host->statusHeartbeat = i % 5 ? 1 : 0;
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> whole = 0;
  for (int c = 0; c < kClients; c++)
    clients.emplace_back([&, c] {
      // Four clients of 15 rounds start at different paths and move on by one each round, so each
      // path is read five times by every client and different endpoints run side by side. Host 201
      // is visible to both users, which is why 200 is the expected status throughout.
      const char *paths[] = {"/status/hosts/list?sort=events", "/status/hosts/summary",
                             "/status/hosts/get?id=201&sort=status"};
      for (int r = 0; r < kRounds; r++) {
        Reply reply = ask(paths[(c + r) % 3], c % 2 ? kAsViewer : kAsAdmin);
        if (reply.status == 200 && !reply.body.empty() && reply.body.back() == '}') whole++;
        Flat parsed(reply.body);  // raises on a broken document
      }
    });
  // The clients are joined before the flag is cleared, so the changes go on until the last answer
  // has been read. The reporting thread uses locals of this test by reference and has to be joined
  // before they go.
  for (std::thread &client : clients) client.join();
  reporting = false;
  reports.join();
  EXPECT_EQ(kClients * kRounds, whole.load());
}

// Runs every test of the suite once for each database dialect; the last argument makes the dialect
// part of the test's name.
INSTANTIATE_TEST_SUITE_P(Dialects, StatusServletTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
