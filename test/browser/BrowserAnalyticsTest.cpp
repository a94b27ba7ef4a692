// The analytics report of many hosts as a person uses it: the page answers
// the pointer at once while its charts draw, and charts scrolled into view
// get drawn; and the report pages stay within a phone's width whatever the
// hosts are called. Each test runs the built program from a home of its
// own and has analytics.py drive a headless chromium through the pages.

#include <signal.h>

#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "BrowserSupport.hpp"
#include "system/Crypto.hpp"

namespace {

using namespace ostrane::browser;
using namespace yurn::test;

const auto *cryptoStarted = beforeAllTests(yurn::Crypto::start);

constexpr int kHosts = 60;
const std::string kGroupName = "all sixty";
// 86 characters without a blank, as agents name cloud machines.
const std::string kLongName =
    "build-runner-0042.eu-central-1.compute.internal.staging.operations.example-company.org";

// A host's system, a process and a filesystem, whose statistics make a
// score of charts a host.
std::string services(const std::string &host) {
  return "<service name=\"" + host +
         "\"><type>5</type><status>0</status><monitor>1</monitor>"
         "<system><load><avg01>0.5</avg01><avg05>0.4</avg05><avg15>0.3</avg15></load><cpu>"
         "<user>12.5</user><system>3.5</system><wait>0.5</wait></cpu><memory><percent>40.0"
         "</percent><kilobyte>3200000</kilobyte></memory><swap><percent>1.0</percent><kilobyte>"
         "10000</kilobyte></swap></system><uptime>86400</uptime></service>"
         "<service name=\"webserver\"><type>3</type><status>0</status><monitor>1</monitor>"
         "<pid>1234</pid><uptime>2495108</uptime><children>3</children><threads>12</threads>"
         "<memory><percent>4.0</percent><percenttotal>4.0</percenttotal><kilobyte>400000"
         "</kilobyte><kilobytetotal>400000</kilobytetotal></memory><cpu><percent>2.5</percent>"
         "<percenttotal>3.5</percenttotal></cpu></service>"
         "<service name=\"rootfs\"><type>0</type><status>0</status><monitor>1</monitor>"
         "<fstype>ext4</fstype><block><percent>42.5</percent><usage>4250.0</usage><total>10000.0"
         "</total></block><inode><percent>10.0</percent><usage>10000</usage><total>100000</total>"
         "</inode><read><bytes><count>1048576</count><total>99999999</total></bytes><operations>"
         "<count>250</count><total>123456</total></operations></read><write><bytes><count>2048"
         "</count><total>999999</total></bytes><operations><count>20</count><total>12345</total>"
         "</operations></write></service>";
}

// Ids above every id the sequence has given out, which starts from the
// largest when the server starts.
const std::string kGroupNameId = "900000000";
const std::string kGroupId = "900000001";

class BrowserAnalyticsTest : public BrowserTest {
 protected:
  // The id of the host named name, once it is stored: the collector answers
  // the agent before the new host's row is written.
  std::string storedHost(const std::string &name) {
    std::string id;
    auto stored = [&] {
      id = sql("SELECT host.id FROM host, name WHERE host.nameid=name.id AND name.name='" + name +
               "';");
      return !id.empty();
    };
    EXPECT_TRUE(eventually(stored)) << name << "\n" << serverOutput();
    return id;
  }

