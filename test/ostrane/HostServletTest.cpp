// The host administration servlet behind a real connector with Basic login,
// over a cached model of four hosts on each database, and with an agent's
// HTTP interface played by a loopback listener: the JSON of each endpoint,
// the refusals, the form checks of an update that changes all or nothing,
// the deletes, and the requests the connection test and a service action
// send to the agent.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/AgentPeerSupport.hpp"
#include "NetSupport.hpp"
#include "QueueSupport.hpp"
#include "ServletTestSupport.hpp"
#include "core/Events.hpp"
#include "core/Hosts.hpp"
#include "core/Name.hpp"
#include "core/RuleManager.hpp"
#include "ostrane/HeartbeatTask.hpp"
#include "ostrane/HostServlet.hpp"
#include "system/Time.hpp"
#include "thread/Operation.hpp"
#include "thread/OperationQueue.hpp"
#include "thread/Scheduler.hpp"

namespace ostrane {
namespace {

using test::Agent;
using test::basic;
using yurn::test::Reply;

std::string base64(const std::string &text) {
  std::string encoded(yurn::Base64::encodedSize(text.size()), '\0');
  encoded.resize(yurn::Base64::encode(encoded.data(), text.data(), text.size()));
  return encoded;
}

const std::string kAsAdmin = basic("admin:secret");
const std::string kAsViewer = basic("viewer:secret");

// Alpha reports and has the agent's credentials; beta is silent, gamma
// ignored, delta inactive. The viewer sees alpha and may run its services'
// actions, and sees beta only.
constexpr std::int64_t kAlpha = 201, kBeta = 202, kGamma = 203, kDelta = 204;
constexpr int kDefaultSkew = 3;

std::string seed() {
  return test::usersSeed(
      "INSERT INTO name (id, name) VALUES (101, 'alpha'), (102, 'beta'), (103, 'gamma'), "
      "(104, 'delta');"
      "INSERT INTO host (id, nameid, tavroid, ipaddrin, portin, sslin, uname, password, "
      "description, version, poll, status, statusheartbeat, servicemodified, serviceup) "
      "VALUES (201, 101, 'a1', '127.0.0.1', 2812, 0, 'agent', 'agentsecret', "
      "'front \"web\"', '5.1', 30, 0, 1, 1000, 3), "
      "(202, 102, 'a2', '10.0.0.2', 2812, 0, NULL, NULL, NULL, '5.0', 60, 0, 0, 2000, 1), "
      "(203, 103, 'a3', '10.0.0.3', 2812, 0, NULL, NULL, NULL, NULL, 60, 2, 1, 3000, 1), "
      "(204, 104, 'a4', '10.0.0.4', 2812, 0, NULL, NULL, NULL, NULL, 60, 1, 1, 4000, 1);"
      "INSERT INTO roles (id, role, description, admin, active, builtin) VALUES "
      "(21, 'viewers', NULL, 0, 1, 0);"
      "INSERT INTO rolerow (id, roleid) VALUES (31, 21), (32, 21);"
      "INSERT INTO rolerowpermission (rolerowid, permission) VALUES (31, 2), (32, 4);"
      "INSERT INTO rolerowhost (rolerowid, hostid) VALUES (31, 201), (31, 202), (32, 201);"
      "INSERT INTO userroles (userid, roleid) VALUES (10, 21);");
}

class HostServletTest : public test::ServletFixture {
 protected:
  HostServletTest() : ServletFixture(seed(), 2) {}

  void SetUp() override {
    ServletFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Hosts &hosts = manager_->hosts();
    makeEventStore(scheduler_);
    heartbeat_ = std::make_unique<HeartbeatTask>(*pool_, scheduler_, hosts, *names_, *events_);
    {
      Hosts::WriteBorrow alpha = hosts.getForWrite(kAlpha);
      ASSERT_TRUE(alpha);
      alpha->addService(names_->id("web"));
      alpha->addService(names_->id("disk &root"));
      hosts.update(std::move(alpha));
    }
    drain();

    std::string docs = path("docs");
    std::filesystem::create_directories(docs + "/admin/hosts");
    yurn::test::writeFile(docs + "/admin/hosts/index.csp",
                          "index admin=<?cs var:Request.Param.IsAdmin ?>");
    yurn::test::writeFile(docs + "/admin/hosts/crud.csp", "crud");
    serve(docs, {"/*"}, [&](yurn::Context &root) {
      root.addServlet(
          "HostServlet", "/admin/hosts/*",
          std::make_unique<HostServlet>(*runner_, *access_, hosts, *names_, *heartbeat_));
      root.addServletMapping("HostServlet", "/api/2/admin/hosts/*");
    });
  }

  void TearDown() override {
    stopServing();
    heartbeat_.reset();
    ServletFixture::TearDown();
  }

  Reply get(const std::string &path, const std::string &as = kAsAdmin,
            const std::string &extra = "") {
    return request("GET", path, as + extra);
  }
  Reply post(const std::string &path, const std::string &body, const std::string &as = kAsAdmin) {
    return postForm(path, as, body);
  }

  // Points alpha at the agent.
  void agentAt(const Agent &agent) {
    Hosts::WriteBorrow alpha = manager_->hosts().getForWrite(kAlpha);
    alpha->portIn = agent.port();
  }

  template <typename Look>
  auto onHost(std::int64_t id, Look &&look) {
    Hosts::ReadBorrow host = manager_->hosts().getForRead(id);
    EXPECT_TRUE(host);
    return look(*host);
  }

  // The records of a list answer by id, and what follows them.
  static std::map<std::string, std::string> records(const std::string &body, std::string *tail) {
    std::map<std::string, std::string> out;
    std::regex record(R"(\{"id":(\d+),[^{}]*\})");
    for (std::sregex_iterator it(body.begin(), body.end(), record), end; it != end; ++it)
      out[(*it)[1].str()] = (*it)[0].str();
    *tail = body.substr(body.rfind(']') + 1);
    return out;
  }

  // Host id's description as its row has it, empty for none.
  std::string storedDescription(std::int64_t id) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &row =
        con->executeQuery("SELECT description FROM host WHERE id=?;", id);
    return row.next() ? std::string(row.getString(1).value_or("")) : std::string("<no row>");
  }

