// The alert rules page as an administrator uses it: the built ostrane
// program runs from a scratch home (scripts/make-home.sh) whose mail server
// is the local mail server of the alerting tests, and admin_alerts.py has a
// headless chromium create a rule that mails an address, send the test
// mail from the editor and save the rule. The test compares what the page
// showed with the rows the server stored and the mail that arrived; the
// screenshots stay under the build tree (OSTRANE_SCREENSHOTS).

#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../support/MailPeerSupport.hpp"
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
const std::string kRule = "Disk full on the web servers";
const std::string kAddress = "oncall@example.com";

class BrowserAdminAlertsTest : public ScratchDirTest {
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
    mail_ = std::make_unique<ostrane::test::MailPeer>(ostrane::test::MailPeer::Settings{});
    ASSERT_NE(mail_->port(), 0) << mail_->log();
  }

  void TearDown() override {
    if (server_) {
      int status = server_->stop(SIGTERM, kStopLimit);
      EXPECT_EQ(status, 0) << "the server did not stop cleanly\n" << serverOutput();
      server_.reset();
    }
    mail_.reset();
  }

  // Runs an SQL script on the home's database; its output.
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

  std::string serverOutput() {
    return "--- server output:\n" + fileContents(path("server.out")) + "--- logs/error.log:\n" +
           fileContents(home_ + "/logs/error.log");
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::string home_;
  int port_ = 0;
  std::unique_ptr<Child> server_;
  std::unique_ptr<ostrane::test::MailPeer> mail_;
};

TEST_F(BrowserAdminAlertsTest, AdministratorCreatesARuleAndTheTestMailArrives) {
  // The first run is over, and the mail server is the test's own.
  sql("UPDATE ostrane SET welcome=0;"
      "INSERT INTO mailserver (id, hostname, port, uname, password, usessl, isdefault) VALUES "
      "(900001, '127.0.0.1', " +
      std::to_string(mail_->port()) + ", NULL, NULL, 0, 1);");
  ASSERT_NO_FATAL_FAILURE(startServer());

  std::string profile = path("profile");
  std::filesystem::create_directory(profile);
  std::string output = path("admin_alerts.out");
  int status = run({kPython, kSourceDir + "/test/browser/admin_alerts.py", "--url", url(), "--user",
                    kAdmin, "--password", kAdminPassword, "--rule", kRule, "--address", kAddress,
                    "--shots", kShots, "--profile", profile},
                   output);
  const std::string said =
      "--- admin_alerts.py:\n" + fileContents(output) + serverOutput() + mail_->log();
  ASSERT_EQ(status, 0) << said;
  std::map<std::string, std::string> report = parseReport(fileContents(output));
  EXPECT_EQ(report["page-errors"], "") << said;
  EXPECT_EQ(report["empty-list"], "No alert rules yet: add one with New rule.") << said;
  EXPECT_EQ(report["name-error"], "Give the rule a name.") << said;
  EXPECT_EQ(report["test-output"], "Message sent to " + kAddress + ":\nSuccess") << said;
  EXPECT_TRUE(contains(report["rules"], kRule)) << said;
  EXPECT_TRUE(contains(report["rules"], "Mail to addresses: " + kAddress)) << said;
  EXPECT_EQ(report["message"], "Saved: " + kRule) << said;
  EXPECT_EQ(report["edit-form"], kRule + " " + kAddress) << said;
  EXPECT_TRUE(std::filesystem::exists(kShots + "/admin-alerts.png"));

  // The test mail arrived as the test format makes it.
  std::vector<ostrane::test::MailPeer::Mail> mails = mail_->mails();
  ASSERT_EQ(mails.size(), 1u) << said;
  EXPECT_TRUE(contains(mails[0].envelope, kAddress)) << mails[0].envelope;
  EXPECT_TRUE(contains(mails[0].data, "Subject: Ostrane test message\r\n")) << mails[0].data;
  // The rule is stored, on and with its one action.
  EXPECT_EQ(sql("SELECT r.active, a.action, t.target FROM rule r JOIN actionrow a ON "
                "a.ruleid=r.id JOIN actionrowtarget t ON t.actionrowid=a.id WHERE "
                "r.description='" +
                kRule + "';"),
            "1|1|" + kAddress);
}

}  // namespace
