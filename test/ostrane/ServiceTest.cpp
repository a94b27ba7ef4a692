// The servlet runner behind a real connector: an engine whose default
// context sends /secure/* through Basic login against the realm and leaves
// /open/* unprotected, both served by one servlet that hands each request to
// the runner the test picks, over a cached model on a scratch database.
// The runner only lends connections, so one database shows it.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DatabaseProxy.hpp"
#include "PortSupport.hpp"
#include "ServletTestSupport.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpSession.hpp"
#include "io/OutputStream.hpp"
#include "log/Logger.hpp"
#include "ostrane/Pagination.hpp"
#include "serverpages/ServerPage.hpp"

namespace ostrane {
namespace {

using test::basic;
using test::shaForm;
using yurn::test::Reply;
using yurn::test::Trace;

// Handed to the fixture as the number of pooled connections. WithoutAFreeConnectionNothingRuns
// relies on it to know that it holds them all.
constexpr int kConnections = 2;
constexpr std::int64_t kAdmin = 7;  // seeded, in the admin role
constexpr std::int64_t kAgent = 8;  // seeded, in the collector role

// These are complete header lines with their line ends, since a test may append another header
// directly, as the JSON test does with Accept-Encoding.
const std::string kAsAdmin = basic("admin:secret");
const std::string kAsAgent = basic("tavro:secret");

using Runner = void (Service::*)(ServiceContext &);

// Pairs a member function pointer, which cannot be printed usefully, with a name for the failure
// messages.
struct NamedRunner {
  const char *name;
  Runner run;
};
// The order matters: JsonFailuresAnswerOneEncodedErrorMember picks doService and doData by their
// indexes 1 and 2.
const NamedRunner kRunners[] = {{"doPage", &Service::doPage},
                                {"doService", &Service::doService},
                                {"doData", &Service::doData},
                                {"doPost", &Service::doPost},
                                {"doDataPage", &Service::doDataPage}};

// Operations that leave their steps in the trace.
bool preparing(ServiceContext &, bool verdict) {
  // The verdict is traced before it is returned, so a test can tell a rejection that stopped the
  // runner from one it went on after.
  Trace::add(verdict ? "prepare accepts" : "prepare rejects");
  return verdict;
}
// Works under each of the runners: with a page it sets the value the template shows, without one
// it prints directly. The trace also records whether the runner had lent a connection by then.
void serving(ServiceContext &ctx) {
  Trace::add(ctx.connection ? "service with connection" : "service");
  if (ctx.page) ctx.page->add("Value", "served");
  if (!ctx.page) ctx.res.getOutputStream()->print("served");
}

// A test chooses run_ and configure_ and then asks. handle() reads both while it serves the
// request, so they must be set before ask() and left alone until it returns.
class ServiceTest : public test::ServletFixture {
 protected:
  // Gives users 7 and 8 the password "secret" in the stored form, so that the logins in kAsAdmin
  // and kAsAgent succeed.
  ServiceTest()
      : ServletFixture("UPDATE users SET password='" + shaForm("secret") + "' WHERE id IN (" +
                           std::to_string(kAdmin) + "," + std::to_string(kAgent) + ");",
                       kConnections) {}

  void SetUp() override {
    ServletFixture::SetUp();
    // A skip or fatal failure in the base returns only from the base's SetUp, so it has to be
    // checked here before pool_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Known to the realm, which reads the database, and not to the model.
    pool_->getConnectionOrException()->execute(
        "INSERT INTO users (id, uname, password) VALUES (90, 'late', ?);",
        shaForm("secret").c_str());
    // Drops whatever the setup left in the trace, so that the tests compare their own steps alone.
    Trace::take();

    std::string docs = path("docs");
    std::filesystem::create_directory(docs);
    // Each variable has a label, so an unset one shows as an empty value. A served page for the
    // administrator reads "user=7 admin=1 error= value=served", and "user=" in a reply shows that
    // this template was drawn.
    yurn::test::writeFile(docs + "/page.csp",
                          "user=<?cs var:Request.Param.RemoteUserId ?> "
                          "admin=<?cs var:Request.Param.IsAdmin ?> "
                          "error=<?cs var:Has_Error ?> value=<?cs var:Value ?>");
    serve(
        docs, {"/secure/*"},
        [this](yurn::Context &root) {
          // The handler captures the fixture itself, so it picks up a new run_, configure_ or
          // runner_ at the next request without the servlets being registered again.
          auto handler = [this](yurn::HttpRequest &req, yurn::HttpResponse &res) {
            handle(req, res);
          };
          root.addServlet("Secure", "/secure/*",
                          std::make_unique<yurn::test::FunctionServlet>(handler, handler));
          root.addServlet("Open", "/open/*",
                          std::make_unique<yurn::test::FunctionServlet>(handler, handler));
        },
        true);
  }