  // The last member of a host's row in the list.
  std::string listed(std::int64_t id) {
    std::string tail;
    std::string row = records(get("/admin/hosts/list").body, &tail)[std::to_string(id)];
    return row.substr(row.rfind(',') + 1);
  }

  yurn::Scheduler scheduler_{2};
  std::unique_ptr<HeartbeatTask> heartbeat_;
};

TEST_P(HostServletTest, ListPrintsEveryHostWithItsAddressAndState) {
  Reply reply = get("/admin/hosts/list");
  ASSERT_EQ(200, reply.status) << reply.body;
  EXPECT_EQ("application/json", reply.header("Content-Type"));
  std::string tail;
  std::map<std::string, std::string> rows = records(reply.body, &tail);
  EXPECT_EQ(R"({"id":201,"hostname":"alpha","ipaddr":"127.0.0.1","description":"front \"web\"",)"
            R"("tavroversion":"5.1","status":"Active"})",
            rows["201"]);
  EXPECT_EQ(R"({"id":202,"hostname":"beta","ipaddr":"10.0.0.2","description":"",)"
            R"("tavroversion":"5.0","status":"Inactive"})",
            rows["202"]);
  EXPECT_EQ(R"("status":"Ignored"})", listed(kGamma));
  EXPECT_EQ(R"("status":"Inactive"})", listed(kDelta));
  EXPECT_EQ(R"(,"totalRecords":4, "inactive":2})", tail);

  Reply zipped = get("/api/2/admin/hosts/LIST", kAsAdmin, "Accept-Encoding: gzip\r\n");
  EXPECT_EQ("gzip", zipped.header("Content-Encoding"));
  EXPECT_EQ(reply.body.size(), yurn::test::gunzip(zipped.body).size());
}

TEST_P(HostServletTest, GetPrintsTheSettingsButNeverTheAgentPassword) {
  Reply reply = get("/api/2/admin/hosts/get?id=201");
  ASSERT_EQ(200, reply.status) << reply.body;
  EXPECT_EQ(
      R"({"id":201,"hostname":"alpha","keepname":0,"ipaddrin":"127.0.0.1","ipaddrout":"", )"
      R"("portin":2812,"portout":-1,"sslin":0,"sslout":-1,"tavroversion":"5.1", "tavroid":"a1", )"
      R"("tavrouser":"agent","tavropassword":"", "description":"front \"web\"","status":0,)"
      R"("skew":3,"defaultskew":3,"poll":30,"lastmodified":1000})",
      reply.body);
  EXPECT_EQ(std::string::npos, reply.body.find("agentsecret"));
}

