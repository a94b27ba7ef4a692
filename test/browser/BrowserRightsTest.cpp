// The pages as users who are no administrators meet them. The test makes a
// home with scripts/make-home.sh, lets two agents report (alpha's own HTTP
// interface is a loopback listener of the test), gives an operator View and
// Service Actions on alpha and a viewer View only, and lets rights.py drive
// a headless chromium as each. The screenshots stay under the build tree
// (OSTRANE_SCREENSHOTS).

#include <poll.h>
#include <sys/socket.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/AgentPeerSupport.hpp"
#include "BrowserSupport.hpp"
#include "system/Crypto.hpp"

namespace {

using namespace ostrane::browser;
using namespace yurn::test;
using ostrane::test::Agent;

const auto *cryptoStarted = beforeAllTests(yurn::Crypto::start);

const std::string kOperator = "otto";
const std::string kOperatorPassword = "restarts alpha 9";
const std::string kViewer = "vera";
const std::string kViewerPassword = "looks at alpha 9";
const std::string kAlpha = "alpha.example.com";
const std::string kBeta = "beta.example.com";

class BrowserRightsTest : public BrowserTest {
 protected:
  std::string hostId(const std::string &name) {
    return sql("SELECT host.id FROM host, name WHERE host.nameid=name.id AND name.name='" + name +
               "';");
  }

