// The mail and chat server servlets behind a real connector with Basic
// login, over seeded server rows: what the administrator lists, stores,
// changes and deletes, what is refused and to whom, and the server test
// against a real mail server (aiosmtpd), a real chat server (prosody) and a
// port nothing listens on.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../support/ChatPeerSupport.hpp"
#include "../support/MailPeerSupport.hpp"
#include "ServletTestSupport.hpp"
#include "core/AlertManager.hpp"
#include "ostrane/AlertJabberServlet.hpp"
#include "ostrane/AlertMailServlet.hpp"
#include "ssl/SSL.hpp"
#include "ssl/SSLClientConfig.hpp"

namespace ostrane {
namespace {

using namespace std::chrono_literals;
using test::basic;
using yurn::test::Reply;

const auto *started = yurn::test::beforeAllTests([] {
  // Writing to a connection the peer has closed would otherwise end the whole test program; with
  // the signal ignored the write just returns an error.
  signal(SIGPIPE, SIG_IGN);
  yurn::SSL::start();
});

const std::string kAsAdmin = basic("admin:secret");
// User 8 of the seed, who gets the same password as the administrator, so that only the role
// differs between the two.
const std::string kAsUser = basic("tavro:secret");  // no administrator

std::string seed() {
  const std::string password = test::shaForm("secret");
  // Two mail rows and one chat row make the three rows that the counts in notified_ start from.
  // Row 52 has quotes in its name to test the JSON escaping, and no account, which the list and
  // the update check both need.
  return "UPDATE users SET password='" + password +
         "' WHERE id IN (7, 8);"
         "INSERT INTO mailserver (id, hostname, port, uname, password, usessl) VALUES"
         " (51, 'mx.example', 587, 'alerts', 'hunter2', 1),"
         " (52, 'backup \"b\".example', 25, NULL, NULL, 0);"
         "INSERT INTO jabberserver (id, hostname, port, uname, password) VALUES"
         " (61, 'chat.example', 5222, 'ostrane@chat.example', 'hunter2');";
}

// The chat server, one for the whole program, started by the first test
// that asks.
test::ChatPeer &chatPeer() {
  // Built on the first call and kept until the program ends, so the server is started once for all
  // dialects and not at all when no chat test runs.
  static test::ChatPeer peer;
  return peer;
}

// Serves both servlets and listens to both change topics at once. A test can therefore check three
// things about a request: the answer, the rows in the tables through rows(), and in notified_
// which changes were announced. A refused request must leave the last two untouched.
class AlertServerServletsTest : public test::ServletFixture {
 protected:
  AlertServerServletsTest() : ServletFixture(seed(), 2) {}

  void SetUp() override {
    ServletFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Both topics lead to the same function, so notified_ lists the changes of either table in the
    // order they were made. The function captures nothing and gets the fixture through self.
    for (const char *topic :
         {AlertManager::kMailServerChangeTopic, AlertManager::kJabberServerChangeTopic})
      observable_.addObserver(this, topic, [](void *self, void *data) {
        // The change is committed and visible on the connection handed on.
        auto *test = static_cast<AlertServerServletsTest *>(self);
        // Counts the rows of both tables together: 2 + 1 after seeding, so 4 after one server is
        // added and 3 again after one is deleted. Running the count on the connection handed on
        // shows what the observer itself can see.
        dunnel::ResultSet &rows = static_cast<dunnel::Connection *>(data)->executeQuery(
            "SELECT (SELECT COUNT(*) FROM mailserver) + (SELECT COUNT(*) FROM jabberserver)");
        // -1 stands for a count that gave no row, a value no real count can have.
        test->notified_.push_back(rows.next() ? rows.getLLong(1) : -1);
      });
    // The servlets are added inside the callback, which is handed the root context to put them on.
    // Both lie under /admin/, the pattern named here for the login.
    serve(path(), {"/admin/*"}, [this](yurn::Context &root) {
      root.addServlet(
          "AlertMailServlet", "/admin/alert/mail/*",
          std::make_unique<AlertMailServlet>(*runner_, observable_, sequence_,
                                             manager_->messageFormats(), SMTP::Options{}));
      // Shorter waits than in service, long enough for a loaded machine.
      XMPP::Options chat;
      chat.firstTimeout = 2000ms;
      chat.timeout = 700ms;
      root.addServlet("AlertJabberServlet", "/admin/alert/jabber/*",
                      std::make_unique<AlertJabberServlet>(*runner_, observable_, sequence_, chat));
    });
  }