TEST_P(HostServletTest, RefusesWhatTheUserMayNotDoAndWhatIsMissing) {
  struct Case {
    const char *method;
    const char *path;
    std::string body;
    int status;
    const char *error;
  };
  auto expectRefused = [&](const Case &c, const std::string &as) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    Reply reply = c.method == std::string("GET") ? get(c.path, as) : post(c.path, c.body, as);
    EXPECT_EQ(c.status, reply.status);
    EXPECT_EQ(std::string(R"({"error":")") + c.error + "\"}", reply.body);
  };
  // Method, path and body of each request the viewer is denied.
  const char *const denied[][3] = {
      {"GET", "/admin/hosts/list", ""},
      {"GET", "/admin/hosts/get?id=201", ""},
      {"POST", "/admin/hosts/update", "id=201&hostname=x&tavrouser=u"},
      {"POST", "/admin/hosts/delete", "id=201"},
      {"POST", "/admin/hosts/test", "ipaddr=127.0.0.1&port=1"},
      {"POST", "/admin/hosts/action", "id=202&action=stop&service=web"},
  };
  for (const auto &r : denied)
    expectRefused({r[0], r[1], r[2], 403, "ServletException: Permission denied"}, kAsViewer);
  const Case cases[] = {
      {"GET", "/admin/hosts/get", "", 400, "ServletException: Missing required host id parameter"},
      {"GET", "/admin/hosts/get?id=999", "", 404, "ServletException: Host 999 not found"},
      // The edit page takes the id from its address.
      {"GET", "/admin/hosts/get?id=x", "", 400, "ServletException: Invalid &#39;id&#39; parameter: x"},
      {"GET", "/admin/hosts/get?id=", "", 400, "ServletException: Missing required host id parameter"},
      {"POST", "/admin/hosts/update", "hostname=x&tavrouser=u&tavropassword=p", 400,
       "ServletException: Missing required host id parameter"},
      {"POST", "/admin/hosts/delete", "", 400,
       "ServletException: Missing required host id parameter or inactive value"},
      {"POST", "/admin/hosts/delete", "id=999", 404, "ServletException: Host not found (id=999)"},
      {"POST", "/admin/hosts/EDIT", "", 404, "No such service"},
      {"GET", "/admin/hosts/test?ipaddr=127.0.0.1&port=1&tavrouser=u&tavropassword=p", "", 404,
       "No such service"},
      {"POST", "/admin/hosts/action", "id=201&action=reboot&service=web", 400,
       "ServletException: Invalid action"},
      {"POST", "/admin/hosts/action", "id=201&action=restart%26x&service=web", 400,
       "ServletException: Invalid action"},
      {"POST", "/admin/hosts/action", "id=201&action=unmonitorx&service=web", 400,
       "ServletException: Invalid action"},
      {"POST", "/admin/hosts/action", "id=201&action=stop", 400,
       "ServletException: Service name is required"},
      {"POST", "/admin/hosts/action", "action=stop&service=web", 400,
       "ServletException: Host id is required"},
      {"POST", "/admin/hosts/action", "id=201&action=stop&service=mail", 404,
       "ServletException: Service name not found"},
      // A value that is no number is the user's error; a delete with one
      // deletes none of the hosts it names.
      {"POST", "/admin/hosts/delete", "id=203&id=x", 400,
       "ServletException: id: For input string x"},
      {"POST", "/admin/hosts/delete", "inactive=soon", 400,
       "ServletException: inactive: For input string soon"},
      {"POST", "/admin/hosts/action", "id=2x&action=stop&service=web", 400,
       "ServletException: id: For input string 2x"},
      // A test of what no host can have answered a red status, as if the
      // agent did not answer.
      {"POST", "/admin/hosts/test", "ipaddr=127.0.0.1&port=0", 400,
       "ServletException: port: Invalid value 0 (1 to 65535)"},
      {"POST", "/admin/hosts/test", "ipaddr=127.0.0.1&port=70000", 400,
       "ServletException: port: Invalid value 70000 (1 to 65535)"},
      {"POST", "/admin/hosts/test", "ipaddr=127.0.0.1&port=-1", 400,
       "ServletException: port: Invalid value -1 (1 to 65535)"},
      {"POST", "/admin/hosts/test", "ipaddr=127.0.0.1&port=80x", 400,
       "ServletException: port: For input string 80x"},
      {"POST", "/admin/hosts/test", "ipaddr=127.0.0.1", 400,
       "ServletException: port: require a value."},
      {"POST", "/admin/hosts/test", "port=2812", 400, "ServletException: ipaddr: require a value."},
      {"POST", "/admin/hosts/test", "ipaddr=" + std::string(300, 'a') + "&port=2812", 400,
       "ServletException: ipaddr: Input too long (max 255 characters)"},
      // Put between the brackets of the URL that is fetched, any other byte
      // would make it another URL.
      // ']', '/', '@', '?', '#', brackets, a blank, empty or hyphen-ended
      // labels, a port, an IPv6 zone and a backslash.
      {"POST", "/admin/hosts/test", "ipaddr=127.0.0.1%5D%3A80%2Fx%3F&port=2812", 400,
       "ServletException: ipaddr: Not a host name or an IPv4 or IPv6 address"},
      {"POST", "/admin/hosts/test", "ipaddr=a%2Fb&port=2812", 400,
       "ServletException: ipaddr: Not a host name or an IPv4 or IPv6 address"},
      {"POST", "/admin/hosts/test", "ipaddr=user%40a&port=2812", 400,
       "ServletException: ipaddr: Not a host name or an IPv4 or IPv6 address"},
      {"POST", "/admin/hosts/test", "ipaddr=a%3Fb&port=2812", 400,
       "ServletException: ipaddr: Not a host name or an IPv4 or IPv6 address"},
      {"POST", "/admin/hosts/test", "ipaddr=a%23b&port=2812", 400,
       "ServletException: ipaddr: Not a host name or an IPv4 or IPv6 address"},
      {"POST", "/admin/hosts/test", "ipaddr=%5B%3A%3A1%5D&port=2812", 400,
       "ServletException: ipaddr: Not a host name or an IPv4 or IPv6 address"},
      {"POST", "/admin/hosts/test", "ipaddr=a+b&port=2812", 400,
       "ServletException: ipaddr: Not a host name or an IPv4 or IPv6 address"},
      {"POST", "/admin/hosts/test", "ipaddr=a..b&port=2812", 400,
       "ServletException: ipaddr: Not a host name or an IPv4 or IPv6 address"},
      {"POST", "/admin/hosts/test", "ipaddr=-a&port=2812", 400,
       "ServletException: ipaddr: Not a host name or an IPv4 or IPv6 address"},
      {"POST", "/admin/hosts/test", "ipaddr=a-&port=2812", 400,
       "ServletException: ipaddr: Not a host name or an IPv4 or IPv6 address"},
      {"POST", "/admin/hosts/test", "ipaddr=.a&port=2812", 400,
       "ServletException: ipaddr: Not a host name or an IPv4 or IPv6 address"},
      {"POST", "/admin/hosts/test", "ipaddr=a%3A80&port=2812", 400,
       "ServletException: ipaddr: Not a host name or an IPv4 or IPv6 address"},
      {"POST", "/admin/hosts/test", "ipaddr=%3A%3A1%250&port=2812", 400,
       "ServletException: ipaddr: Not a host name or an IPv4 or IPv6 address"},
      {"POST", "/admin/hosts/test", "ipaddr=a%5Cb&port=2812", 400,
       "ServletException: ipaddr: Not a host name or an IPv4 or IPv6 address"},
      // A number at the end, decimal, octal or hex, is an IPv4 address out of
      // range, or one in a short form a resolver reads as a number.
      {"POST", "/admin/hosts/test", "ipaddr=999.1.1.1&port=2812", 400,
       "ServletException: ipaddr: Not a host name or an IPv4 or IPv6 address"},
      {"POST", "/admin/hosts/test", "ipaddr=127.1.&port=2812", 400,
       "ServletException: ipaddr: Not a host name or an IPv4 or IPv6 address"},
      {"POST", "/admin/hosts/test", "ipaddr=0x7f000001&port=2812", 400,
       "ServletException: ipaddr: Not a host name or an IPv4 or IPv6 address"},
      {"POST", "/admin/hosts/test", "ipaddr=0X7F000001&port=2812", 400,
       "ServletException: ipaddr: Not a host name or an IPv4 or IPv6 address"},
      {"POST", "/admin/hosts/test", "ipaddr=127.0.0.0x1&port=2812", 400,
       "ServletException: ipaddr: Not a host name or an IPv4 or IPv6 address"},
      {"POST", "/admin/hosts/test", "ipaddr=127.0x1.&port=2812", 400,
       "ServletException: ipaddr: Not a host name or an IPv4 or IPv6 address"},
      {"POST", "/admin/hosts/test", "ipaddr=0x&port=2812", 400,
       "ServletException: ipaddr: Not a host name or an IPv4 or IPv6 address"},
      {"POST", "/admin/hosts/test", "ipaddr=0177.0.0.1&port=2812", 400,
       "ServletException: ipaddr: Not a host name or an IPv4 or IPv6 address"},
      {"POST", "/admin/hosts/test", "ipaddr=127.1&port=2812", 400,
       "ServletException: ipaddr: Not a host name or an IPv4 or IPv6 address"},
      {"POST", "/admin/hosts/test", "ipaddr=2130706433&port=2812", 400,
       "ServletException: ipaddr: Not a host name or an IPv4 or IPv6 address"},
      {"POST", "/admin/hosts/test", "ipaddr=1.2.3&port=2812", 400,
       "ServletException: ipaddr: Not a host name or an IPv4 or IPv6 address"},
      {"POST", "/admin/hosts/test", "ipaddr=127.0.0.1&port=2812&tavrouser=" + std::string(256, 'u'),
       400, "ServletException: tavrouser: Input too long (max 255 characters)"},
      {"POST", "/admin/hosts/test",
       "ipaddr=127.0.0.1&port=2812&tavrouser=u&tavropassword=" + std::string(256, 'p'), 400,
       "ServletException: tavropassword: Input too long (max 255 characters)"},
  };
  for (const Case &c : cases) expectRefused(c, kAsAdmin);
  EXPECT_TRUE(manager_->hosts().has(kGamma));
}

