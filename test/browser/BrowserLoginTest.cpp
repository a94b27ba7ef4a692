// The form login as a person meets it. The test makes a home directory with
// scripts/make-home.sh, copies the built program into its bin/, gives it a
// control file with a connector on a free loopback port and a web
// application whose /secure/ area needs a role and a form login, adds users
// to the realm's database, and runs the program in the foreground. Then
// login.py drives a headless chromium through the login form, and the test
// compares what the browser saw with what the user should see.

#include <filesystem>
#include <map>
#include <string>

#include "BrowserSupport.hpp"
#include "system/Crypto.hpp"

namespace {

using namespace ostrane::browser;
using namespace yurn::test;

// What the protected pages and the login pages show.
constexpr const char *kDashboard = "Dashboard of the secure area";
constexpr const char *kSecondPage = "Second page of the secure area";
constexpr const char *kLoginHeading = "Sign in to Ostrane";
constexpr const char *kLoginFailed = "Wrong user name or password";
constexpr const char *kForbidden = "You do not have permission to access the requested resource.";

// The realm's users: one with the role that /secure/ needs, one without.
constexpr const char *kUser = "mira";
constexpr const char *kPassword = "correct horse 7";
constexpr const char *kGuest = "guest";
constexpr const char *kGuestPassword = "guest pass 9";

std::string page(const std::string &title, const std::string &body) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
         "</title></head>\n<body>\n" + body + "\n</body></html>\n";
}

// The login form posts to the relative y_security_check: the form is shown
// in place of the protected page, so the post goes below the area that
// asked for the login.
const std::string kLoginForm =
    "<form method=\"post\" action=\"y_security_check\">\n"
    "<p><label>User name <input type=\"text\" name=\"y_username\"></label></p>\n"
    "<p><label>Password <input type=\"password\" name=\"y_password\"></label></p>\n"
    "<p><button type=\"submit\">Sign in</button></p>\n"
    "</form>";

class BrowserLoginTest : public BrowserTest {
 protected:
  static void SetUpTestSuite() { yurn::Crypto::start(); }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BrowserTest::SetUp());
    // A control file of the test's own, with the realm and the web
    // application below.
    writeFile(home_ + "/conf/server.xml",
              "<Server><Service>\n"
              "<Connector address=\"127.0.0.1\" port=\"" +
                  std::to_string(port_) +
                  "\" processors=\"8\"/>\n"
                  "<Engine defaultHost=\"localhost\">\n"
                  "<ErrorLogger directory=\"logs\" fileName=\"error.log\"/>\n"
                  "<Realm url=\"sqlite:///db/ostrane.db\" minConnections=\"1\"/>\n"
                  "<Host name=\"localhost\" appBase=\"webapps\">\n"
                  "<Context path=\"\" docBase=\"ROOT\" maxActiveSessions=\"64\"/>\n"
                  "<Context path=\"/collector\" docBase=\"collector\"/>\n"
                  "</Host></Engine></Service></Server>\n");
    std::string root = home_ + "/webapps/ROOT";
    writeFile(root + "/WEB-INF/web.xml",
              "<web-app>\n"
              "  <security-constraint>\n"
              "    <web-resource-collection>\n"
              "      <web-resource-name>Secure area</web-resource-name>\n"
              "      <url-pattern>/secure/*</url-pattern>\n"
              "    </web-resource-collection>\n"
              "    <auth-constraint><role-name>operator</role-name></auth-constraint>\n"
              "  </security-constraint>\n"
              "  <login-config>\n"
              "    <auth-method>FORM</auth-method>\n"
              "    <form-login-config>\n"
              "      <form-login-page>/login.html</form-login-page>\n"
              "      <form-error-page>/error.html</form-error-page>\n"
              "    </form-login-config>\n"
              "  </login-config>\n"
              "</web-app>\n");
    writeFile(root + "/login.html",
              page("Sign in", std::string("<h1>") + kLoginHeading + "</h1>\n" + kLoginForm));
    writeFile(root + "/error.html",
              page("Sign in failed", std::string("<h1>") + kLoginFailed +
                                         "</h1>\n<p><a href=\"/secure/\">Again</a></p>"));
    std::filesystem::create_directories(root + "/secure");
    writeFile(root + "/secure/index.html",
              page("Dashboard", std::string("<h1>") + kDashboard + "</h1>"));
    writeFile(root + "/secure/other.html",
              page("Other", std::string("<h1>") + kSecondPage + "</h1>"));
    addUsers();
  }

  // The connector behind a proxy, and the login form the server ships.
  void useTheShippedLoginFormBehindAProxy() {
    std::string control = yurn::test::fileContents(home_ + "/conf/server.xml");
    size_t at = control.find("processors=");
    ASSERT_NE(at, std::string::npos);
    control.insert(at, "proxyScheme=\"http\" ");
    writeFile(home_ + "/conf/server.xml", control);
    std::filesystem::copy_file(kSourceDir + "/webapps/ROOT/login.html",
                               home_ + "/webapps/ROOT/login.html",
                               std::filesystem::copy_options::overwrite_existing);
  }

  // The users, with passwords in the stored form the realm checks, and the
  // role "operator" for kUser only.
  void addUsers() {
    char mira[yurn::Crypto::kPasswordSize], guest[yurn::Crypto::kPasswordSize];
    ASSERT_NE(yurn::Crypto::shaPassword(kPassword, mira), nullptr);
    ASSERT_NE(yurn::Crypto::shaPassword(kGuestPassword, guest), nullptr);
    // The stored forms are hex digits and '#' only, safe inside quotes.
    auto user = [](int id, const std::string &name, const std::string &stored) {
      return "INSERT INTO users (id, uname, password) VALUES (" + std::to_string(id) + ", '" +
             name + "', '" + stored + "');";
    };
    std::string script = "BEGIN;" + user(100, kUser, mira) + user(101, kGuest, guest) +
                         "INSERT INTO roles (id, role) VALUES (100, 'operator');"
                         "INSERT INTO userroles (userid, roleid) VALUES (100, 100);"
                         "COMMIT;";
    sql(script);
  }
};

