// Host groups and roles as an administrator sets them up in the browser.
// The test makes a home with scripts/make-home.sh, adds a second user to
// its database, runs the built ostrane program on a free loopback port, has
// three agents report, and lets admin_groups.py drive a headless chromium:
// the administrator puts two of the hosts in a new group and makes a role
// that lets the second user view that group only; then the second user
// signs in and must see just those two hosts. The screenshots stay under
// the build tree (OSTRANE_SCREENSHOTS).

#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "BrowserSupport.hpp"
#include "system/Crypto.hpp"

namespace {

using namespace ostrane::browser;
using namespace yurn::test;

const auto *cryptoStarted = beforeAllTests(yurn::Crypto::start);

const std::string kViewer = "vera";
const std::string kViewerPassword = "web servers only 7";

const std::string kAlpha = "alpha.example.com";
const std::string kBeta = "beta.example.com";
const std::string kGamma = "gamma.example.com";

// An agent's report with the system's own service only, and no event.
AgentReport systemReport(const std::string &id, const std::string &host) {
  return {id, host,
          "<service name=\"" + host +
              "\"><type>5</type><status>0</status><monitor>1</monitor><system><load><avg01>0.5"
              "</avg01></load><cpu><user>12.5</user><system>3.5</system><wait>0.5</wait></cpu>"
              "<memory><percent>40.0</percent><kilobyte>3200000</kilobyte></memory></system>"
              "</service>",
          ""};
}

class BrowserAdminGroupsTest : public BrowserTest {};

TEST_F(BrowserAdminGroupsTest, ARoleOnANewGroupShowsTheSecondUserOnlyThatGroupsHosts) {
  // The second user has no role yet; the stored form is hex digits and '#'.
  char stored[yurn::Crypto::kPasswordSize];
  ASSERT_NE(yurn::Crypto::shaPassword(kViewerPassword.c_str(), stored), nullptr);
  sql("UPDATE ostrane SET welcome=0; INSERT INTO users (id, uname, password) VALUES (100, '" +
      kViewer + "', '" + stored + "');");
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(post(systemReport("agent-alpha", kAlpha)));
  ASSERT_NO_FATAL_FAILURE(post(systemReport("agent-beta", kBeta)));
  ASSERT_NO_FATAL_FAILURE(post(systemReport("agent-gamma", kGamma)));
  ASSERT_TRUE(eventually([&] { return sql("SELECT count(*) FROM host;") == "3"; }))
      << serverOutput();

  std::map<std::string, std::string> report;
  ASSERT_NO_FATAL_FAILURE(
      report = drive("admin_groups.py", {"--viewer", kViewer, "--viewer-password", kViewerPassword,
                                         "--group", "web servers", "--member", kAlpha, "--member",
                                         kGamma, "--role", "web viewers"}));

  EXPECT_EQ(report["empty-name"], "Give the group a name.") << said_;
  EXPECT_EQ(report["taken-name"], "Another group has this name.") << said_;
  EXPECT_TRUE(contains(report["groups"], "web servers " + kAlpha + ", " + kGamma)) << said_;
  EXPECT_EQ(report["no-right"], "Choose at least one right in row 1.") << said_;
  EXPECT_TRUE(contains(report["roles"],
                       "web viewers Sees the web servers View on group web servers " + kViewer))
      << said_;
  EXPECT_EQ(report["admin-switch"], "true true") << said_;

  std::vector<std::string> seen = lines(report["viewer-hosts"]);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{kAlpha, kGamma})) << said_;
  EXPECT_FALSE(contains(report["viewer-menu"], "Admin")) << said_;

  // What the pages did is in the tables, the group's members from the web.
  EXPECT_TRUE(eventually([&] {
    return sql("SELECT count(*) FROM groupedhost, hostgroup, name WHERE "
               "groupedhost.groupid=hostgroup.id AND hostgroup.nameid=name.id AND "
               "name.name='web servers' AND groupedhost.origin=0;") == "2";
  })) << serverOutput();
  EXPECT_EQ(sql("SELECT count(*) FROM userroles, roles WHERE userroles.roleid=roles.id AND "
                "roles.role='web viewers' AND userroles.userid=100;"),
            "1");
}

