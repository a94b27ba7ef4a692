// The web interface as an operator meets it. Each test makes a home with
// scripts/make-home.sh (the tree's web application and its charting
// library), runs the built ostrane program in the foreground on a free
// loopback port, lets simulated agents post status reports to the
// collector, and has pages.py drive a headless chromium through the pages:
// sign in, then one walk per test. The test compares what the browser
// showed with what the seeded hosts and events must show; the screenshots
// stay under the build tree (OSTRANE_SCREENSHOTS) for a person to look at.

#include <signal.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "BrowserSupport.hpp"

namespace {

using namespace ostrane::browser;
using namespace yurn::test;

std::string systemService(const std::string &host) {
  return "<service name=\"" + host +
         "\"><type>5</type><status>0</status><monitor>1</monitor><system><load><avg01>0.5"
         "</avg01></load><cpu><user>12.5</user><system>3.5</system><wait>0.5</wait></cpu>"
         "<memory><percent>40.0</percent><kilobyte>3200000</kilobyte></memory></system>"
         "<uptime>86400</uptime></service>";
}

// status 2 is a failing resource limit.
std::string filesystemService(int status, const std::string &percent) {
  return "<service name=\"rootfs\"><type>0</type><status>" + std::to_string(status) +
         "</status><monitor>1</monitor><fstype>ext4</fstype><block><percent>" + percent +
         "</percent><usage>4250.0</usage><total>10000.0</total></block></service>";
}

std::string processService(int status) {
  return "<service name=\"webserver\"><type>3</type><status>" + std::to_string(status) +
         "</status><monitor>1</monitor><pid>1234</pid><cpu><percent>95.5</percent></cpu>"
         "</service>";
}

// A resource event (bit 2) of a service; state 1 failed, 2 changed, 0
// succeeded.
std::string resourceEvent(const std::string &service, int type, int state,
                          const std::string &message, std::time_t collected) {
  return "<event><collected_sec>" + std::to_string(collected) +
         "</collected_sec><collected_usec>0</collected_usec><service>" + service +
         "</service><type>" + std::to_string(type) + "</type><id>2</id><state>" +
         std::to_string(state) + "</state><action>1</action><message>" + message +
         "</message></event>";
}

// What the seeded agents make the pages show.
const std::string kAlpha = "alpha.example.com";
const std::string kBeta = "beta.example.com";
const std::string kGamma = "gamma.example.com";
const std::string kCpuFailed = "cpu usage of 95.5% matches resource limit";
const std::string kDiskFailed = "space usage of 97.0% matches resource limit";
const std::string kChanged = "checksum changed";
const std::string kSucceeded = "space usage check succeeded";

class BrowserPagesTest : public BrowserTest {
 protected:
  // Three hosts with the first run over: alpha with two failed services,
  // beta with a changed and gamma with a succeeded event.
  void seed() {
    sql("UPDATE ostrane SET welcome=0;");
    ASSERT_NO_FATAL_FAILURE(startServer());
    std::time_t now = std::time(nullptr);
    const std::string alphaServices =
        systemService(kAlpha) + filesystemService(2, "97.0") + processService(2);
    ASSERT_NO_FATAL_FAILURE(post({"agent-alpha", kAlpha, alphaServices,
                                  resourceEvent("webserver", 3, 1, kCpuFailed, now - 300)}));
    ASSERT_NO_FATAL_FAILURE(post({"agent-alpha", kAlpha, alphaServices,
                                  resourceEvent("rootfs", 0, 1, kDiskFailed, now - 200)}));
    ASSERT_NO_FATAL_FAILURE(
        post({"agent-beta", kBeta,
              systemService(kBeta) + filesystemService(0, "10.0") + processService(0),
              resourceEvent("webserver", 3, 2, kChanged, now - 100)}));
    ASSERT_NO_FATAL_FAILURE(
        post({"agent-gamma", kGamma, systemService(kGamma) + filesystemService(0, "20.0"),
              resourceEvent("rootfs", 0, 0, kSucceeded, now - 50)}));
    // Hosts and events reach the database through the server's write queue.
    ASSERT_TRUE(eventually([&] {
      return sql("SELECT (SELECT count(*) FROM host) || ' ' || (SELECT count(*) FROM event);") ==
             "3 4";
    })) << serverOutput();
  }

