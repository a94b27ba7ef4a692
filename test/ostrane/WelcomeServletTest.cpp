// The welcome pages and the dashboard behind a real connector with Basic
// login and sessions, over the cached users of a scratch database of each
// dialect: the progress a session shows, the password step with its
// refusals and what a changed password does to the logins, the release
// check switches, and the dashboard page.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "ServletTestSupport.hpp"
#include "http/HttpResponse.hpp"
#include "ostrane/CheckUpdatesTask.hpp"
#include "ostrane/DashboardServlet.hpp"
#include "ostrane/WelcomeServlet.hpp"
#include "thread/Scheduler.hpp"
#include "util/DefaultAccounts.hpp"

namespace ostrane {
namespace {

using test::basic;
using test::shaForm;
using yurn::test::Reply;

constexpr std::int64_t kAdmin = 7, kTavro = 8;  // the default accounts, seeded
const std::string kAdminPassword(kDefaultAccounts[0].password);
const std::string kTavroPassword(kDefaultAccounts[1].password);

// A feed nobody serves, whose address the failed check quotes: its quote
// and ampersand show how the description is encoded.
const std::string kFeed = "https://127.0.0.1:1/releases.json?a=1&b='2'";

std::string seed() {
  return "INSERT INTO users (id, uname, password) VALUES (10, 'viewer', '" + shaForm("secret") +
         "');";
}

// A client's session: its cookie and the id that is its CSRF token.
struct Session {
  std::string cookie;  // "Cookie: ...\r\n"
  std::string id;
};

class WelcomeServletTest : public test::ServletFixture {
 protected:
  WelcomeServletTest() : ServletFixture(seed(), 3) {}

  void SetUp() override {
    ServletFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    scheduler_ = std::make_unique<yurn::Scheduler>(1);
    updates_ = std::make_unique<CheckUpdatesTask>(*pool_, *scheduler_, manager_->hosts(), messages_,
                                                  "1.0.0", feed());

    std::string docs = path("docs");
    std::filesystem::create_directories(docs + "/welcome");
    yurn::test::writeFile(docs + "/welcome/2.html",
                          "passwords isadmin=<?cs var:isadmin ?> admin=<?cs var:admin ?> "
                          "tavro=<?cs var:tavro ?> done=<?cs var:done ?>");
    yurn::test::writeFile(docs + "/welcome/3.html",
                          "settings isadmin=<?cs var:isadmin ?> feed=<?cs var:releasefeed ?>");
    yurn::test::writeFile(docs + "/index.csp",
                          "dashboard user=<?cs var:Request.Param.RemoteUserId ?> "
                          "admin=<?cs var:Request.Param.IsAdmin ?>");
    serve(
        docs, {"/*"},
        [this](yurn::Context &root) {
          root.addServlet("WelcomeServlet", "/welcome/2.html",
                          std::make_unique<WelcomeServlet>(*runner_, *access_, manager_->users(),
                                                           *realm_, *updates_));
          for (const char *pattern :
               {"/welcome/3.html", "/welcome/settavro", "/welcome/setostrane"})
            root.addServletMapping("WelcomeServlet", pattern);
          root.addServlet("DashboardServlet", "/index.csp",
                          std::make_unique<DashboardServlet>(*runner_));
        },
        true);
  }

  // The release feed's address of the check.
  virtual std::string feed() const { return kFeed; }

  void TearDown() override {
    stopServing();
    updates_.reset();
    scheduler_.reset();
    ServletFixture::TearDown();
  }

  Reply get(const std::string &path, const std::string &extra) {
    return request("GET", path, extra);
  }
  Reply post(const std::string &path, const std::string &extra, const std::string &form) {
    return postForm(path, extra, form);
  }

  // Signs user in with a Basic login that starts a session.
  Session signIn(const std::string &user, const std::string &password) {
    Reply reply = get("/index.csp", basic(user, password));
    EXPECT_EQ(200, reply.status) << user << "\n" << reply.body;
    std::string cookie = reply.header("Set-Cookie");
    EXPECT_NE("<none>", cookie);
    cookie = cookie.substr(0, cookie.find(';'));
    return {"Cookie: " + cookie + "\r\n", cookie.substr(cookie.find('=') + 1)};
  }

  // Whether a Basic login of user with password is accepted.
  bool accepts(const std::string &user, const std::string &password) {
    return get("/index.csp", basic(user, password)).status == 200;
  }

  std::string setting(const char *column) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &row = con->executeQuery(std::string("SELECT ") + column + " FROM ostrane;");
    EXPECT_TRUE(row.next());
    return std::to_string(row.getInt(1));
  }