TEST_P(HostServletTest, OtherPathsRenderThePages) {
  struct Case {
    const char *path;
    const std::string &as;
    const char *page;
  } cases[] = {
      {"/admin/hosts/", kAsAdmin, "index admin=1"},
      {"/admin/hosts/update", kAsAdmin, "index admin=1"},
      {"/admin/hosts/Edit?id=201", kAsAdmin, "crud"},
      // Nothing chosen yet, which the page says.
      {"/admin/hosts/edit", kAsAdmin, "crud"},
      {"/admin/hosts/edit?id=", kAsAdmin, "crud"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Reply reply = get(c.path, c.as);
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ(c.page, reply.body);
  }
  // An id that no host can have is refused, not shown as nothing chosen.
  for (const char *id : {"abc", "-1", "7x", "99999999999999999999"}) {
    SCOPED_TRACE(id);
    Reply refused = get(std::string("/admin/hosts/edit?id=") + id, kAsAdmin);
    EXPECT_EQ(400, refused.status);
    EXPECT_NE(std::string::npos,
              refused.body.find("Invalid &#39;id&#39; parameter: " + std::string(id)))
        << refused.body;
    EXPECT_EQ(std::string::npos, refused.body.find("crud")) << refused.body;
  }
  // The pages are the administrators'; a viewer learns only that.
  for (const char *path : {"/admin/hosts/index.csp", "/admin/hosts/edit?id=201"}) {
    SCOPED_TRACE(path);
    Reply reply = get(path, kAsViewer);
    EXPECT_EQ(403, reply.status);
    EXPECT_NE(std::string::npos, reply.body.find("Only administrators may open this page."))
        << reply.body;
    EXPECT_EQ(std::string::npos, reply.body.find("index admin")) << reply.body;
  }
}

TEST_P(HostServletTest, UpdateRefusesABadFormAndThenChangesNothing) {
  const std::string fine = "tavrouser=agent&tavropassword=new&description=changed";
  struct Case {
    std::string body;
    const char *error;
    int status = 400;
  } cases[] = {
      {"id=201&" + fine, "ServletException: hostname: require a value."},
      {"id=201&hostname=" + std::string(256, 'h') + "&" + fine,
       "ServletException: hostname: Input too long (max 255 characters)"},
      {"id=201&hostname=a&ipaddrout=127.0.0.1&" + fine,
       "ServletException: portout: require a value."},
      {"id=201&hostname=a&tavropassword=p", "ServletException: tavrouser: require a value."},
      {"id=201&hostname=a&" + fine + "&description=" + std::string(1025, 'd'),
       "ServletException: description: Input too long (max 1024 characters)"},
      // Beta has no password to keep.
      {"id=202&hostname=b&tavrouser=agent", "ServletException: tavropassword: require a value."},
      {"id=201&hostname=a&" + fine + "&status=3",
       "ServletException: status: Invalid value 3 (0 Active, 1 Inactive, 2 Ignored)"},
      {"id=201&hostname=a&" + fine + "&status=-1",
       "ServletException: status: Invalid value -1 (0 Active, 1 Inactive, 2 Ignored)"},
      // A value that is no number is the user's error, beside its field.
      {"id=201&hostname=a&" + fine + "&status=x", "ServletException: status: For input string x",
       400},
      {"id=201&hostname=a&" + fine + "&portout=p", "ServletException: portout: For input string p",
       400},
      {"id=201&hostname=a&" + fine + "&portout=0",
       "ServletException: portout: Invalid value 0 (1 to 65535)"},
      {"id=201&hostname=a&" + fine + "&portout=70000",
       "ServletException: portout: Invalid value 70000 (1 to 65535)"},
      {"id=201&hostname=a&" + fine + "&skew=s", "ServletException: skew: For input string s", 400},
      {"id=201&hostname=a&" + fine + "&sslout=on", "ServletException: sslout: For input string on",
       400},
      {"id=201&hostname=a&" + fine + "&status=4294967296",
       "ServletException: status: For input string 4294967296", 400},
      {"id=alpha&hostname=a&" + fine, "ServletException: id: For input string alpha", 400},
      // Beta's name is beta's.
      {"id=201&hostname=beta&" + fine, "hostname: Host exists already. Please choose another name",
       409},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    Reply reply = post("/admin/hosts/update", c.body);
    EXPECT_EQ(c.status, reply.status);
    EXPECT_EQ(std::string(R"({"error":")") + c.error + "\"}", reply.body);
    onHost(kAlpha, [&](const HostObject &alpha) {
      EXPECT_EQ("front \"web\"", alpha.description);
      EXPECT_EQ("agentsecret", alpha.password);
      EXPECT_EQ(101, alpha.nameId);
      EXPECT_EQ(3, alpha.serviceUp);
    });
  }
  // A password in the URL is not read: beta still has none.
  Reply query = post("/admin/hosts/update?tavropassword=p", "id=202&hostname=b&tavrouser=agent");
  EXPECT_EQ(R"({"error":"ServletException: tavropassword: require a value."})", query.body);
}

TEST_P(HostServletTest, UpdateChangesTheHostAndKeepsAPasswordNotSent) {
  Reply reply = post("/api/2/admin/hosts/update",
                     "id=201&hostname=alpha%20one&keepname=On&ipaddrout=127.0.0.1&portout=2900&"
                     "tavrouser=agent2&tavropassword=&sslout=1&description=moved&skew=3");
  ASSERT_EQ(200, reply.status) << reply.body;
  EXPECT_EQ("", reply.body);
  drain();
  Reply shown = get("/admin/hosts/get?id=201");
  EXPECT_NE(std::string::npos,
            shown.body.find(R"("hostname":"alpha one","keepname":1,"ipaddrin":"127.0.0.1",)"
                            R"("ipaddrout":"127.0.0.1", "portin":2812,"portout":2900,"sslin":0,)"
                            R"("sslout":1,)"))
      << shown.body;
  EXPECT_NE(std::string::npos, shown.body.find(R"("tavrouser":"agent2","tavropassword":"", )"
                                               R"("description":"moved","status":0,"skew":3,)"
                                               R"("defaultskew":3,)"))
      << shown.body;
  onHost(kAlpha, [](const HostObject &alpha) {
    EXPECT_EQ(-1, alpha.serviceSkew);
    EXPECT_EQ(3, alpha.serviceUp);
  });
  auto stored = [&] {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &row =
        con->executeQuery("SELECT password, serviceskew, description FROM host WHERE id=201;");
    EXPECT_TRUE(row.next());
    return std::string(row.getString(1).value_or("")) + "|" + std::to_string(row.getInt(2)) + "|" +
           std::string(row.getString(3).value_or(""));
  };
  EXPECT_EQ("agentsecret|-1|moved", stored());

  // A new password replaces the stored one; a skew of its own is kept;
  // Ignored clears the service counters.
  reply = post("/admin/hosts/update",
               "id=201&hostname=alpha&tavrouser=agent&tavropassword=fresh&skew=5&status=2");
  ASSERT_EQ(200, reply.status) << reply.body;
  drain();
  EXPECT_EQ("fresh|5|", stored());
  onHost(kAlpha, [](const HostObject &alpha) {
    EXPECT_EQ(2, alpha.status);
    EXPECT_EQ(0, alpha.serviceUp);
    EXPECT_FALSE(alpha.keepName);
  });
  EXPECT_EQ(R"("status":"Ignored"})", listed(kAlpha));
  {
    Hosts::WriteBorrow alpha = manager_->hosts().getForWrite(kAlpha);
    alpha->statusHeartbeat = 0;
  }
  EXPECT_EQ(R"("status":"Inactive"})", listed(kAlpha));

  // A host that is gone answers nothing.
  reply = post("/admin/hosts/update", "id=999&hostname=x&tavrouser=u&tavropassword=p");
  EXPECT_EQ(200, reply.status);
  EXPECT_EQ("", reply.body);
}

TEST_P(HostServletTest, DeleteRemovesHostsByIdOrThoseLongSilent) {
  // The hosts before a missing one stay deleted; those after it stay.
  Reply reply = post("/admin/hosts/delete", "id=203&id=999&id=204");
  EXPECT_EQ(404, reply.status);
  EXPECT_EQ(R"x({"error":"ServletException: Host not found (id=999)"})x", reply.body);
  EXPECT_FALSE(manager_->hosts().has(kGamma));
  EXPECT_TRUE(manager_->hosts().has(kDelta));

  reply = post("/admin/hosts/delete", "id=204");
  EXPECT_EQ(200, reply.status);
  EXPECT_EQ("", reply.body);
  EXPECT_FALSE(manager_->hosts().has(kDelta));

  // Alpha reports; beta is silent since its last report.
  reply = post("/api/2/admin/hosts/delete", "inactive=0");
  EXPECT_EQ(R"({"deleted":1})", reply.body);
  EXPECT_TRUE(manager_->hosts().has(kAlpha));
  EXPECT_FALSE(manager_->hosts().has(kBeta));
  reply = post("/admin/hosts/delete", "inactive=0");
  EXPECT_EQ(R"({"deleted":0})", reply.body);
  drain();
  dunnel::PooledConnection con = pool_->getConnectionOrException();
  dunnel::ResultSet &left = con->executeQuery("SELECT id FROM host;");
  ASSERT_TRUE(left.next());
  EXPECT_EQ(kAlpha, left.getLLong(1));
  EXPECT_FALSE(left.next());
}

// A span whose cut-off time (now minus the span) no 64-bit second can hold
// is refused as a number beyond its type is, deleting nothing; one just
// within the range is taken.
TEST_P(HostServletTest, AnInactiveSpanWhoseCutOffCannotBeHeldIsRefused) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // An hour either side of the last span whose cut-off can be held.
  const std::int64_t limit = kMax - yurn::Time::now();
  const std::string beyond = std::to_string(-limit - 3600), within = std::to_string(-limit + 3600);
  const char *const refused[] = {"-9223372036854775808", "-9223372036854775807", beyond.c_str(),
                                 "-9223372036854775809", "9223372036854775808"};
  for (const char *span : refused) {
    SCOPED_TRACE(span);
    Reply reply = post("/admin/hosts/delete", std::string("inactive=") + span);
    EXPECT_EQ(400, reply.status);
    EXPECT_EQ(
        std::string(R"({"error":"ServletException: inactive: For input string )") + span + "\"}",
        reply.body);
  }
  EXPECT_TRUE(manager_->hosts().has(kBeta));
  EXPECT_TRUE(manager_->hosts().has(kDelta));
  // Beta, gamma and delta are silent or not active; alpha reports.
  const std::pair<std::string, const char *> taken[] = {
      {std::to_string(kMax), R"({"deleted":0})"},
      {within, R"({"deleted":3})"},
  };
  for (const auto &[span, deleted] : taken) {
    SCOPED_TRACE(span);
    EXPECT_EQ(deleted, post("/admin/hosts/delete", "inactive=" + span).body);
  }
  EXPECT_TRUE(manager_->hosts().has(kAlpha));
  EXPECT_FALSE(manager_->hosts().has(kBeta));
}