  void TearDown() override {
    // Serving ends first, so no request can announce a change any more. The observer goes next,
    // because observable_ holds a pointer to this object, and the base, which has both, is torn
    // down last.
    stopServing();
    observable_.removeObserver(this);
    ServletFixture::TearDown();
  }

  Reply get(const std::string &path, const std::string &as = kAsAdmin) {
    // Paths in the tests start below /admin/alert: "/mail/list" asks for /admin/alert/mail/list.
    return request("GET", "/admin/alert" + path, as);
  }
  Reply post(const std::string &path, const std::string &body, const std::string &as = kAsAdmin) {
    return postForm("/admin/alert" + path, as, body);
  }

  // The rows of a table as "id|hostname|port|uname|password[|usessl]", a
  // NULL as "NULL", in id order.
  std::string rows(const std::string &table) {
    // Only the mail table has a usessl column, so a mail row has six parts and a chat row five.
    const bool mail = table == "mailserver";
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    // The table name goes into the query as it is, so callers pass only the fixed names of the two
    // tables.
    dunnel::ResultSet &r =
        con->executeQuery("SELECT id, hostname, port, uname, password" +
                          std::string(mail ? ", usessl" : "") + " FROM " + table + " ORDER BY id");
    std::string out;
    while (r.next()) {
      if (!out.empty()) out += ";";
      // Result columns count from 1, so the separator is left out before the first one.
      for (int column = 1; column <= (mail ? 6 : 5); column++)
        out += (column > 1 ? "|" : "") + std::string(r.getString(column).value_or("NULL"));
    }
    return out;
  }

  // The server rows seen by each notification, in order.
  std::vector<long long> notified_;
};

// What rows() gives right after seeding. Tests compare with it to show that nothing changed, or
// append the row they have added.
const std::string kMailSeeded =
    "51|mx.example|587|alerts|hunter2|1;52|backup \"b\".example|25|NULL|NULL|0";
const std::string kChatSeeded = "61|chat.example|5222|ostrane@chat.example|hunter2";

// Row 52 comes before row 51 because "backup" sorts before "mx", so the order is not that of the
// ids. A missing account is listed as an empty text, and the password is empty even for row 51,
// which has one stored.
TEST_P(AlertServerServletsTest, ListsFollowHostNamesAndNeverCarryAPassword) {
  Reply mail = get("/mail/LIST");
  EXPECT_EQ(200, mail.status);
  EXPECT_EQ(
      R"([{"id":52,"hostname":"backup \"b\".example","port":25,"username":"","password":"","enableSSL":0},)"
      R"({"id":51,"hostname":"mx.example","port":587,"username":"alerts","password":"","enableSSL":1}])",
      mail.body);
  // The chat list gives id and port as texts, where the mail list gives numbers.
  Reply chat = get("/jabber/list");
  EXPECT_EQ(200, chat.status);
  EXPECT_EQ(
      R"([{"id":"61","hostname":"chat.example","port":"5222","username":"ostrane@chat.example","password":""}])",
      chat.body);
}

