// The update check against a release feed served over HTTPS on the
// loopback by the container itself, with a certificate from a test CA that
// the check is told to trust: what each feed does to the status and the two
// notices, the TLS checks that refuse a feed, and the switches that start,
// run and stop the task, on each database.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DatabaseSupport.hpp"
#include "HostsSupport.hpp"
#include "NetSupport.hpp"
#include "ServletTestSupport.hpp"
#include "core/SystemMessages.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "log/Error.hpp"
#include "ostrane/CheckUpdatesTask.hpp"
#include "ssl/SSL.hpp"
#include "ssl/SSLClientConfig.hpp"
#include "thread/Scheduler.hpp"

namespace ostrane {
namespace {

constexpr const char *kVersion = "1.2.3";
constexpr std::int64_t kAgentNotice = SystemMessages::kNewAgentRelease;
constexpr std::int64_t kServerNotice = SystemMessages::kNewServerRelease;

// The CA, a certificate it signed for the loopback address, one it signed
// for another name, and a self-signed one for the loopback address.
yurn::test::Certificates &certificates() {
  static yurn::test::Certificates made;
  static const bool ready =
      made.make("ca", "/CN=Test CA", "DNS:ca.test") &&
      made.make("feed", "/CN=loopback", "IP:127.0.0.1", "ca") &&
      made.make("stranger", "/CN=elsewhere.test", "DNS:elsewhere.test", "ca") &&
      made.make("self", "/CN=loopback", "IP:127.0.0.1");
  EXPECT_TRUE(ready);
  return made;
}

// What the stand-in answers at "/releases.json", and how often it was asked.
struct Feed {
  std::mutex mutex;
  int status = 200;
  std::string body;
  int requests = 0;
};

// The release server: the container on a free loopback port, speaking TLS
// with the named certificate.
class FeedServer {
 public:
  FeedServer(Feed &feed, const std::string &certificate) {
    yurn::SSL::start();
    server_ = std::make_unique<test::ServletServer>(dir_.path());
    server_->host().setCertificate(certificates().path(certificate).c_str());
    server_->host().setCertificateKey(certificates().key(certificate).c_str());
    server_->setRoot(dir_.path())
        .addServlet("Feed", "/releases.json",
                    std::make_unique<yurn::test::FunctionServlet>(
                        [&feed](yurn::HttpRequest &, yurn::HttpResponse &response) {
                          std::lock_guard lock(feed.mutex);
                          feed.requests++;
                          response.setStatus(feed.status);
                          response.setContentType("application/json");
                          response.getOutputStream()->print("%s", feed.body.c_str());
                        }));
    server_->connector().setSecure(true);
    server_->start();
  }
  FeedServer(const FeedServer &) = delete;
  FeedServer &operator=(const FeedServer &) = delete;

  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(server_->port()) + "/releases.json";
  }

 private:
  yurn::test::ScratchDir dir_;
  std::unique_ptr<test::ServletServer> server_;
};

class CheckUpdatesTaskTest : public test::HostsFixture, public yurn::test::ScratchDir {
 protected:
  void SetUp() override {
    HostsFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(made());
    yurn::Error::init(path("error.log").c_str());
    tls_.setCACertificatePath(certificates().path("ca").c_str());
  }

  void TearDown() override {
    task_.reset();
    server_.reset();
    yurn::Error::destroy();
    HostsFixture::TearDown();
  }

  // Serves the feed with certificate and points the settings at it.
  void serve(const std::string &certificate = "feed") {
    server_ = std::make_unique<FeedServer>(feed_, certificate);
    settings(server_->url());
  }

  // The feed address of the next task made, and the stored switches.
  void settings(const std::string &feed, int tavro = 0, int ostrane = 0) {
    address_ = feed;
    pool_->getConnectionOrException()->execute(
        "UPDATE ostrane SET checktavroversion=?, checkostraneversion=?;", tavro, ostrane);
  }

  void answer(const std::string &body, int status = 200) {
    std::lock_guard lock(feed_.mutex);
    feed_.body = body;
    feed_.status = status;
  }
  int requests() {
    std::lock_guard lock(feed_.mutex);
    return feed_.requests;
  }

  CheckUpdatesTask &task(const yurn::SSLClientConfig *tls = nullptr) {
    if (!task_)
      task_ = std::make_unique<CheckUpdatesTask>(*pool_, scheduler_, *hosts_, messages_, kVersion,
                                                 address_, tls ? tls : &tls_);
    return *task_;
  }