  // alpha (whose agent listens at agent) with a failed process among
  // running services, and beta; then, with the server stopped, the two
  // users and their roles on alpha.
  void seed(const Agent &agent) {
    sql("UPDATE ostrane SET welcome=0;");
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(
        post({"agent-alpha", kAlpha,
              "<service name=\"" + kAlpha +
                  "\"><type>5</type><status>0</status><monitor>1</monitor></service>"
                  "<service name=\"rootfs\"><type>0</type><status>0</status><monitor>1</monitor>"
                  "</service><service name=\"webserver\"><type>3</type><status>2</status>"
                  "<monitor>1</monitor><pid>1234</pid></service>",
              "", "127.0.0.1", agent.port()}));
    ASSERT_NO_FATAL_FAILURE(post({"agent-beta", kBeta,
                                  "<service name=\"" + kBeta +
                                      "\"><type>5</type><status>0</status><monitor>1</monitor>"
                                      "</service>",
                                  ""}));
    ASSERT_TRUE(eventually([&] { return sql("SELECT count(*) FROM host;") == "2"; }))
        << serverOutput();
    // Roles are read when the server starts.
    ASSERT_EQ(server_->stop(SIGTERM, kStopLimit), 0) << serverOutput();
    char operatorHash[yurn::Crypto::kPasswordSize], viewerHash[yurn::Crypto::kPasswordSize];
    ASSERT_NE(yurn::Crypto::shaPassword(kOperatorPassword.c_str(), operatorHash), nullptr);
    ASSERT_NE(yurn::Crypto::shaPassword(kViewerPassword.c_str(), viewerHash), nullptr);
    const std::string alpha = hostId(kAlpha);
    sql("BEGIN;"
        "INSERT INTO users (id, uname, password, fullname) VALUES (100, '" +
        kOperator + "', '" + operatorHash + "', 'Otto Operator'), (101, '" + kViewer + "', '" +
        viewerHash +
        "', 'Vera Viewer');"
        "INSERT INTO roles (id, role) VALUES (100, 'alpha operators'), (101, 'alpha viewers');"
        "INSERT INTO rolerow (id, roleid) VALUES (100, 100), (101, 101);"
        "INSERT INTO rolerowhost (rolerowid, hostid) VALUES (100, " +
        alpha + "), (101, " + alpha +
        ");"
        "INSERT INTO rolerowpermission (rolerowid, permission) VALUES (100, 2), (100, 4), "
        "(101, 2);"
        "INSERT INTO userroles (userid, roleid) VALUES (100, 100), (101, 101);"
        "COMMIT;");
    ASSERT_NO_FATAL_FAILURE(startServer());
  }
};

TEST_F(BrowserRightsTest, AUserSeesHisAccountHisActionsAndOneClearStateForTheRest) {
  Agent agent("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_NO_FATAL_FAILURE(seed(agent));
  const std::string alpha = hostId(kAlpha), beta = hostId(kBeta);
  std::map<std::string, std::string> report;
  ASSERT_NO_FATAL_FAILURE(
      report = runScript(
          "rights.py",
          {"--scenario",        "rights",          "--url",     url(),  "--user",     kOperator,
           "--password",        kOperatorPassword, "--shots",   kShots, "--viewer",   kViewer,
           "--viewer-password", kViewerPassword,   "--host-id", alpha,  "--other-id", beta,
           "--event-id",        "999999"}));
  EXPECT_EQ(report["page-errors"], "") << said_;

  // The name in the top bar is the way to the own account.
  EXPECT_EQ(report["user-link"], "A") << said_;
  EXPECT_EQ(report["account-path"], "/admin/users/edit") << said_;
  EXPECT_EQ(report["account-uname"], kOperator) << said_;
  EXPECT_EQ(report["account-heading"], "Your account") << said_;

  // Worst first: the failed process leads the services.
  std::vector<std::string> services = lines(report["services"]);
  ASSERT_GE(services.size(), 3u) << said_;
  EXPECT_TRUE(contains(services[0], "webserver")) << said_;
  EXPECT_TRUE(contains(services[0], "Failed")) << said_;

  // The service actions, asked first, reach alpha's agent.
  EXPECT_EQ(report["actions-offered"], "True") << said_;
  EXPECT_EQ(report["confirm-asked"], "Restart webserver on " + kAlpha + "?") << said_;
  EXPECT_TRUE(contains(report["action-message"], "asked to restart webserver")) << said_;
  EXPECT_EQ(report["action-error"], "") << said_;
  std::vector<std::string> sent = agent.requests();
  ASSERT_EQ(sent.size(), 1u) << said_;
  EXPECT_EQ(sent[0].find("POST /_doaction"), 0u) << sent[0];
  EXPECT_TRUE(contains(sent[0], "action=restart&service=webserver&securitytoken=")) << sent[0];

  // What he may not see, or what does not exist: one state, no exception.
  for (const char *page : {"other-host", "other-uptime", "admin-hosts", "admin-settings"}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(report[std::string(page) + "-heading"], "Not allowed") << said_;
    EXPECT_FALSE(contains(report[std::string(page) + "-text"], "Exception")) << said_;
    EXPECT_FALSE(contains(report[std::string(page) + "-text"], "Error 500")) << said_;
  }
  EXPECT_EQ(report["event-heading"], "Not found") << said_;
  EXPECT_FALSE(contains(report["event-text"], "Exception")) << said_;
  EXPECT_FALSE(contains(report["event-text"], "Add note")) << said_;
  EXPECT_FALSE(contains(report["event-text"], "Dismiss")) << said_;

  // The viewer holds no right to act.
  EXPECT_EQ(report["viewer-actions-offered"], "False") << said_;
  EXPECT_EQ(report["viewer-checkboxes"], "0") << said_;
}

// Addresses with nothing to show, walked as the administrator and as the
// viewer: each page is one final state with a way back, never an
// exception's text or a form to save, and it asks the server nothing more.
TEST_F(BrowserRightsTest, RefusedAddressesShowOneFinalStateAndAskNothingMore) {
  Agent agent("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_NO_FATAL_FAILURE(seed(agent));
  const std::string admin = sql("SELECT id FROM users WHERE uname='" + kAdmin + "';");
  std::map<std::string, std::string> report;
  ASSERT_NO_FATAL_FAILURE(
      report = runScript(
          "rights.py", {"--scenario", "states", "--url", url(), "--user", kAdmin, "--password",
                        kAdminPassword, "--shots", kShots, "--viewer", kViewer, "--viewer-password",
                        kViewerPassword, "--other-id", hostId(kBeta), "--admin-id", admin}));
  EXPECT_EQ(report["page-errors"], "") << said_;
  const struct {
    const char *key;
    const char *heading;
    // What the state says of the address, where it says more than its
    // heading.
    const char *says = "";
  } states[] = {
      {"admin-deleted-host", "Not found"},
      {"admin-missing-user", "Not found"},
      {"admin-uptime-no-id", "This address is not valid"},
      {"admin-bad-sort", "This address is not valid"},
      {"admin-bad-events-sort", "This address is not valid"},
      {"admin-bad-results", "This address is not valid"},
      {"admin-huge-results", "This address is not valid"},
      {"admin-bad-led", "This address is not valid"},
      {"admin-bad-events-start", "This address is not valid"},
      {"admin-user-bad-id", "This address is not valid"},
      {"admin-user-negative-id", "This address is not valid"},
      {"admin-host-bad-id", "This address is not valid"},
      {"admin-event-bad-id", "This address is not valid"},
      {"admin-analytics-bad-range", "This address is not valid"},
      {"admin-analytics-bad-from", "This address is not valid"},
      {"admin-analytics-bad-to", "This address is not valid"},
      {"admin-analytics-bad-bounds", "This address is not valid"},
      {"admin-analytics-bad-host", "This address is not valid"},
      {"admin-analytics-bad-group", "This address is not valid"},
      {"admin-analytics-missing-host", "Not found", "There is no host with this id."},
      {"admin-analytics-missing-group", "Not found", "There is no host group with this id."},
      {"admin-uptime-bad-range", "This address is not valid"},
      {"admin-uptime-bad-from", "This address is not valid"},
      {"admin-uptime-bad-to", "This address is not valid"},
      {"admin-uptime-host-bad-range", "This address is not valid"},
      {"viewer-other-user", "Not allowed"},
      {"viewer-messages", "Not allowed"},
      {"viewer-servers", "Not allowed"},
      {"viewer-other-events", "Not allowed"},
      {"viewer-uptime-no-id", "This address is not valid"},
      {"viewer-bad-sort", "This address is not valid"},
      {"viewer-bad-start", "This address is not valid"},
      {"viewer-event-bad-id", "This address is not valid"},
      {"viewer-analytics-bad-host", "This address is not valid"},
      {"viewer-analytics-other-host", "Not allowed", "You may not view this host."},
      {"viewer-analytics-missing-host", "Not allowed", "You may not view this host."},
      {"viewer-uptime-bad-range", "This address is not valid"},
      {"viewer-uptime-bad-from", "This address is not valid"},
  };
  for (const auto &state : states) {
    SCOPED_TRACE(state.key);
    const std::string key = state.key;
    EXPECT_EQ(report[key + "-heading"], state.heading) << said_;
    EXPECT_TRUE(contains(report[key + "-text"], state.says)) << report[key + "-text"];
    EXPECT_EQ(report[key + "-exception"], "False") << report[key + "-text"];
    EXPECT_EQ(report[key + "-save"], "0") << report[key + "-text"];
    EXPECT_EQ(report[key + "-asked-again"], "") << report[key + "-text"];
    // A way back.
    EXPECT_TRUE(contains(report[key + "-text"], "Dashboard")) << report[key + "-text"];
  }
  for (const char *key :
       {"admin-analytics-no-bounds", "admin-analytics-data-bounds", "admin-analytics-no-end"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(report[std::string(key) + "-state"], "0") << said_;
    EXPECT_EQ(report[std::string(key) + "-counted"], "No range chosen") << said_;
  }
  for (const char *key : {"admin-uptime-no-bounds", "admin-uptime-no-end"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(report[std::string(key) + "-state"], "0") << said_;
    EXPECT_EQ(report[std::string(key) + "-message"],
              "Choose the first and the last day of the range.")
        << said_;
  }
  for (const char *key : {"admin-uptime-bounds", "admin-uptime-week", "admin-uptime-host-today"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(report[std::string(key) + "-state"], "0") << said_;
    EXPECT_EQ(report[std::string(key) + "-message"], "") << said_;
    EXPECT_TRUE(contains(report[std::string(key) + "-totals"], "From ")) << said_;
  }
}

}  // namespace