// Follows one new server and row 51 through create, update and delete. Each part builds on the
// rows the part before has left, so the order of the steps matters.
TEST_P(AlertServerServletsTest, MailServersAreStoredChangedAndDeleted) {
  // Without authentication the account is not stored, whatever was sent;
  // outside text is stored as it came.
  Reply made = post("/mail/create",
                    "hostname=x%27%3B%20DROP%20TABLE%20mailserver%3B--&port=465&enableSSL=1&"
                    "enableAuthentication=0&username=who&password=pw");
  // Fatal, because the id for the rest of the test is cut out of this body.
  ASSERT_EQ(200, made.status) << made.body;
  // Takes off the 6 characters of {"id": and the closing brace, 7 in all: {"id":53} has 9
  // characters and leaves 53. The next check puts the body together again to prove that nothing
  // else was in it.
  const std::string id = made.body.substr(6, made.body.size() - 7);
  EXPECT_EQ("{\"id\":" + id + "}", made.body);
  // The new row is expected last, since rows() sorts by id and a new id is higher than the seeded
  // ones. The SQL in the host name comes back as plain text, and the table is still there to be
  // read.
  EXPECT_EQ(kMailSeeded + ";" + id + "|x'; DROP TABLE mailserver;--|465|NULL|NULL|1",
            rows("mailserver"));
  EXPECT_EQ(std::vector<long long>{4}, notified_);

  // Each update starts from the row the one before has left. The second leaves the password out
  // and keeps hunter2, the third replaces it, and the fourth turns authentication off, which
  // clears both name and password. The second and third send no enableAuthentication and still
  // store the account, so a missing flag counts as on.
  struct Case {
    const char *body;
    const char *stored;  // row 51 after the update
  } updates[] = {
      // An empty or missing password keeps the stored one.
      {"id=51&hostname=mx2.example&port=25&enableSSL=0&enableAuthentication=1&username=ops&"
       "password=",
       "51|mx2.example|25|ops|hunter2|0"},
      {"id=51&hostname=mx.example&port=587&enableSSL=1&username=alerts",
       "51|mx.example|587|alerts|hunter2|1"},
      {"id=51&hostname=mx.example&port=587&enableSSL=1&username=alerts&password=n%C3%A9w",
       "51|mx.example|587|alerts|n\xC3\xA9w|1"},
      {"id=51&hostname=mx.example&port=587&enableSSL=1&enableAuthentication=0&username=alerts",
       "51|mx.example|587|NULL|NULL|1"},
  };
  for (const Case &c : updates) {
    SCOPED_TRACE(c.body);
    Reply reply = post("/mail/Update", c.body);
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ("", reply.body);
    // Row 51 has the lowest id and comes first, so comparing as many characters as the expected
    // row has leaves the other rows out.
    EXPECT_EQ(c.stored, rows("mailserver").substr(0, std::string(c.stored).size()));
  }
  // One create and four updates, each announced once.
  EXPECT_EQ(5u, notified_.size());

  // An id that names no row changes nothing and still succeeds.
  for (const char *body : {"id=999", "id=51", ""}) {
    SCOPED_TRACE(body);
    // An empty form has no id at all and passes like an unknown one, whereas an id that is sent
    // empty is refused, as the test of the refusals shows.
    Reply reply = post("/mail/delete", body);
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ("", reply.body);
  }
  EXPECT_EQ(std::string("52|backup \"b\".example|25|NULL|NULL|0;") + id +
                "|x'; DROP TABLE mailserver;--|465|NULL|NULL|1",
            rows("mailserver"));
  // The first five are the create and the updates. Deleting 999 leaves 4 rows, deleting 51 leaves
  // 3, and the empty form changes nothing, so a delete is announced even when it has removed no
  // row.
  EXPECT_EQ((std::vector<long long>{4, 4, 4, 4, 4, 4, 3, 3}), notified_);
}