  // A stored host whose agent reports version.
  void host(const std::string &name, const std::string &version) {
    std::unique_ptr<HostObject> h = hosts_->newHost();
    h->tavroId = name;
    h->nameId = names_->id(name);
    h->version = version;
    EXPECT_TRUE(hosts_->save(std::move(h)));
    drain();
  }

  // The notice of id as "<timestamp> <severity> <text>", "none" without one.
  std::string notice(std::int64_t id) {
    for (const SystemMessages::Message &m : messages_.list())
      if (m.id == id)
        return std::to_string(m.timestamp) + " " + std::to_string(m.severity) + " " + m.text;
    return "none";
  }

  long long setting(const char *column) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &row = con->executeQuery(std::string("SELECT ") + column + " FROM ostrane;");
    return row.next() ? row.getLLong(1) : -1;
  }

  std::string logged() { return yurn::test::fileContents(path("error.log")); }

  yurn::Scheduler scheduler_{2};
  SystemMessages messages_;
  yurn::SSLClientConfig tls_;
  Feed feed_;
  std::string address_;
  std::unique_ptr<FeedServer> server_;
  std::unique_ptr<CheckUpdatesTask> task_;
};

TEST_P(CheckUpdatesTaskTest, StartUpReadsTheSwitchesAndStartsTheDailyTaskOnlyWhenOneIsOn) {
  serve();
  answer(R"({"ostrane":{"version":"9.9.9"}})");
  struct Case {
    int tavro, ostrane;
    bool task;
  } cases[] = {{0, 0, false}, {1, 0, true}, {0, 7, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.tavro << c.ostrane);
    task_.reset();
    settings(server_->url(), c.tavro, c.ostrane);
    CheckUpdatesTask &t = task();
    EXPECT_EQ(c.tavro != 0, t.getTavro());
    EXPECT_EQ(c.ostrane != 0, t.getOstrane());
    EXPECT_EQ(server_->url(), t.feed());
    ASSERT_EQ(c.task, t.task() != nullptr);
    if (c.task) {
      EXPECT_STREQ("Check for updates", t.task()->getName());
      EXPECT_EQ(86400, t.task()->getInterval());
      EXPECT_EQ(0, t.task()->nextRun() % 86400);
    }
    // No check runs at start-up.
    EXPECT_EQ("", t.getStatus());
  }
  EXPECT_EQ(0, requests());
  EXPECT_EQ("none", notice(kServerNotice));

  task_.reset();
  pool_->getConnectionOrException()->execute("DELETE FROM ostrane;");
  EXPECT_EQ("Cannot initialize the version check task state",
            yurn::test::messageOf<yurn::ServletException>([&] { task(); }));
}

// Without a feed address a check switched on asks nobody, logs nothing and
// its status says where to set the address.
TEST_P(CheckUpdatesTaskTest, WithoutAFeedAddressACheckAsksNobodyAndSaysWhereToSetOne) {
  serve();
  answer(R"({"ostrane":{"version":"9.9.9"}})");
  settings("");
  CheckUpdatesTask &t = task();
  EXPECT_EQ("", t.feed());
  t.setOstrane(true);
  EXPECT_EQ(1, setting("checkostraneversion"));
  EXPECT_EQ(CheckUpdatesTask::kNoFeed, t.getStatus());
  EXPECT_NE(std::string::npos, t.getStatus().find("releaseFeed")) << t.getStatus();
  EXPECT_NE(std::string::npos, t.getStatus().find("conf/server.xml")) << t.getStatus();
  EXPECT_EQ(0, requests());
  EXPECT_EQ("none", notice(kServerNotice));
  EXPECT_EQ("", logged());
}

