// The settings servlet over the started application: the settings as JSON,
// an update that writes each setting through its owner (switches always,
// numbers only when given and above 0), and the refusals.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "../support/ProgramSupport.hpp"
#include "JsonSupport.hpp"
#include "NetSupport.hpp"
#include "ServletTestSupport.hpp"
#include "core/CacheManager.hpp"
#include "core/StatisticsManager.hpp"
#include "core/UserObject.hpp"
#include "ostrane/CheckUpdatesTask.hpp"
#include "ostrane/HeartbeatTask.hpp"
#include "ostrane/PurgeEventsTask.hpp"
#include "ostrane/SettingsServlet.hpp"
#include "ssl/SSLClientConfig.hpp"

namespace ostrane {
namespace {

using yurn::test::Reply;

// The outcome of a check of the feed nobody serves, as the answers print it.
constexpr const char *kFailed =
    R"(Connection to https:\/\/127.0.0.1:1\/releases.json failed -- IOException: Connection refused)";

// Builds the whole body the servlet is expected to answer, compared as plain text, so member order
// and quoting count: the switches are bare numbers, while the retentions and the skew are quoted.
// status goes in as given, so a caller passes it already escaped, as kFailed is.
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
  // The base SetUp calls this after app_->start() and before the server starts, so the
  // application's objects exist here. The servlet gets the application's own tasks, which lets a
  // test ask them afterwards what an update did.
  void addServlets(yurn::Context &root) override {
    root.addServlet("SettingsServlet", "/admin/settings/*",
                    std::make_unique<SettingsServlet>(
                        app_->runner(), app_->cacheManager().users(), app_->checkUpdatesTask(),
                        app_->purgeEventsTask(), app_->statisticsManager(), app_->heartbeatTask()));
  }

  void SetUp() override {
    StartedApplicationFixture::SetUp();
    // A skip or a fatal assertion in the base SetUp only returns from that function, so without
    // this check the code below would run without a database or application.
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(docs() + "/admin/settings");
    // The template prints the parameter the page depends on; the administrator's request for the
    // directory is expected to give "settings admin=1".
    yurn::test::writeFile(docs() + "/admin/settings/index.csp",
                          "settings admin=<?cs var:Request.Param.IsAdmin ?>");
  }

  // Reads the columns straight from the table, past the servlet, in the order default passwords,
  // MD5 passwords, the two version checks, events, analytics, skew. A space follows each value,
  // the last one too, so expected texts end in a space, as in "1 1 0 0 8 8 3 ".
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
  // The status is still empty because no check has ended yet; the other values are those the
  // scratch database starts with.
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
  // The cases share one application and build on each other: the 6 for purgeanalytics from the
  // first form still shows after the second and third. In the last case 3, 12 and 9 become 10, 9
  // and 9 instead of leaving the former 6, 6 and 4, so a number out of range is replaced, whereas
  // one not above 0 is ignored.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = post("admin", "/admin/settings/update", c.form);
    EXPECT_EQ(200, reply.status);
    // The first form turns the version checks on, and its answer already carries the failure, so
    // the check has to end before the answer is written. The later forms leave both switches out
    // and still report that outcome.
    EXPECT_EQ(std::string("{\"status\":2,\"description\":\"") + kFailed + "\"}", reply.body);
    // The operation is written in capitals here and in small letters above; both must reach the
    // same service.
    EXPECT_EQ(c.answer, get("admin", "/admin/settings/GET").body);
    EXPECT_EQ(c.columns, stored());
  }
  // The running owners must hold the last case's values as well; an update that only wrote the
  // table would pass stored() but fail here.
  EXPECT_EQ(9, app_->heartbeatTask().getDefaultSkew());
  EXPECT_EQ(10, app_->purgeEventsTask().get());
  EXPECT_EQ(9, app_->statisticsManager().getRetention());
}

TEST_P(SettingsServletTest, RefusalsAndTheSteps) {
  const char *denied = R"({"error":"ServletException: Permission denied"})";
  // The viewer's password is right and the login admits any user, so this 403 comes from the check
  // for administrators, not from the login.
  Reply viewerGet = get("viewer", "/admin/settings/get");
  EXPECT_EQ(403, viewerGet.status);
  EXPECT_EQ(denied, viewerGet.body);
  Reply viewerUpdate = post("viewer", "/admin/settings/update", "purgeevents=5");
  EXPECT_EQ(403, viewerUpdate.status);
  EXPECT_EQ(denied, viewerUpdate.body);
  Reply viewerPage = get("viewer", "/admin/settings/");
  EXPECT_EQ(403, viewerPage.status);
  EXPECT_NE(std::string::npos, viewerPage.body.find("Only administrators may open this page."))
      << viewerPage.body;
  // The viewer's purgeevents=5 must not have arrived: the retention is still 8.
  EXPECT_EQ("1 1 0 0 8 8 3 ", stored());

  EXPECT_EQ("settings admin=1", get("admin", "/admin/settings/").body);
  // Reading works with GET only, so a POST to "get" is answered like an unknown operation.
  for (const char *wrong : {"/admin/settings/get", "/admin/settings/nothing"}) {
    Reply missing = post("admin", wrong, "");
    EXPECT_EQ(404, missing.status);
    EXPECT_EQ(R"({"error":"No such service"})", missing.body);
  }

  // A number that is none is the user's error, and the form changes nothing.
  struct {
    const char *form;
    const char *error;
  } refused[] = {
      {"purgeevents=7&purgeanalytics=six",
       R"({"error":"ServletException: purgeanalytics: For input string six"})"},
      {"purgeevents=2147483648", R"({"error":"ServletException: purgeevents: For input string )"
                                 R"(2147483648"})"},
      {"purgeevents=7&defaultskew=",
       R"({"error":"ServletException: defaultskew: require a value."})"},
  };
  // The first and last forms hold a valid purgeevents=7 before the bad field, yet 8 stays stored,
  // so every number must be parsed before anything is written. The switches these forms leave out
  // stay on for the same reason. 2147483648 is one more than a 32-bit int holds, and an empty
  // value is an error, unlike a field left out.
  for (const auto &r : refused) {
    SCOPED_TRACE(r.form);
    Reply bad = post("admin", "/admin/settings/update", r.form);
    EXPECT_EQ(400, bad.status);
    EXPECT_EQ(r.error, bad.body);
    EXPECT_EQ("1 1 0 0 8 8 3 ", stored());
  }
}