// A delete the database does not carry out fails the request with what
// went wrong, and the host stays as it was, listed and deletable again: an
// answer of 200 had the administrator believe the host gone, which came
// back at once.
TEST_P(HostServletTest, ADeleteTheDatabaseRefusesFailsAndKeepsTheHost) {
  struct Case {
    const char *name;
    const char *path;
    const char *body;
    std::int64_t id;
    std::string error;
    // The database's reason, and how the answer carries it: entity-encoded
    // as every error text of a JSON answer, and JSON-escaped.
    const char *reason = "refused";
    const char *shown = "refused";
  } cases[] = {
      {"a refused row", "/admin/hosts/delete", "id=202", kBeta,
       R"({"error":"SQLException: delete from the database failed (id=202) -- )"},
      {"a refused row whose reason quotes markup", "/admin/hosts/delete", "id=202", kBeta,
       R"({"error":"SQLException: delete from the database failed (id=202) -- )",
       R"(no "<host>" & here)", R"(no &#34;&lt;host&gt;&#34; &amp; here)"},
      {"a refused row among the inactive hosts", "/api/2/admin/hosts/delete", "inactive=0", kBeta,
       R"({"error":"SQLException: delete from the database failed (id=202) -- )"},
      {"no connection", "/admin/hosts/delete", "id=202", kBeta,
       R"({"error":"SQLException: delete from the database failed (id=202) -- database )"
       R"(connection not available"})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<dunnel::PooledConnection> held;
    bool refusing = std::string(c.name) != "no connection";
    if (refusing)
      pool_->getConnectionOrException()->execute(
          dunnel::test::refusing(GetParam(), "refuse", "DELETE", "host", c.reason));
    else
      held = dunnel::test::everyConnection(*pool_);
    Reply reply = post(c.path, c.body);
    held.clear();
    if (refusing)
      pool_->getConnectionOrException()->execute(
          dunnel::test::notRefusing(GetParam(), "refuse", "host"));
    EXPECT_EQ(500, reply.status);
    EXPECT_EQ(0u, reply.body.find(c.error)) << reply.body;
    if (refusing) EXPECT_NE(std::string::npos, reply.body.find(c.shown)) << reply.body;
    EXPECT_TRUE(manager_->hosts().has(c.id));
    EXPECT_NE(std::string::npos, get("/admin/hosts/list").body.find(R"("hostname":"beta")"));
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM host WHERE id=" + std::to_string(c.id)));
  }
  Reply reply = post("/admin/hosts/delete", "id=202");
  EXPECT_EQ(200, reply.status) << reply.body;
  EXPECT_FALSE(manager_->hosts().has(kBeta));
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM host WHERE id=202"));
}