// A report whose file system is full, with the event of it at collected.
AgentReport fullDiskReport(const std::string &id, const std::string &host, std::time_t collected) {
  AgentReport report = systemReport(id, host);
  report.services +=
      "<service name=\"rootfs\"><type>0</type><status>2</status><monitor>1</monitor><fstype>"
      "ext4</fstype><block><percent>97.0</percent><usage>9700.0</usage><total>10000.0</total>"
      "</block></service>";
  report.event = "<event><collected_sec>" + std::to_string(collected) +
                 "</collected_sec><collected_usec>0</collected_usec><service>rootfs</service>"
                 "<type>0</type><id>2</id><state>1</state><action>1</action><message>space "
                 "usage of 97.0% matches resource limit</message></event>";
  return report;
}

TEST_F(BrowserAdminGroupsTest, HostsOfOneNameAreToldApartInTheListsAndChoosers) {
  // Three agents report under one name, two of them from one address, each
  // with a full disk; alpha reports two events of its own.
  const std::string kWeb = "web.example.com";
  sql("UPDATE ostrane SET welcome=0;");
  ASSERT_NO_FATAL_FAILURE(startServer());
  const std::time_t now = std::time(nullptr);
  ASSERT_NO_FATAL_FAILURE(post(fullDiskReport("agent-alpha", kAlpha, now - 300)));
  ASSERT_NO_FATAL_FAILURE(post(fullDiskReport("agent-alpha", kAlpha, now - 200)));
  const char *addresses[] = {"10.0.0.7", "10.0.0.8", "10.0.0.8"};
  for (int i = 0; i < 3; i++) {
    AgentReport report = fullDiskReport("agent-web-" + std::to_string(i), kWeb, now - 100 + i);
    report.address = addresses[i];
    ASSERT_NO_FATAL_FAILURE(post(report));
  }
  ASSERT_TRUE(eventually([&] {
    return sql("SELECT (SELECT count(*) FROM host) || ' ' || (SELECT count(*) FROM event);") ==
           "4 5";
  })) << serverOutput();
  auto id = [&](const std::string &agent) {
    return sql("SELECT id FROM host WHERE tavroid='" + agent + "';");
  };
  const std::vector<std::string> expected = {kAlpha, kWeb + " (10.0.0.7)",
                                             kWeb + " (10.0.0.8, #" + id("agent-web-1") + ")",
                                             kWeb + " (10.0.0.8, #" + id("agent-web-2") + ")"};

  std::map<std::string, std::string> report;
  ASSERT_NO_FATAL_FAILURE(report = drive("admin_groups.py", {"--twins", "--group", "twins"}));
  EXPECT_EQ(report["page-errors"], "") << said_;
  for (const char *key :
       {"status-list", "events-hosts", "analytics-hosts", "uptime-hosts", "group-hosts",
        "role-hosts", "rule-hosts", "dashboard-problems", "admin-hosts"}) {
    SCOPED_TRACE(key);
    std::vector<std::string> seen;
    for (const std::string &line : lines(report[key]))
      if (line != "All hosts" && line != "Choose a host" && !line.empty()) seen.push_back(line);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected) << said_;
  }
  // Lists of events name a host once for each of its events: only hosts of
  // one name are told apart, not the events of one host.
  std::vector<std::string> byEvent = expected;
  byEvent.insert(byEvent.begin(), kAlpha);
  for (const char *key : {"dashboard-events", "events-rows"}) {
    SCOPED_TRACE(key);
    std::vector<std::string> seen = lines(report[key]);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, byEvent) << said_;
  }
}

}  // namespace
