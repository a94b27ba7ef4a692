// Host groups and roles as an administrator sets them up in the browser.
// The test makes a home with scripts/make-home.sh, adds a second user to
// its database, runs the built ostrane program on a free loopback port, has
// three agents report, and lets admin_groups.py drive a headless chromium:
// the administrator puts two of the hosts in a new group and makes a role
// that lets the second user view that group only; then the second user
// signs in and must see just those two hosts. The screenshots stay under
// the build tree (OSTRANE_SCREENSHOTS).

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "BrowserSupport.hpp"
#include "NetSupport.hpp"
#include "TestSupport.hpp"
#include "system/Crypto.hpp"
#include "util/DefaultAccounts.hpp"

namespace {

using namespace ostrane::browser;
using namespace yurn::test;

const auto *cryptoStarted = beforeAllTests(yurn::Crypto::start);

const std::string kShots = OSTRANE_SCREENSHOTS;
const std::string kAdmin(ostrane::kDefaultAccounts[0].uname);
const std::string kAdminPassword(ostrane::kDefaultAccounts[0].password);
const std::string kAgent = std::string(ostrane::kDefaultAccounts[1].uname) + ":" +
                           std::string(ostrane::kDefaultAccounts[1].password);
const std::string kViewer = "vera";
const std::string kViewerPassword = "web servers only 7";

const std::string kAlpha = "alpha.example.com";
const std::string kBeta = "beta.example.com";
const std::string kGamma = "gamma.example.com";

std::string statusReport(const std::string &id, const std::string &host) {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<tavro id=\"" + id +
         "\" incarnation=\"1790000000\" version=\"5.33.0\"><server><uptime>3600</uptime>"
         "<poll>30</poll><startdelay>0</startdelay><localhostname>" +
         host +
         "</localhostname><httpd><address>10.0.0.7</address><port>2812</port><ssl>0</ssl>"
         "</httpd></server><platform><name>Linux</name><release>6.1.0</release><machine>"
         "x86_64</machine><cpu>4</cpu><memory>8000000</memory><swap>1000000</swap></platform>"
         "<services><service name=\"" +
         host +
         "\"><type>5</type><status>0</status><monitor>1</monitor><system><load><avg01>0.5"
         "</avg01></load><cpu><user>12.5</user><system>3.5</system><wait>0.5</wait></cpu>"
         "<memory><percent>40.0</percent><kilobyte>3200000</kilobyte></memory></system>"
         "</service></services></tavro>\n";
}

class BrowserAdminGroupsTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    ASSERT_TRUE(std::filesystem::exists(kChromium))
        << kChromium << " is missing: scripts/install-deps.sh installs it";
    home_ = path("home");
    ASSERT_EQ(
        run({"/bin/bash", kSourceDir + "/scripts/make-home.sh", home_}, path("make-home.out")), 0)
        << fileContents(path("make-home.out"));
    std::filesystem::copy_file(OSTRANE_PROGRAM, home_ + "/bin/ostrane");
    port_ = freePort();
    ASSERT_NE(port_, 0);
    std::string control = fileContents(home_ + "/conf/server.xml");
    size_t at = control.find("port=\"8080\"");
    ASSERT_NE(at, std::string::npos) << "the shipped server.xml has no connector on port 8080";
    control.replace(at, 11, "port=\"" + std::to_string(port_) + "\"");
    writeFile(home_ + "/conf/server.xml", control);
    std::filesystem::create_directories(kShots);
  }

  void TearDown() override {
    if (server_) {
      int status = server_->stop(SIGTERM, kStopLimit);
      EXPECT_EQ(status, 0) << "the server did not stop cleanly\n" << serverOutput();
      server_.reset();
    }
  }

  std::string sql(const std::string &script) {
    std::string out = path("sqlite.out");
    int status = run(
        {"/usr/bin/sqlite3", "-bail", "-cmd", ".timeout 10000", home_ + "/db/ostrane.db", script},
        out);
    EXPECT_EQ(status, 0) << script << "\n" << fileContents(out);
    std::string said = fileContents(out);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    return said;
  }

  void startServer() {
    server_ = std::make_unique<Child>(
        std::vector<std::string>{home_ + "/bin/ostrane", "-i", "start"}, path("server.out"));
    ASSERT_TRUE(eventually([&] { return server_->ended() || connectTo(4, port_).get() >= 0; }));
    ASSERT_FALSE(server_->ended()) << "the server ended at start\n" << serverOutput();
  }

  void post(const std::string &id, const std::string &host) {
    std::string file = path("report.xml");
    writeFile(file, statusReport(id, host));
    ASSERT_EQ(run({"/usr/bin/curl", "-sS", "-f", "-u", kAgent, "-H", "Content-Type: text/xml",
                   "--data-binary", "@" + file, url() + "/collector"},
                  path("curl.out")),
              0)
        << host << "\n"
        << fileContents(path("curl.out")) << serverOutput();
  }

  std::string serverOutput() {
    return "--- server output:\n" + fileContents(path("server.out")) + "--- logs/error.log:\n" +
           fileContents(home_ + "/logs/error.log");
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::string home_;
  int port_ = 0;
  std::unique_ptr<Child> server_;
};

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  return all;
}

