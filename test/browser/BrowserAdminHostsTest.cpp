// The hosts pages as an administrator uses them: the built ostrane program
// runs from a scratch home made by scripts/make-home.sh on a free loopback
// port, three simulated agents report to the collector, and admin_hosts.py
// drives a headless chromium through the list and one host's edit form.
// The test compares what the browser showed with the seeded hosts and the
// database; the screenshots stay under the build tree.

#include <ctime>
#include <string>
#include <vector>

#include "BrowserSupport.hpp"

namespace {

using namespace ostrane::browser;
using namespace yurn::test;

class BrowserAdminHostsTest : public BrowserTest {
 protected:
  // The server with the first run over and three hosts reported by agents
  // whose HTTP interface nothing answers.
  void seed() {
    sql("UPDATE ostrane SET welcome=0;");
    ASSERT_NO_FATAL_FAILURE(startServer());
    for (const char *host : {"alpha", "beta", "gamma"}) {
      ASSERT_NO_FATAL_FAILURE(post({std::string("agent-") + host, host,
                                    "<service name=\"webserver\"><type>3</type><status>0</status>"
                                    "<monitor>1</monitor><pid>1234</pid></service>",
                                    "", "127.0.0.1", 1}));
    }
    ASSERT_TRUE(eventually([&] { return sql("SELECT count(*) FROM host;") == "3"; }))
        << serverOutput();
    // One current event of alpha and one of gamma, the host the scenario deletes.
    const std::string now = std::to_string(std::time(nullptr));
    for (const char *host : {"alpha", "gamma"}) {
      const std::string name(host);
      sql("INSERT INTO event (id, hostid, serviceid, collectedsec, collectedusec, "
          "service_nameid, servicetype, event, state, action, message, active) SELECT " +
          std::to_string(name == "alpha" ? 900001 : 900002) + ", host.id, 0, " + now +
          ", 0, host.nameid, 3, 1, 1, 1, 'seeded for " + name +
          "', 1 FROM host, name WHERE host.nameid=name.id AND name.name='" + name + "';");
    }
  }
};

TEST_F(BrowserAdminHostsTest, AnAdministratorEditsAHostTestsItsAgentAndDeletesAnother) {
  ASSERT_NO_FATAL_FAILURE(seed());
  const std::string description = "Front <b>web</b> & mail";
  const std::string agentPassword = "agent pass 7";
  auto report = drive("admin_hosts.py", {"--scenario", "admin-hosts", "--host", "alph", "--note",
                                         description, "--new-password", agentPassword});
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
  // The deleted host's event stays in the table but is no longer listed.
  EXPECT_EQ(sql("SELECT count(*) FROM event WHERE id=900002;"), "1") << said_;
  std::vector<std::string> events =
      lines(drive("admin_hosts.py", {"--scenario", "admin-hosts-events"})["events"]);
  auto listed = [&](const char *message) {
    for (const std::string &event : events)
      if (contains(event, message)) return true;
    return false;
  };
  EXPECT_TRUE(listed("seeded for alpha")) << said_;
  EXPECT_FALSE(listed("seeded for gamma")) << said_;
  // Changed hosts reach the database through the server's write queue.
  EXPECT_TRUE(eventually([&] {
    return sql("SELECT host.description, host.uname, host.password FROM host, name WHERE "
               "host.nameid=name.id AND name.name='alpha';") ==
           description + "|agent|" + agentPassword;
  })) << said_;
}

}  // namespace
