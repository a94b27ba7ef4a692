// A new user's first hour with the whole server: a fresh home made by
// scripts/make-home.sh runs the built ostrane program on a free loopback
// port beside a real mail server and a real chat server. end_to_end.py has
// a headless chromium go through the first run and set up the mail and chat
// servers and an alert rule; simulated agents then report, one of their
// services fails and recovers, and the test follows the failure to the mail
// and the instant message that arrive and to the events list and uptime
// report the browser shows. The screenshots stay under the build tree
// (OSTRANE_SCREENSHOTS).

#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/ChatPeerSupport.hpp"
#include "../support/MailPeerSupport.hpp"
#include "BrowserSupport.hpp"
#include "TestSupport.hpp"
#include "util/DefaultAccounts.hpp"

namespace {

using namespace ostrane::browser;
using namespace yurn::test;

// The agents' account name; its password is the new one the first run sets.
const std::string kAgentName(ostrane::kDefaultAccounts[1].uname);
const std::string kNewPassword = "a new password 42";
const std::string kRule = "Anything fails";
const std::string kAddress = "oncall@example.com";
const std::string kChatAddress = "receiver@localhost";
// Two agents: web1's webserver fails and recovers, db1 stays well.
const std::string kHost = "web1.example.com";
const std::string kOtherHost = "db1.example.com";
const std::string kFailed = "cpu usage of 95.5% matches resource limit";
const std::string kSucceeded = "cpu usage check succeeded";

// A status report as host's agent posts it: the system and a process
// service of status status, with event appended. The agents poll every ten
// minutes, so that a host reported once is not late by the time a loaded
// machine has walked the pages.
std::string statusReport(int status, const std::string &event, const std::string &host = kHost) {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<tavro id=\"agent-" + host +
         "\" "
         "incarnation=\"1790000000\" version=\"5.33.0\"><server><uptime>3600</uptime><poll>600"
         "</poll><startdelay>0</startdelay><localhostname>" +
         host +
         "</localhostname></server><platform><name>Linux</name><release>6.1.0</release>"
         "<machine>x86_64</machine><cpu>4</cpu><memory>8000000</memory><swap>1000000</swap>"
         "</platform><services><service name=\"" +
         host +
         "\"><type>5</type><status>0</status><monitor>1</monitor><system><load><avg01>0.5"
         "</avg01></load><cpu><user>12.5</user><system>3.5</system><wait>0.5</wait></cpu>"
         "<memory><percent>40.0</percent><kilobyte>3200000</kilobyte></memory></system>"
         "</service><service name=\"webserver\"><type>3</type><status>" +
         std::to_string(status) +
         "</status><monitor>1</monitor><pid>1234</pid><cpu><percent>95.5</percent></cpu>"
         "</service></services>" +
         event + "</tavro>\n";
}

// A resource event of the webserver; state 1 failed, 0 succeeded.
std::string resourceEvent(int state, const std::string &message, std::time_t collected) {
  return "<event><collected_sec>" + std::to_string(collected) +
         "</collected_sec><collected_usec>0</collected_usec><service>webserver</service><type>3"
         "</type><id>2</id><state>" +
         std::to_string(state) + "</state><action>1</action><message>" + message +
         "</message></event>";
}

// The lines of a reported list.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  return all;
}

// The shared harness's home and program, with a real chat and mail server
// beside them and the chat server's certificate trusted for the outgoing
// connections.
class BrowserEndToEndTest : public BrowserTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BrowserTest::SetUp());
    chat_ = std::make_unique<ostrane::test::ChatPeer>();
    if (!chat_->port() && chat_->failure().find("not installed") != std::string::npos)
      GTEST_SKIP() << chat_->failure();
    ASSERT_NE(chat_->port(), 0) << chat_->failure();
    mail_ = std::make_unique<ostrane::test::MailPeer>(ostrane::test::MailPeer::Settings{});
    ASSERT_NE(mail_->port(), 0) << mail_->log();
    std::string control = fileContents(home_ + "/conf/server.xml");
    size_t host = control.find("</Host>");
    ASSERT_NE(host, std::string::npos);
    control.insert(host, "<SSLClientConfig><CACertificatePath path=\"" + chat_->ca() +
                             "\"/></SSLClientConfig>");
    writeFile(home_ + "/conf/server.xml", control);
  }

  void TearDown() override {
    BrowserTest::TearDown();
    mail_.reset();
    chat_.reset();
  }

  // Runs one step of end_to_end.py; its report.
  std::map<std::string, std::string> drive(const std::string &step,
                                           const std::vector<std::string> &extra) {
    std::vector<std::string> argv = {"--url", url(), "--step", step, "--shots", kShots};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::map<std::string, std::string> report = runScript("end_to_end.py", argv);
    EXPECT_EQ(report.count("page-errors"), 1u) << said_;
    EXPECT_EQ(report["page-errors"], "") << said_;
    return report;
  }

  // Posts a report as the agent account does, with its new password.
  void post(const std::string &report) {
    std::string file = path("report.xml");
    writeFile(file, report);
    ASSERT_EQ(run({"/usr/bin/curl", "-sS", "-f", "-u", kAgentName + ":" + kNewPassword, "-H",
                   "Content-Type: text/xml", "--data-binary", "@" + file, url() + "/collector"},
                  path("curl.out")),
              0)
        << fileContents(path("curl.out")) << serverOutput();
  }

  std::unique_ptr<ostrane::test::ChatPeer> chat_;
  std::unique_ptr<ostrane::test::MailPeer> mail_;
};

