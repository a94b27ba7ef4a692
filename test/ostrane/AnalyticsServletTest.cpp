// The analytics servlet behind a real connector with Basic login, over a
// cached model of three hosts on a scratch database with rows in the
// aggregate tables: the window of each range, the series with their gaps and
// live points field by field, the cut to the hosts a viewer may see, the
// filters, and the error answers.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Connection.hpp"
#include "JsonSupport.hpp"
#include "ServletTestSupport.hpp"
#include "core/Hosts.hpp"
#include "core/Name.hpp"
#include "core/StatisticsAggregate.hpp"
#include "exceptions/Exception.hpp"
#include "json/JSON.hpp"
#include "ostrane/AnalyticsServlet.hpp"

namespace ostrane {
namespace {

using test::basic;
using yurn::test::Reply;
using Window = AnalyticsServlet::Window;

const std::string kAsAdmin = basic("admin:secret");
const std::string kAsViewer = basic("viewer:secret");

// A whole hour; the clock stands at 50 minutes past it.
constexpr std::int64_t kHour = 1699999200;
constexpr std::int64_t kNow = kHour + 3000;
constexpr std::int64_t kDay = 86400, kWeek = 604800;

// Hosts alpha (cpu 4, memory and swap), beta and gamma; the group web holds
// beta and gamma, the group spare none. The viewer may view alpha and the
// group spare only. Alpha's service "alpha"
// has the aggregates cpu (type 1) and "ram "main"" (type 4, no rows) and a
// double (type 0, never charted); "web" has one aggregate (type 10); "disk"
// has none. The cpu rows of the 2m table: 10:00 10, 10:02 20, 10:12 30.5,
// one negative at 10:14 and one before the hour's window.
constexpr std::int64_t kAlpha = 201, kBeta = 202, kGamma = 203, kWeb = 601;
constexpr std::int64_t kSystem = 301, kProcess = 302, kDisk = 303;
constexpr std::int64_t kCpu = 401, kRam = 402, kThreads = 403;

std::string seed() {
  auto row = [](const char *table, std::int64_t statistics, std::int64_t at, const char *value) {
    return std::string("INSERT INTO ") + table +
           " (statisticsid, collectedsec, value_avg, count) VALUES (" + std::to_string(statistics) +
           ", " + std::to_string(at) + ", " + value + ", 1);";
  };
  return test::usersSeed(
             "INSERT INTO name (id, name) VALUES (101, 'alpha'), (102, 'beta'), (103, 'gamma'), "
             "(104, 'web'), (105, 'disk \"root\"'), (106, 'spare');"
             "INSERT INTO host (id, nameid, tavroid, ipaddrin, portin, poll, description, "
             "platformcpu, platformmemory, platformswap) VALUES "
             "(201, 101, 'a1', '10.0.0.1', 2812, 30, '', 4, 16777216, 2097152), "
             "(202, 102, 'a2', '10.0.0.2', 2812, 30, '', 0, 0, 0), "
             "(203, 103, 'a3', '10.0.0.3', 2812, 30, '', 0, 0, 0);"
             "INSERT INTO service (id, nameid, hostid, type, status, monitoringstate) VALUES "
             "(301, 101, 201, 5, 0, 1), (302, 104, 201, 3, 0, 1), (303, 105, 201, 0, 0, 1), "
             "(304, 102, 202, 5, 0, 1);"
             "INSERT INTO statistics (id, serviceid, type, datatype, descriptor) VALUES "
             "(401, 301, 1, 6, ''), (402, 301, 4, 6, 'ram \"main\"'), (403, 302, 10, 6, ''), "
             "(404, 301, 0, 5, '');"
             "INSERT INTO hostgroup (id, nameid) VALUES (601, 104), (602, 106);"
             "INSERT INTO groupedhost (groupid, hostid, origin) VALUES (601, 202, 0), (601, 203, "
             "0);"
             "INSERT INTO roles (id, role, description, admin, active, builtin) VALUES "
             "(21, 'viewers', NULL, 0, 1, 0);"
             "INSERT INTO rolerow (id, roleid) VALUES (31, 21);"
             "INSERT INTO rolerowpermission (rolerowid, permission) VALUES (31, 2);"
             "INSERT INTO rolerowhost (rolerowid, hostid) VALUES (31, 201);"
             "INSERT INTO rolerowhostgroup (rolerowid, hostgroupid) VALUES (31, 602);"
             "INSERT INTO userroles (userid, roleid) VALUES (10, 21);") +
         row("statistics_aggregate_2m", kCpu, kHour - 1200, "99") +
         row("statistics_aggregate_2m", kCpu, kHour, "10") +
         row("statistics_aggregate_2m", kCpu, kHour + 120, "20") +
         row("statistics_aggregate_2m", kCpu, kHour + 720, "30.5") +
         row("statistics_aggregate_2m", kCpu, kHour + 840, "-1") +
         row("statistics_aggregate_2m", kThreads, kHour + 1200, "5") +
         // One row of each other level the ranges read, inside their windows.
         row("statistics_aggregate_1m", kCpu, kHour + 2400, "1") +
         row("statistics_aggregate_1h", kCpu, kHour - 7200, "5") +
         row("statistics_aggregate_4h", kCpu, kHour - 2 * kDay, "7") +
         row("statistics_aggregate_2h", kCpu, kHour - 3 * kDay, "6") +
         row("statistics_aggregate_4w", kCpu, kHour - 400 * kDay, "13");
}

using test::Flat;

// The points of a series of an answer as "seconds:value", seconds counted
// from kHour.
std::vector<std::string> points(const Flat &answer, const std::string &series) {
  std::vector<std::string> out;
  for (int i = 0;; i++) {
    std::string at = series + "." + std::to_string(i);
    std::string ms = answer[at + ".0"];
    if (ms == "<none>") return out;
    out.push_back(std::to_string(std::stoll(ms) / 1000 - kHour) + ":" + answer[at + ".1"]);
  }
}

TEST(AnalyticsWindowTest, EachRangeTakesItsSpanLevelAndStep) {
  const std::int64_t now = kNow;
  struct Case {
    int range;
    std::int64_t timefrom, timeto;
    int level;
    Window expected;  // range, from, to, level, step, min
  } cases[] = {
      {1, 0, now, -1, {1, now - 60, now, 0, 60, now}},
      {2, 0, now, -1, {2, now - 3600, now, 2, 120, now - 1209600}},
      {3, 0, now, -1, {3, now - kDay, now, 5, 3600, now - 31536000}},
      {4, 0, now, -1, {4, now - kWeek, now, 7, 14400, now - 31536000}},
      {5, 0, now, -1, {5, now - 2678400, now, 9, 86400, now - 94608000}},
      {6, 0, now, -1, {6, now - 8035200, now, 10, 259200, now - 94608000}},
      {7, 0, now, -1, {7, now - 16070400, now, 11, 604800, now - 94608000}},
      {8, 0, now, -1, {8, now - 31536000, now, 12, 1209600, now - 94608000}},
      {9, 0, now, -1, {9, now - 94608000, now, 13, 2419200, now - 94608000}},
      {10, 0, now, -1, {10, now - 94608000, now, 13, 2419200, now - 94608000}},
      // A later "timeto" is now; an earlier one ends the range.
      {2, 0, now + 5000, -1, {2, now - 3600, now, 2, 120, now - 1209600}},
      {3, 0, now - kDay, -1, {3, now - 2 * kDay, now - kDay, 5, 3600, now - 31536000}},
      // A "timefrom" makes the range custom at the finest level that holds it.
      {2, now - 3600, now, -1, {11, now - 3600, now, 1, 60, now - 94608000}},
      {4, now - kDay, now, -1, {11, now - kDay, now, 3, 900, now - 94608000}},
      {11,
       now - 4 * 365 * kDay,
       now,
       -1,
       {11, now - 4 * 365 * kDay, now, 13, 2419200, now - 94608000}},
      {11, now - 100, now + 100, -1, {11, now - 100, now, 1, 60, now - 94608000}},
      {11, now, now, -1, {11, now - 600, now, 1, 60, now - 94608000}},
      {11, now + 50, now - 10, -1, {11, now - 610, now - 10, 1, 60, now - 94608000}},
      {2, now + 50, now - 10, -1, {11, now - 610, now - 10, 1, 60, now - 94608000}},
      // Without a "timefrom" a custom range reaches back to the epoch, also
      // one that ends there.
      {11, 0, now, -1, {11, 0, now, 13, 2419200, now - 94608000}},
      {11, 0, 0, -1, {11, 0, 0, 13, 2419200, now - 94608000}},
      // A level of the caller's choosing: a week of minutes.
      {4, 0, now, 1, {4, now - kWeek, now, 1, 60, now - 1209600}},
      {11, now - kWeek, now, 1, {11, now - kWeek, now, 1, 60, now - 1209600}},
      {2, 0, now, 5, {2, now - 3600, now, 5, 3600, now - 31536000}},
      {1, 0, now, 3, {1, now - 60, now, 0, 60, now}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("range " + std::to_string(c.range) + " from " + std::to_string(c.timefrom) +
                 " to " + std::to_string(c.timeto) + " level " + std::to_string(c.level));
    Window w = AnalyticsServlet::window(c.range, c.timefrom, c.timeto, c.level, now);
    EXPECT_EQ(c.expected.range, w.range);
    EXPECT_EQ(c.expected.from, w.from);
    EXPECT_EQ(c.expected.to, w.to);
    EXPECT_EQ(c.expected.level, w.level);
    EXPECT_EQ(c.expected.step, w.step);
    EXPECT_EQ(c.expected.min, w.min);
  }
}

TEST(AnalyticsWindowTest, RefusesRangesAndLevelsOutOfBounds) {
  struct Case {
    int range;
    std::int64_t timefrom, timeto;
    int level;
    const char *message;
  } cases[] = {
      {12, 0, kNow, -1, "invalid range value: 12"},
      {-1, 0, kNow, -1, "invalid range value: -1"},
      {0, 0, kNow, -1, "invalid range value (0)"},
      {2, 0, kNow, 0, "invalid level value: 0"},
      {2, 0, kNow, 14, "invalid level value: 14"},
      {5, 0, kNow, 1, "level 1 gives more than 20160 points for the range"},
      // A custom range that ends before it begins.
      {11, 1, 0, -1, "invalid range: timefrom 1 is after timeto 0"},
      // A bound before 1970, whatever the range.
      {11, kNow, -5, -1, "invalid range: timeto -5 is negative"},
      {11, 0, -5, -1, "invalid range: timeto -5 is negative"},
      {11, 0, -1, -1, "invalid range: timeto -1 is negative"},
      {2, kNow, -5, -1, "invalid range: timeto -5 is negative"},
      {3, 0, -1, -1, "invalid range: timeto -1 is negative"},
      {1, 0, -60, -1, "invalid range: timeto -60 is negative"},
      {2, 0, INT64_MIN, -1, "invalid range: timeto -9223372036854775808 is negative"},
      {2, -1, kNow, -1, "invalid range: timefrom -1 is negative"},
      {11, -3600, kNow, -1, "invalid range: timefrom -3600 is negative"},
      {11, INT64_MIN, -1, -1, "invalid range: timefrom -9223372036854775808 is negative"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    try {
      AnalyticsServlet::window(c.range, c.timefrom, c.timeto, c.level, kNow);
      ADD_FAILURE() << "no exception";
    } catch (const yurn::ServletException &e) {
      EXPECT_STREQ(c.message, e.message());
    }
  }
  // Times far beyond any clock stay within the arithmetic.
  Window far = AnalyticsServlet::window(2, INT64_MAX, INT64_MAX, -1, kNow);
  EXPECT_EQ(kNow, far.to);
  EXPECT_EQ(kNow - 600, far.from);
  // The epoch itself is a time like any other.
  Window epoch = AnalyticsServlet::window(11, 0, 0, -1, kNow);
  EXPECT_EQ(0, epoch.from);
  EXPECT_EQ(0, epoch.to);
}

class AnalyticsServletTest : public test::ServletFixture {
 protected:
  AnalyticsServletTest() : ServletFixture(seed(), 6) {}

  void SetUp() override {
    ServletFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    {
      // Samples held in memory: cpu at 10:49:50, in the 2m timeframe of
      // 10:48, and the threads of "web" at 10:49:30.
      Hosts::WriteBorrow alpha = manager_->hosts().getForWrite(kAlpha);
      ASSERT_TRUE(alpha);
      alpha->getServiceById(kSystem)->setAggregate(
          1, "", StatisticsAggregate::timeframes(kNow - 10), 42.25);
      alpha->getServiceById(kProcess)->setAggregate(10, "",
                                                    StatisticsAggregate::timeframes(kNow - 30), 3);
    }
    std::string docs = path("docs");
    std::filesystem::create_directories(docs + "/reports/analytics");
    yurn::test::writeFile(docs + "/reports/analytics/index.csp",
                          "analytics user=<?cs var:Request.Param.RemoteUserId ?>");
    serve(docs, {"/reports/*"}, [this](yurn::Context &root) {
      root.addServlet(
          "AnalyticsServlet", "/reports/analytics/*",
          std::make_unique<AnalyticsServlet>(*runner_, *access_, manager_->hosts(),
                                             manager_->hostGroups(), *names_, [] { return kNow; }));
    });
  }

  Reply ask(const std::string &query, const std::string &as = kAsAdmin,
            const std::string &method = "GET", const std::string &path = "/reports/analytics/get") {
    return request(method, path + query, as);
  }

  // The answer to query, parsed; a failure when it is not 200.
  Flat report(const std::string &query, const std::string &as = kAsAdmin) {
    Reply reply = ask(query, as);
    EXPECT_EQ(200, reply.status) << reply.body;
    return Flat(reply.body);
  }
};

TEST_P(AnalyticsServletTest, TheHourPrintsEachSeriesWithGapsAndItsLivePoint) {
  Flat a = report("?hostid=201");
  const std::map<std::string, std::string> expected = {
      {"records.range", "2"},
      {"records.from", std::to_string((kNow - 3600) * 1000)},
      {"records.to", std::to_string(kNow * 1000)},
      {"records.step", "120000"},
      {"records.min", std::to_string((kNow - 1209600) * 1000)},
      {"records.max", std::to_string(kNow * 1000)},
      {"records.hosts.0.id", "201"},
      {"records.hosts.0.name", "\"alpha\""},
      {"records.hosts.0.cpu", "4"},
      {"records.hosts.0.memory", "16777216"},
      {"records.hosts.0.swap", "2097152"},
      {"records.hosts.0.services.0.id", "301"},
      {"records.hosts.0.services.0.type", "5"},
      {"records.hosts.0.services.0.name", "\"alpha\""},
      {"records.hosts.0.services.0.statistics.0.label", "\"cpu usage user [%]\""},
      {"records.hosts.0.services.0.statistics.0.type", "1"},
      {"records.hosts.0.services.0.statistics.1.label", "\"ram \\\"main\\\"\""},
      {"records.hosts.0.services.0.statistics.1.type", "4"},
      {"records.hosts.0.services.1.id", "302"},
      {"records.hosts.0.services.1.statistics.0.label", "\"process memory usage [%]\""},
      {"records.hosts.0.services.2.id", "303"},
      {"records.hosts.0.services.2.type", "0"},
      {"records.hosts.0.services.2.name", "\"disk \\\"root\\\"\""},
      {"records.hosts.0.services.2.statistics", "<none>"},
      {"records.hosts.0.services.3.id", "<none>"},
      {"records.hosts.1.id", "<none>"},
  };
  for (const auto &[path, value] : expected) EXPECT_EQ(value, a[path]) << path;
  // Rows 2 minutes apart follow each other; 10 minutes later a null marks
  // the gap; the negative row is not a point; the live timeframe of 10:48
  // follows after a second gap.
  EXPECT_EQ((std::vector<std::string>{"0:10", "120:20", "240:null", "720:30.5", "840:null",
                                      "2880:42.25"}),
            points(a, "records.hosts.0.services.0.statistics.0.data"));
  // No rows and no samples: an empty series; the double is no chart.
  EXPECT_EQ(std::vector<std::string>{}, points(a, "records.hosts.0.services.0.statistics.1.data"));
  EXPECT_EQ("<none>", a["records.hosts.0.services.0.statistics.2.label"]);
  // Averages print with six decimals, as written.
  std::string raw = ask("?hostid=201&serviceid=301&statisticstype=1").body;
  EXPECT_NE(std::string::npos,
            raw.find("\"data\":[[" + std::to_string(kHour * 1000) + ",10.000000],[" +
                     std::to_string((kHour + 120) * 1000) + ",20.000000],[" +
                     std::to_string((kHour + 240) * 1000) + ",null],[" +
                     std::to_string((kHour + 720) * 1000) + ",30.500000],"))
      << raw;
  // One row, then the live timeframe far later: a gap a step after the row.
  EXPECT_EQ((std::vector<std::string>{"1200:5", "1320:null", "2880:3"}),
            points(a, "records.hosts.0.services.1.statistics.0.data"));
}

TEST_P(AnalyticsServletTest, EachRangeReadsTheTableOfItsLevel) {
  // The live point: the timeframe of the level that holds the cpu sample.
  auto live = [](int level) {
    return std::to_string(StatisticsAggregate::currentTimeframe(kNow - 10, level) - kHour) +
           ":42.25";
  };
  struct Case {
    std::string query;
    std::string step;
    std::vector<std::string> cpu;
  } cases[] = {
      // The newest sample of the last minute only, without the database.
      {"&range=1", "60000", {"2990:42.25"}},
      {"&range=3", "3600000", {"-7200:5", "-3600:null", "0:42.25"}},
      {"&range=4",
       "14400000",
       {std::to_string(-2 * kDay) + ":7", std::to_string(-2 * kDay + 14400) + ":null", live(7)}},
      {"&range=9",
       "2419200000",
       {std::to_string(-400 * kDay) + ":13", std::to_string(-372 * kDay) + ":null", live(13)}},
      // Custom: the last hour at one minute, three days and an hour at 2h.
      {"&range=11&timefrom=" + std::to_string(kNow - 3600),
       "60000",
       {"2400:1", "2460:null", "2940:42.25"}},
      {"&timefrom=" + std::to_string(kNow - 5 * kDay),
       "7200000",
       {std::to_string(-3 * kDay) + ":6", std::to_string(-3 * kDay + 7200) + ":null", "0:42.25"}},
      // The hour at one minute by request.
      {"&range=2&level=1", "60000", {"2400:1", "2460:null", "2940:42.25"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    Flat a = report("?hostid=201&serviceid=301&statisticstype=1" + c.query);
    EXPECT_EQ(c.step, a["records.step"]);
    EXPECT_EQ(c.cpu, points(a, "records.hosts.0.services.0.statistics.0.data"));
  }
}

TEST_P(AnalyticsServletTest, FiltersKeepTheRequestedServicesAndTypes) {
  struct Case {
    const char *query;
    std::vector<std::string> services;
    std::vector<std::string> labels;  // of the first service
  } cases[] = {
      {"?hostid=201&serviceid=302", {"302"}, {"\"process memory usage [%]\""}},
      {"?hostid=201&statisticstype=4", {"301", "302", "303"}, {"\"ram \\\"main\\\"\""}},
      {"?hostid=201&serviceid=301&serviceid=303&statisticstype=1&statisticstype=4",
       {"301", "303"},
       {"\"cpu usage user [%]\"", "\"ram \\\"main\\\"\""}},
      // Reading stops at the first empty value.
      {"?hostid=201&serviceid=&serviceid=302", {"301", "302", "303"}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    Flat a = report(c.query);
    EXPECT_EQ(c.services, a.column("records.hosts.0.services", "id"));
    if (!c.labels.empty())
      EXPECT_EQ(c.labels, a.column("records.hosts.0.services.0.statistics", "label"));
  }
  // A filtered service keeps its other statistics out of the stored part.
  Flat typed = report("?hostid=201&statisticstype=4");
  EXPECT_EQ("<none>", typed["records.hosts.0.services.1.statistics.0.label"]);
}

TEST_P(AnalyticsServletTest, EachUserSeesTheHostsHeMayView) {
  struct Case {
    const std::string &as;
    const char *query;
    std::vector<std::string> hosts;
  } cases[] = {
      {kAsAdmin, "", {"201", "202", "203"}},
      {kAsViewer, "", {"201"}},
      {kAsViewer, "?hostid=203&hostid=201", {"201"}},
      {kAsViewer, "?hostid=203", {}},
      {kAsAdmin, "?hostgroupid=601", {"202", "203"}},
      {kAsAdmin, "?hostgroupid=601&hostid=201", {"201", "202", "203"}},
      {kAsViewer, "?hostgroupid=601", {}},
      // A group of no hosts charts none, nor does a missing host or group:
      // only a request that names none reads every host, as does one whose
      // first value is empty.
      {kAsAdmin, "?hostgroupid=602", {}},
      {kAsViewer, "?hostgroupid=602", {}},
      {kAsAdmin, "?hostgroupid=602&hostid=202", {"202"}},
      {kAsAdmin, "?hostid=999&hostid=202", {"202"}},
      {kAsAdmin, "?hostid=999", {}},
      {kAsAdmin, "?hostgroupid=699", {}},
      {kAsViewer, "?hostgroupid=699", {}},
      {kAsAdmin, "?hostid=&hostid=202", {"201", "202", "203"}},
      {kAsAdmin, "?hostgroupid=&hostgroupid=601", {"201", "202", "203"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(&c.as == &kAsAdmin ? "admin " : "viewer ") + c.query);
    Flat a = report(c.query, c.as);
    EXPECT_EQ(c.hosts, a.column("records.hosts", "id"));
  }
  Flat beta = report("?hostid=202");
  EXPECT_EQ("\"beta\"", beta["records.hosts.0.name"]);
  EXPECT_EQ("304", beta["records.hosts.0.services.0.id"]);
  EXPECT_EQ("<none>", beta["records.hosts.0.services.0.statistics"]);
}

TEST_P(AnalyticsServletTest, BadParametersAnswerOneEncodedError) {
  // Rows of a service and a statistic the cached host does not hold.
  pool_->getConnectionOrException()->execute(
      "INSERT INTO service (id, nameid, hostid, type) VALUES (305, 103, 203, 5);"
      "INSERT INTO statistics (id, serviceid, type, datatype, descriptor) VALUES "
      "(405, 305, 1, 6, ''), (406, 304, 1, 6, '');"
      "INSERT INTO statistics_aggregate_2m (statisticsid, collectedsec, value_avg, count) "
      "VALUES (405, " +
      std::to_string(kHour) + ", 1, 1), (406, " + std::to_string(kHour) + ", 1, 1);");
  struct Case {
    const char *query;
    int status;
    const char *body;
  } cases[] = {
      // Values the address may not hold are refused, as a list refuses a
      // bad sort.
      {"?range=12", 400, R"({"error":"ServletException: invalid range value: 12"})"},
      {"?range=99", 400, R"({"error":"ServletException: invalid range value: 99"})"},
      {"?range=0", 400, R"x({"error":"ServletException: invalid range value (0)"})x"},
      {"?level=99", 400, R"({"error":"ServletException: invalid level value: 99"})"},
      {"?range=5&level=1", 400,
       R"({"error":"ServletException: level 1 gives more than 20160 points for the range"})"},
      {"?range=%3Cb%3E", 400,
       R"({"error":"ServletException: Invalid &#39;range&#39; parameter: &lt;b&gt;"})"},
      {"?range=99999999999", 400,
       R"({"error":"ServletException: Invalid &#39;range&#39; parameter: 99999999999"})"},
      {"?hostid=201&serviceid=x1", 400,
       R"({"error":"ServletException: Invalid &#39;serviceid&#39; parameter: x1"})"},
      {"?timefrom=soon", 400,
       R"({"error":"ServletException: Invalid &#39;timefrom&#39; parameter: soon"})"},
      {"?range=11&timefrom=abc", 400,
       R"({"error":"ServletException: Invalid &#39;timefrom&#39; parameter: abc"})"},
      {"?timeto=x", 400, R"({"error":"ServletException: Invalid &#39;timeto&#39; parameter: x"})"},
      {"?hostid=abc", 400,
       R"({"error":"ServletException: Invalid &#39;hostid&#39; parameter: abc"})"},
      // A custom range that ends before it begins.
      {"?range=11&timefrom=1&timeto=0", 400,
       R"({"error":"ServletException: invalid range: timefrom 1 is after timeto 0"})"},
      // A bound before 1970, whatever the range.
      {"?range=11&timefrom=100&timeto=-5", 400,
       R"({"error":"ServletException: invalid range: timeto -5 is negative"})"},
      {"?range=11&timeto=-5", 400,
       R"({"error":"ServletException: invalid range: timeto -5 is negative"})"},
      {"?range=11&timefrom=0&timeto=-1", 400,
       R"({"error":"ServletException: invalid range: timeto -1 is negative"})"},
      {"?timefrom=1797556000&timeto=-5", 400,
       R"({"error":"ServletException: invalid range: timeto -5 is negative"})"},
      {"?range=4&timeto=-86400", 400,
       R"({"error":"ServletException: invalid range: timeto -86400 is negative"})"},
      {"?timefrom=-1", 400,
       R"({"error":"ServletException: invalid range: timefrom -1 is negative"})"},
      {"?range=11&timefrom=-3600&timeto=1797556000", 400,
       R"({"error":"ServletException: invalid range: timefrom -3600 is negative"})"},
      {"?hostid=203", 500, R"({"error":"ServletException: invalid statistics service id: 305"})"},
      {"?hostid=202", 500, R"({"error":"ServletException: invalid statistics id: 406"})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    Reply reply = ask(c.query);
    EXPECT_EQ(c.status, reply.status);
    EXPECT_EQ(c.body, reply.body);
  }
}

TEST_P(AnalyticsServletTest, NoNumberThatJsonLacksReachesTheAnswer) {
  try {
    auto con = pool_->getConnectionOrException();
    con->execute(
        "INSERT INTO statistics_aggregate_2m (statisticsid, collectedsec, value_avg, count) "
        "VALUES (?, ?, ?, 1), (?, ?, ?, 1)",
        kRam, kHour + 240, INFINITY, kRam, kHour + 360, NAN);
  } catch (const yurn::Exception &e) {
    GTEST_SKIP() << "the database keeps no such number: " << e.message();
  }
  Reply reply = ask("?hostid=201&statisticstype=4");
  ASSERT_EQ(200, reply.status);
  EXPECT_EQ(std::string::npos, reply.body.find("nan")) << reply.body;
  EXPECT_EQ(std::string::npos, reply.body.find("inf")) << reply.body;
  Flat a(reply.body);
  std::vector<std::string> drawn = points(a, "records.hosts.0.services.0.statistics.0.data");
  EXPECT_FALSE(drawn.empty()) << reply.body;
  for (const std::string &point : drawn) EXPECT_NE(std::string::npos, point.find(":null")) << point;
}

TEST_P(AnalyticsServletTest, OtherPathsArePagesOrNoService) {
  struct Case {
    const char *method;
    const char *path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/reports/analytics/", 200, "analytics user=7"},
      {"GET", "/reports/analytics/list", 200, "analytics user=7"},
      {"POST", "/reports/analytics/list", 404, R"({"error":"No such service"})"},
      {"POST", "/reports/analytics/GET?hostid=999", 200,
       "{\"records\":{\"range\":2,\"from\":" + std::to_string((kNow - 3600) * 1000) +
           ",\"to\":" + std::to_string(kNow * 1000) +
           ",\"step\":120000,\"min\":" + std::to_string((kNow - 1209600) * 1000) +
           ",\"max\":" + std::to_string(kNow * 1000) + ",\"hosts\":[]}}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Reply reply = ask("", kAsAdmin, c.method, c.path);
    EXPECT_EQ(c.status, reply.status);
    EXPECT_EQ(c.body, reply.body);
  }
  Reply zipped = yurn::test::ask(port_, "GET", "/reports/analytics/get",
                                 kAsAdmin + "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(200, zipped.status);
  EXPECT_EQ("gzip", zipped.header("Content-Encoding"));
}

// The page charts what its address names, and else shows one state: not
// allowed, not found or not valid; never an empty report, nor every host in
// place of a group that does not exist.
TEST_P(AnalyticsServletTest, ThePageIsAllowedFoundOrSaysWhichNot) {
  struct Case {
    const std::string &as;
    const char *query;
    int status;
    const char *text;
  } cases[] = {
      {kAsAdmin, "?hostid=201", 200, "analytics user=7"},
      {kAsAdmin, "?hostgroupid=601&range=3", 200, "analytics user=7"},
      {kAsAdmin, "?hostid=&hostid=999", 200, "analytics user=7"},
      {kAsViewer, "?hostid=201", 200, "analytics user=10"},
      {kAsViewer, "?hostgroupid=602", 200, "analytics user=10"},
      {kAsAdmin, "?hostid=999", 404, "There is no host with this id."},
      {kAsAdmin, "?hostid=201&hostid=999", 404, "There is no host with this id."},
      {kAsAdmin, "?hostgroupid=699", 404, "There is no host group with this id."},
      {kAsAdmin, "?hostid=201&hostgroupid=699", 404, "There is no host group with this id."},
      // A viewer learns no more of a missing host or group than of one he
      // may not see.
      {kAsViewer, "?hostid=202", 403, "You may not view this host."},
      {kAsViewer, "?hostid=999", 403, "You may not view this host."},
      {kAsViewer, "?hostgroupid=601", 403, "You may not view this host group."},
      {kAsViewer, "?hostgroupid=699", 403, "You may not view this host group."},
      {kAsAdmin, "?hostid=abc", 400, "Invalid &#39;hostid&#39; parameter: abc"},
      {kAsAdmin, "?hostgroupid=6x", 400, "Invalid &#39;hostgroupid&#39; parameter: 6x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(&c.as == &kAsAdmin ? "admin " : "viewer ") + c.query);
    Reply reply = ask(c.query, c.as, "GET", "/reports/analytics/");
    EXPECT_EQ(c.status, reply.status);
    EXPECT_NE(std::string::npos, reply.body.find(c.text)) << reply.body;
    EXPECT_EQ(std::string::npos, reply.body.find("Exception")) << reply.body;
  }
}

// A plan made once for every window guesses that a window holds a sliver of
// its table; a young table lies wholly within the hour, and such a plan
// walks all of it for each host charted. Each run is planned with its own
// window instead, and no session keeps a plan for them all.
TEST_P(AnalyticsServletTest, NoSessionKeepsOnePlanForEveryWindowOfTheRows) {
  if (GetParam() != dunnel::test::Dialect::PostgreSQL)
    GTEST_SKIP() << "only PostgreSQL keeps one plan for a statement's every value";
  // Three hosts a request, one run of the rows' statement each.
  for (int i = 0; i < 4; i++) EXPECT_EQ("203", report("")["records.hosts.2.id"]);
  // Every session the pool holds, each asked while the others are held.
  std::vector<dunnel::PooledConnection> sessions;
  for (int open = pool_->size(); open > 0; open--)
    if (dunnel::PooledConnection session = pool_->getConnection())
      sessions.push_back(std::move(session));
  for (dunnel::PooledConnection &session : sessions) {
    dunnel::ResultSet &kept = session->executeQuery(
        "SELECT statement, generic_plans FROM pg_prepared_statements "
        "WHERE statement LIKE '%statistics_aggregate_2m data%'");
    while (kept.next()) EXPECT_EQ(0, kept.getLLong(2)) << kept.getString(1).value_or("");
  }
}

// Readers on connector workers while reports add samples to the host they
// chart: every answer is whole and well formed.
TEST_P(AnalyticsServletTest, AnswersStayWholeWhileSamplesArrive) {
  constexpr int kClients = 4, kRounds = 15;
  std::atomic<bool> reporting = true;
  std::thread reports([&] {
    for (int i = 0; reporting; i++) {
      Hosts::WriteBorrow alpha = manager_->hosts().getForWrite(kAlpha);
      alpha->getServiceById(kSystem)->setAggregate(
          1, "", StatisticsAggregate::timeframes(kNow - 100 + i % 100), i % 50);
      alpha->platformCpu = i % 8;
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> whole = 0;
  for (int c = 0; c < kClients; c++)
    clients.emplace_back([&, c] {
      const char *queries[] = {"?hostid=201", "?range=1", "?range=11&timefrom=1699990000"};
      for (int r = 0; r < kRounds; r++) {
        Reply reply = ask(queries[(c + r) % 3], c % 2 ? kAsViewer : kAsAdmin);
        if (reply.status == 200 && reply.body.ends_with("]}}"))
          whole++;
        else
          ADD_FAILURE() << reply.status << " " << reply.body;
        Flat parsed(reply.body);  // raises on a broken document
      }
    });
  for (std::thread &client : clients) client.join();
  reporting = false;
  reports.join();
  EXPECT_EQ(kClients * kRounds, whole.load());
}

INSTANTIATE_TEST_SUITE_P(Dialects, AnalyticsServletTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