// Goes through the refusals of both servlets: numbers that cannot be read, values out of range,
// missing account data and texts that are too long.
TEST_P(AlertServerServletsTest, MailServerFormsAreRefusedWithTheirReason) {
  // The part of a form that is right; the rows add port and SSL flag. The password stands last on
  // purpose of the cuts below: taking off 11 characters removes "&password=b", and taking off 1
  // removes only the "b", so that 256 other characters can follow the equals sign.
  const std::string good = "hostname=mx.example&enableAuthentication=1&username=a&password=b";
  // A missing port or flag is read as -1 and reported so, while an empty one is refused for having
  // no value. 65536 is one above the highest port, and 99999999999 does not fit in 32 bits. A
  // number followed by other characters, such as "5222x" or "61;", is refused whole. The limit for
  // texts is 255 characters, and 256 is the first length over it.
  struct Case {
    std::string path;
    std::string body;
    const char *error;
  } cases[] = {
      {"/mail/create", good + "&port=0&enableSSL=0", "ServletException: Invalid port: 0"},
      {"/mail/create", good + "&port=65536&enableSSL=0", "ServletException: Invalid port: 65536"},
      {"/mail/create", good + "&enableSSL=0", "ServletException: Invalid port: -1"},
      {"/mail/create", good + "&port=25&enableSSL=2", "ServletException: Invalid SSL flag: 2"},
      {"/mail/create", good + "&port=25", "ServletException: Invalid SSL flag: -1"},
      {"/mail/create", "hostname=&port=25&enableSSL=0&enableAuthentication=0",
       "ServletException: Hostname or IP is required"},
      {"/mail/create", "hostname=mx&port=25&enableSSL=0",
       "ServletException: Username and password required"},
      {"/mail/create", "hostname=mx&port=25&enableSSL=0&enableAuthentication=1&username=a",
       "ServletException: Username and password required"},
      {"/mail/create", "hostname=mx&port=25&enableSSL=0&enableAuthentication=1&password=b",
       "ServletException: Username and password required"},
      {"/mail/create", good + "&port=&enableSSL=0", "ServletException: port: require a value."},
      {"/mail/create", good + "&port=25&enableSSL=yes",
       "ServletException: enableSSL: For input string yes"},
      {"/mail/create", good + "&port=99999999999&enableSSL=0",
       "ServletException: port: For input string 99999999999"},
      // A row that has no password cannot keep one.
      {"/mail/update", "id=52&" + good.substr(0, good.size() - 11) + "&port=25&enableSSL=0",
       "ServletException: Username and password required"},
      {"/mail/update", good + "&port=25&enableSSL=0&id=x",
       "ServletException: id: For input string x"},
      {"/mail/delete", "id=", "ServletException: id: require a value."},
      {"/mail/test", "hostname=mx&port=x", "ServletException: port: For input string x"},
      {"/jabber/create", "hostname=im&port=5222x&username=u&password=p",
       "ServletException: port: For input string 5222x"},
      {"/jabber/delete", "id=61;", "ServletException: id: For input string 61;"},
      // Bounded as the page bounds them; over 64 KB failed in MariaDB.
      {"/mail/create", "hostname=" + std::string(70000, 'h') + "&port=25&enableSSL=0",
       "ServletException: hostname: Input too long (max 255 characters)"},
      {"/mail/update",
       "id=52&hostname=mx&port=25&enableSSL=0&enableAuthentication=1&password=b&username=" +
           std::string(256, 'u'),
       "ServletException: username: Input too long (max 255 characters)"},
      {"/mail/create",
       good.substr(0, good.size() - 1) + std::string(256, 'p') + "&port=25&enableSSL=0",
       "ServletException: password: Input too long (max 255 characters)"},
      {"/jabber/create", "port=5222&username=u&password=p&hostname=" + std::string(256, 'h'),
       "ServletException: hostname: Input too long (max 255 characters)"},
      {"/jabber/update",
       "id=61&hostname=h&port=5222&password=p&username=" + std::string(70000, 'u'),
       "ServletException: username: Input too long (max 255 characters)"},
      {"/jabber/create", "hostname=h&port=5222&username=u&password=" + std::string(256, 'p'),
       "ServletException: password: Input too long (max 255 characters)"},
  };
  for (const Case &c : cases) {
    // Only the start of the body, as some forms are up to 70000 characters long.
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 80));
    Reply reply = post(c.path, c.body);
    // Every refusal of the form is the user's error.
    EXPECT_EQ(400, reply.status);
    EXPECT_EQ(std::string(R"({"error":")") + c.error + "\"}", reply.body);
  }
  // After all the refusals both tables are as seeded and no change was announced, so each check
  // comes before the write.
  EXPECT_EQ(kMailSeeded, rows("mailserver"));
  EXPECT_EQ(kChatSeeded, rows("jabberserver"));
  EXPECT_TRUE(notified_.empty());
}