// An edit is answered only once its host's row holds it, and refused when
// the row cannot be written: the database refuses it, no connection is
// free, or another session holds the row past the bound (a transaction left
// open at a database prompt). The edit was answered at once and written
// later on the queue, so a write that failed had been answered as saved,
// and a stop while the row was held lost it. A refused edit stays in memory
// and goes with the host's next write.
TEST_P(HostServletTest, AnEditIsAnsweredOnceItsRowIsWrittenAndRefusedWhenItIsNot) {
  manager_->hosts().setLockWait(std::chrono::milliseconds(300));
  const std::string form = "id=202&hostname=beta&tavrouser=u&tavropassword=p&description=";
  auto stored = [&] { return storedDescription(kBeta); };
  const std::string error = R"({"error":"SQLException: update of the database failed (id=202) -- )";
  enum class Hold { Refusing, NoConnection, HeldRow };
  const struct {
    const char *name;
    Hold hold;
    const char *reason;
    const char *description;
  } cases[] = {
      {"a refused row", Hold::Refusing, "refused", "refused"},
      {"no connection", Hold::NoConnection, "database connection not available", "unconnected"},
      {"a row another session holds", Hold::HeldRow, "", "waited"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hold == Hold::HeldRow && GetParam() == dunnel::test::Dialect::SQLite) continue;
    std::vector<dunnel::PooledConnection> held;
    if (c.hold == Hold::Refusing)
      pool_->getConnectionOrException()->execute(
          dunnel::test::refusing(GetParam(), "refuse", "UPDATE", "host", c.reason));
    if (c.hold == Hold::HeldRow) {
      held.push_back(pool_->getConnectionOrException());
      held.back()->beginTransaction();
      held.back()->execute("UPDATE host SET description='held' WHERE id=202;");
    }
    if (c.hold == Hold::NoConnection) held = dunnel::test::everyConnection(*pool_);
    // The edit renames the host too.
    auto editing = std::async(std::launch::async, [&] {
      return post("/admin/hosts/update",
                  "id=202&hostname=beta-edited&tavrouser=u&tavropassword=p&description=" +
                      std::string(c.description));
    });
    // Far beyond the bound: the edit waits no longer than it.
    const bool answered = editing.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (c.hold == Hold::HeldRow) held.back()->rollback();
    held.clear();
    if (c.hold == Hold::Refusing)
      pool_->getConnectionOrException()->execute(
          dunnel::test::notRefusing(GetParam(), "refuse", "host"));
    ASSERT_TRUE(answered);
    Reply reply = editing.get();
    EXPECT_EQ(500, reply.status);
    EXPECT_EQ(0u, reply.body.find(error)) << reply.body;
    EXPECT_NE(std::string::npos, reply.body.find(c.reason)) << reply.body;
    EXPECT_EQ("", stored());
    // Refused, the edit is gone: the host shows and later writes what is
    // stored.
    onHost(kBeta, [&](const HostObject &beta) {
      EXPECT_EQ("", beta.description);
      EXPECT_EQ("", beta.uname);
    });
    EXPECT_NE(std::string::npos, get("/admin/hosts/get?id=202").body.find(R"("hostname":"beta")"));
  }
  drain();
  EXPECT_EQ("", stored());
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM host WHERE uname='u'"));

  // Saved means stored: the row holds the edit as it is answered, without
  // waiting for the queue's time-out.
  Reply reply = post("/admin/hosts/update", form + "saved");
  ASSERT_EQ(200, reply.status) << reply.body;
  EXPECT_EQ("saved", stored());
}