TEST_P(CheckUpdatesTaskTest, TheFeedSetsOrWithdrawsTheNoticesAndTellsTheOutcome) {
  serve();
  settings(server_->url(), 1, 1);
  host("t1", "2.0.0");
  host("t2", "2.1.0");
  const std::string url = server_->url();
  const std::string kept = "kept";
  const std::string link = " target=\"_blank\" rel=\"noopener noreferrer\">changelog</a>\n";
  struct Case {
    std::string body;
    int status;
    std::string outcome;
    std::string server;  // "kept": as it was before the check
    std::string agent;
  } cases[] = {
      {"{}", 200, "Success", "none", "none"},
      {R"({"ostrane":{"version":"1.2.3","date":5},"tavro":{"version":"2.1.0","date":1676119281}})",
       200, "Success", "none", "1676119281 1 New Tavro version 2.1.0 is available\n"},
      {R"({"OSTRANE":{"Version":"1.3.0","DATE":1700000000,"changelog":"https://x.test/c?a=1&b=2"}})",
       200, "Success",
       "1700000000 1 New Ostrane version 1.3.0 is available, see <a "
       "href=\"https://x.test/c?a=1&amp;b=2\"" +
           link,
       "none"},
      // The versions are text, and only a web address is linked.
      {R"j({"ostrane":{"version":"<b>9</b>","date":7,"changelog":"javascript:alert(1)"}})j", 200,
       "Success", "7 1 New Ostrane version &lt;b&gt;9&lt;/b&gt; is available\n", "none"},
      {R"({"ostrane":{"version":"2\"x","date":8,"changelog":"HTTPS:\/\/x.test\/\"onclick"}})", 200,
       "Success",
       "8 1 New Ostrane version 2&#34;x is available, see <a "
       "href=\"HTTPS://x.test/&#34;onclick\"" +
           link,
       "none"},
      // The agent notice: not for a release of the cut-off date, nor when
      // every host runs the release.
      {R"({"tavro":{"version":"3.0","date":1676119280,"changelog":"http://t.test/"}})", 200,
       "Success", "none", "none"},
      {R"({"tavro":{"version":"3.0","date":1676119281,"changelog":"http://t.test/"}})", 200,
       "Success", "none",
       "1676119281 1 New Tavro version 3.0 is available, see <a href=\"http://t.test/\"" + link},
      {R"({"tavro":{"version":"2.0.0","date":1676119290}})", 200, "Success", "none",
       "1676119290 1 New Tavro version 2.0.0 is available\n"},
      // Failures leave the notices as they were.
      {R"({"ostrane":{"version":"4.0"},"extra":{}})", 200,
       "Failed to parse response from " + url +
           " -- AssertException: Unsupported JSON element: extra",
       kept, kept},
      {R"({"tavro":{"date":"x"}})", 200,
       "Failed to parse response from " + url + " -- AssertException: Invalid date type: 3", kept,
       kept},
      {R"({"tavro":{"size":1}})", 200,
       "Failed to parse response from " + url +
           " -- AssertException: Unsupported JSON element in product object: size",
       kept, kept},
      {R"([1])", 200,
       "Failed to parse response from " + url + " -- AssertException: Invalid JSON start: 8", kept,
       kept},
      {"{} x", 200, "Failed to parse response from " + url + " -- AssertException: JSON error",
       kept, kept},
      {"{}", 404, "Connection to " + url + " failed -- ServletException: HTTP status 404", kept,
       kept},
      {"", 200, "Cannot read from " + url, kept, kept},
      {R"({"ostrane":{"version":"5.0","date":9})", 200,
       "Failed to parse response from " + url + " -- AssertException: JSON error", kept, kept},
      // A blank line holds no object: the notices are judged on nothing.
      {"\r\n", 200, "The JSON parser is in unexpected state: 0", "none", "none"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    messages_.set(kServerNotice, 0, 1, "before");
    messages_.set(kAgentNotice, 0, 1, "before");
    answer(c.body, c.status);
    task().check();
    EXPECT_EQ(0u, task().getStatus().find(c.outcome)) << task().getStatus();
    EXPECT_EQ(c.server == kept ? "1 0 before" : c.server, notice(kServerNotice));
    EXPECT_EQ(c.agent == kept ? "1 0 before" : c.agent, notice(kAgentNotice));
    if (c.outcome != "Success") {
      EXPECT_NE(std::string::npos, logged().find(c.outcome));
    }
  }
}

TEST_P(CheckUpdatesTaskTest, AgentVersionsCompareIgnoringCaseAndAHostWithoutOneIsBehind) {
  serve();
  settings(server_->url(), 1, 0);
  host("t1", "2.1.0-rc");
  host("t2", "2.1.0-RC");
  answer(R"({"tavro":{"version":"2.1.0-Rc","date":1676119299}})");
  task().check();
  EXPECT_EQ("Success", task().getStatus());
  EXPECT_EQ("none", notice(kAgentNotice));
  host("t3", "");
  task().check();
  EXPECT_EQ("1676119299 1 New Tavro version 2.1.0-Rc is available\n", notice(kAgentNotice));
  // With the server check off, a new server release is not told.
  answer(R"({"ostrane":{"version":"7.0","date":3}})");
  task().check();
  EXPECT_EQ("none", notice(kServerNotice));
}

