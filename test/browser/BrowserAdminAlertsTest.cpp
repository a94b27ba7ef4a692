// The alert rules page as an administrator uses it: the built ostrane
// program runs from a scratch home (scripts/make-home.sh) whose mail server
// is the local mail server of the alerting tests, and admin_alerts.py has a
// headless chromium create a rule that mails an address, send the test
// mail from the editor and save the rule. The test compares what the page
// showed with the rows the server stored and the mail that arrived; the
// screenshots stay under the build tree (OSTRANE_SCREENSHOTS).

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../support/MailPeerSupport.hpp"
#include "BrowserSupport.hpp"

namespace {

using namespace ostrane::browser;
using namespace yurn::test;

const std::string kRule = "Disk full on the web servers";
const std::string kAddress = "oncall@example.com";

class BrowserAdminAlertsTest : public BrowserTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BrowserTest::SetUp());
    mail_ = std::make_unique<ostrane::test::MailPeer>(ostrane::test::MailPeer::Settings{});
    ASSERT_NE(mail_->port(), 0) << mail_->log();
  }

  std::string peerOutput() override { return mail_ ? mail_->log() : ""; }

  std::unique_ptr<ostrane::test::MailPeer> mail_;
};

TEST_F(BrowserAdminAlertsTest, AdministratorCreatesARuleAndTheTestMailArrives) {
  // The first run is over, and the mail server is the test's own.
  sql("UPDATE ostrane SET welcome=0;"
      "INSERT INTO mailserver (id, hostname, port, uname, password, usessl, isdefault) VALUES "
      "(900001, '127.0.0.1', " +
      std::to_string(mail_->port()) + ", NULL, NULL, 0, 1);");
  ASSERT_NO_FATAL_FAILURE(startServer());

  std::map<std::string, std::string> report;
  ASSERT_NO_FATAL_FAILURE(report =
                              drive("admin_alerts.py", {"--rule", kRule, "--address", kAddress}));
  EXPECT_EQ(report["empty-list"], "No alert rules yet: add one with New rule.") << said_;
  EXPECT_EQ(report["name-error"], "Give the rule a name.") << said_;
  EXPECT_EQ(report["test-output"], "Message sent to " + kAddress + ":\nSuccess") << said_;
  EXPECT_TRUE(contains(report["rules"], kRule)) << said_;
  EXPECT_TRUE(contains(report["rules"], "Mail to addresses: " + kAddress)) << said_;
  EXPECT_EQ(report["message"], "Saved: " + kRule) << said_;
  EXPECT_EQ(report["edit-form"], kRule + " " + kAddress) << said_;
  EXPECT_TRUE(std::filesystem::exists(kShots + "/admin-alerts.png"));

  // The test mail arrived as the test format makes it.
  std::vector<ostrane::test::MailPeer::Mail> mails = mail_->mails();
  ASSERT_EQ(mails.size(), 1u) << said_;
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
