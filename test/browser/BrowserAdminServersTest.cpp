// The mail and chat servers page as an administrator uses it: the built
// ostrane program runs from a home made by scripts/make-home.sh on a free
// loopback port, a real mail server (aiosmtpd) listens beside it, and
// admin_servers.py drives a headless chromium through the page: an empty
// form refused, the local mail server tested and saved, tested again at a
// port nothing listens on, and deleted after a confirmation. The
// screenshots stay under the build tree (OSTRANE_SCREENSHOTS).

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <map>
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

class BrowserAdminServersTest : public ScratchDirTest {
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
    sql("UPDATE ostrane SET welcome=0;");
    server_ = std::make_unique<Child>(
        std::vector<std::string>{home_ + "/bin/ostrane", "-i", "start"}, path("server.out"));
    ASSERT_TRUE(eventually([&] { return server_->ended() || connectTo(4, port_).get() >= 0; }));
    ASSERT_FALSE(server_->ended()) << "the server ended at start\n" << serverOutput();
  }

  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->stop(SIGTERM, kStopLimit), 0) << serverOutput();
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
    while (!said.empty() && said.back() == '\n') said.pop_back();
    return said;
  }

  std::string serverOutput() {
    return "--- server output:\n" + fileContents(path("server.out")) + "--- logs/error.log:\n" +
           fileContents(home_ + "/logs/error.log");
  }

  std::string home_;
  int port_ = 0;
  std::unique_ptr<Child> server_;
};

// A loopback port nothing listens on.
int deadPort() {
  Fd fd(socket(AF_INET, SOCK_STREAM, 0));
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd.get(), reinterpret_cast<sockaddr *>(&address), length) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
    return 0;
  return ntohs(address.sin_port);
}

TEST_F(BrowserAdminServersTest, AMailServerIsRefusedTestedSavedAndDeletedThroughThePage) {
  ostrane::test::MailPeer mail({});
  ASSERT_NE(mail.port(), 0) << mail.log();
  const std::string dead = std::to_string(deadPort());
  std::string profile = path("profile");
  std::filesystem::create_directory(profile);
  std::string output = path("admin-servers.out");
  int status = run({kPython, kSourceDir + "/test/browser/admin_servers.py", "--url",
                    "http://127.0.0.1:" + std::to_string(port_), "--user", kAdmin, "--password",
                    kAdminPassword, "--mail-port", std::to_string(mail.port()), "--dead-port", dead,
                    "--shots", kShots, "--profile", profile},
                   output);
  const std::string said = "--- admin_servers.py:\n" + fileContents(output) + serverOutput();
  ASSERT_EQ(status, 0) << said;
  std::map<std::string, std::string> report = parseReport(fileContents(output));

  EXPECT_EQ(report["menu-link"], "/admin/alert/servers.html") << said;
  EXPECT_TRUE(contains(report["mail-empty"], "No mail server yet")) << said;
  EXPECT_TRUE(contains(report["chat-empty"], "No chat server yet")) << said;
  // The form is checked before it is posted.
  EXPECT_TRUE(contains(report["refused"], "Give the host name or address of the server.")) << said;
  EXPECT_TRUE(contains(report["refused"], "Give a port from 1 to 65535.")) << said;
  EXPECT_EQ(report["test-result"], "The server works") << said;
  EXPECT_TRUE(contains(report["saved-message"], "127.0.0.1 is saved")) << said;
  EXPECT_TRUE(contains(report["saved-rows"], "127.0.0.1 " + std::to_string(mail.port()) + " No"))
      << said;
  EXPECT_TRUE(contains(report["edit-title"], "127.0.0.1")) << said;
  EXPECT_EQ(report["edit-password"], "") << said;
  EXPECT_TRUE(contains(report["dead-result"],
                       "The test failed: Cannot establish connection to [127.0.0.1]:" + dead))
      << said;
  EXPECT_TRUE(contains(report["confirmation"], "Delete the mail server 127.0.0.1?")) << said;
  EXPECT_TRUE(contains(report["deleted-message"], "127.0.0.1 is deleted")) << said;
  EXPECT_TRUE(contains(report["deleted-rows"], "No mail server yet")) << said;
  EXPECT_EQ(report["page-errors"], "") << said;
  // A test sends no mail, and the deleted row is gone.
  EXPECT_TRUE(mail.mails().empty());
  EXPECT_EQ(sql("SELECT count(*) FROM mailserver;"), "0");
}

}  // namespace