TEST_P(CheckUpdatesTaskTest, TheFeedMustProveItsNameWithACertificateOfATrustedCA) {
  answer(R"({"ostrane":{"version":"7.0","date":3}})");
  // A host's settings that would let anything through change nothing.
  yurn::SSLClientConfig lax;
  lax.setCACertificatePath(certificates().path("ca").c_str());
  lax.setAllowSelfSigned(true);
  lax.setHostnameVerification(false);
  struct Case {
    const char *certificate;
    const yurn::SSLClientConfig *tls;
  } cases[] = {{"stranger", &tls_}, {"stranger", &lax}, {"self", &lax}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.certificate);
    task_.reset();
    server_.reset();
    serve(c.certificate);
    settings(server_->url(), 0, 1);
    task(c.tls).check();
    EXPECT_EQ(0u, task().getStatus().find("Connection to " + server_->url() +
                                          " failed -- IOException: SSL connect error"))
        << task().getStatus();
    EXPECT_EQ(0, requests());
    EXPECT_EQ("none", notice(kServerNotice));
  }
  // Trusted and named: the same feed is read.
  task_.reset();
  server_.reset();
  serve();
  settings(server_->url(), 0, 1);
  task().check();
  EXPECT_EQ("Success", task().getStatus());
  EXPECT_EQ("3 1 New Ostrane version 7.0 is available\n", notice(kServerNotice));

  // Only an https address is fetched; the status stays as it was.
  for (const std::string &address :
       {std::string("http://127.0.0.1:1/releases.json"), std::string("not an address"),
        std::string("ftp://x/https://y/releases.json")}) {
    SCOPED_TRACE(address);
    task_.reset();
    settings(address, 0, 1);
    task().check();
    EXPECT_EQ("", task().getStatus());
    EXPECT_NE(std::string::npos, logged().find("Connection failed: " + address + "\n"));
  }
}

TEST_P(CheckUpdatesTaskTest, SwitchesStoreTheSettingAndStartRunAndStopTheTask) {
  serve();
  answer(R"({"ostrane":{"version":"7.0","date":3},"tavro":{"version":"3.0","date":1676119299}})");
  host("t1", "2.0");
  CheckUpdatesTask &t = task();
  ASSERT_EQ(nullptr, t.task());

  // Switching a check on stores it, starts the task and checks at once.
  t.setTavro(true);
  EXPECT_EQ(1, setting("checktavroversion"));
  EXPECT_TRUE(t.getTavro());
  ASSERT_NE(nullptr, t.task());
  const yurn::Task *started = t.task();
  EXPECT_EQ(1, requests());
  EXPECT_EQ("Success", t.getStatus());
  EXPECT_EQ("1676119299 1 New Tavro version 3.0 is available\n", notice(kAgentNotice));
  EXPECT_EQ("none", notice(kServerNotice));

  // The current state changes nothing.
  t.setTavro(true);
  t.setOstrane(false);
  EXPECT_EQ(1, requests());

  t.setOstrane(true);
  EXPECT_EQ(1, setting("checkostraneversion"));
  EXPECT_EQ(started, t.task());
  EXPECT_EQ(2, requests());
  EXPECT_EQ("3 1 New Ostrane version 7.0 is available\n", notice(kServerNotice));

  // Off again: its notice goes at once, the other check runs on.
  t.setTavro(false);
  EXPECT_EQ(0, setting("checktavroversion"));
  EXPECT_EQ("none", notice(kAgentNotice));
  EXPECT_EQ(started, t.task());
  EXPECT_EQ(3, requests());

  t.setOstrane(false);
  EXPECT_EQ(0, setting("checkostraneversion"));
  EXPECT_EQ(nullptr, t.task());
  EXPECT_EQ("none", notice(kServerNotice));
  EXPECT_EQ(3, requests());

  // A new task for the settings read back.
  t.setOstrane(true);
  EXPECT_NE(nullptr, t.task());
  EXPECT_EQ(4, requests());
  task_.reset();
  EXPECT_TRUE(task().getOstrane());
  EXPECT_FALSE(task().getTavro());
}

TEST_P(CheckUpdatesTaskTest, ChecksAtOnceEachLeaveAWholeStatus) {
  serve();
  settings(server_->url(), 1, 1);
  host("t1", "2.0");
  answer(R"({"ostrane":{"version":"7.0","date":3},"tavro":{"version":"3.0","date":1676119299}})");
  CheckUpdatesTask &t = task();
  std::vector<std::thread> checks;
  for (int i = 0; i < 3; i++)
    checks.emplace_back([&t] {
      for (int j = 0; j < 3; j++) t.check();
    });
  t.setTavro(false);
  for (std::thread &check : checks) check.join();
  EXPECT_EQ("Success", t.getStatus());
  EXPECT_EQ(10, requests());
  EXPECT_EQ("3 1 New Ostrane version 7.0 is available\n", notice(kServerNotice));
}

INSTANTIATE_TEST_SUITE_P(Databases, CheckUpdatesTaskTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
