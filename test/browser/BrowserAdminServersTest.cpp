// The mail and chat servers page as an administrator uses it: the built
// ostrane program runs from a home made by scripts/make-home.sh on a free
// loopback port, a real mail server (aiosmtpd) listens beside it, and
// admin_servers.py drives a headless chromium through the page: an empty
// form refused, the local mail server tested and saved, tested again at a
// port nothing listens on, and deleted after a confirmation. The
// screenshots stay under the build tree (OSTRANE_SCREENSHOTS).

#include <map>
#include <string>

#include "../support/MailPeerSupport.hpp"
#include "BrowserSupport.hpp"

namespace {

using namespace ostrane::browser;
using namespace yurn::test;

class BrowserAdminServersTest : public BrowserTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BrowserTest::SetUp());
    sql("UPDATE ostrane SET welcome=0;");
    ASSERT_NO_FATAL_FAILURE(startServer());
  }
};

TEST_F(BrowserAdminServersTest, AMailServerIsRefusedTestedSavedAndDeletedThroughThePage) {
  ostrane::test::MailPeer mail({});
  ASSERT_NE(mail.port(), 0) << mail.log();
  // A loopback port nothing listens on.
  const std::string dead = std::to_string(freePort());
  std::map<std::string, std::string> report;
  ASSERT_NO_FATAL_FAILURE(
      report = drive("admin_servers.py",
                     {"--mail-port", std::to_string(mail.port()), "--dead-port", dead}));

  EXPECT_EQ(report["menu-link"], "/admin/alert/servers.html") << said_;
  EXPECT_TRUE(contains(report["mail-empty"], "No mail server yet")) << said_;
  EXPECT_TRUE(contains(report["chat-empty"], "No chat server yet")) << said_;
  // The form is checked before it is posted.
  EXPECT_TRUE(contains(report["refused"], "Give the host name or address of the server.")) << said_;
  EXPECT_TRUE(contains(report["refused"], "Give a port from 1 to 65535.")) << said_;
  EXPECT_EQ(report["test-result"], "The server works") << said_;
  EXPECT_TRUE(contains(report["saved-message"], "127.0.0.1 is saved")) << said_;
  EXPECT_TRUE(contains(report["saved-rows"], "127.0.0.1 " + std::to_string(mail.port()) + " No"))
      << said_;
  EXPECT_TRUE(contains(report["edit-title"], "127.0.0.1")) << said_;
  EXPECT_EQ(report["edit-password"], "") << said_;
  EXPECT_TRUE(contains(report["dead-result"],
                       "The test failed: Cannot establish connection to [127.0.0.1]:" + dead))
      << said_;
  EXPECT_TRUE(contains(report["confirmation"], "Delete the mail server 127.0.0.1?")) << said_;
  EXPECT_TRUE(contains(report["deleted-message"], "127.0.0.1 is deleted")) << said_;
  EXPECT_TRUE(contains(report["deleted-rows"], "No mail server yet")) << said_;
  EXPECT_EQ(report["page-errors"], "") << said_;
  // A test sends no mail, and the deleted row is gone.
  EXPECT_TRUE(mail.mails().empty());
  EXPECT_EQ(sql("SELECT count(*) FROM mailserver;"), "0");
}

}  // namespace