TEST_F(BrowserEndToEndTest, FirstRunAgentsAFailureItsAlertsAndTheOutageInTheReports) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto setup = drive("setup", {"--user",          kAdmin,
                               "--password",      kAdminPassword,
                               "--new-password",  kNewPassword,
                               "--mail-port",     std::to_string(mail_->port()),
                               "--chat-port",     std::to_string(chat_->port()),
                               "--chat-user",     "ostrane@localhost",
                               "--chat-password", "secret",
                               "--rule",          kRule,
                               "--address",       kAddress,
                               "--chat-address",  kChatAddress});
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(setup["welcome-path"], "/welcome/index.csp") << said_;
  EXPECT_TRUE(contains(setup["passwords-text"], "The password of tavro is set.")) << said_;
  EXPECT_EQ(setup["final-path"], "/index.csp") << said_;
  EXPECT_EQ(setup["mail-servers"], "127.0.0.1:" + std::to_string(mail_->port())) << said_;
  EXPECT_EQ(setup["chat-servers"], "localhost:" + std::to_string(chat_->port())) << said_;
  EXPECT_TRUE(contains(setup["rules"], kRule)) << said_;

  // The agent reports all well, then its webserver failing, then back,
  // each event collected when it happens.
  ASSERT_NO_FATAL_FAILURE(post(statusReport(0, "")));
  ASSERT_NO_FATAL_FAILURE(post(statusReport(0, "", kOtherHost)));
  const std::time_t failed = std::time(nullptr);
  ASSERT_NO_FATAL_FAILURE(post(statusReport(2, resourceEvent(1, kFailed, failed))));
  ASSERT_TRUE(eventually([&] { return mail_->mails().size() == 1; }))
      << serverOutput() << mail_->log();
  ostrane::test::MailPeer::Mail mail = mail_->mails()[0];
  EXPECT_TRUE(contains(mail.envelope, kAddress)) << mail.envelope;
  EXPECT_TRUE(contains(
      mail.data, "Subject: Ostrane: Resource limit matched -- webserver on " + kHost + "\r\n"))
      << mail.data;
  EXPECT_TRUE(contains(mail.data, kFailed)) << mail.data;
  auto chats = [&] {
    int found = 0;
    for (const ostrane::test::Received &r : chat_->received())
      found += r.from.rfind("ostrane@localhost/", 0) == 0 && contains(r.body, kFailed);
    return found;
  };
  EXPECT_TRUE(eventually([&] { return chats() == 1; })) << serverOutput();
  // Down for a second at least, so that the outage has a length.
  while (std::time(nullptr) <= failed) std::this_thread::sleep_for(50ms);
  ASSERT_NO_FATAL_FAILURE(post(statusReport(0, resourceEvent(0, kSucceeded, std::time(nullptr)))));

  auto outage = drive("outage", {"--user", kAdmin, "--password", kNewPassword, "--host", kHost});
  // Newest first: the recovery, then the failure.
  std::vector<std::string> events = lines(outage["events"]);
  ASSERT_EQ(events.size(), 2u) << said_;
  EXPECT_TRUE(contains(events[0], kSucceeded)) << said_;
  EXPECT_TRUE(contains(events[1], kFailed) && contains(events[1], "Failed")) << said_;
  EXPECT_TRUE(contains(events[1], kHost)) << said_;
  // The host itself never missed a heartbeat; its webserver was down from
  // the failure to the recovery, a part of its time since it was first
  // reported, with those two events.
  std::vector<std::string> hosts = lines(outage["hosts"]);
  ASSERT_EQ(hosts.size(), 2u) << said_;
  for (const std::string &row : hosts)
    EXPECT_TRUE((contains(row, kHost) || contains(row, kOtherHost)) && contains(row, "100.00 %"))
        << row;
  bool shown = false;
  for (const std::string &row : lines(outage["services"])) {
    if (!contains(row, "webserver")) continue;
    shown = true;
    double uptime = std::strtod(row.substr(row.find(" Yes ") + 5).c_str(), nullptr);
    EXPECT_GT(uptime, 0.0) << row;
    EXPECT_LT(uptime, 100.0) << row;
    EXPECT_TRUE(endsWith(row, " 2")) << row;
  }
  EXPECT_TRUE(shown) << said_;
  // The alert went once each way; the recovery matches no rule.
  EXPECT_EQ(mail_->mails().size(), 1u);
  EXPECT_EQ(chats(), 1);
}

}  // namespace