// The same course as for mail servers, but a chat server has no SSL flag and cannot do without an
// account.
TEST_P(AlertServerServletsTest, ChatServersAreStoredChangedAndDeleted) {
  Reply made =
      post("/jabber/create", "hostname=localhost&port=5223&username=bot%40localhost&password=pw");
  ASSERT_EQ(200, made.status) << made.body;
  const std::string id = made.body.substr(6, made.body.size() - 7);
  EXPECT_EQ(kChatSeeded + ";" + id + "|localhost|5223|bot@localhost|pw", rows("jabberserver"));

  // The empty password keeps the stored hunter2; the update after it sends "x" and replaces it.
  EXPECT_EQ(200, post("/jabber/update",
                      "id=61&hostname=im.example&port=5269&username=o%40im.example&password=")
                     .status);
  // The row made above, which has to stay as it is while row 61 is changed and deleted.
  const std::string added = ";" + id + "|localhost|5223|bot@localhost|pw";
  EXPECT_EQ("61|im.example|5269|o@im.example|hunter2" + added, rows("jabberserver"));
  EXPECT_EQ(200, post("/jabber/update",
                      "id=61&hostname=im.example&port=5269&username=o%40im.example&password=x")
                     .status);
  EXPECT_EQ("61|im.example|5269|o@im.example|x" + added, rows("jabberserver"));
  EXPECT_EQ(200, post("/jabber/delete", "id=61").status);
  EXPECT_EQ(id + "|localhost|5223|bot@localhost|pw", rows("jabberserver"));
  // Three seeded rows and the new one give 4, the two updates leave it at 4, and the delete brings
  // it to 3.
  EXPECT_EQ((std::vector<long long>{4, 4, 4, 3}), notified_);

  // These run after row 61 has been deleted, and the last one depends on that: it sends no
  // password, which would be accepted if the row still had one to keep.
  struct Case {
    std::string path;
    const char *body;
    const char *error;
  } cases[] = {
      {"/jabber/create", "hostname=h&port=0&username=u&password=p",
       "ServletException: Invalid port: 0"},
      {"/jabber/create", "hostname=&port=5222&username=u&password=p",
       "ServletException: Hostname or IP is required"},
      {"/jabber/create", "hostname=h&port=5222&username=u&password=",
       "ServletException: Username and password required"},
      {"/jabber/update", "id=61&hostname=h&port=5222&password=p",
       "ServletException: Username and password required"},
      // The row is gone, and with it the password to keep.
      {"/jabber/update", "id=61&hostname=h&port=5222&username=u",
       "ServletException: Username and password required"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    Reply reply = post(c.path, c.body);
    EXPECT_EQ(400, reply.status);
    EXPECT_EQ(std::string(R"({"error":")") + c.error + "\"}", reply.body);
  }
}

// The user signs in but is no administrator. A service that exists is refused with 403, while an
// unknown name, or a known one asked with the wrong method, gives 404 to this user too.
TEST_P(AlertServerServletsTest, OnlyAdministratorsReachTheServersAndOtherPathsAreNotFound) {
  struct Case {
    const char *method;
    const char *path;
    int status;
    const char *body;
  } cases[] = {
      {"GET", "/mail/list", 403, R"({"error":"ServletException: Permission denied"})"},
      {"GET", "/jabber/list", 403, R"({"error":"ServletException: Permission denied"})"},
      {"POST", "/mail/create", 403, R"({"error":"ServletException: Permission denied"})"},
      {"POST", "/mail/update", 403, R"({"error":"ServletException: Permission denied"})"},
      {"POST", "/jabber/delete", 403, R"({"error":"ServletException: Permission denied"})"},
      {"POST", "/mail/test", 403, R"({"error":"ServletException: Permission denied"})"},
      {"POST", "/jabber/test", 403, R"({"error":"ServletException: Permission denied"})"},
      {"GET", "/mail/create", 404, R"({"error":"No such service"})"},
      {"GET", "/jabber/", 404, R"({"error":"No such service"})"},
      {"POST", "/mail/list", 404, R"({"error":"No such service"})"},
      {"POST", "/jabber/remove", 404, R"({"error":"No such service"})"},
  };
  // Carries the fields for each of the services posted to, so a refusal cannot be due to the form.
  // The id names a real row, which would be gone if the delete got through.
  const std::string body =
      "id=51&hostname=h&port=25&enableSSL=0&enableAuthentication=0&username=u&password=p";
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.method << " " << c.path);
    Reply reply =
        std::string(c.method) == "GET" ? get(c.path, kAsUser) : post(c.path, body, kAsUser);
    EXPECT_EQ(c.status, reply.status);
    EXPECT_EQ(c.body, reply.body);
  }
  EXPECT_EQ(kMailSeeded, rows("mailserver"));
  EXPECT_EQ(kChatSeeded, rows("jabberserver"));
  EXPECT_TRUE(notified_.empty());
  // Without a login the answer is 401, asking for one, and not the 403 of a user who is known but
  // not allowed.
  EXPECT_EQ(401, get("/mail/list", "").status);
}

