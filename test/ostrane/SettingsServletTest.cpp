// The settings servlet over the started application: the settings as JSON,
// an update that writes each setting through its owner (switches always,
// numbers only when given and above 0), and the refusals.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ServletTestSupport.hpp"
#include "core/CacheManager.hpp"
#include "core/StatisticsManager.hpp"
#include "core/UserObject.hpp"
#include "ostrane/CheckUpdatesTask.hpp"
#include "ostrane/HeartbeatTask.hpp"
#include "ostrane/PurgeEventsTask.hpp"
#include "ostrane/SettingsServlet.hpp"

namespace ostrane {
namespace {

using yurn::test::Reply;

// The outcome of a check of the feed nobody serves, as the answers print it.
constexpr const char *kFailed =
    R"(Connection to https:\/\/127.0.0.1:1\/releases.json failed -- IOException: Connection refused)";

std::string settings(int defaultpassword, int md5password, int tavro, int ostrane,
                     const std::string &status, int events, int analytics, int skew) {
  return "{\"audit\":{\"defaultpassword\":" + std::to_string(defaultpassword) +
         ",\"md5password\":" + std::to_string(md5password) +
         "},\"versioncheck\":{\"tavro\":" + std::to_string(tavro) +
         ",\"ostrane\":" + std::to_string(ostrane) + ",\"status\":\"" + status +
         "\"},\"dataretention\":{\"purgeevents\":\"" + std::to_string(events) +
         "\",\"purgeanalytics\":\"" + std::to_string(analytics) +
         "\"},\"hosts\":{\"defaultskew\":\"" + std::to_string(skew) + "\"}}";
}

class SettingsServletTest : public test::StartedApplicationFixture {
 protected:
  void addServlets(yurn::Context &root) override {
    root.addServlet("SettingsServlet", "/admin/settings/*",
                    std::make_unique<SettingsServlet>(
                        app_->runner(), app_->cacheManager().users(), app_->checkUpdatesTask(),
                        app_->purgeEventsTask(), app_->statisticsManager(), app_->heartbeatTask()));
  }

  void SetUp() override {
    StartedApplicationFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(docs() + "/admin/settings");
    yurn::test::writeFile(docs() + "/admin/settings/index.csp",
                          "settings admin=<?cs var:Request.Param.IsAdmin ?>");
  }

  std::string stored() {
    std::string out;
    for (const char *name : {"auditdefaultpasswords", "auditmd5passwords", "checktavroversion",
                             "checkostraneversion", "purgeevents", "purgeanalytics", "skew"})
      out += column("ostrane", name) + " ";
    return out;
  }
};

TEST_P(SettingsServletTest, UpdateWritesEachSettingThroughItsOwner) {
  Reply first = get("admin", "/admin/settings/get");
  EXPECT_EQ(200, first.status);
  EXPECT_EQ("application/json", first.header("Content-Type"));
  EXPECT_EQ(settings(1, 1, 0, 0, "", 8, 8, 3), first.body);
  struct Case {
    const char *name;
    std::string form;
    std::string answer;  // of "/get" afterwards
    std::string columns;
  } cases[] = {
      {"everything",
       "auditmd5password=on&auditdefaultpassword=1&versionchecktavro=TRUE"
       "&versioncheckostrane=on&purgeevents=7&purgeanalytics=6&defaultskew=4",
       settings(1, 1, 1, 1, kFailed, 7, 6, 4), "1 1 1 1 7 6 4 "},
      // A form without a switch turns it off; a number left out stays.
      {"only the event retention", "purgeevents=6", settings(0, 0, 0, 0, kFailed, 6, 6, 4),
       "0 0 0 0 6 6 4 "},
      {"numbers not above 0", "auditmd5password=1&purgeevents=0&purgeanalytics=-2&defaultskew=0",
       settings(0, 1, 0, 0, kFailed, 6, 6, 4), "0 1 0 0 6 6 4 "},
      {"codes out of range keep all", "purgeevents=3&purgeanalytics=12&defaultskew=9",
       settings(0, 0, 0, 0, kFailed, 10, 9, 9), "0 0 0 0 10 9 9 "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = post("admin", "/admin/settings/update", c.form);
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ(std::string("{\"status\":2,\"description\":\"") + kFailed + "\"}", reply.body);
    EXPECT_EQ(c.answer, get("admin", "/admin/settings/GET").body);
    EXPECT_EQ(c.columns, stored());
  }
  EXPECT_EQ(9, app_->heartbeatTask().getDefaultSkew());
  EXPECT_EQ(10, app_->purgeEventsTask().get());
  EXPECT_EQ(9, app_->statisticsManager().getRetention());
}

TEST_P(SettingsServletTest, RefusalsAndTheSteps) {
  const char *denied = R"({"error":"ServletException: Permission denied"})";
  Reply viewerGet = get("viewer", "/admin/settings/get");
  EXPECT_EQ(500, viewerGet.status);
  EXPECT_EQ(denied, viewerGet.body);
  Reply viewerUpdate = post("viewer", "/admin/settings/update", "purgeevents=5");
  EXPECT_EQ(500, viewerUpdate.status);
  EXPECT_EQ(denied, viewerUpdate.body);
  Reply viewerPage = get("viewer", "/admin/settings/");
  EXPECT_EQ(403, viewerPage.status);
  EXPECT_NE(std::string::npos, viewerPage.body.find("Only administrators may open this page."))
      << viewerPage.body;
  EXPECT_EQ("1 1 0 0 8 8 3 ", stored());

  EXPECT_EQ("settings admin=1", get("admin", "/admin/settings/").body);
  Reply missing = post("admin", "/admin/settings/get", "");
  EXPECT_EQ(404, missing.status);
  EXPECT_NE(std::string::npos, missing.body.find("No such service")) << missing.body;

  // A number that is none ends the request after the switches were written.
  Reply bad = post("admin", "/admin/settings/update", "purgeevents=7&purgeanalytics=six");
  EXPECT_EQ(500, bad.status);
  EXPECT_EQ(R"({"error":"NumberFormatException: For input string six"})", bad.body);
  EXPECT_EQ("0 0 0 0 7 8 3 ", stored());
}

INSTANTIATE_TEST_SUITE_P(Dialects, SettingsServletTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