  // An hour of every statistic at two-minute resolution, as the statistics
  // manager stores it: 29 points a series before the current one. The
  // server stores the statistics it holds when it stops, and reads the
  // stored ones back when it starts.
  void storeAnHourOfStatistics() {
    ASSERT_EQ(server_->stop(SIGTERM, kStopLimit), 0) << serverOutput();
    ASSERT_NE(sql("SELECT count(*) FROM statistics;"), "0");
    std::time_t slot = std::time(nullptr) / 120 * 120;
    sql("WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 29) "
        "INSERT INTO statistics_aggregate_2m (statisticsid, collectedsec, value_avg, count) "
        "SELECT statistics.id, " +
        std::to_string(slot) +
        " - n * 120, (n * 37 + statistics.id) % 50 + 10, 1 FROM k, statistics;");
    ASSERT_NO_FATAL_FAILURE(startServer());
  }

  // A day of events of alpha before the seeded ones: count of them, one
  // every 40 minutes. The server counts the events of the last day for the
  // events chart when it starts.
  void storeADayOfEvents(int count) {
    ASSERT_EQ(server_->stop(SIGTERM, kStopLimit), 0) << serverOutput();
    std::time_t now = std::time(nullptr);
    std::string alpha =
        "(SELECT host.id FROM host, name WHERE host.nameid=name.id AND name.name='" + kAlpha + "')";
    sql("WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < " +
        std::to_string(count) +
        ") INSERT INTO event (id, hostid, collectedsec, collectedusec, service_nameid, "
        "servicetype, event, state, action, message, active) SELECT 800000000 + n, " +
        alpha + ", " + std::to_string(now - 1200) +
        " - n * 2400, 0, (SELECT id FROM name WHERE name='rootfs'), 0, 2, n % 3, 1, "
        "'space usage check', 0 FROM k;");
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_TRUE(eventually([&] {
      return sql("SELECT (SELECT count(*) FROM event) = "
                 "(SELECT coalesce(sum(count), 0) FROM statistics_events);") == "1";
    })) << serverOutput();
  }

  // alpha, made two hours ago, missed its heartbeat for 20 minutes half an
  // hour ago.
  void missHeartbeat() {
    std::time_t now = std::time(nullptr);
    std::string alpha =
        "(SELECT host.id FROM host, name WHERE host.nameid=name.id AND name.name='" + kAlpha + "')";
    auto heartbeat = [&](int id, int state, std::time_t when) {
      return "INSERT INTO event (id, hostid, collectedsec, collectedusec, service_nameid, "
             "servicetype, event, state, action, message, active) SELECT " +
             std::to_string(id) + ", " + alpha + ", " + std::to_string(when) +
             ", 0, nameid, 5, 1048576, " + std::to_string(state) +
             ", 1, 'heartbeat', 0 FROM host WHERE id=" + alpha + ";";
    };
    sql("BEGIN;" + heartbeat(900000001, 1, now - 1800) + heartbeat(900000002, 0, now - 600) +
        "UPDATE host SET created_at=created_at-7200;COMMIT;");
  }

  // Runs one scenario of pages.py; its report.
  std::map<std::string, std::string> walk(const std::string &scenario,
                                          std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--scenario", scenario});
    return drive("pages.py", extra);
  }
};

TEST_F(BrowserPagesTest, FirstSignInLeadsThroughNewPasswordsAndReleaseChecksToTheDashboard) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  const std::string newPassword = "a new password 42";
  auto report = walk("first-run", {"--new-password", newPassword});
  EXPECT_TRUE(contains(report["login-text"], "Sign in to Ostrane")) << said_;
  EXPECT_EQ(report["welcome-path"], "/welcome/index.csp") << said_;
  EXPECT_TRUE(contains(report["welcome-text"], "Welcome to Ostrane")) << said_;
  EXPECT_EQ(report["passwords-path"], "/welcome/2.html") << said_;
  EXPECT_TRUE(contains(report["passwords-text"], "The password of admin is set.")) << said_;
  EXPECT_TRUE(contains(report["passwords-text"], "The password of tavro is set.")) << said_;
  EXPECT_EQ(report["releases-path"], "/welcome/3.html") << said_;
  // No release feed is set in the shipped control file: the step says so and
  // where to set one, and offers the checks unticked.
  EXPECT_TRUE(contains(report["releases-text"],
                       "The release check needs the address of a "
                       "release feed, and none is set."))
      << said_;
  EXPECT_TRUE(contains(report["releases-text"], "conf/server.xml")) << said_;
  EXPECT_EQ(report["final-path"], "/index.csp") << said_;
  EXPECT_TRUE(contains(report["final-text"], "No hosts yet: point an agent at")) << said_;