// A release feed that answers "{}" over TLS, run by Python with a
// certificate of a test CA for the loopback address.
constexpr const char *kFeedScript = R"(
import http.server, ssl, sys
class Feed(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.end_headers()
        self.wfile.write(b'{}\n')
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), Feed)
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = tls.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)";

// Tries one plain TCP connection to the loopback port, without a TLS handshake; a refused
// connection gives false, so the caller can poll.
bool accepting(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// The settings servlet over a release check of its own, whose status is
// clean: empty before the first check and "Success" after one.
class SettingsCleanStatusTest : public SettingsServletTest {
 protected:
  void addServlets(yurn::Context &root) override {
    ASSERT_TRUE(certificates_.make("ca", "/CN=Test CA", "DNS:ca.test") &&
                certificates_.make("feed", "/CN=loopback", "IP:127.0.0.1", "ca"));
    const int port = yurn::test::freePort();
    ASSERT_NE(0, port);
    // With -c, Python puts "-c" in sys.argv[0], so the script finds the port, certificate and key
    // at 1, 2 and 3.
    feed_ = std::make_unique<yurn::test::ChildProgram>(
        std::vector<std::string>{"/usr/bin/python3", "-c", kFeedScript, std::to_string(port),
                                 certificates_.path("feed"), certificates_.key("feed")});
    // The child starts on its own time; a check made before it listens would be refused and leave
    // a failure as the status.
    ASSERT_TRUE(yurn::test::eventually([&] { return accepting(port); }));
    tls_.setCACertificatePath(certificates_.path("ca").c_str());
    // Takes the address of tls_, whose CA path is set just before, so that the check accepts the
    // feed's certificate.
    updates_ = std::make_unique<CheckUpdatesTask>(
        *pool_, app_->scheduler(), app_->cacheManager().hosts(), app_->systemMessages(), "1.0.0",
        "https://127.0.0.1:" + std::to_string(port) + "/releases.json", &tls_);
    root.addServlet("SettingsServlet", "/admin/settings/*",
                    std::make_unique<SettingsServlet>(
                        app_->runner(), app_->cacheManager().users(), *updates_,
                        app_->purgeEventsTask(), app_->statisticsManager(), app_->heartbeatTask()));
  }

  // The server stops first, since its servlet was given *updates_, and updates_ goes before the
  // base stops the application whose scheduler and hosts it was made with. The base's second
  // stop() finds no engine and returns early.
  void TearDown() override {
    if (server_) server_->stop();
    updates_.reset();
    feed_.reset();
    SettingsServletTest::TearDown();
  }

  yurn::test::Certificates certificates_;
  std::unique_ptr<yurn::test::ChildProgram> feed_;
  // Declared before updates_, which is given its address, so it is destroyed after it.
  yurn::SSLClientConfig tls_;
  std::unique_ptr<CheckUpdatesTask> updates_;
};

// The status text is printed from memory the answer owns, also when it needs
// no escaping (run with ASAN_OPTIONS=detect_stack_use_after_return=1).
TEST_P(SettingsCleanStatusTest, ACleanStatusIsPrintedAsItIs) {
  for (const char *status : {"", "Success"}) {
    SCOPED_TRACE(status);
    if (*status) {
      // Called directly rather than through an update, so the status can be read as soon as it
      // returns.
      updates_->check();
      ASSERT_EQ(status, updates_->getStatus());
    }
    Reply got = get("admin", "/admin/settings/get");
    EXPECT_EQ(200, got.status);
    EXPECT_EQ(settings(1, 1, 0, 0, status, 8, 8, 3), got.body);
    // Flat gives the value as JSON text, so the quotes belong to the expected string.
    EXPECT_EQ(std::string("\"") + status + "\"", test::Flat(got.body)["versioncheck.status"]);
    // Leaving out the version switches keeps this update from making a check, so the empty status
    // survives the first round. Sending both audit switches keeps them at 1 for the next round's
    // expected settings.
    Reply updated =
        post("admin", "/admin/settings/update", "auditmd5password=1&auditdefaultpassword=1");
    EXPECT_EQ(200, updated.status);
    EXPECT_EQ(std::string("{\"status\":2,\"description\":\"") + status + "\"}", updated.body);
  }
}

// A derived fixture is a suite of its own and needs its own instantiation; it runs only its own
// test, not those of SettingsServletTest. Dialects without a configured database are skipped in
// SetUp.
INSTANTIATE_TEST_SUITE_P(Dialects, SettingsCleanStatusTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

INSTANTIATE_TEST_SUITE_P(Dialects, SettingsServletTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
