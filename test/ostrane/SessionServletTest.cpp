// The session servlet behind a real connector with Basic login and
// sessions: the store's entries through put, get and delete on one session,
// the CSRF token it hands out passing the login filter's check (also after
// the session's id changed), and its answers without a session or for an
// unknown operation.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServletTestSupport.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpSession.hpp"
#include "io/OutputStream.hpp"
#include "kernel/SessionManager.hpp"
#include "ostrane/SessionServlet.hpp"

namespace ostrane {
namespace {

using test::basic;
using test::shaForm;
using yurn::test::Reply;

const std::string kAsAdmin = basic("admin:secret");

// The context "" keeps sessions and sends /protected/* through the CSRF
// check; the context "/plain" has no sessions.
class SessionServletTest : public test::ServletFixture {
 protected:
  SessionServletTest()
      : ServletFixture("UPDATE users SET password='" + shaForm("secret") + "' WHERE id=7;", 2) {}

  void SetUp() override {
    ServletFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = std::make_unique<test::ServletServer>(path());
    root_ = &server_->setRoot(path());
    root_->activateSessionManager();
    secure(*root_, "/protected/*");
    root_->addServlet(
        "Protected", "/protected/*",
        std::make_unique<yurn::test::FunctionServlet>(
            accept, [](yurn::HttpRequest &req, yurn::HttpResponse &res) { accept(req, res); }));
    secure(server_->addContext("/plain", path()), nullptr);
    start();
  }

  static void accept(yurn::HttpRequest &, yurn::HttpResponse &res) {
    res.getOutputStream()->print("accepted");
  }

  // Maps the servlet and asks for Basic login on it and, CSRF-checked, on
  // csrf when given.
  void secure(yurn::Context &at, const char *csrf) {
    for (const char *pattern : {"/session/*", "/api/2/session/*"})
      at.addServlet("SessionServlet", pattern, std::make_unique<SessionServlet>(*runner_));
    // Patterns match the whole path, context path included.
    test::ServletServer::requireLogin(at, {csrf ? "/session/*" : "/plain/*", "/api/*"}, csrf);
  }

  Reply ask(const std::string &method, const std::string &path, const std::string &extra = "",
            const std::string &body = "") {
    return request(method, path, kAsAdmin + extra, body);
  }

  // A new session: its id, from the cookie the first answer sets.
  std::string startSession() {
    Reply first = ask("GET", "/session/put");
    EXPECT_EQ(200, first.status) << first.body;
    std::string cookie = first.header("Set-Cookie");
    std::string name = std::string(yurn::HttpResponse::kSessionCookie) + "=";
    EXPECT_EQ(0u, cookie.find(name)) << cookie;
    return cookie.substr(name.size(), cookie.find(';') - name.size());
  }

  static std::string cookie(const std::string &id) {
    return "Cookie: " + std::string(yurn::HttpResponse::kSessionCookie) + "=" + id + "\r\n";
  }

  // A form POST to a CSRF-checked path carrying token.
  int protectedPost(const std::string &id, const std::string &token) {
    return ask("POST", "/protected/save", cookie(id) + test::kFormType, "CSRFToken=" + token)
        .status;
  }
};

TEST_P(SessionServletTest, StoreKeepsEntriesOfOneSession) {
  const std::string id = startSession();
  ASSERT_FALSE(id.empty());
  const std::string token = R"("CSRFToken":")" + id + '"';
  const std::string longKey(300, 'k');
  // 246 + the 8 bytes of "session." leave 1 byte of a 2-byte character.
  const std::string wideKey = std::string(246, 'w');
  struct Step {
    const char *method;
    std::string path;  // a POST sends its query as a form body
    std::string expected;
  } steps[] = {
      {"GET", "/session/get", "{" + token + "}"},
      {"GET", "/session/put?a=1&b=2", ""},
      {"GET", "/session/get?key=a", R"({"a":"1"})"},
      {"POST", "/api/2/session/GET?key=B&key=A", R"({"a":"1","b":"2"})"},
      {"POST", "/session/put?a=x&a=y&q=%22x%5C%2F", ""},
      {"GET", "/session/get?key=a&key=q", R"({"a":"y","q":"\"x\\\/"})"},
      {"GET", "/session/get", "{" + token + R"(,"a":"y","b":"2","q":"\"x\\\/"})"},
      {"GET", "/session/Delete?key=a&key=q&key=none", ""},
      {"GET", "/session/get", "{" + token + R"(,"b":"2"})"},
      {"GET", "/session/delete", ""},
      {"GET", "/session/get?key=b", "{}"},
      {"GET", "/session/get", "{" + token + "}"},
      {"GET", "/session/put?" + longKey + "=long", ""},
      {"GET", "/session/get?key=" + longKey.substr(0, 247),
       R"({")" + longKey.substr(0, 247) + R"(":"long"})"},
      {"GET", "/session/put?" + wideKey + "%C3%A9=wide", ""},
      {"GET", "/session/get?key=" + wideKey, R"({")" + wideKey + R"(":"wide"})"},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.method + (" " + step.path));
    Reply reply = step.method == std::string("GET")
                      ? ask("GET", step.path, cookie(id))
                      : ask("POST", step.path.substr(0, step.path.find('?')),
                            cookie(id) + "Content-Type: application/x-www-form-urlencoded\r\n",
                            step.path.find('?') == std::string::npos
                                ? ""
                                : step.path.substr(step.path.find('?') + 1));
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ(step.expected, reply.body);
  }
}