  // The first run is over for good, the release checks are still off, and
  // both accounts answer only to their new password.
  EXPECT_EQ(sql("SELECT welcome, checkostraneversion, checktavroversion FROM ostrane;"), "0|0|0");
  std::string out = path("agent.out");
  for (const auto &[credentials, status] : std::vector<std::pair<std::string, std::string>>{
           {kAgent, "401"}, {"tavro:" + newPassword, "405"}}) {
    ASSERT_EQ(run({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-u",
                   credentials, url() + "/collector"},
                  out),
              0);
    EXPECT_EQ(fileContents(out), status) << credentials;
  }
}

TEST_F(BrowserPagesTest, DashboardCountsHostsByStateShowsTheLatestEventsAndLogsOut) {
  ASSERT_NO_FATAL_FAILURE(seed());
  ASSERT_NO_FATAL_FAILURE(storeADayOfEvents(30));
  auto report = walk("dashboard");
  EXPECT_EQ(report["path"], "/index.csp") << said_;
  EXPECT_EQ(report["user"], kAdmin) << said_;
  EXPECT_TRUE(contains(report["text"], "Some services have failed")) << said_;
  // alpha has two failed services besides one that runs; beta and gamma are
  // fine.
  std::vector<std::string> tiles = lines(report["tiles"]);
  EXPECT_NE(std::find(tiles.begin(), tiles.end(), "1 Some services failed or unmonitored"),
            tiles.end())
      << said_;
  EXPECT_NE(std::find(tiles.begin(), tiles.end(), "2 OK"), tiles.end()) << said_;
  EXPECT_TRUE(contains(report["problems"], kAlpha)) << said_;
  EXPECT_FALSE(contains(report["problems"], kGamma)) << said_;
  for (const std::string &message : {kCpuFailed, kDiskFailed, kChanged, kSucceeded})
    EXPECT_TRUE(contains(report["events"], message)) << message << "\n" << said_;
  EXPECT_EQ(report["charts-painted"], "1") << said_;
  EXPECT_EQ(report["day-events"], "34") << said_;
  // A phone shows one column behind a menu button, without sideways scroll.
  EXPECT_EQ(report["phone-overflow"], "0") << said_;
  EXPECT_EQ(report["phone-menu-shown"], "True") << said_;
  EXPECT_EQ(report["logout-path"], "/index.csp") << said_;
  EXPECT_EQ(report["after-logout-form"], "True") << said_;
}

TEST_F(BrowserPagesTest, HostDetailAndAnalyticsDrawTheHostsStatistics) {
  ASSERT_NO_FATAL_FAILURE(seed());
  ASSERT_NO_FATAL_FAILURE(storeAnHourOfStatistics());
  auto report = walk("host", {"--host", "alph"});
  std::vector<std::string> hosts = lines(report["hosts"]);
  EXPECT_EQ(hosts.size(), 3u) << said_;
  // A page past the end of the list says so and leads to the first page.
  EXPECT_EQ(report["hosts-beyond-text"],
            "This page is past the end of the list, which has 3 rows. First page")
      << said_;
  EXPECT_EQ(report["hosts-beyond-range"], "0 of 3") << said_;
  EXPECT_EQ(report["hosts-first-rows"], "3") << said_;
  EXPECT_EQ(report["hosts-first-range"], "1–3 of 3") << said_;
  EXPECT_FALSE(contains(report["hosts-first-url"], "startindex")) << said_;
  // Back from past the end, two hosts a page, is the last page with rows.
  EXPECT_EQ(report["hosts-beyond-previous"], "‹ Previous") << said_;
  EXPECT_EQ(report["hosts-beyond-previous-enabled"], "True") << said_;
  EXPECT_EQ(report["hosts-last-rows"], "1") << said_;
  EXPECT_EQ(report["hosts-last-range"], "3–3 of 3") << said_;
  EXPECT_EQ(report["hosts-last-url"], "/status/hosts/?startindex=2&results=2") << said_;
  EXPECT_EQ(report["hosts-last-next-enabled"], "False") << said_;
  EXPECT_EQ(lines(report["filtered"]).size(), 1u) << said_;
  EXPECT_TRUE(contains(report["filtered"], kAlpha)) << said_;
  EXPECT_TRUE(contains(report["filtered-url"], "hostpattern=alph")) << said_;
  EXPECT_EQ(report["name"], kAlpha) << said_;
  EXPECT_TRUE(contains(report["facts"], "Linux 6.1.0 x86_64")) << said_;
  // The three services of the report, and the agent's own.
  std::vector<std::string> services = lines(report["services"]);
  EXPECT_EQ(services.size(), 4u) << said_;
  EXPECT_TRUE(contains(report["services"], "rootfs")) << said_;
  EXPECT_TRUE(contains(report["services"], "webserver")) << said_;
  EXPECT_GT(std::stoi("0" + report["charts"]), 0) << said_;
  // Each chart holds the stored hour: 28 points at least when the hour has
  // moved on by a slot since they were stored.
  int charts = std::stoi("0" + report["charts"]);
  EXPECT_GE(std::stoi("0" + report["chart-points"]), charts * 28) << said_;
  EXPECT_EQ(report["charts-painted"], report["charts"]) << said_;
  EXPECT_EQ(report["analytics-host"], kAlpha) << said_;
  EXPECT_EQ(report["analytics-charts"], report["charts"]) << said_;
  EXPECT_EQ(report["analytics-painted"], report["charts"]) << said_;
}

