// The pages as a person reads them: numbers with their units, times in the
// browser's own zone, charts that zoom into finer data, and pages that answer
// the keyboard. Each test runs the built program from a home of its own,
// has reading.py drive a headless chromium through the pages and compares
// what it showed; the screenshots stay under the build tree.

#include <signal.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "BrowserSupport.hpp"

namespace {

using namespace ostrane::browser;
using namespace yurn::test;

// The minutes of the day of each time an axis shows ("11:20"); midnight,
// which an axis shows as its date ("19 Dec"), as 0.
std::vector<int> minutes(const std::string &axis) {
  std::vector<int> found;
  const std::regex time(R"((\d{1,2}):(\d{2})|\b\d{1,2} [A-Z][a-z]{2}\b)");
  for (auto it = std::sregex_iterator(axis.begin(), axis.end(), time); it != std::sregex_iterator();
       ++it)
    found.push_back((*it)[1].matched ? std::stoi((*it)[1].str()) * 60 + std::stoi((*it)[2].str())
                                     : 0);
  return found;
}

// The minutes from one time of day to another, within half a day either
// way: an axis across midnight goes on from 23:58 to 00:02.
int after(int from, int minute) { return (minute - from + 1440 + 720) % 1440 - 720; }

// The seconds of a downtime as the uptime report shows it ("2h, 0m").
long long seconds(const std::string &shown) {
  const std::map<char, long long> units{{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
  long long total = 0;
  const std::regex part(R"((\d+)\s*([dhms]))");
  for (auto it = std::sregex_iterator(shown.begin(), shown.end(), part);
       it != std::sregex_iterator(); ++it)
    total += std::stoll((*it)[1].str()) * units.at((*it)[2].str()[0]);
  return total;
}

// When the day on Kiritimati (UTC+14) that holds at began.
std::time_t kiritimatiMidnight(std::time_t at) {
  return (at + 14 * 3600) / 86400 * 86400 - 14 * 3600;
}

const std::string kAlpha = "alpha.example.com";
const std::string kBeta = "beta.example.com";
const std::string kGamma = "gamma.example.com";

// alpha's services: its system with 86339955 kB of memory in use, a process
// (pid 1234) up for 2495108 seconds with 4 GB of memory, and a filesystem's reads in
// bytes and in operations, the two series whose server labels are alike.
const std::string kAlphaServices =
    "<service name=\"alpha.example.com\"><type>5</type><status>0</status><monitor>1</monitor>"
    "<system><load><avg01>0.5</avg01></load><cpu><user>12.5</user><system>3.5</system>"
    "<wait>0.5</wait></cpu><memory><percent>40.0</percent><kilobyte>86339955</kilobyte>"
    "</memory></system><uptime>86400</uptime></service>"
    "<service name=\"webserver\"><type>3</type><status>0</status><monitor>1</monitor>"
    "<pid>1234</pid><uptime>2495108</uptime><memory><percent>4.0</percent><percenttotal>4.0"
    "</percenttotal><kilobyte>4000000</kilobyte><kilobytetotal>4000000</kilobytetotal></memory>"
    "</service>"
    "<service name=\"rootfs\"><type>0</type><status>0</status><monitor>1</monitor>"
    "<fstype>ext4</fstype><block><percent>42.5</percent><usage>4250.0</usage><total>10000.0"
    "</total></block><read><bytes><count>1048576</count><total>99999999</total></bytes>"
    "<operations><count>250</count><total>123456</total></operations></read></service>";

std::string systemOnly(const std::string &host) {
  return "<service name=\"" + host +
         "\"><type>5</type><status>0</status><monitor>1</monitor><system><load><avg01>0.5"
         "</avg01></load></system><uptime>86400</uptime></service>";
}

// The last report of the host that stopped reporting: 6 Dec 2025 05:46:40
// UTC, 19:46:40 on Kiritimati (UTC+14).
constexpr std::time_t kLastReport = 1765000000;

class BrowserReadingTest : public BrowserTest {
 protected:
  std::string hostId(const std::string &name) {
    return sql("SELECT host.id FROM host, name WHERE host.nameid=name.id AND name.name='" + name +
               "';");
  }

  // The rows of the host's logged address gone, as if the server had been
  // killed before it first stored them: its row keeps the address.
  static std::string forgetAddress(const std::string &host) {
    const std::string logged =
        "SELECT statistics.id FROM statistics, service WHERE statistics.serviceid=service.id AND "
        "statistics.type=79 AND service.hostid=" +
        host;
    return "DELETE FROM statistics_string WHERE statisticsid IN (" + logged +
           ");DELETE FROM statistics WHERE id IN (" + logged + ");";
  }

  // The time the address of the host was logged at, as the page shows it
  // on Kiritimati (UTC+14).
  std::string addressSince(const std::string &host) {
    std::time_t at = std::stoll(
        "0" + sql("SELECT MAX(statistics_string.collectedsec) FROM statistics_string, statistics, "
                  "service WHERE statistics_string.statisticsid=statistics.id AND "
                  "statistics.serviceid=service.id AND statistics.type=79 AND service.hostid=" +
                  host + ";"));
    if (at == 0) return "";
    at += 14 * 3600;
    std::tm tm{};
    gmtime_r(&at, &tm);
    char date[64];
    std::strftime(date, sizeof date, "%b %-d, %Y", &tm);
    return std::string(date) + ", " + std::to_string(tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12) +
           (tm.tm_min < 10 ? ":0" : ":") + std::to_string(tm.tm_min) +
           (tm.tm_hour < 12 ? " AM" : " PM");
  }

  // Three hosts; alpha with an hour of its memory and filesystem reads at
  // two-minute resolution and the last half hour by the minute, as the
  // statistics manager stores them; gamma made two hours ago and silent
  // since long before.
  void seed() {
    sql("UPDATE ostrane SET welcome=0;");
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(post({"agent-alpha", kAlpha, kAlphaServices, ""}));
    ASSERT_NO_FATAL_FAILURE(post({"agent-beta", kBeta, systemOnly(kBeta), ""}));
    ASSERT_NO_FATAL_FAILURE(post({"agent-gamma", kGamma, systemOnly(kGamma), ""}));
    ASSERT_TRUE(eventually([&] { return sql("SELECT count(*) FROM host;") == "3"; }))
        << serverOutput();
    ASSERT_EQ(server_->stop(SIGTERM, kStopLimit), 0) << serverOutput();
    ASSERT_NE(sql("SELECT count(*) FROM statistics;"), "0");
    std::time_t now = std::time(nullptr);
    auto rows = [&](const std::string &table, int width, int count) {
      std::time_t slot = now / width * width;
      return "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < " +
             std::to_string(count) + ") INSERT INTO " + table +
             " (statisticsid, collectedsec, value_avg, count) SELECT statistics.id, " +
             std::to_string(slot) + " - n * " + std::to_string(width) +
             ", CASE statistics.type WHEN 13 THEN 4000000 + n * 1000 ELSE (n * 37 + "
             "statistics.id) % 50 + 10 END, 1 FROM k, statistics WHERE statistics.type IN (4, 13, "
             "54, 56);";
    };
    sql("BEGIN;" + rows("statistics_aggregate_2m", 120, 29) +
        rows("statistics_aggregate_1m", 60, 30) +
        "UPDATE host SET statusheartbeat=0, "
        "servicemodified=" +
        std::to_string(kLastReport) + ", created_at=created_at-7200 WHERE id=" + hostId(kGamma) +
        ";" + forgetAddress(hostId(kBeta)) + "COMMIT;");
    ASSERT_NO_FATAL_FAILURE(startServer());
    // The current values are those of the latest report.
    ASSERT_NO_FATAL_FAILURE(post({"agent-alpha", kAlpha, kAlphaServices, ""}));
  }

  std::map<std::string, std::string> walk(const std::string &scenario,
                                          std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--scenario", scenario});
    return drive("reading.py", extra);
  }
};

TEST_F(BrowserReadingTest, NumbersTimesAndChartsReadAsPeopleReadThemInTheBrowsersZone) {
  ASSERT_NO_FATAL_FAILURE(seed());
  const std::time_t walked = std::time(nullptr);
  auto report = walk("units", {"--zone", "Pacific/Kiritimati", "--host", hostId(kAlpha), "--silent",
                               hostId(kGamma), "--unreported", hostId(kBeta)});
  const std::time_t ended = std::time(nullptr);
  EXPECT_EQ(report["zone"], "Pacific/Kiritimati") << said_;
  // Sizes and durations with their units.
  std::vector<std::string> statistics = lines(report["statistics"]);
  for (const std::string &shown :
       {"memory usage: 82 GiB", "process uptime: 28d 21h", "filesystem read bytes: 1.0 MiB/s",
        "filesystem read operations: 250/s", "pid: 1234"})
    EXPECT_NE(std::find(statistics.begin(), statistics.end(), shown), statistics.end())
        << shown << "\n"
        << said_;
  // Each chart has a title of its own, and the axis shows the unit.
  std::vector<std::string> titles = lines(report["titles"]);
  std::vector<std::string> sorted = titles;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << said_;
  for (const std::string &title :
       {"filesystem read bytes", "filesystem read operations", "process memory usage total"})
    EXPECT_NE(std::find(titles.begin(), titles.end(), title), titles.end()) << title << said_;
  EXPECT_TRUE(contains(report["memory-axis"], "GiB")) << said_;
  EXPECT_FALSE(std::regex_search(report["memory-axis"], std::regex(R"(\d[kMG]\b)"))) << said_;
  // The read-out's time is in the page's date format.
  EXPECT_TRUE(std::regex_search(report["readout"], std::regex(R"([A-Z][a-z]{2} \d{1,2}, \d{4})")))
      << said_;
  EXPECT_FALSE(std::regex_search(report["readout"], std::regex(R"(\d{4}/\d{2}/\d{2})"))) << said_;
  // A zoom into a third of the hour shows it by the minute.
  EXPECT_EQ(report["step-before"], "120000") << said_;
  EXPECT_EQ(report["step-after"], "60000") << said_;
  EXPECT_GE(std::stoi("0" + report["points-after"]), 15) << said_;
  // Another chart follows the zoom and reads out the time under the pointer.
  // (Its ticks differ with its width: its times lie within the zoom's, to
  // a tick of the zoom.)
  const std::vector<int> zoom = minutes(report["zoom-axis"]);
  const std::vector<int> follower = minutes(report["follower-axis"]);
  ASSERT_GE(zoom.size(), 2u) << said_;
  ASSERT_FALSE(follower.empty()) << said_;
  const int tick = after(zoom[0], zoom[1]);
  EXPECT_GE(after(zoom.front(), follower.front()), -tick) << said_;
  EXPECT_LE(after(zoom.front(), follower.back()), after(zoom.front(), zoom.back()) + tick) << said_;
  std::smatch at;
  const std::regex moment(R"([A-Z][a-z]{2} \d{1,2}, \d{4},? \d{1,2}:\d{2}(:\d{2})?( [AP]M)?)");
  ASSERT_TRUE(std::regex_search(report["readout-after"], at, moment)) << said_;
  EXPECT_TRUE(contains(report["follower-readout"], at.str())) << said_;
  // A report that a later one followed fails without wiping its charts.
  EXPECT_NE(report["stale-charts"], "0") << said_;
  EXPECT_EQ(report["stale-error"], "") << said_;
  // The silent host's last report, on Kiritimati.
  for (const std::string &shown : {report["silent-status"], report["hosts"]}) {
    EXPECT_FALSE(contains(shown, "+0000")) << said_;
    EXPECT_TRUE(contains(shown, "Dec 6, 2025")) << said_;
    EXPECT_TRUE(contains(shown, "7:46")) << said_;
  }
  // alpha's agent reports the address it had before the restart: it shows
  // with the time it was logged at, on Kiritimati.
  const std::string since = addressSince(hostId(kAlpha));
  ASSERT_NE(since, "") << said_;
  EXPECT_NE(std::find(statistics.begin(), statistics.end(),
                      "IP address change: 10.0.0.7 since " + since),
            statistics.end())
      << since << "\n"
      << said_;
  // beta has not reported since the restart: what lives in memory only is
  // unknown, not 0.
  std::vector<std::string> unreported = lines(report["unreported-statistics"]);
  EXPECT_FALSE(unreported.empty()) << said_;
  // The agent's address is the one kept in the host's row, with no time:
  // its logged rows are gone.
  EXPECT_NE(std::find(unreported.begin(), unreported.end(), "IP address change: 10.0.0.7"),
            unreported.end())
      << said_;
  for (const std::string &shown : unreported)
    if (!contains(shown, ": 10.0.0.")) EXPECT_TRUE(endsWith(shown, ": –")) << said_;
  // The names of the statistics' types came after the host's status: the
  // page never showed a statistic by its type's number meanwhile.
  const std::vector<std::string> seen = lines(report["unreported-statistics-seen"]);
  EXPECT_FALSE(seen.empty()) << said_;
  for (const std::string &shown : seen)
    EXPECT_FALSE(std::regex_search(shown, std::regex(R"(^statistic \d+:)"))) << shown << "\n"
                                                                             << said_;
  EXPECT_EQ(report["unreported-agent-uptime"], "–") << said_;
  EXPECT_FALSE(contains(report["unreported-agent"], "0m")) << said_;
  // Today began at Kiritimati's midnight, 10:00 UTC.
  EXPECT_TRUE(contains(report["uptime-from"], "T10:00:00")) << said_;
  EXPECT_EQ(lines(report["uptime-rows"]).size(), 3u) << said_;
  EXPECT_EQ(lines(report["uptime-by-name-desc"]), (std::vector<std::string>{kGamma, kBeta, kAlpha}))
      << said_;
  EXPECT_EQ(report["uptime-focus"], "BUTTON name Host") << said_;
  std::vector<std::string> byDowntime = lines(report["uptime-by-downtime"]);
  ASSERT_EQ(byDowntime.size(), 3u) << said_;
  const std::vector<std::string> downtimes = lines(report["uptime-downtimes"]);
  ASSERT_EQ(downtimes.size(), 3u) << said_;
  EXPECT_TRUE(std::is_sorted(
      downtimes.begin(), downtimes.end(),
      [](const std::string &a, const std::string &b) { return seconds(a) > seconds(b); }))
      << said_;
  // gamma is down since the day began, or since it was made when that was
  // later: within the day's first minute every downtime shows as 0m.
  if (walked >= kiritimatiMidnight(ended) + 60) EXPECT_EQ(byDowntime.front(), kGamma) << said_;
}

TEST_F(BrowserReadingTest, EmptyPagesKeyboardRefusalsFaviconAndDarkButtons) {
  sql("UPDATE ostrane SET welcome=0;");
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto report = walk("keys");
  EXPECT_TRUE(contains(report["events-empty"], "No events yet")) << said_;
  EXPECT_EQ(report["first-tab"], "A Skip to content") << said_;
  EXPECT_EQ(report["after-skip"], "MAIN content") << said_;
  EXPECT_EQ(lines(report["current-events"]), (std::vector<std::string>{"Events"})) << said_;
  EXPECT_EQ(report["sort-focus"], "BUTTON hostname Host") << said_;
  EXPECT_EQ(report["escape-reports"], "closed") << said_;
  EXPECT_EQ(report["escape-focus-reports"], "SUMMARY Reports ▾") << said_;
  EXPECT_EQ(report["escape-admin"], "closed") << said_;
  EXPECT_EQ(report["escape-focus-admin"], "SUMMARY Admin ▾") << said_;
  EXPECT_FALSE(contains(report["uptime-text"], "Average uptime")) << said_;
  EXPECT_TRUE(contains(report["uptime-text"], "No hosts yet")) << said_;
  EXPECT_EQ(lines(report["current-hosts"]), (std::vector<std::string>{"Admin ▾", "Hosts"}))
      << said_;
  EXPECT_TRUE(contains(report["number-error"], "99999999999")) << said_;
  EXPECT_EQ(report["number-invalid"], "true") << said_;
  EXPECT_GE(std::stod("0" + report["contrast-light"]), 4.5) << said_;
  EXPECT_GE(std::stod("0" + report["contrast-dark"]), 4.5) << said_;
  EXPECT_TRUE(std::regex_match(report["favicon"], std::regex(R"(200 image/\S+ [1-9]\d*)")))
      << said_;
}

}  // namespace