  // kHosts hosts in the group kGroupName, each with an hour of its
  // statistics at two-minute resolution, as the statistics manager stores
  // them.
  void seedGroup() {
    sql("UPDATE ostrane SET welcome=0;");
    ASSERT_NO_FATAL_FAILURE(startServer());
    for (int i = 1; i <= kHosts; i++) {
      std::string host = "host-" + std::to_string(100 + i).substr(1) + ".example.com";
      ASSERT_NO_FATAL_FAILURE(post({"agent-" + host, host, services(host), ""}));
    }
    ASSERT_TRUE(eventually([&] {
      return sql("SELECT count(*) FROM host;") == std::to_string(kHosts);
    })) << serverOutput();
    ASSERT_EQ(server_->stop(SIGTERM, kStopLimit), 0) << serverOutput();
    std::time_t slot = std::time(nullptr) / 120 * 120;
    sql("BEGIN;INSERT INTO name (id, name) VALUES (" + kGroupNameId + ", '" + kGroupName +
        "');INSERT INTO hostgroup (id, nameid) VALUES (" + kGroupId + ", " + kGroupNameId +
        ");INSERT INTO groupedhost (groupid, hostid, origin) SELECT " + kGroupId +
        ", id, 0 FROM host;"
        "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 29) "
        "INSERT INTO statistics_aggregate_2m (statisticsid, collectedsec, value_avg, count) "
        "SELECT statistics.id, " +
        std::to_string(slot) +
        " - n * 120, (n * 37 + statistics.id) % 50 + 10, 1 FROM k, statistics WHERE "
        "statistics.type BETWEEN 0 AND 23 OR statistics.type IN (54, 56, 58, 60);COMMIT;");
    ASSERT_NO_FATAL_FAILURE(startServer());
  }
};

TEST_F(BrowserAnalyticsTest, AGroupOfSixtyHostsAnswersTheUserAtOnceWhileItsChartsDraw) {
  ASSERT_NO_FATAL_FAILURE(seedGroup());
  auto report = drive("analytics.py", {"--scenario", "group", "--group", kGroupId});
  int charts = std::stoi("0" + report["charts"]);
  EXPECT_GE(charts, kHosts * 20) << said_;
  EXPECT_EQ(report["shown"], std::to_string(charts) + " charts") << said_;
  // No task of the page held it for long, and it took the clicks at once,
  // while the charts drew and while those scrolled to drew.
  EXPECT_LT(std::stoi("0" + report["longest-task-cpu"]), 200) << report["long-tasks"] << "\n"
                                                              << said_;
  EXPECT_LT(std::stoi("0" + report["click-delay"]), 200) << said_;
  EXPECT_LT(std::stoi("0" + report["scrolled-click-delay"]), 200) << said_;
  // The charts in view are drawn, the last ones once scrolled to; those
  // never near the view are not.
  EXPECT_GT(std::stoi("0" + report["painted-first"]), 0) << said_;
  EXPECT_EQ(report["painted-last"], "1") << said_;
  EXPECT_LT(std::stoi("0" + report["drawn"]), charts / 4) << said_;
}

// A report of thousands of charts read from top to bottom holds only the
// charts near the view: the tab stays small however far it is scrolled. A
// resize keeps the chart at the top of the view in it, also right after a
// jump to charts read before. A resize, the
// browser's own print and the page's Print each leave the page answering;
// the browser's print holds the charts drawn and says so, the page's Print
// shows that it prepares a printout of every chart and lets go of it once
// printed. The header's age counts up as on every page.
TEST_F(BrowserAnalyticsTest, AGroupOfSixtyHostsReadThroughResizedAndPrintedKeepsTheTabSmall) {
  ASSERT_NO_FATAL_FAILURE(seedGroup());
  std::string host = sql("SELECT min(id) FROM host;");
  auto report =
      drive("analytics.py", {"--scenario", "whole", "--group", kGroupId, "--host", host});
  int charts = std::stoi("0" + report["charts"]);
  ASSERT_GE(charts, kHosts * 20) << said_;
  EXPECT_EQ(report["header-first"], std::to_string(charts) + " charts · Updated just now") << said_;
  EXPECT_TRUE(contains(report["header-later"], " ago")) << said_;
  // The whole page was read, and the tab held no more than a bounded
  // number of charts drawn at any time.
  EXPECT_EQ(report["scrolled-to-end"], "yes") << report["scrolled"] << "\n" << said_;
  EXPECT_LT(std::stoi("0" + report["memory-peak"]), 600) << said_;
  EXPECT_LE(std::stoi("0" + report["drawn-most"]), 120) << said_;
  // Nor did it keep the layout of every chart it had shown, which the
  // browser holds while they are in the page, out of view or not: some
  // fourteen layout objects a chart, half the page's charts at most.
  EXPECT_LT(std::stoi("0" + report["layout-most"]), charts * 7) << said_;
  EXPECT_LT(std::stoi("0" + report["scroll-longest-task"]), 200)
      << report["scroll-longest-task-scripts"] << "\n"
      << said_;
  EXPECT_LT(std::stoi("0" + report["resize-longest-task"]), 200) << said_;
  // The chart at the top of the view stays in view through each resize,
  // also where the view jumped to, as a drag of the scrollbar does, among
  // groups folded since read; a group folded far down keeps the height it
  // has at the new width, within a twentieth, and is where the page
  // scrolls to for it.
  for (const char *step : {"narrow", "wide", "smaller", "half-narrow", "half-wide", "quarter-narrow",
                           "quarter-wide"}) {
    std::istringstream at(report[std::string("resize-") + step + "-top-chart"]);
    int top = 0, bottom = 0, view = 0;
    std::string of;
    ASSERT_TRUE(at >> top >> bottom >> of >> view) << step << "\n" << said_;
    EXPECT_GT(bottom, 0) << step << "\n" << said_;
    EXPECT_LT(top, view) << step << "\n" << said_;
  }
  std::istringstream folded(report["resize-narrow-folded"]);
  int kept = 0, height = 0, top = 0, view = 0;
  std::string of;
  ASSERT_TRUE(folded >> kept >> height >> top >> of >> view) << said_;
  EXPECT_NEAR(kept, height, height / 20) << said_;
  EXPECT_GT(top + height, 0) << said_;
  EXPECT_LT(top, view) << said_;
  // The browser's own print holds the charts drawn and says so.
  EXPECT_LT(std::stoi("0" + report["browser-print-longest-task"]), 200) << said_;
  EXPECT_TRUE(contains(report["browser-print-note"], " of " + std::to_string(charts) + "."))
      << said_;
  EXPECT_LE(std::stoi("0" + report["drawn-after-print"]), 120) << said_;
  // Print says that it prepares, answers meanwhile, and once stopped
  // prints nothing and lets go of its copies.
  EXPECT_TRUE(contains(report["preparing"], "Preparing the printout: ")) << said_;
  EXPECT_TRUE(contains(report["preparing"], " of " + std::to_string(charts) + " charts")) << said_;
  EXPECT_LT(std::stoi("0" + report["preparing-click-delay"]), 200) << said_;
  EXPECT_LT(std::stoi("0" + report["preparing-memory-peak"]), 600) << said_;
  EXPECT_LT(std::stoi("0" + report["preparing-longest-task"]), 200)
      << report["preparing-longest-task-scripts"] << "\n"
      << said_;
  // The browser's own print meanwhile holds what it holds otherwise: the
  // charts drawn, said so, and none of the copies made so far; the page
  // then goes on preparing.
  EXPECT_TRUE(contains(report["preparing-browser-print-note"], " of " + std::to_string(charts) + "."))
      << said_;
  EXPECT_EQ(report["preparing-browser-print-note-shown"], "1") << said_;
  EXPECT_GT(std::stoi("0" + report["preparing-browser-print-drawn"]), 0) << said_;
  EXPECT_EQ(report["preparing-browser-print-undrawn"], "0") << said_;
  EXPECT_EQ(report["preparing-browser-print-copies"], "0") << said_;
  EXPECT_EQ(report["stopped-printing"], "") << said_;
  EXPECT_EQ(report["stopped-copies"], "0") << said_;
  EXPECT_EQ(report["printed-when-stopped"], "0") << said_;
  // A host's report is printed whole, and its copies go once printed.
  EXPECT_EQ(report["copies"], report["host-charts"]) << said_;
  EXPECT_LT(std::stoi("0" + report["print-longest-task"]), 200) << said_;
  EXPECT_EQ(report["copies-after"], "0") << said_;
  EXPECT_EQ(report["printing-after"], "") << said_;
}

// Jumped far from charts drawn, the window resized before the page has let
// go of them, the report draws only the charts near the view: none stays
// drawn in a group folded away, out of layout, blank and counted among the
// charts drawn at most; and back where it jumped from, every chart in view
// is drawn at its box's width.
TEST_F(BrowserAnalyticsTest, ChartsJumpedFromWhileResizedAreLetGoAndDrawnAgainOnReturn) {
  ASSERT_NO_FATAL_FAILURE(seedGroup());
  auto report = drive("analytics.py", {"--scenario", "jumps", "--group", kGroupId});
  EXPECT_LE(std::stoi("0" + report["jumps-drawn"]), 120) << said_;
  EXPECT_EQ(report["jumps-drawn-folded"], "0") << said_;
  EXPECT_EQ(report["jumps-back-blank"], "0") << said_;
}

TEST_F(BrowserAnalyticsTest, EventsAndAnalyticsKeepAnEightySixCharacterHostNameWithinAPhone) {
  ASSERT_EQ(kLongName.size(), 86u);
  sql("UPDATE ostrane SET welcome=0;");
  ASSERT_NO_FATAL_FAILURE(startServer());
  std::string event = "<event><collected_sec>" + std::to_string(std::time(nullptr) - 60) +
                      "</collected_sec><collected_usec>0</collected_usec><service>" + kLongName +
                      "</service><type>5</type><id>2</id><state>1</state><action>1</action>"
                      "<message>cpu usage of 95% matches resource limit</message></event>";
  ASSERT_NO_FATAL_FAILURE(post({"agent-long", kLongName, services(kLongName), event}));
  ASSERT_NO_FATAL_FAILURE(
      post({"agent-short", "short.example.com", services("short.example.com"), ""}));
  std::string id = storedHost(kLongName);
  auto report = drive("analytics.py", {"--scenario", "phone", "--host", id});
  EXPECT_EQ(report["events-host"], kLongName) << said_;
  EXPECT_EQ(report["analytics-host"], kLongName) << said_;
  // By how much the page is wider than the screen.
  EXPECT_EQ(report["events-overflow"], "0") << said_;
  EXPECT_EQ(report["analytics-overflow"], "0") << said_;
}

// While a report loads, after it failed and with no host chosen, the
// header says so: the count and age of the charts it replaced would pass
// for fresh above an emptied page. A host with nothing to chart says so in
// words.
TEST_F(BrowserAnalyticsTest, TheHeaderSaysWhatThePageShowsInPlaceOfCharts) {
  sql("UPDATE ostrane SET welcome=0;");
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(
      post({"agent-states", "states.example.com", services("states.example.com"), ""}));
  ASSERT_NO_FATAL_FAILURE(post({"agent-bare", "bare.example.com",
                                "<service name=\"bare.example.com\"><type>5</type><status>0"
                                "</status><monitor>1</monitor></service>",
                                ""}));
  std::string id = storedHost("states.example.com"), bare = storedHost("bare.example.com");
  auto report = drive("analytics.py", {"--scenario", "states", "--host", id, "--bare", bare});
  EXPECT_TRUE(contains(report["states-loaded"], " charts · Updated ")) << said_;
  const struct {
    const char *key;
    const char *header;
  } cases[] = {
      {"states-loading", "Loading…"},
      {"states-failed", "Not loaded"},
      {"states-none", "Nothing chosen"},
  };
  for (const auto &c : cases) EXPECT_EQ(report[c.key], c.header) << c.key << "\n" << said_;
  EXPECT_EQ(report["states-failed-message"],
            "Could not load the statistics: the server cannot be reached.")
      << said_;
  EXPECT_TRUE(contains(report["states-again"], " charts · Updated ")) << said_;
  EXPECT_TRUE(contains(report["states-bare"], "No charts · Updated ")) << said_;
  EXPECT_EQ(report["states-bare-says"], "bare.example.com has no statistics to chart.") << said_;
}

// A host group of no hosts charts none and says so, to an administrator
// with where hosts join it; so does it to a user who may view the group
// and a host outside it. Both hosts have statistics to chart.
TEST_F(BrowserAnalyticsTest, AGroupOfNoHostsChartsNoneAndSaysSo) {
  sql("UPDATE ostrane SET welcome=0;");
  ASSERT_NO_FATAL_FAILURE(startServer());
  for (const std::string host : {"kept.example.com", "other.example.com"})
    ASSERT_NO_FATAL_FAILURE(post({"agent-" + host, host, services(host), ""}));
  std::string kept = storedHost("kept.example.com");
  ASSERT_FALSE(storedHost("other.example.com").empty());
  // Groups, users and roles are read when the server starts.
  ASSERT_EQ(server_->stop(SIGTERM, kStopLimit), 0) << serverOutput();
  const std::string viewer = "vera", password = "looks at kept 9";
  char hash[yurn::Crypto::kPasswordSize];
  ASSERT_NE(yurn::Crypto::shaPassword(password.c_str(), hash), nullptr);
  sql("BEGIN;INSERT INTO name (id, name) VALUES (" + kGroupNameId +
      ", 'spare');INSERT INTO hostgroup (id, nameid) VALUES (" + kGroupId + ", " + kGroupNameId +
      ");INSERT INTO users (id, uname, password, fullname) VALUES (100, '" + viewer + "', '" +
      hash +
      "', 'Vera Viewer');"
      "INSERT INTO roles (id, role) VALUES (100, 'viewers');"
      "INSERT INTO rolerow (id, roleid) VALUES (100, 100);"
      "INSERT INTO rolerowpermission (rolerowid, permission) VALUES (100, 2);"
      "INSERT INTO rolerowhost (rolerowid, hostid) VALUES (100, " +
      kept +
      ");INSERT INTO rolerowhostgroup (rolerowid, hostgroupid) VALUES (100, " + kGroupId +
      ");INSERT INTO userroles (userid, roleid) VALUES (100, 100);COMMIT;");
  ASSERT_NO_FATAL_FAILURE(startServer());
  const struct {
    std::string user, password, says, link;
  } cases[] = {
      {kAdmin, kAdminPassword, "This host group has no hosts: add some under Admin ▸ Groups.",
       "/admin/groups/"},
      {viewer, password, "This host group has no hosts.", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.user);
    auto report = runScript("analytics.py", {"--scenario", "empty", "--url", url(), "--user",
                                             c.user, "--password", c.password, "--shots", kShots,
                                             "--group", kGroupId});
    EXPECT_EQ(report["page-errors"], "") << said_;
    EXPECT_EQ(report["empty-group"], "spare") << said_;
    EXPECT_EQ(report["empty-charts"], "0") << said_;
    EXPECT_EQ(report["empty-says"], c.says) << said_;
    EXPECT_EQ(report["empty-link"], c.link) << said_;
    EXPECT_TRUE(contains(report["empty-header"], "No charts · Updated ")) << said_;
  }
}

// In the dark colour scheme the report is light text on a dark page on
// the screen, and printed it is dark text on white paper, as a printout in
// the light scheme is: paper stays white whatever the screen's scheme.
TEST_F(BrowserAnalyticsTest, AReportInTheDarkSchemePrintsDarkTextOnWhitePaper) {
  sql("UPDATE ostrane SET welcome=0;");
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(
      post({"agent-dark", "dark.example.com", services("dark.example.com"), ""}));
  std::string id = storedHost("dark.example.com");
  auto report = drive("analytics.py", {"--scenario", "dark", "--host", id});
  // How light the heading, a chart's title and the page's background are,
  // 0 black to 1 white.
  auto lightness = [&](const std::string &key) {
    std::vector<double> all;
    std::istringstream in(report[key]);
    for (double one; in >> one;) all.push_back(one);
    return all;
  };
  std::vector<double> screen = lightness("dark-screen"), printed = lightness("dark-print");
  ASSERT_EQ(screen.size(), 3u) << said_;
  ASSERT_EQ(printed.size(), 3u) << said_;
  EXPECT_GT(screen[0], 0.7) << said_;
  EXPECT_GT(screen[1], 0.7) << said_;
  EXPECT_LT(screen[2], 0.2) << said_;
  EXPECT_LT(printed[0], 0.3) << said_;
  EXPECT_LT(printed[1], 0.3) << said_;
  EXPECT_GT(printed[2], 0.95) << said_;
}

}  // namespace