TEST_F(BrowserPagesTest, EventsFilterByStateDismissAndTakeNotes) {
  ASSERT_NO_FATAL_FAILURE(seed());
  // Markup in a note is text, shown as written.
  const std::string note = "Restarted <b>webserver</b> & cleared the cache";
  auto report = walk("events", {"--note", note});
  std::vector<std::string> all = lines(report["all"]);
  EXPECT_EQ(all.size(), 4u) << said_;
  EXPECT_EQ(report["events-beyond-text"],
            "This page is past the end of the list, which has 4 rows. First page")
      << said_;
  EXPECT_EQ(report["events-beyond-range"], "0 of 4") << said_;
  EXPECT_EQ(report["events-first-rows"], "4") << said_;
  EXPECT_EQ(report["events-first-range"], "1–4 of 4") << said_;
  EXPECT_EQ(report["events-first-url"], "/reports/events/?active=all") << said_;
  EXPECT_EQ(report["events-beyond-previous-enabled"], "True") << said_;
  EXPECT_EQ(report["events-last-rows"], "2") << said_;
  EXPECT_EQ(report["events-last-range"], "3–4 of 4") << said_;
  EXPECT_EQ(report["events-last-url"], "/reports/events/?active=all&startindex=2&results=2")
      << said_;
  EXPECT_EQ(report["events-last-next-enabled"], "False") << said_;
  std::vector<std::string> failed = lines(report["failed"]);
  ASSERT_EQ(failed.size(), 2u) << said_;
  for (const std::string &row : failed) EXPECT_TRUE(contains(row, "Failed")) << row;
  EXPECT_TRUE(contains(report["failed"], kCpuFailed)) << said_;
  EXPECT_TRUE(contains(report["failed"], kDiskFailed)) << said_;
  EXPECT_EQ(lines(report["active"]).size(), 2u) << said_;
  EXPECT_EQ(lines(report["after"]).size(), 1u) << said_;
  EXPECT_TRUE(contains(report["message"], "Dismissed")) << said_;
  EXPECT_TRUE(contains(report["url"], "state=1")) << said_;
  EXPECT_EQ(sql("SELECT count(*) FROM eventfilter WHERE eventid=" + report["dismissed-id"] + ";"),
            "1");
  EXPECT_TRUE(contains(report["event-title"], kAlpha)) << said_;
  EXPECT_TRUE(contains(report["notes"], "admin")) << said_;
  EXPECT_TRUE(contains(report["notes"], note)) << said_;
  EXPECT_EQ(sql("SELECT uname, notice FROM eventnotice;"), "admin|" + note);
}

TEST_F(BrowserPagesTest, UptimeReportShowsEachHostsDowntimeAndItsServices) {
  ASSERT_NO_FATAL_FAILURE(seed());
  ASSERT_NO_FATAL_FAILURE(missHeartbeat());
  auto report = walk("uptime");
  std::vector<std::string> hosts = lines(report["hosts"]);
  ASSERT_EQ(hosts.size(), 3u) << said_;
  for (const std::string &row : hosts) {
    if (contains(row, kAlpha)) {
      // Down from the missed heartbeat to its return: 20 minutes, 2 events.
      EXPECT_TRUE(contains(row, "20m")) << row;
      EXPECT_TRUE(endsWith(row, " 2")) << row;
    } else {
      EXPECT_TRUE(contains(row, "100.00 %")) << row;
    }
  }
  EXPECT_TRUE(contains(report["totals"], "Average uptime")) << said_;
  EXPECT_TRUE(contains(report["host-heading"], "Uptime of the services of")) << said_;
  EXPECT_EQ(report["host-range"], "10") << said_;
  EXPECT_FALSE(lines(report["services"]).empty()) << said_;
}

}  // namespace