TEST_F(BrowserAdminGroupsTest, ARoleOnANewGroupShowsTheSecondUserOnlyThatGroupsHosts) {
  // The second user has no role yet; the stored form is hex digits and '#'.
  char stored[yurn::Crypto::kPasswordSize];
  ASSERT_NE(yurn::Crypto::shaPassword(kViewerPassword.c_str(), stored), nullptr);
  sql("UPDATE ostrane SET welcome=0; INSERT INTO users (id, uname, password) VALUES (100, '" +
      kViewer + "', '" + stored + "');");
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(post("agent-alpha", kAlpha));
  ASSERT_NO_FATAL_FAILURE(post("agent-beta", kBeta));
  ASSERT_NO_FATAL_FAILURE(post("agent-gamma", kGamma));
  ASSERT_TRUE(eventually([&] { return sql("SELECT count(*) FROM host;") == "3"; }))
      << serverOutput();

  std::string profile = path("profile");
  std::filesystem::create_directory(profile);
  std::string output = path("admin_groups.out");
  int status = run({kPython,
                    kSourceDir + "/test/browser/admin_groups.py",
                    "--url",
                    url(),
                    "--user",
                    kAdmin,
                    "--password",
                    kAdminPassword,
                    "--viewer",
                    kViewer,
                    "--viewer-password",
                    kViewerPassword,
                    "--group",
                    "web servers",
                    "--member",
                    kAlpha,
                    "--member",
                    kGamma,
                    "--role",
                    "web viewers",
                    "--shots",
                    kShots,
                    "--profile",
                    profile},
                   output);
  const std::string said = "--- admin_groups.py:\n" + fileContents(output) + serverOutput();
  ASSERT_EQ(status, 0) << said;
  std::map<std::string, std::string> report = parseReport(fileContents(output));
  EXPECT_EQ(report["page-errors"], "") << said;

  EXPECT_EQ(report["empty-name"], "Give the group a name.") << said;
  EXPECT_EQ(report["taken-name"], "Another group has this name.") << said;
  EXPECT_TRUE(contains(report["groups"], "web servers " + kAlpha + ", " + kGamma)) << said;
  EXPECT_EQ(report["no-right"], "Choose at least one right in row 1.") << said;
  EXPECT_TRUE(contains(report["roles"],
                       "web viewers Sees the web servers View on group web servers " + kViewer))
      << said;
  EXPECT_EQ(report["admin-switch"], "true true") << said;

  std::vector<std::string> seen = lines(report["viewer-hosts"]);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{kAlpha, kGamma})) << said;
  EXPECT_FALSE(contains(report["viewer-menu"], "Admin")) << said;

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

}  // namespace
