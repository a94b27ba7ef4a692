// The server's settings as an administrator changes them in the browser:
// the test makes a home with scripts/make-home.sh, runs the built program on
// a free loopback port, and has admin_settings.py change the settings and
// the sender of alert messages through their pages. The program is stopped
// and started again on the same home, and the pages show the changed values.
// Screenshots stay under the build tree (OSTRANE_SCREENSHOTS).

#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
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

class BrowserAdminSettingsTest : public ScratchDirTest {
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
    // The first run is over.
    sql("UPDATE ostrane SET welcome=0;");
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

  std::map<std::string, std::string> drive(const std::string &scenario) {
    std::string profile = path("profile-" + scenario);
    std::filesystem::create_directory(profile);
    std::string output = path(scenario + ".out");
    int status = run({kPython, kSourceDir + "/test/browser/admin_settings.py", "--url", url(),
                      "--scenario", scenario, "--user", kAdmin, "--password", kAdminPassword,
                      "--shots", kShots, "--profile", profile},
                     output);
    said_ = "--- admin_settings.py:\n" + fileContents(output) + serverOutput();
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

TEST_F(BrowserAdminSettingsTest, ChangedSettingsAreShownAgainAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto changed = drive("settings-change");
  // The shipped settings: both audits on, no release checks, a year of
  // events and of analytics data, a skew of 3.
  const std::map<std::string, std::string> shipped = {
      {"before-auditdefaultpassword", "on"}, {"before-auditmd5password", "on"},
      {"before-versionchecktavro", "off"},   {"before-versioncheckostrane", "off"},
      {"before-purgeevents", "8"},           {"before-purgeanalytics", "8"},
      {"before-defaultskew", "3"}};
  for (const auto &[key, value] : shipped) EXPECT_EQ(changed[key], value) << key << "\n" << said_;
  EXPECT_TRUE(contains(changed["menu"], "/admin/settings/")) << said_;
  EXPECT_TRUE(contains(changed["menu"], "/admin/alert/messages.html")) << said_;
  EXPECT_TRUE(contains(changed["skew-error"], "1 or more")) << said_;
  EXPECT_EQ(changed["saved"], "The settings are saved.") << said_;
  EXPECT_TRUE(contains(changed["address-error"], "mail address")) << said_;
  EXPECT_EQ(changed["messages-saved"], "The message settings are saved.") << said_;
  EXPECT_TRUE(contains(changed["connectors"], std::to_string(port_))) << said_;
  EXPECT_TRUE(contains(changed["connectors"], "127.0.0.1")) << said_;
  EXPECT_EQ(sql("SELECT auditdefaultpasswords, auditmd5passwords, checktavroversion, "
                "checkostraneversion, purgeevents, purgeanalytics, skew FROM ostrane;"),
            "1|0|0|0|6|7|5");

  ASSERT_EQ(server_->stop(SIGTERM, kStopLimit), 0) << serverOutput();
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto shown = drive("settings-show");
  const std::map<std::string, std::string> expected = {
      {"auditdefaultpassword", "on"}, {"auditmd5password", "off"}, {"versionchecktavro", "off"},
      {"versioncheckostrane", "off"}, {"purgeevents", "6"},        {"purgeanalytics", "7"},
      {"defaultskew", "5"},           {"sendername", "Night shift"},
      {"senderaddress", "alerts@$HOST"}};
  for (const auto &[key, value] : expected) EXPECT_EQ(shown[key], value) << key << "\n" << said_;
}

}  // namespace
