// The users pages as an administrator meets them. The test makes a home
// with scripts/make-home.sh, runs the built ostrane program in the
// foreground on a free loopback port with the first run over, and has
// admin_users.py drive a headless chromium: sign in, open the users list,
// add a user with a picture chosen in the form, and answer a delete's
// question with Keep. The test compares what the browser showed with what
// the server stored; the screenshots stay under the build tree
// (OSTRANE_SCREENSHOTS) for a person to look at.

#include <signal.h>

#include <filesystem>
#include <map>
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

class BrowserAdminUsersTest : public ScratchDirTest {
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

  std::string serverOutput() {
    return "--- server output:\n" + fileContents(path("server.out")) + "--- logs/error.log:\n" +
           fileContents(home_ + "/logs/error.log");
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::string home_;
  int port_ = 0;
  std::unique_ptr<Child> server_;
};

TEST_F(BrowserAdminUsersTest, AnAdministratorAddsAUserWithAPictureAndTheListShowsIt) {
  sql("UPDATE ostrane SET welcome=0;");
  ASSERT_NO_FATAL_FAILURE(startServer());
  const std::string profile = path("profile");
  std::filesystem::create_directory(profile);
  const std::string output = path("admin-users.out");
  int status =
      run({kPython, kSourceDir + "/test/browser/admin_users.py", "--url", url(), "--user", kAdmin,
           "--password", kAdminPassword, "--new-user", "dana", "--full-name", "Dana Lindqvist",
           "--new-password", "dana's new secret", "--shots", kShots, "--profile", profile},
          output);
  const std::string said = "--- admin_users.py:\n" + fileContents(output) + serverOutput();
  ASSERT_EQ(status, 0) << said;
  std::map<std::string, std::string> report = parseReport(fileContents(output));
  EXPECT_EQ(report.count("page-errors"), 1u) << said;
  EXPECT_EQ(report["page-errors"], "") << said;

  // The seeded accounts before; the form refuses to save empty.
  EXPECT_TRUE(contains(report["list-text"], "Administrator")) << said;
  EXPECT_TRUE(contains(report["list-text"], "Tavro agent")) << said;
  EXPECT_TRUE(contains(report["form-errors"], "Give a login name.")) << said;
  EXPECT_TRUE(contains(report["form-errors"], "Choose a password.")) << said;

  // The new account, stored with a salted password and a picture under a
  // name of the server's, which the list shows.
  EXPECT_TRUE(contains(report["rows"], "Dana Lindqvist")) << said;
  EXPECT_TRUE(contains(report["rows"], "dana@example.com")) << said;
  EXPECT_TRUE(contains(report["message"], "The account dana was saved.")) << said;
  EXPECT_EQ(report["delete-question"], "Delete the account dana?") << said;
  EXPECT_EQ(report["kept"], "True") << said;
  const std::string id = sql("SELECT id FROM users WHERE uname='dana';");
  ASSERT_FALSE(id.empty()) << said;
  EXPECT_EQ(report["avatar-src"], "/admin/users/avatar?id=" + id) << said;
  EXPECT_EQ(report["avatar-size"], "48x48") << said;
  EXPECT_EQ(sql("SELECT substr(password, 1, 1) FROM users WHERE uname='dana';"), "#");
  const std::string image = sql("SELECT image FROM users WHERE uname='dana';");
  ASSERT_TRUE(endsWith(image, ".png")) << image;
  EXPECT_NE(image, "picture.png");
  EXPECT_EQ(fileContents(home_ + "/docroot/uploads/" + image),
            fileContents(report["picture-file"]));
}

}  // namespace