// A user must not fill the server's memory through the store: a value over
// 8192 bytes, or a 33rd entry (the token counts), is refused with 413 and
// the whole put stores nothing; replacing entries is always allowed.
TEST_P(SessionServletTest, StoreBoundsItsValuesAndEntries) {
  const std::string id = startSession();
  ASSERT_EQ(200, ask("GET", "/session/get", cookie(id)).status);
  const std::string form = cookie(id) + "Content-Type: application/x-www-form-urlencoded\r\n";
  auto put = [&](const std::string &body) { return ask("POST", "/session/put", form, body); };
  auto keys = [](int from, int to) {
    std::string body;
    for (int i = from; i < to; i++) body += (body.empty() ? "k" : "&k") + std::to_string(i) + "=1";
    return body;
  };
  const std::string tooLarge = R"({"error":"A session value may hold at most 8192 bytes"})";
  const std::string tooMany = R"({"error":"A session may hold at most 32 entries"})";
  struct Step {
    const char *name;
    std::string body;
    int status;
    std::string answer;
  } steps[] = {
      {"the longest value", "big=" + std::string(8192, 'v'), 200, ""},
      {"a byte more", "x=1&big2=" + std::string(8193, 'v'), 413, tooLarge},
      {"a body of megabytes", "x=1&big2=" + std::string(4 << 20, 'v'), 413, tooLarge},
      // With the token and "big": 32.
      {"entries up to the bound", keys(0, 30), 200, ""},
      {"one entry more", "x=1", 413, tooMany},
      {"replacing entries", keys(0, 30) + "&big=small", 200, ""},
      {"replacing and one more", keys(0, 2) + "&x=1", 413, tooMany},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.name);
    Reply reply = put(step.body);
    EXPECT_EQ(step.status, reply.status);
    EXPECT_EQ(step.answer, reply.body);
  }
  Reply stored = ask("GET", "/session/get?key=big&key=x&key=big2&key=k29", cookie(id));
  EXPECT_EQ(R"({"big":"small","k29":"1"})", stored.body);
  ASSERT_EQ(200, ask("GET", "/session/delete?key=k0", cookie(id)).status);
  EXPECT_EQ(200, put("x=1").status);
}

TEST_P(SessionServletTest, TokenIsTheSessionIdThatTheCsrfCheckAccepts) {
  const std::string id = startSession();
  EXPECT_EQ(403, protectedPost(id, "")) << "no token";
  std::string wrong = id;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  EXPECT_EQ(403, protectedPost(id, wrong)) << "a wrong token";
  Reply get = ask("GET", "/session/get?key=csrftoken", cookie(id));
  EXPECT_EQ(R"({"CSRFToken":")" + id + R"("})", get.body);
  EXPECT_EQ(200, protectedPost(id, id));

  // The protected POST stores its token with the rest; a token put by the
  // client that is not the session's id is never handed out.
  EXPECT_EQ(200, ask("POST", "/session/put",
                     cookie(id) + "Content-Type: application/x-www-form-urlencoded\r\n",
                     "CSRFToken=" + id + "&x=1")
                     .status);
  EXPECT_EQ(R"({"CSRFToken":")" + id + R"(","x":"1"})",
            ask("GET", "/session/get", cookie(id)).body);
  EXPECT_EQ(200, ask("GET", "/session/put?CSRFToken=forged", cookie(id)).status);
  EXPECT_EQ(R"({"CSRFToken":")" + id + R"("})",
            ask("GET", "/session/get?key=CSRFToken", cookie(id)).body);

  // A later login gives the session a new id; the token follows it.
  std::shared_ptr<yurn::HttpSession> session = root_->getSessionManager()->findSession(id);
  ASSERT_TRUE(session);
  ASSERT_TRUE(root_->getSessionManager()->changeSessionId(session.get()));
  const std::string renewed(session->getId());
  session->decrement();
  session.reset();
  ASSERT_NE(id, renewed);
  EXPECT_EQ(403, protectedPost(renewed, id)) << "the old id";
  EXPECT_EQ(R"({"CSRFToken":")" + renewed + R"("})",
            ask("GET", "/session/get?key=CSRFToken", cookie(renewed)).body);
  EXPECT_EQ(200, protectedPost(renewed, renewed));
}

TEST_P(SessionServletTest, AnswersWithoutSessionOrOperationAndEndsTheSession) {
  struct Case {
    const char *path;
    int status;
    const char *body;
  } cases[] = {
      {"/plain/session/get", 404, R"({"error":"Session not found"})"},
      {"/plain/api/2/session/put?a=1", 404, R"({"error":"Session not found"})"},
      {"/session/list", 405, R"({"error":"No such service"})"},
      {"/session/", 405, R"({"error":"No such service"})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Reply reply = ask("GET", c.path);
    EXPECT_EQ(c.status, reply.status);
    EXPECT_EQ(c.body, reply.body);
  }

  const std::string id = startSession();
  ASSERT_EQ(200, ask("GET", "/session/put?kept=1", cookie(id)).status);
  Reply out = ask("GET", "/api/2/session/invalidate", cookie(id));
  EXPECT_EQ(302, out.status);
  EXPECT_EQ("/", out.header("Location").substr(out.header("Location").rfind('/')));
  // The old id finds nothing: the login makes a new session without entries.
  Reply after = ask("GET", "/session/get", cookie(id));
  EXPECT_EQ(200, after.status);
  EXPECT_EQ(std::string::npos, after.body.find(id));
  EXPECT_EQ(std::string::npos, after.body.find("kept"));
}

INSTANTIATE_TEST_SUITE_P(Dialects, SessionServletTest,
                         testing::Values(dunnel::test::Dialect::SQLite),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