TEST_F(BrowserLoginTest, LoginFormLeadsToTheProtectedPageOnlyWithTheRightPasswordAndRole) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  // The protected page asked for first, with a query that must survive the
  // login.
  const std::string target = "/secure/index.html?view=all";
  struct Case {
    const char *name;
    const char *user;
    const char *password;
    int postStatus;
    // Empty: no redirect.
    std::string postLocation;
    std::string postXAuth;
    std::string finalPath;
    std::string finalText;
    // Another protected page opened afterwards in the same browser.
    std::string thenText;
  } cases[] = {
      {"right password", kUser, kPassword, 302, target, "", target, kDashboard, kSecondPage},
      // The error page comes in place of the login post's answer, and the
      // browser is not logged in.
      {"wrong password", kUser, "correct horse 8", 200, "", "denied", "/secure/y_security_check",
       kLoginFailed, kLoginHeading},
      {"unknown user", "nobody", kPassword, 200, "", "denied", "/secure/y_security_check",
       kLoginFailed, kLoginHeading},
      // Logged in, but without the role the area needs.
      {"user without the role", kGuest, kGuestPassword, 302, target, "", target, kForbidden,
       kForbidden},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each run has a browser of its own with a fresh profile: no cookies.
    std::map<std::string, std::string> report;
    ASSERT_NO_FATAL_FAILURE(
        report = runScript("login.py", {"--url", url(), "--path", target, "--user", c.user,
                                        "--password", c.password, "--then", "/secure/other.html"}));

    // The protected page shows the login form in its place, not its content.
    EXPECT_EQ(report["login-path"], target) << said_;
    EXPECT_EQ(report["login-form"], "yes") << said_;
    EXPECT_TRUE(contains(report["login-text"], kLoginHeading)) << said_;
    EXPECT_FALSE(contains(report["login-text"], kDashboard)) << said_;

    EXPECT_EQ(report["post-status"], std::to_string(c.postStatus)) << said_;
    if (c.postLocation.empty())
      EXPECT_EQ(report["post-location"], "") << said_;
    else
      EXPECT_TRUE(endsWith(report["post-location"], c.postLocation)) << said_;
    EXPECT_EQ(report["post-x-auth"], c.postXAuth) << said_;
    EXPECT_EQ(report["final-path"], c.finalPath) << said_;
    EXPECT_TRUE(contains(report["final-text"], c.finalText)) << said_;

    EXPECT_EQ(report["then-path"], "/secure/other.html") << said_;
    EXPECT_TRUE(contains(report["then-text"], c.thenText)) << said_;
  }
}

