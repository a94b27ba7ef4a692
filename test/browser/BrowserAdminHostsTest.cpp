// The hosts pages as an administrator uses them: the built ostrane program
// runs from a scratch home made by scripts/make-home.sh on a free loopback
// port, three simulated agents report to the collector, and admin_hosts.py
// drives a headless chromium through the list and one host's edit form.
// The test compares what the browser showed with the seeded hosts and the
// database; the screenshots stay under the build tree.

#include <signal.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "BrowserSupport.hpp"
#include "NetSupport.hpp"
#include "TestSupport.hpp"
#include "util/DefaultAccounts.hpp"

namespace {

using namespace ostrane::browser;
using namespace yurn::test;

const std::string kShots = OSTRANE_SCREENSHOTS;
const std::string kAdmin(ostrane::kDefaultAccounts[0].uname);
const std::string kAdminPassword(ostrane::kDefaultAccounts[0].password);
const std::string kAgent = std::string(ostrane::kDefaultAccounts[1].uname) + ":" +
                           std::string(ostrane::kDefaultAccounts[1].password);

// A status report of an agent whose HTTP interface nothing answers.
std::string statusReport(const std::string &id, const std::string &host) {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<tavro id=\"" + id +
         "\" incarnation=\"1790000000\" version=\"5.33.0\"><server><uptime>3600</uptime>"
         "<poll>30</poll><startdelay>0</startdelay><localhostname>" +
         host +
         "</localhostname><httpd><address>127.0.0.1</address><port>1</port><ssl>0</ssl>"
         "</httpd></server><platform><name>Linux</name><release>6.1.0</release><machine>"
         "x86_64</machine><cpu>4</cpu><memory>8000000</memory><swap>1000000</swap></platform>"
         "<services><service name=\"webserver\"><type>3</type><status>0</status><monitor>1"
         "</monitor><pid>1234</pid></service></services></tavro>\n";
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  return all;
}

class BrowserAdminHostsTest : public ScratchDirTest {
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
      EXPECT_EQ(server_->stop(SIGTERM, kStopLimit), 0) << "the server did not stop cleanly\n"
                                                       << serverOutput();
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

  // The server with the first run over and three hosts reported.
  void seed() {
    sql("UPDATE ostrane SET welcome=0;");
    server_ = std::make_unique<Child>(
        std::vector<std::string>{home_ + "/bin/ostrane", "-i", "start"}, path("server.out"));
    ASSERT_TRUE(eventually([&] { return server_->ended() || connectTo(4, port_).get() >= 0; }));
    ASSERT_FALSE(server_->ended()) << "the server ended at start\n" << serverOutput();
    for (const char *host : {"alpha", "beta", "gamma"}) {
      std::string file = path("report.xml");
      writeFile(file, statusReport(std::string("agent-") + host, host));
      ASSERT_EQ(run({"/usr/bin/curl", "-sS", "-f", "-u", kAgent, "-H", "Content-Type: text/xml",
                     "--data-binary", "@" + file, url() + "/collector"},
                    path("curl.out")),
                0)
          << fileContents(path("curl.out")) << serverOutput();
    }
    ASSERT_TRUE(eventually([&] { return sql("SELECT count(*) FROM host;") == "3"; }))
        << serverOutput();
  }

  std::map<std::string, std::string> drive(const std::vector<std::string> &extra) {
    std::string profile = path("profile");
    std::filesystem::create_directory(profile);
    std::string output = path("admin-hosts.out");
    std::vector<std::string> argv = {kPython,      kSourceDir + "/test/browser/admin_hosts.py",
                                     "--url",      url(),
                                     "--user",     kAdmin,
                                     "--password", kAdminPassword,
                                     "--shots",    kShots,
                                     "--profile",  profile,
                                     "--scenario", "admin-hosts"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    int status = run(argv, output);
    said_ = "--- admin_hosts.py:\n" + fileContents(output) + serverOutput();
    EXPECT_EQ(status, 0) << said_;
    std::map<std::string, std::string> report = parseReport(fileContents(output));
    EXPECT_EQ(report.count("page-errors"), 1u) << said_;
    EXPECT_EQ(report["page-errors"], "") << said_;
    return report;
  }

  std::string serverOutput() {
    return "--- server output:\n" + fileContents(path("server.out")) + "--- logs/error.log:\n" +
           fileContents(home_ + "/logs/error.log");
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::string home_;
  int port_ = 0;
  std::unique_ptr<Child> server_;
  std::string said_;
};

TEST_F(BrowserAdminHostsTest, AnAdministratorEditsAHostTestsItsAgentAndDeletesAnother) {
  ASSERT_NO_FATAL_FAILURE(seed());
  const std::string description = "Front <b>web</b> & mail";
  const std::string agentPassword = "agent pass 7";
  auto report = drive({"--host", "alph", "--note", description, "--new-password", agentPassword});
  std::vector<std::string> hosts = lines(report["hosts"]);
  ASSERT_EQ(hosts.size(), 3u) << said_;
  EXPECT_TRUE(contains(hosts[0], "alpha")) << said_;
  EXPECT_TRUE(contains(hosts[0], "Active")) << said_;
  EXPECT_EQ(report["counts"], "3 hosts, 0 inactive") << said_;
  EXPECT_EQ(lines(report["filtered"]).size(), 1u) << said_;
  EXPECT_TRUE(contains(report["filtered-url"], "hostpattern=alph")) << said_;
  EXPECT_EQ(report["edit-path"], "/admin/hosts/edit") << said_;
  EXPECT_TRUE(contains(report["services"], "webserver")) << said_;
  EXPECT_EQ(report["hostname-error"], "Give the host a name.") << said_;
  EXPECT_EQ(report["password-error"], "require a value.") << said_;
  EXPECT_EQ(report["message"], "Saved.") << said_;
  EXPECT_EQ(report["password-field"], "") << said_;
  EXPECT_TRUE(contains(report["test-result"],
                       "Failed Cannot establish connection to Tavro at "
                       "[127.0.0.1:1]"))
      << said_;
  EXPECT_TRUE(contains(report["confirm-asked"], "Delete the host gamma")) << said_;
  EXPECT_EQ(lines(report["after-delete"]).size(), 2u) << said_;
  EXPECT_EQ(report["after-message"], "The host gamma was deleted.") << said_;
  ASSERT_TRUE(eventually([&] { return sql("SELECT count(*) FROM host;") == "2"; })) << said_;
  // Changed hosts reach the database through the server's write queue.
  EXPECT_TRUE(eventually([&] {
    return sql("SELECT host.description, host.uname, host.password FROM host, name WHERE "
               "host.nameid=name.id AND name.name='alpha';") ==
           description + "|agent|" + agentPassword;
  })) << said_;
}

}  // namespace