// Two edits whose write fails are refused together, and the host is left
// as its row has it, not as the first edit left it: each edit had put back
// what it found, the second the first's, in whatever order their answers
// ran. The write fails on a row another session holds past the bound, or on
// a refused row behind a held queue.
TEST_P(HostServletTest, EditsRefusedTogetherLeaveTheHostAsStored) {
  Hosts &hosts = manager_->hosts();
  // Long enough for the second edit to join the first's wait.
  hosts.setLockWait(std::chrono::seconds(1));
  auto edit = [&](const std::string &name) {
    return std::async(std::launch::async, [this, name] {
      return post("/admin/hosts/update",
                  "id=202&hostname=" + name + "&tavrouser=u&tavropassword=p&description=" + name);
    });
  };
  auto shows = [&](const std::string &description) {
    return yurn::test::eventually([&] {
      return onHost(kBeta, [&](const HostObject &beta) { return beta.description == description; });
    });
  };
  const struct {
    const char *name;
    bool rowHeld;
  } cases[] = {{"a row another session holds", true}, {"a refused row", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rowHeld && GetParam() == dunnel::test::Dialect::SQLite) continue;
    // The holder's own, so that the queue and the watcher have the pool's.
    std::unique_ptr<dunnel::ConnectionPool> elsewhere =
        dunnel::test::startedPool(database_->url(), 1, 1);
    dunnel::PooledConnection holder;
    std::promise<void> release;
    if (c.rowHeld) {
      holder = elsewhere->getConnectionOrException();
      holder->beginTransaction();
      holder->executeQuery("SELECT id FROM host WHERE id=202 FOR UPDATE;");
    } else {
      pool_->getConnectionOrException()->execute(
          dunnel::test::refusing(GetParam(), "refuse", "UPDATE", "host", "refused"));
      ASSERT_TRUE(test::held(*queue_, release.get_future().share()));
    }
    auto first = edit("edit-a");
    // The first edit's write waits, and the second edit joins it.
    if (c.rowHeld) {
      EXPECT_TRUE(yurn::test::eventually([&] { return hosts.held() == 1; }));
    }
    EXPECT_TRUE(shows("edit-a"));
    auto second = edit("edit-b");
    EXPECT_TRUE(shows("edit-b"));
    if (!c.rowHeld) release.set_value();
    // Far beyond the bound.
    const bool answered = first.wait_for(std::chrono::seconds(60)) == std::future_status::ready &&
                          second.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (c.rowHeld) holder->rollback();
    holder = {};
    if (!c.rowHeld)
      pool_->getConnectionOrException()->execute(
          dunnel::test::notRefusing(GetParam(), "refuse", "host"));
    ASSERT_TRUE(answered);
    EXPECT_EQ(500, first.get().status);
    EXPECT_EQ(500, second.get().status);

    // The row let go, the host's next write stores what it holds.
    EXPECT_TRUE(yurn::test::eventually([&] { return hosts.held() == 0; }));
    hosts.update(hosts.getForWrite(kBeta));
    drain();
    EXPECT_EQ("", storedDescription(kBeta));
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM host WHERE uname='u'"));
    const std::string shown = get("/admin/hosts/get?id=202").body;
    EXPECT_NE(std::string::npos, shown.find(R"("hostname":"beta")")) << shown;
    EXPECT_NE(std::string::npos, shown.find(R"("description":"")")) << shown;
  }
}