// Clients behind one address (here the loopback address the browser and a
// stranger share, as behind a NAT): a user who signed in there before comes
// back with her browser after the stranger failed in her name there. Her
// sign-in is answered when the hold of his failure ends, and leads to the
// page she asked for. (Refused unchecked, she saw the error page.)
TEST_F(BrowserLoginTest, ASignInAfterAStrangerFailedInTheNameAtTheSameAddressGoesIn) {
  // A hold that outlasts the browser's start, well within its patience.
  std::string control = yurn::test::fileContents(home_ + "/conf/server.xml");
  size_t at = control.find("<Realm ");
  ASSERT_NE(at, std::string::npos);
  control.insert(at + strlen("<Realm "),
                 "loginAttempts=\"0\" loginDelay=\"20s\" maxLoginDelay=\"20s\" ");
  writeFile(home_ + "/conf/server.xml", control);
  ASSERT_NO_FATAL_FAILURE(startServer());
  // A sign-in by the login form from the loopback address, given up on
  // after a second: curl's exit status.
  auto signIn = [&](const std::string &password, const std::string &jar) {
    const std::string cookies = path(jar);
    EXPECT_EQ(run({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-c", cookies, "-b", cookies,
                   url() + "/secure/index.html"},
                  path("curl.out")),
              0)
        << yurn::test::fileContents(path("curl.out"));
    return run({"/usr/bin/curl", "-sS", "-f", "-o", "/dev/null", "--max-time", "1", "-c", cookies,
                "-b", cookies, "--data-urlencode", std::string("y_username=") + kUser,
                "--data-urlencode", "y_password=" + password, url() + "/secure/y_security_check"},
               path("curl.out"));
  };
  ASSERT_EQ(signIn(kPassword, "user.jar"), 0) << yurn::test::fileContents(path("curl.out"));
  // The stranger's answer is held: he gives up on it.
  EXPECT_NE(signIn("correct horse 8", "stranger.jar"), 0);
  ASSERT_TRUE(yurn::test::eventually([&] {
    return yurn::test::fileContents(home_ + "/logs/error.log")
               .find("authentication failed for [127.0.0.1]") != std::string::npos;
  })) << serverOutput();
  const std::string target = "/secure/index.html";
  std::map<std::string, std::string> report;
  ASSERT_NO_FATAL_FAILURE(report =
                              runScript("login.py", {"--url", url(), "--path", target, "--user",
                                                     kUser, "--password", kPassword}));
  EXPECT_EQ(report["post-status"], "302") << said_;
  EXPECT_EQ(report["post-x-auth"], "") << said_;
  EXPECT_EQ(report["final-path"], target) << said_;
  EXPECT_TRUE(contains(report["final-text"], kDashboard)) << said_;
}

// Behind a proxy, a client loading the protected page without a cookie, more
// often than the sessions kept for clients without an account, while a
// person has the shipped login form open: the form's session outlasts them,
// since the browser came back with its cookie, and the sign-in succeeds.
TEST_F(BrowserLoginTest, TheShippedLoginFormSignsInWhileCookielessLoadsComeBehindAProxy) {
  ASSERT_NO_FATAL_FAILURE(useTheShippedLoginFormBehindAProxy());
  ASSERT_NO_FATAL_FAILURE(startServer());
  const std::string target = "/secure/index.html";
  std::map<std::string, std::string> report;
  // 64 sessions at most, 32 of them without an account.
  ASSERT_NO_FATAL_FAILURE(
      report = runScript("login.py", {"--url", url(), "--path", target, "--user", kUser,
                                      "--password", kPassword, "--flood", "40"}));
  EXPECT_TRUE(contains(report["login-text"], "Sign in to Ostrane")) << said_;
  EXPECT_EQ(report["post-status"], "302") << said_;
  EXPECT_TRUE(endsWith(report["post-location"], target)) << said_;
  EXPECT_EQ(report["final-path"], target) << said_;
  EXPECT_TRUE(contains(report["final-text"], kDashboard)) << said_;
}

// Behind a proxy, clients loading the protected page and coming back once
// with their cookies, more of them than the sessions kept for clients
// without an account, while a person has the shipped login form open: the
// form's session gives way to them, yet the sign-in succeeds by the proof
// that came with the form, and leads to "/", as the page asked for went with
// the session.
TEST_F(BrowserLoginTest, TheShippedLoginFormSignsInAfterItsSessionGaveWayBehindAProxy) {
  ASSERT_NO_FATAL_FAILURE(useTheShippedLoginFormBehindAProxy());
  ASSERT_NO_FATAL_FAILURE(startServer());
  const std::string target = "/secure/index.html";
  std::map<std::string, std::string> report;
  // 64 sessions at most, 32 of them without an account.
  ASSERT_NO_FATAL_FAILURE(
      report = runScript(
          "login.py", {"--url", url(), "--path", target, "--user", kUser, "--password", kPassword,
                       "--flood", "100", "--come-back", "--then", "/secure/other.html"}));
  EXPECT_TRUE(contains(report["login-text"], "Sign in to Ostrane")) << said_;
  EXPECT_EQ(report["post-status"], "302") << said_;
  EXPECT_EQ(report["post-location"], url() + "/") << said_;
  EXPECT_EQ(report["post-x-auth"], "") << said_;
  // Where "/" leads is the application's choice; not to the login form.
  EXPECT_FALSE(contains(report["final-text"], "Sign in to Ostrane")) << said_;
  EXPECT_EQ(report["then-path"], "/secure/other.html") << said_;
  EXPECT_TRUE(contains(report["then-text"], kSecondPage)) << said_;
}

}  // namespace