  std::unique_ptr<yurn::Scheduler> scheduler_;
  std::unique_ptr<CheckUpdatesTask> updates_;
};

// Step 2 for "admin", then "tavro", then once more in one session: the
// progress grows to "done" and the last post changes nothing. The admin's
// own session keeps its login, the agent's ends; the audit sees the new
// passwords.
TEST_P(WelcomeServletTest, PasswordStepShowsTheProgressAndChangesThePasswords) {
  ASSERT_GT(messages_.has(kAdmin), 0) << "the default passwords are flagged at load";
  ASSERT_GT(messages_.has(kTavro), 0);
  Session admin = signIn("admin", kAdminPassword);
  Session agent = signIn("tavro", kTavroPassword);
  auto step = [&](const std::string &uname, const std::string &password) {
    return post("/welcome/2.html", admin.cookie,
                "csrf=" + admin.id + "&uname=" + uname + "&password=" + password);
  };
  struct Case {
    const char *name;
    std::function<Reply()> request;
    const char *page;
  } cases[] = {
      {"before", [&] { return get("/welcome/2.html", admin.cookie); },
       "passwords isadmin=1 admin= tavro= done="},
      {"admin", [&] { return step("admin", "first-new"); },
       "passwords isadmin=1 admin=1 tavro= done="},
      {"again, same session", [&] { return get("/welcome/2.html", admin.cookie); },
       "passwords isadmin=1 admin=1 tavro= done="},
      {"tavro", [&] { return step("tavro", "agent-new"); },
       "passwords isadmin=1 admin=1 tavro=1 done=1"},
      {"after done", [&] { return step("admin", "ignored"); },
       "passwords isadmin=1 admin=1 tavro=1 done=1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = c.request();
    EXPECT_EQ(200, reply.status) << reply.body;
    EXPECT_EQ(c.page, reply.body);
  }
  EXPECT_TRUE(accepts("admin", "first-new"));
  EXPECT_FALSE(accepts("admin", kAdminPassword));
  EXPECT_FALSE(accepts("admin", "ignored"));
  EXPECT_TRUE(accepts("tavro", "agent-new"));
  EXPECT_FALSE(accepts("tavro", kTavroPassword));
  EXPECT_EQ(401, get("/index.csp", agent.cookie).status) << "the agent's old login ended";
  EXPECT_EQ(0, messages_.has(kAdmin));
  EXPECT_EQ(0, messages_.has(kTavro));
  // Another session starts over.
  Session fresh = signIn("admin", "first-new");
  EXPECT_EQ("passwords isadmin=1 admin= tavro= done=", get("/welcome/2.html", fresh.cookie).body);
}

TEST_P(WelcomeServletTest, PasswordStepRefusals) {
  Session admin = signIn("admin", kAdminPassword);
  Session viewer = signIn("viewer", "secret");
  struct Case {
    const char *name;
    const Session &session;
    std::string path;
    std::string form;
    const char *error;
  } cases[] = {
      {"no administrator", viewer, "/welcome/2.html",
       "csrf=" + viewer.id + "&uname=tavro&password=x", "ServletException: Permission denied"},
      // Refused as not allowed, as the container refuses any other form
      // without its token, with the form's own text.
      {"no token", admin, "/welcome/2.html", "uname=tavro&password=x",
       "ServletException: Invalid or missing CSRF token"},
      {"an empty token", admin, "/welcome/2.html", "csrf=&uname=tavro&password=x",
       "ServletException: Invalid or missing CSRF token"},
      {"another session's token", admin, "/welcome/2.html",
       "csrf=" + viewer.id + "&uname=tavro&password=x", "ServletException: Invalid or missing CSRF token"},
      {"a token with more after it", admin, "/welcome/2.html",
       "csrf=" + admin.id + "0&uname=tavro&password=x", "ServletException: Invalid or missing CSRF token"},
      {"no password", admin, "/welcome/2.html", "csrf=" + admin.id + "&uname=tavro&password=",
       "ServletException: Missing required parameters"},
      {"password in the URL", admin, "/welcome/2.html?password=x",
       "csrf=" + admin.id + "&uname=tavro", "ServletException: Missing required parameters"},
      {"no user name", admin, "/welcome/2.html", "csrf=" + admin.id + "&password=x",
       "ServletException: Missing required parameters"},
      {"unknown user", admin, "/welcome/2.html", "csrf=" + admin.id + "&uname=Tavro&password=x",
       "ServletException: User not found"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = post(c.path, c.session.cookie, c.form);
    const std::string error(c.error);
    // A missing or wrong token is refused as not allowed, a form that names
    // nobody as not found, the rest as the user's error.
    const int status = error.ends_with("Permission denied") || error.ends_with("CSRF token") ? 403
                       : error.ends_with("not found")                                        ? 404
                                                                                             : 400;
    EXPECT_EQ(status, reply.status);
    // The message, which a refusal's page shows without the exception's name.
    const std::string message(std::strchr(c.error, ':') + 2);
    EXPECT_NE(std::string::npos, reply.body.find(message)) << reply.body;
    EXPECT_EQ(std::string::npos, reply.body.find("passwords")) << reply.body;
  }
  // A viewer sees the pages without progress.
  EXPECT_EQ("passwords isadmin= admin= tavro= done=", get("/welcome/2.html", viewer.cookie).body);
  EXPECT_EQ("settings isadmin= feed=", get("/welcome/3.html", viewer.cookie).body);
  EXPECT_EQ("settings isadmin=1 feed=1", get("/welcome/3.html", admin.cookie).body);
  // The token is the session id in any letter case.
  std::string upper = admin.id;
  for (char &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Reply taken = post("/welcome/2.html", admin.cookie, "csrf=" + upper + "&uname=viewer&password=y");
  EXPECT_EQ("passwords isadmin=1 admin= tavro= done=", taken.body);
  EXPECT_TRUE(accepts("viewer", "y"));
  EXPECT_TRUE(accepts("tavro", kTavroPassword));
  EXPECT_EQ(401, get("/welcome/3.html", viewer.cookie).status) << "the viewer's old login ended";
  // Other endings are not found.
  for (Reply missing : {get("/welcome/setostrane", admin.cookie),
                        post("/welcome/3.html", admin.cookie, "csrf=" + admin.id)}) {
    EXPECT_EQ(404, missing.status);
    EXPECT_NE(std::string::npos, missing.body.find("Not found")) << missing.body;
  }
}

TEST_P(WelcomeServletTest, ReleaseCheckSwitchesAnswerTheCheckOutcome) {
  Session admin = signIn("admin", kAdminPassword);
  Session viewer = signIn("viewer", "secret");
  // The check run at once fails to reach the feed and says so; switching
  // the last check off runs none and leaves that outcome.
  const std::string failed =
      R"({"status":2,"description":"Connection to https:\/\/127.0.0.1:1\/releases.json?a=1)"
      R"(&amp;b=&#39;2&#39; failed -- IOException: Connection refused"})";
  struct Case {
    const char *path;
    const char *form;
    bool server, agent;  // the switches after the request
  } cases[] = {
      {"/welcome/setostrane", "newostranenotification=on", true, false},
      {"/welcome/settavro", "newtavronotification=TRUE", true, true},
      {"/welcome/setostrane", "newostranenotification=0", false, true},
      {"/welcome/settavro", "", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.path) + "?" + c.form);
    Reply reply = post(c.path, admin.cookie, c.form);
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ(failed, reply.body);
    EXPECT_EQ(c.server, updates_->getOstrane());
    EXPECT_EQ(c.agent, updates_->getTavro());
    EXPECT_EQ(c.server ? "1" : "0", setting("checkostraneversion"));
    EXPECT_EQ(c.agent ? "1" : "0", setting("checktavroversion"));
  }
  Reply refused = post("/welcome/setostrane", viewer.cookie, "newostranenotification=on");
  EXPECT_EQ(403, refused.status);
  EXPECT_EQ(R"({"error":"ServletException: Permission denied"})", refused.body);
  EXPECT_FALSE(updates_->getOstrane());
}