// A delete that waits for a row another session holds, such as a
// transaction left open at a database prompt, fails after the bound with
// the database's text and keeps the host; once the row is let go, the
// delete goes through. The delete waited without end on PostgreSQL, and
// with it the operation queue and every agent's report behind it. SQLite
// waits for its write lock as long as its busy time-out at most.
TEST_P(HostServletTest, ADeleteWaitingForARowAnotherSessionHoldsFailsAfterTheBound) {
  manager_->hosts().setLockWait(std::chrono::milliseconds(300));
  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  holder->beginTransaction();
  holder->execute("UPDATE host SET description='held' WHERE id=202;");
  auto deleting =
      std::async(std::launch::async, [&] { return post("/admin/hosts/delete", "id=202"); });
  // Far beyond every bound: the delete waits no longer than its bound.
  bool answered = deleting.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  holder->rollback();
  holder = {};
  ASSERT_TRUE(answered);
  Reply reply = deleting.get();
  EXPECT_EQ(500, reply.status);
  EXPECT_EQ(0u, reply.body.find(
                    R"({"error":"SQLException: delete from the database failed (id=202) -- )"))
      << reply.body;
  EXPECT_TRUE(manager_->hosts().has(kBeta));
  EXPECT_NE(std::string::npos, get("/admin/hosts/list").body.find(R"("hostname":"beta")"));
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM host WHERE id=202"));

  reply = post("/admin/hosts/delete", "id=202");
  EXPECT_EQ(200, reply.status) << reply.body;
  EXPECT_FALSE(manager_->hosts().has(kBeta));
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM host WHERE id=202"));
}

// A host whose delete another request has under way is not the inactive
// delete's: it deletes the other silent hosts and answers their number. It
// took that host for its own and failed the whole request with "Host delete
// operation in progress already", deleting none of them. The deletes wait
// behind an operation that holds the queue.
TEST_P(HostServletTest, TheInactiveDeletePassesAHostBeingDeleted) {
  std::promise<void> release;
  ASSERT_TRUE(test::held(*queue_, release.get_future().share()));

  Reply byId(""), inactive("");
  std::atomic<bool> inactiveAnswered = false;
  std::thread first([&] { byId = post("/admin/hosts/delete", "id=202"); });
  ASSERT_TRUE(yurn::test::eventually([&] { return queue_->size() == 1; }));
  // Gamma is ignored and delta inactive: silent both, as beta is.
  std::thread second([&] {
    inactive = post("/api/2/admin/hosts/delete", "inactive=0");
    inactiveAnswered = true;
  });
  EXPECT_TRUE(
      yurn::test::eventually([&] { return inactiveAnswered.load() || queue_->size() == 3; }));
  release.set_value();
  first.join();
  second.join();
  EXPECT_EQ(200, byId.status) << byId.body;
  EXPECT_EQ(200, inactive.status) << inactive.body;
  EXPECT_EQ(R"({"deleted":2})", inactive.body);
  for (std::int64_t id : {kBeta, kGamma, kDelta}) EXPECT_FALSE(manager_->hosts().has(id)) << id;
  EXPECT_TRUE(manager_->hosts().has(kAlpha));
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM host"));
}

TEST_P(HostServletTest, ConnectionTestPingsTheAgentWithTheFormsCredentials) {
  struct Case {
    std::string reply;
    std::string form;  // after the address
    const char *status;
    std::string description;
    std::string authorization;  // what the agent was sent
    std::string portWrittenAs = "%d";
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\nPONG", "&tavrouser=agent&tavropassword=p%26w", "green",
       "Connection to Tavro OK", "Basic " + base64("agent:p&w")},
      {"HTTP/1.1 200 OK\r\n\r\npong\r\n", "&tavrouser=agent", "red", "pong\\r\\n", ""},
      {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n",
       "&tavrouser=agent&tavropassword=wrong", "red",
       "Cannot establish connection to Tavro at [127.0.0.1:%d] Invalid username or password\\n",
       "Basic " + base64("agent:wrong")},
      // The description has the port as it was sent.
      {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n",
       "&tavrouser=agent&tavropassword=wrong", "red",
       "Cannot establish connection to Tavro at [127.0.0.1:%d] Invalid username or password\\n",
       "Basic " + base64("agent:wrong"), "00%d"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.form + " port " + c.portWrittenAs);
    Agent agent(c.reply);
    std::string port = c.portWrittenAs;
    port.replace(port.find("%d"), 2, std::to_string(agent.port()));
    Reply reply = post("/admin/hosts/test", "ipaddr=127.0.0.1&port=" + port + "&ssl=0" + c.form);
    EXPECT_EQ(200, reply.status);
    std::string description = c.description;
    std::size_t at = description.find("%d");
    if (at != std::string::npos) description.replace(at, 2, port);
    EXPECT_EQ(
        std::string(R"({"status":")") + c.status + R"(","description":")" + description + "\"}",
        reply.body);
    std::vector<std::string> requests = agent.requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(0u, requests[0].find("GET /_ping HTTP/1.1\r\n")) << requests[0];
    std::smatch sent;
    std::regex_search(requests[0], sent, std::regex("Authorization: ([^\r]*)"));
    EXPECT_EQ(c.authorization, sent.empty() ? "" : sent[1].str());
  }
  // A port written with a sign or a leading zero is the number it reads as.
  for (const char *form : {"ipaddr=127.0.0.1&port=%2B", "ipaddr=127.0.0.1&port=0"}) {
    SCOPED_TRACE(form);
    Agent agent("HTTP/1.1 200 OK\r\n\r\nPONG");
    Reply reply = post("/admin/hosts/test", form + std::to_string(agent.port()));
    EXPECT_EQ(R"({"status":"green","description":"Connection to Tavro OK"})", reply.body);
    EXPECT_EQ(1u, agent.requests().size());
  }
  // No agent there.
  Reply reply =
      post("/admin/hosts/test", "ipaddr=127.0.0.1&port=" + std::to_string(yurn::test::freePort()));
  EXPECT_EQ(0u, reply.body.find(R"({"status":"red","description":"Cannot establish connection )"
                                R"(to Tavro at [127.0.0.1:)"))
      << reply.body;
  // Host names and both kinds of address are tried.
  for (const char *address : {"localhost", "%3A%3A1", "%3A%3Affff%3A127.0.0.1"}) {
    SCOPED_TRACE(address);
    Reply tried = post("/admin/hosts/test", std::string("ipaddr=") + address + "&port=" +
                                                std::to_string(yurn::test::freePort()));
    EXPECT_EQ(200, tried.status);
    EXPECT_EQ(0u, tried.body.find(R"({"status":"red",)")) << tried.body;
  }
  // An address that closes the brackets fetched another path of the agent
  // it names, and its answer showed as the test's.
  Agent agent("HTTP/1.1 200 OK\r\n\r\npong");
  Reply refused = post("/admin/hosts/test", "ipaddr=127.0.0.1%5D%3A" + std::to_string(agent.port()) +
                                                "%2Fother%3F&port=2812");
  EXPECT_EQ(400, refused.status) << refused.body;
  EXPECT_TRUE(agent.requests().empty());
}

TEST_P(HostServletTest, ActionPostsTheWordAndEscapedServicesWithOneToken) {
  struct Case {
    std::string reply;
    const std::string &as;
    int status;
    std::string answer;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", kAsViewer, 200, R"({"status":2,"description":"OK"})"},
      {"HTTP/1.1 403 Forbidden\r\n\r\nno", kAsAdmin, 200, R"({"status":2,"description":"OK"})"},
      {"HTTP/1.1 401 Unauthorized\r\n\r\n", kAsAdmin, 500,
       R"({"error":"Cannot connect to Tavro at 127.0.0.1:%d -- Invalid username or password. )"
       R"(Please check [Tavro Network Settings] for this host"})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reply);
    Agent agent(c.reply);
    agentAt(agent);
    Reply reply =
        post("/admin/hosts/action", "id=201&action=Restart&service=disk+%26root&service=web", c.as);
    EXPECT_EQ(c.status, reply.status);
    std::string answer = c.answer;
    std::size_t at = answer.find("%d");
    if (at != std::string::npos) answer.replace(at, 2, std::to_string(agent.port()));
    EXPECT_EQ(answer, reply.body);

    std::vector<std::string> requests = agent.requests();
    ASSERT_EQ(1u, requests.size());
    const std::string &sent = requests[0];
    EXPECT_EQ(0u, sent.find("POST /_doaction HTTP/1.1\r\n")) << sent;
    EXPECT_NE(std::string::npos, sent.find("Authorization: Basic " + base64("agent:agentsecret")));
    std::smatch body;
    ASSERT_TRUE(std::regex_search(
        sent, body,
        std::regex("\r\n\r\naction=restart&service=disk%20%26root&service=web&securitytoken="
                   "([0-9a-f]{32})$")))
        << sent;
    EXPECT_NE(std::string::npos, sent.find("\r\nCookie: securitytoken=" + body[1].str() + "\r\n"));
    onHost(kAlpha, [&](const HostObject &alpha) {
      EXPECT_EQ(2, alpha.getServiceByNameId(names_->id("web"))->action);
      EXPECT_EQ(2, alpha.getServiceByNameId(names_->id("disk &root"))->action);
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, HostServletTest, testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