  // The servlet: /logout and /session for the session, every other path
  // through run_ with what configure_ sets; "json" in the query asks for
  // JSON failures.
  void handle(yurn::HttpRequest &req, yurn::HttpResponse &res) {
    // The defaults are set before configure_ runs, so a test can override them, as those do that
    // name /missing.csp as the template.
    ServiceContext ctx(req, res);
    ctx.json = req.getParameter("json").has_value();
    ctx.templatePath = "/page.csp";
    // The request URI does not include the query string, so "/open/logout?x=1" would still match
    // the ending.
    std::string_view uri = req.getRequestURI();
    if (uri.ends_with("/logout")) {
      Service::logout(ctx);
    } else if (uri.ends_with("/session")) {
      // Creates a session if there is none, which gives the logout test a cookie to send back.
      req.getSession(true);
    } else {
      // A smart pointer has no ->* operator, hence the get() before the call through the member
      // pointer.
      configure_(ctx);
      (runner_.get()->*run_)(ctx);
    }
  }

  // The extra text is put among the request's headers, so each line in it needs its own "\r\n".
  Reply ask(const std::string &method, const std::string &path, const std::string &extra = "") {
    return request(method, path, extra);
  }

  // Unless a test says otherwise, the operation is served with no prepare step.
  std::function<void(ServiceContext &)> configure_ = [](ServiceContext &ctx) {
    ctx.service = serving;
  };
  Runner run_ = &Service::doService;
};

TEST_P(ServiceTest, JsonFailuresAnswerOneEncodedErrorMember) {
  // The message is encoded for HTML first and for JSON after that: a quote becomes &#34; and needs
  // no backslash, while the backslash in C:\temp is doubled. White space at the end is trimmed, so
  // "No such service\n" loses its line end and " \n" leaves an empty error.
  struct Case {
    const char *name;
    std::string query;
    std::function<void(ServiceContext &)> service;
    int status;
    const char *body;
  } cases[] = {
      {"list parameter", "?json=1&results=0",
       [](ServiceContext &ctx) {
         // Zero is refused as a number of results, so get() throws and the operation ends with a
         // 400.
         Pagination p;
         p.get(ctx.req, 10, 0);
       },
       400, R"({"error":"ServletException: Invalid &#39;results&#39; parameter: 0"})"},
      // A refusal that asking again cannot change keeps the error's shape
      // and text and says what it is by its status.
      {"not allowed", "?json=1",
       [](ServiceContext &) { REFUSE(Refusal::kNotAllowed, "%s", "Permission denied"); }, 403,
       R"({"error":"ServletException: Permission denied"})"},
      {"not found", "?json=1",
       [](ServiceContext &) { REFUSE(Refusal::kNotFound, "Host %d not found", 5); }, 404,
       R"({"error":"ServletException: Host 5 not found"})"},
      {"quote and backslash", "?json=1",
       [](ServiceContext &) { THROW(yurn::ServletException, "say \"no\" to C:\\temp <&>"); }, 500,
       R"({"error":"ServletException: say &#34;no&#34; to C:\\temp &lt;&amp;&gt;"})"},
      // What the operation printed, and the gzip it asked for, go.
      {"after partial output", "?json=1",
       [](ServiceContext &ctx) {
         // Compression is started and half an array printed before the throw. If either survived,
         // the client would get a broken JSON body or a header that does not fit it.
         ctx.res.getOutputStream()->startCompress(6);
         ctx.res.getOutputStream()->print("[{\"id\":1},");
         THROW(yurn::AssertException, "half way");
       },
       500, R"({"error":"AssertException: half way"})"},
      {"servlet's own answer", "?json=1",
       [](ServiceContext &ctx) { Service::sendError(ctx, 404, "No such service\n"); }, 404,
       R"({"error":"No such service"})"},
      {"empty message", "?json=1", [](ServiceContext &ctx) { Service::sendError(ctx, 400, " \n"); },
       400, R"({"error":""})"},
  };
  // One runner that lends no connection and one that does, so the failure is answered alike on
  // both paths.
  for (const NamedRunner &runner : {kRunners[1], kRunners[2]}) {
    run_ = runner.run;
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << runner.name << ": " << c.name);
      configure_ = [&c](ServiceContext &ctx) { ctx.service = c.service; };
      // The client offers gzip in each case, so the missing Content-Encoding below comes from the
      // failure and not from a client that could not take it.
      Reply reply = ask("GET", "/secure/list" + c.query, kAsAdmin + "Accept-Encoding: gzip\r\n");
      EXPECT_EQ(c.status, reply.status);
      EXPECT_EQ(c.body, reply.body);
      EXPECT_EQ("<none>", reply.header("Content-Encoding"));
    }
  }
}

// A refusal's message names what the client sent; its line in the log holds
// none of the client's controls, while the answer keeps the value as sent.
TEST_P(ServiceTest, ARefusalIsOneLineOfTheLogWithTheClientsControlsEscaped) {
  const std::string log = path() + "/host.log";
  // The host now logs to a file of this test, which can then read back exactly what the refusals
  // wrote.
  host_->setLogger(std::make_unique<yurn::Logger>(log.c_str()));
  configure_ = [](ServiceContext &ctx) {
    ctx.service = [](ServiceContext &c) {
      addressNumber("results", c.req.getParameter("results").value_or(""));
    };
  };
  // A newline sent as %0a is logged as the four characters \x0a, while the JSON answer carries it
  // as \n. A backslash the client sends is logged as \x5c, so a typed "\x0a" cannot be mistaken
  // for an escaped newline. The two bytes of é stay as they are, and a tab becomes \x09.
  struct Case {
    const char *query;
    const char *logged;  // followed by the line's end
    const char *body;    // of a JSON answer, else the HTML answer holds it
  } cases[] = {
      {"?json=1&results=1%0aFAKE", "ServletException: Invalid 'results' parameter: 1\\x0aFAKE",
       R"({"error":"ServletException: Invalid &#39;results&#39; parameter: 1\nFAKE"})"},
      {"?results=2%0d%0aFAKE%1b%5b31m", "Invalid 'results' parameter: 2\\x0d\\x0aFAKE\\x1b[31m",
       "2\r\nFAKE\x1b[31m"},
      {"?json=1&results=3%5cx0aFAKE", "Invalid 'results' parameter: 3\\x5cx0aFAKE",
       R"({"error":"ServletException: Invalid &#39;results&#39; parameter: 3\\x0aFAKE"})"},
      {"?results=4caf%c3%a9%09", "Invalid 'results' parameter: 4caf\xC3\xA9\\x09",
       "4caf\xC3\xA9\t"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    Reply reply = ask("GET", std::string("/secure/list") + c.query, kAsAdmin);
    EXPECT_EQ(400, reply.status);
    // An expected text that starts with a brace is a whole JSON body and must match exactly. The
    // HTML error page has more around the message, so there it is searched for.
    if (c.body[0] == '{')
      EXPECT_EQ(c.body, reply.body);
    else
      EXPECT_NE(std::string::npos, reply.body.find(c.body)) << reply.body;
  }
  // The logger may still hold lines in memory, so they are flushed before the file is read.
  host_->getLogger()->flush();
  const std::string lines = yurn::test::fileContents(log);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    size_t at = lines.find(c.logged);
    ASSERT_NE(std::string::npos, at) << lines;
    // The character right after the expected text must be the line end, which shows that nothing
    // of the message was added or carried over to another line.
    EXPECT_EQ('\n', lines.at(at + strlen(c.logged))) << lines;
  }
  // A raw newline would let the client's text begin a line of its own. The next two checks look
  // for the other raw controls the requests sent.
  EXPECT_EQ(std::string::npos, lines.find("\nFAKE")) << lines;
  EXPECT_EQ(std::string::npos, lines.find('\r')) << lines;
  EXPECT_EQ(std::string::npos, lines.find('\x1b')) << lines;
}

TEST_P(ServiceTest, EveryRunnerRefusesAUserTheModelDoesNotKnow) {
  // The two callers fail in different ways: one has no user at all, the other logs in with success
  // but is missing from the model. Both must end in the same error.
  const std::string callers[] = {"",  // no login at all
                                 basic("late:secret")};
  // Prepare would accept here, so an empty trace means the runner stopped before either step and
  // not because of a verdict.
  configure_ = [](ServiceContext &ctx) {
    ctx.prepare = [](ServiceContext &c) { return preparing(c, true); };
    ctx.service = serving;
  };
  for (const NamedRunner &runner : kRunners) {
    run_ = runner.run;
    for (const std::string &caller : callers) {
      SCOPED_TRACE(testing::Message() << runner.name << (caller.empty() ? " anonymous" : " late"));
      // The anonymous caller has to use /open, since under /secure the login would answer before
      // the runner was reached.
      const std::string path = caller.empty() ? "/open/run" : "/secure/run";
      Reply json = ask("GET", path + "?json=1", caller);
      EXPECT_EQ(500, json.status);
      EXPECT_EQ(R"({"error":"ServletException: Cannot get authenticated user"})", json.body);
      Reply html = ask("GET", path, caller);
      EXPECT_EQ(500, html.status);
      EXPECT_NE(std::string::npos,
                html.body.find("ServletException: Cannot get authenticated user"))
          << html.body;
      EXPECT_EQ(std::vector<std::string>{}, Trace::take());
    }
  }
}

TEST_P(ServiceTest, RunnersTakeTheirStepsInOrder) {
  // A rejection does not mean the same to each runner: doService and doData go on to the service
  // step, while doPost stops there and shows the page again with Has_Error set and no value.
  struct Case {
    Runner run;
    const char *name;
    int prepare;  // -1 none, 0 rejects, 1 accepts
    std::vector<std::string> trace;
    int status;
    const char *body;                // searched for; "" when none is wanted
    // The default lets the cases that do not redirect leave this member out.
    const char *location = nullptr;  // of a redirect
  } cases[] = {
      {&Service::doService, "doService rejected", 0, {"prepare rejects", "service"}, 200, "served"},
      {&Service::doData,
       "doData rejected",
       0,
       {"prepare rejects", "service with connection"},
       200,
       "served"},
      {&Service::doData, "doData", -1, {"service with connection"}, 200, "served"},
      {&Service::doPost,
       "doPost accepted",
       1,
       {"prepare accepts", "service with connection"},
       302,
       "",
       "/done"},
      {&Service::doPost, "doPost unchecked", -1, {"service with connection"}, 302, "", "/done"},
      {&Service::doPost,
       "doPost rejected",
       0,
       {"prepare rejects"},
       200,
       "user=7 admin=1 error=true value="},
      {&Service::doPage, "doPage", -1, {"service"}, 200, "user=7 admin=1 error= value=served"},
      {&Service::doDataPage,
       "doDataPage",
       -1,
       {"service with connection"},
       200,
       "user=7 admin=1 error= value=served"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    run_ = c.run;
    configure_ = [&c](ServiceContext &ctx) {
      // With -1 the context's prepare stays empty, which is a different case from one that
      // accepts: doPost then goes straight to the service step.
      if (c.prepare >= 0)
        ctx.prepare = [verdict = c.prepare == 1](ServiceContext &t) {
          return preparing(t, verdict);
        };
      ctx.service = serving;
      // The target is set for each runner, but in this table it is doPost that answers with it,
      // and not after a rejection.
      ctx.redirect = "/done";
    };
    Reply reply = ask("POST", "/secure/form", kAsAdmin);
    EXPECT_EQ(c.status, reply.status);
    // An empty text is found at position 0 of any string, so the redirect cases pass here whatever
    // their body.
    EXPECT_NE(std::string::npos, reply.body.find(c.body)) << reply.body;
    if (c.location) {
      // The target is searched for rather than compared, so a full URL that contains it also
      // passes.
      EXPECT_NE(std::string::npos, reply.header("Location").find(c.location))
          << reply.header("Location");
    }
    // Taking the trace also empties it, so the next case starts clean.
    EXPECT_EQ(c.trace, Trace::take());
    // Whether or not the runner lent a connection, none may still be out when the request is over.
    EXPECT_EQ(0, pool_->active());
  }
  // A page needs no operation; an agent is no administrator.
  run_ = &Service::doPage;
  configure_ = [](ServiceContext &) {};
  EXPECT_EQ("user=8 admin=0 error= value=", ask("GET", "/secure/page", kAsAgent).body);
}

TEST_P(ServiceTest, PagesThatFailShowTheErrorPageAndNothingOfThePage) {
  // The failures come from different stages: the operation itself, a statement the database
  // refuses, and a template that cannot be loaded, once straight away and once after a rejected
  // form.
  struct Case {
    Runner run;
    const char *name;
    std::function<void(ServiceContext &)> configure;
    const char *error;
  } cases[] = {
      {&Service::doPage, "doPage throws",
       [](ServiceContext &ctx) {
         ctx.service = [](ServiceContext &) { THROW(yurn::ServletException, "Permission denied"); };
       },
       "ServletException: Permission denied"},
      {&Service::doDataPage, "doDataPage throws",
       [](ServiceContext &ctx) {
         ctx.service = [](ServiceContext &t) {
           // The table does not exist, so the error comes from the database. Its wording is the
           // database's own, which is why only the exception's name is expected.
           t.connection->execute("SELECT * FROM no_such_table");
         };
       },
       "SQLException: "},
      {&Service::doPage, "doPage without template",
       [](ServiceContext &ctx) { ctx.templatePath = "/missing.csp"; },
       "ServletException: Cannot load server page"},
      {&Service::doPost, "doPost rejected without template",
       [](ServiceContext &ctx) {
         ctx.templatePath = "/missing.csp";
         // The rejection makes doPost draw the page, and that is where the missing template comes
         // to light.
         ctx.prepare = [](ServiceContext &) { return false; };
         ctx.service = serving;
       },
       "ServletException: Cannot load server page"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    run_ = c.run;
    configure_ = c.configure;
    Reply reply = ask("GET", "/secure/page", kAsAdmin);
    EXPECT_EQ(500, reply.status);
    EXPECT_NE(std::string::npos, reply.body.find(c.error)) << reply.body;
    // The template begins with "user=", so its absence shows that no part of the page was sent
    // ahead of the error.
    EXPECT_EQ(std::string::npos, reply.body.find("user=")) << reply.body;
    // The connection must go back to the pool when the operation throws as well, or repeated
    // failures would use the pool up.
    EXPECT_EQ(0, pool_->active());
  }
  Trace::take();
}

// A page with nothing to show this user says so with one status and its
// message: the administrators' pages to anyone else, and what a page's
// operation refuses.
TEST_P(ServiceTest, PagesRefusedSayNotAllowedOrNotFound) {
  struct Case {
    Runner run;
    const char *name;
    // A reference is enough, because the login constants outlive the table.
    const std::string &as;
    std::function<void(ServiceContext &)> configure;
    int status;
    const char *text;
  } cases[] = {
      {&Service::doAdminPage, "an administrator's page", kAsAdmin,
       [](ServiceContext &ctx) { ctx.service = serving; }, 200,
       "user=7 admin=1 error= value=served"},
      {&Service::doAdminPage, "an administrator's page to an agent", kAsAgent,
       [](ServiceContext &ctx) { ctx.service = serving; }, 403,
       "Only administrators may open this page."},
      {&Service::doPage, "a page whose object is out of rights", kAsAgent,
       [](ServiceContext &ctx) {
         ctx.service = [](ServiceContext &) {
           REFUSE(Refusal::kNotAllowed, "%s", "You may not view this.");
         };
       },
       403, "You may not view this."},
      {&Service::doPage, "a page whose object is gone", kAsAdmin,
       [](ServiceContext &ctx) {
         ctx.service = [](ServiceContext &) {
           // The angle brackets are there to show that the message is encoded for HTML: the page
           // must hold &lt;thing&gt; and not a tag.
           REFUSE(Refusal::kNotFound, "%s", "There is no such <thing>.");
         };
       },
       404, "There is no such &lt;thing&gt;."},
      {&Service::doPage, "a page whose address is not valid", kAsAdmin,
       [](ServiceContext &ctx) {
         ctx.service = [](ServiceContext &) {
           REFUSE(Refusal::kInvalid, "%s", "The address names no host.");
         };
       },
       400, "The address names no host."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied before the request, so that the check of the trace below sees this case's steps
    // alone.
    Trace::take();
    run_ = c.run;
    configure_ = c.configure;
    Reply reply = ask("GET", "/secure/page", c.as);
    EXPECT_EQ(c.status, reply.status);
    EXPECT_NE(std::string::npos, reply.body.find(c.text)) << reply.body;
    // A refused page has run no operation to its end and drawn nothing.
    EXPECT_EQ(c.status == 200, !Trace::take().empty());
    if (c.status != 200) {
      EXPECT_EQ(std::string::npos, reply.body.find("user=")) << reply.body;
      // A refused page shows the message without the exception's name, unlike the failures of the
      // test above and unlike a JSON answer, which keeps the "ServletException: " prefix.
      EXPECT_EQ(std::string::npos, reply.body.find("Exception")) << reply.body;
    }
  }
}

TEST_P(ServiceTest, WithoutAFreeConnectionNothingRuns) {
  // The pool counts these as lent for as long as the vector holds them, so a request finds none
  // free.
  std::vector<dunnel::PooledConnection> held = dunnel::test::everyConnection(*pool_);
  ASSERT_EQ(kConnections, static_cast<int>(held.size()));
  configure_ = [](ServiceContext &ctx) {
    ctx.prepare = [](ServiceContext &c) { return preparing(c, true); };
    ctx.service = serving;
  };
  // These are the runners that lend a connection. doService and doPage run their operation without
  // one, so they would not fail here.
  for (Runner run : {&Service::doData, &Service::doPost, &Service::doDataPage}) {
    run_ = run;
    Reply reply = ask("GET", "/secure/data?json=1", kAsAdmin);
    EXPECT_EQ(500, reply.status);
    EXPECT_EQ(R"({"error":"SQLException: Connection not available"})", reply.body);
  }
  // Even prepare left no step, so the connection is taken before the first of the operation's
  // steps.
  EXPECT_EQ(std::vector<std::string>{}, Trace::take());

  // Destroying one of the two held connections returns it to the pool, and the same request then
  // succeeds.
  held.pop_back();
  run_ = &Service::doData;
  EXPECT_EQ("served", ask("GET", "/secure/data?json=1", kAsAdmin).body);
  // The one still counted is the one this test holds; the request has given its own back.
  EXPECT_EQ(1, pool_->active());
  Trace::take();
}

TEST_P(ServiceTest, LogoutEndsTheSessionAndWithoutOneSaysNothing) {
  // No cookie is sent, so there is no session to end, and the answer is an empty 200 without a
  // redirect.
  Reply none = ask("GET", "/open/logout");
  EXPECT_EQ(200, none.status);
  EXPECT_EQ("", none.body);
  EXPECT_EQ("<none>", none.header("Location"));

  Reply made = ask("GET", "/open/session");
  std::string cookie = made.header("Set-Cookie");
  ASSERT_NE("<none>", cookie);
  // Keeps the name and value and drops the attributes: "ID=abc; Path=/" becomes "ID=abc". Without
  // a semicolon the whole text is kept, since substr then runs to the end.
  cookie = cookie.substr(0, cookie.find(';'));
  Reply out = ask("GET", "/open/logout", "Cookie: " + cookie + "\r\n");
  EXPECT_EQ(302, out.status);
  EXPECT_TRUE(out.header("Location").ends_with("/")) << out.header("Location");
  // The session is gone: logging out again finds none.
  Reply again = ask("GET", "/open/logout", "Cookie: " + cookie + "\r\n");
  EXPECT_EQ(200, again.status);
  EXPECT_EQ("<none>", again.header("Location"));
}

// These tests run on SQLite alone. The class derived below has its own instantiation, which runs
// the tests written for that class and does not repeat these.
INSTANTIATE_TEST_SUITE_P(Dialects, ServiceTest, testing::Values(dunnel::test::Dialect::SQLite),
                         dunnel::test::DialectName());

// The runner on a database server, whose sessions take the lock bound each
// request sets, seen through a proxy that counts what they are sent.
class ServiceOnServersTest : public ServiceTest {
 protected:
  // The base is taken down while proxied_ still exists, because the runner made in the test refers
  // to that pool.
  void TearDown() override {
    ServiceTest::TearDown();
    // Its sessions end before the proxy they go through.
    proxied_.reset();
    proxy_.reset();
  }

  // Declared before proxied_, so that the members' own destruction, which goes in reverse, would
  // also end the pool first.
  std::unique_ptr<dunnel::test::DatabaseProxy> proxy_;
  std::unique_ptr<dunnel::ConnectionPool> proxied_;
};

// A request sends the lock bound only to a session without it, so that a
// page costs no round trip beyond its own statements: each request sent the
// bound as it took its connection and the database's own as it gave it back.
TEST_P(ServiceOnServersTest, RequestsSendTheLockBoundOnlyToASessionWithoutIt) {
  constexpr int kRequests = 5;
  const bool postgresql = GetParam() == dunnel::test::Dialect::PostgreSQL;
  proxy_ =
      std::make_unique<dunnel::test::DatabaseProxy>(database_->url(), yurn::test::listenPort());
  // Port 0 means the proxy is not listening, and the pool could not connect through it.
  ASSERT_NE(proxy_->port(), 0);
  // The two servers name the lock bound differently. The text has to match the statement as it is
  // sent, or the count would stay 0 and the final check would fail.
  proxy_->countSent(postgresql ? "SET lock_timeout" : "SET SESSION innodb_lock_wait_timeout");
  // One session, which every request meets again.
  proxied_ = dunnel::test::startedPool(proxy_->url(), 1, 1);
  // Replaces the fixture's runner with one on the proxied pool. The servlets already registered
  // use it from the next request, as handle() looks runner_ up each time.
  runner_ = std::make_unique<Service>(*access_, *proxied_);
  run_ = &Service::doData;
  configure_ = [](ServiceContext &ctx) {
    ctx.service = [](ServiceContext &c) {
      // Each request sends a statement of its own through the proxy, so the session is really in
      // use and the bound has to be in place.
      c.connection->executeQuery("SELECT 1");
      serving(c);
    };
  };
  for (int i = 0; i < kRequests; i++) {
    Reply reply = ask("GET", "/secure/data", kAsAdmin);
    EXPECT_EQ(200, reply.status) << reply.body;
    EXPECT_EQ("served", reply.body);
  }
  // The first request sets the bound and the other four find it there. Sending it with each
  // request would give at least 5.
  EXPECT_EQ(1, proxy_->sent());
}

// Both are servers with sessions reached by a URL, which the proxy needs in order to stand between
// them and the pool.
INSTANTIATE_TEST_SUITE_P(Dialects, ServiceOnServersTest,
                         testing::Values(dunnel::test::Dialect::PostgreSQL,
                                         dunnel::test::Dialect::MySQL),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