TEST_P(WelcomeServletTest, DashboardIsThePageOfTheSignedInUser) {
  Session admin = signIn("admin", kAdminPassword);
  Session viewer = signIn("viewer", "secret");
  EXPECT_EQ("dashboard user=7 admin=1", get("/index.csp", admin.cookie).body);
  EXPECT_EQ("dashboard user=7 admin=1", post("/index.csp", admin.cookie, "").body);
  EXPECT_EQ("dashboard user=10 admin=0", get("/index.csp", viewer.cookie).body);
}

INSTANTIATE_TEST_SUITE_P(Dialects, WelcomeServletTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

// The same without a release feed configured.
class WelcomeServletWithoutFeedTest : public WelcomeServletTest {
 protected:
  std::string feed() const override { return ""; }
};

// Without a feed address the last step is told that none is set, so that the
// shipped page offers its checks unticked and says where to set one; a
// check switched on there says the same.
TEST_P(WelcomeServletWithoutFeedTest, TheReleaseStepKnowsThatNoFeedIsSet) {
  Session admin = signIn("admin", kAdminPassword);
  EXPECT_EQ("settings isadmin=1 feed=", get("/welcome/3.html", admin.cookie).body);
  Reply reply = post("/welcome/setostrane", admin.cookie, "newostranenotification=on");
  EXPECT_EQ(200, reply.status);
  EXPECT_NE(std::string::npos, reply.body.find("needs the address of a release feed"))
      << reply.body;
  EXPECT_NE(std::string::npos, reply.body.find("conf\\/server.xml")) << reply.body;

  // The shipped page: the no-feed branch has no box ticked and names the
  // parameter; the boxes are ticked only where a feed is set.
  const std::string page =
      yurn::test::fileContents(std::string(OSTRANE_SOURCE_DIR) + "/webapps/ROOT/welcome/3.html");
  const size_t branch = page.find("<?cs else ?>", page.find("<?cs if:releasefeed ?>"));
  ASSERT_NE(std::string::npos, branch) << page;
  const std::string without = page.substr(branch, page.find("<?cs /if ?>", branch) - branch);
  EXPECT_EQ(std::string::npos, without.find("checked")) << without;
  EXPECT_NE(std::string::npos, without.find("releaseFeed")) << without;
  EXPECT_NE(std::string::npos, without.find("conf/server.xml")) << without;
}

INSTANTIATE_TEST_SUITE_P(Dialects, WelcomeServletWithoutFeedTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
