// The server's settings as an administrator changes them in the browser:
// the test makes a home with scripts/make-home.sh, runs the built program on
// a free loopback port, and has admin_settings.py change the settings and
// the sender of alert messages through their pages. The program is stopped
// and started again on the same home, and the pages show the changed values.
// Screenshots stay under the build tree (OSTRANE_SCREENSHOTS).

#include <signal.h>

#include <map>
#include <string>

#include "BrowserSupport.hpp"

namespace {

using namespace ostrane::browser;
using namespace yurn::test;

class BrowserAdminSettingsTest : public BrowserTest {
 protected:
  std::map<std::string, std::string> walk(const std::string &scenario) {
    return drive("admin_settings.py", {"--scenario", scenario});
  }
};

TEST_F(BrowserAdminSettingsTest, ChangedSettingsAreShownAgainAfterARestart) {
  // The first run is over.
  sql("UPDATE ostrane SET welcome=0;");
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto changed = walk("settings-change");
  // The shipped settings: both audits on, no release checks, a year of
  // events and of analytics data, a skew of 3.
  const std::map<std::string, std::string> shipped = {{"before-auditdefaultpassword", "on"},
                                                      {"before-auditmd5password", "on"},
                                                      {"before-versionchecktavro", "off"},
                                                      {"before-versioncheckostrane", "off"},
                                                      {"before-purgeevents", "8"},
                                                      {"before-purgeanalytics", "8"},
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
  auto shown = walk("settings-show");
  const std::map<std::string, std::string> expected = {{"auditdefaultpassword", "on"},
                                                       {"auditmd5password", "off"},
                                                       {"versionchecktavro", "off"},
                                                       {"versioncheckostrane", "off"},
                                                       {"purgeevents", "6"},
                                                       {"purgeanalytics", "7"},
                                                       {"defaultskew", "5"},
                                                       {"sendername", "Night shift"},
                                                       {"senderaddress", "alerts@$HOST"}};
  for (const auto &[key, value] : expected) EXPECT_EQ(shown[key], value) << key << "\n" << said_;
}

}  // namespace
