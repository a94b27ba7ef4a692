// The pages an operator keeps open, watched as the administrator. The test
// makes a home with scripts/make-home.sh, lets thirteen agents report (one
// host failed, eleven warning, one fine) and lets watch.py drive a headless
// chromium through the status list, the dashboard, the events list and the
// general page, taking the browser off the network for a while. The
// screenshots stay under the build tree (OSTRANE_SCREENSHOTS).

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "BrowserSupport.hpp"

namespace {

using namespace ostrane::browser;
using namespace yurn::test;

const std::string kFine = "aaa-fine.example.com";
const std::string kFailed = "zzz-failed.example.com";

std::string service(const std::string &name, int type, int status) {
  return "<service name=\"" + name + "\"><type>" + std::to_string(type) + "</type><status>" +
         std::to_string(status) + "</status><monitor>1</monitor></service>";
}

std::string warning(int n) {
  return "warn-" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ".example.com";
}

class BrowserWatchTest : public BrowserTest {
 protected:
  void seed() {
    sql("UPDATE ostrane SET welcome=0;");
    ASSERT_NO_FATAL_FAILURE(startServer());
    const std::string event = "<event><collected_sec>" + std::to_string(std::time(nullptr) - 20) +
                              "</collected_sec><collected_usec>0</collected_usec><service>webserver"
                              "</service><type>3</type><id>2</id><state>1</state><action>1"
                              "</action><message>cpu usage of 95.5% matches resource limit"
                              "</message></event>";
    ASSERT_NO_FATAL_FAILURE(post({"agent-fine", kFine, service(kFine, 5, 0), ""}));
    // Every service down: the host has failed.
    ASSERT_NO_FATAL_FAILURE(post(
        {"agent-failed", kFailed, service(kFailed, 5, 2) + service("webserver", 3, 2), event}));
    for (int n = 1; n <= 11; n++) {
      ASSERT_NO_FATAL_FAILURE(post({"agent-warn-" + std::to_string(n), warning(n),
                                    service(warning(n), 5, 0) + service("webserver", 3, 2), ""}));
    }
    ASSERT_TRUE(eventually([&] {
      return sql("SELECT (SELECT count(*) FROM host) || ' ' || (SELECT count(*) FROM event);") ==
             "13 1";
    })) << serverOutput();
  }
};

TEST_F(BrowserWatchTest, ListsOpenWorstFirstAndStalePagesSayHowOldTheirDataIs) {
  ASSERT_NO_FATAL_FAILURE(seed());
  std::map<std::string, std::string> report;
  ASSERT_NO_FATAL_FAILURE(report = drive("watch.py", {"--scenario", "watch"}));

  // Failed, then warning, then the rest; the order chosen stays in the URL.
  std::vector<std::string> hosts = lines(report["hosts"]);
  ASSERT_EQ(hosts.size(), 13u) << said_;
  EXPECT_TRUE(contains(hosts.front(), kFailed)) << said_;
  EXPECT_TRUE(contains(hosts[1], warning(1))) << said_;
  EXPECT_TRUE(contains(hosts.back(), kFine)) << said_;
  EXPECT_EQ(report["state-sort"], "ascending") << said_;
  EXPECT_TRUE(contains(report["by-name-url"], "sort=hostname&dir=asc")) << said_;
  std::vector<std::string> byName = lines(report["by-name-hosts"]);
  ASSERT_EQ(byName.size(), 13u) << said_;
  EXPECT_TRUE(contains(byName.front(), kFine)) << said_;
  EXPECT_TRUE(contains(byName.back(), kFailed)) << said_;

  // Out of reach: greyed with the reason, the rows kept, the age counting
  // up; fresh again once the server answers.
  EXPECT_TRUE(contains(report["hosts-stale-message"], "the server cannot be reached")) << said_;
  EXPECT_TRUE(contains(report["hosts-stale-message"], "The page shows the data of")) << said_;
  EXPECT_EQ(report["hosts-stale-rows"], "13") << said_;
  EXPECT_TRUE(contains(report["hosts-stale-grey"], "grayscale")) << said_;
  EXPECT_EQ(report["hosts-fresh-message-hidden"], "True") << said_;
  EXPECT_TRUE(contains(report["dashboard-stale-message"], "Could not refresh")) << said_;
  EXPECT_TRUE(contains(report["dashboard-stale-grey"], "grayscale")) << said_;

  // Ten hosts that need attention, and a link to all twelve.
  EXPECT_EQ(report["problems"], "10") << said_;
  EXPECT_EQ(report["more"], "2 more hosts need attention /status/hosts/?led=0&led=1") << said_;
  EXPECT_EQ(report["more-url"], "/status/hosts/?led=0&led=1") << said_;
  EXPECT_EQ(report["more-range"], "1–12 of 12") << said_;
  // A tile that counts nothing is grey; the others keep their colour.
  std::vector<std::string> tiles = lines(report["tiles"]);
  ASSERT_EQ(tiles.size(), 6u) << said_;
  for (const std::string &tile : tiles) {
    if (tile.starts_with("0 "))
      EXPECT_TRUE(endsWith(tile, "led led-3")) << tile;
    else
      EXPECT_FALSE(endsWith(tile, "led led-3")) << tile;
  }
  // A wall screen's width is used.
  EXPECT_GT(std::stod("0" + report["wall-used"]), 0.9) << said_;

  // An age moves on with the time, though the list stays the same.
  EXPECT_NE(report["event-age-later"], report["event-age"]) << said_;
  EXPECT_TRUE(endsWith(report["event-age-later"], "minutes ago")) << said_;

  // The notice's link leads to the account from the general page.
  EXPECT_EQ(report["notice-href"], url() + "/admin/users/edit?id=7") << said_;
  EXPECT_EQ(report["notice-path"], "/admin/users/edit?id=7") << said_;
  EXPECT_EQ(report["notice-uname"], "admin") << said_;

  EXPECT_EQ(report["missing-host-heading"], "Not found") << said_;
  EXPECT_FALSE(contains(report["missing-host-text"], "Exception")) << said_;
}

}  // namespace