// Tries a server from the values in the form, not from a stored row. A failed try still answers
// with HTTP status 200; the result is in the JSON, with status 2 for success and 0 for failure.
TEST_P(AlertServerServletsTest, MailTestTalksToTheServerOfTheFormWithoutSendingMail) {
  test::MailPeer::Settings settings;
  settings.user = "alerts";
  settings.password = "s3cret";
  test::MailPeer peer(settings);
  // Port 0 means that the mail server did not come up, and its log says why.
  ASSERT_NE(0, peer.port()) << peer.log();
  const std::string port = std::to_string(peer.port());
  const std::string dead = std::to_string(yurn::test::freePort());
  const std::string at = "Cannot establish connection to [127.0.0.1]:";
  // An empty answer marks the port where nothing listens. The reason given there is not fixed in
  // the test, so only the start of the answer, up to the port, is compared for it.
  struct Case {
    std::string body;
    std::string answer;
  } cases[] = {
      {"hostname=127.0.0.1&port=" + port + "&enableSSL=0&username=alerts&password=s3cret",
       R"({"status":2,"description":"OK"})"},
      {"hostname=127.0.0.1&port=" + port + "&enableSSL=0&username=alerts&password=wrong",
       R"({"status":0,"description":")" + at + port +
           R"( Authentication failed -- 535 5.7.8 Authentication credentials invalid\r\n"})"},
      {"hostname=127.0.0.1&port=" + dead + "&enableSSL=0", ""},
  };
  // Holds back what is written to standard error during the tries that are meant to fail. It has
  // to be matched by the call that ends the capture, whose text is dropped here.
  testing::internal::CaptureStderr();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    Reply reply = post("/mail/test", c.body);
    EXPECT_EQ(200, reply.status);
    if (c.answer.empty())
      EXPECT_EQ(0u, reply.body.find(R"({"status":0,"description":")" + at + dead + " "))
          << reply.body;
    else
      EXPECT_EQ(c.answer, reply.body);
  }
  testing::internal::GetCapturedStderr();
  // The successful try only logged in: the server has received no mail, and neither the table nor
  // the observers saw anything of it.
  EXPECT_TRUE(peer.mails().empty());
  EXPECT_EQ(kMailSeeded, rows("mailserver"));
  EXPECT_TRUE(notified_.empty());
}

TEST_P(AlertServerServletsTest, ChatTestLogsInOnTheServerOfTheForm) {
  test::ChatPeer &peer = chatPeer();
  // Only a chat server that is not installed skips the test. One that is installed but does not
  // start is a failure, caught by the assertion below.
  if (!peer.port() && peer.failure().find("not installed") != std::string::npos)
    GTEST_SKIP() << peer.failure();
  ASSERT_NE(0, peer.port()) << peer.failure();
  // The test connects with the TLS settings of the host it is served on.
  auto tls = std::make_unique<yurn::SSLClientConfig>();
  // Names the authority behind the peer's certificate, so that the client can verify it. The host
  // takes over the settings, and they are in place before the first request.
  tls->setCACertificatePath(peer.ca().c_str());
  host_->setSSLClientConfig(std::move(tls));
  const std::string port = std::to_string(peer.port());
  const std::string dead = std::to_string(yurn::test::freePort());
  // Answers are compared by their start, since the reason after the port may vary. The last case
  // uses the same host and port with an account at plain.localhost, so the domain of the account
  // decides that no TLS is offered. Its path reads "conf\/server.xml" in the answer, as JSON
  // writes the slash with a backslash.
  struct Case {
    std::string body;
    std::string answer;  // its start
  } cases[] = {
      {"hostname=localhost&port=" + port + "&username=ostrane%40localhost&password=secret",
       R"({"status":2,"description":"OK"})"},
      {"hostname=localhost&port=" + port + "&username=ostrane%40localhost&password=wrong",
       R"({"status":0,"description":"[localhost]:)" + port + " "},
      {"hostname=127.0.0.1&port=" + dead + "&username=ostrane%40localhost&password=secret",
       R"({"status":0,"description":"[127.0.0.1]:)" + dead + " "},
      // A server without TLS: the answer says so, and where to allow it.
      {"hostname=localhost&port=" + port + "&username=ostrane%40plain.localhost&password=secret",
       R"({"status":0,"description":"[localhost]:)" + port +
           " Cannot authenticate -- the chat server offers no TLS, so the password would go out "
           "in clear text. To log in to it without TLS all the same, add localhost:" +
           port + " to the parameter chatServersWithoutTLS of the Host in conf\\/server.xml"},
  };
  testing::internal::CaptureStderr();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    Reply reply = post("/jabber/test", c.body);
    EXPECT_EQ(200, reply.status);
    // Found at position 0, so the body begins with the expected answer; the rest may differ.
    EXPECT_EQ(0u, reply.body.find(c.answer)) << reply.body;
  }
  testing::internal::GetCapturedStderr();
  // The tries used an account of their own and must not have stored it.
  EXPECT_EQ(kChatSeeded, rows("jabberserver"));
}

INSTANTIATE_TEST_SUITE_P(Databases, AlertServerServletsTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
