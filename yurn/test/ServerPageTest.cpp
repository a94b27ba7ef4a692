// Server pages behind a real connector (an engine with one host whose default
// context has sessions and serves a scratch document base, the reactor loop on
// a thread of its own, clients speaking raw HTTP over the loopback), and the
// page's data operations on a page made directly.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "HeapWatch.hpp"
#include "NetSupport.hpp"
#include "ServletSupport.hpp"
#include "TestSupport.hpp"
#include "event/Reactor.hpp"
#include "http/HttpConnector.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpSession.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Context.hpp"
#include "kernel/Engine.hpp"
#include "kernel/Host.hpp"
#include "kernel/Loader.hpp"
#include "kernel/Service.hpp"
#include "kernel/Wrapper.hpp"
#include "log/Error.hpp"
#include "server/Builtins.hpp"
#include "serverpages/ServerPage.hpp"
#include "serverpages/ServerPageServlet.hpp"
#include "serverpages/TemplateCache.hpp"
#include "servlets/DefaultServlet.hpp"
#include "util/Arena.hpp"

namespace yurn {
namespace {

using test::kPatience;
using test::messageOf;
using test::Reply;

constexpr const char *kNotFound = "The requested URL was not found on this server";

// Servlets that make pages themselves.

// values.csp with the servlet's own data.
void values(HttpRequest *request, HttpResponse *response) {
  request->setAttribute("role", "admin");
  ServerPage *page = response->getServerPage("/values.csp");
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->add("Page.title", "Hosts & <Services>"));
  EXPECT_TRUE(page->addInt("Page.count", 42));
  EXPECT_TRUE(page->vadd("Page.%s=%d", "total", 7));
  EXPECT_TRUE(page->loadFromString("Page.menu {\n  first = Home\n}\n"));
  EXPECT_TRUE(page->write());
}

// values.csp skipped for a redirect the servlet asks for.
void redirecting(HttpRequest *, HttpResponse *response) {
  ServerPage *page = response->getServerPage("/values.csp");
  ASSERT_NE(page, nullptr);
  page->add("Response.redirect", "/elsewhere");
  EXPECT_TRUE(page->write());
}

// param.csp, then the length of the stored parameter.
void longParameter(HttpRequest *request, HttpResponse *response) {
  ServerPage *page = response->getServerPage("/param.csp");
  ASSERT_NE(page, nullptr);
  page->write();
  response->getOutputStream()->print("|stored=%zu", request->getParameter("p")->size());
}

// plain.csp, which reads no request data, then what its data holds of the
// request.
void plainPage(HttpRequest *, HttpResponse *response) {
  ServerPage *page = response->getServerPage("/plain.csp");
  ASSERT_NE(page, nullptr);
  page->add("Page.title", "kept");
  page->write();
  auto length = [page](const char *name) {
    const char *value = page->get(name, nullptr);
    return value ? std::to_string(strlen(value)) : std::string("none");
  };
  response->getOutputStream()->print(
      "|query=%s|method=%s|param=%s", length("Request.QueryString").c_str(),
      page->get("Request.Method", "none"), length("Request.Param.big").c_str());
}

// The error page for 403, as the CSRF check answers a post without its token.
void refused(HttpRequest *, HttpResponse *response) {
  response->sendError(403, "%s", "Missing required CSRF Token");
}

void login(HttpRequest *request, HttpResponse *response) {
  HttpSession *session = request->getSession(true);
  response->getOutputStream()->print("%s",
                                     session ? std::string(session->getId()).c_str() : "refused");
}

void check(HttpRequest *request, HttpResponse *response) {
  response->getOutputStream()->print("%s", request->getSession(false) ? "session" : "none");
}

class ServerPageTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    docs_ = dir_.path("docs");
    std::filesystem::create_directory(docs_);
    Error::init(dir_.path("error.log").c_str());
    engine_ = std::make_unique<Engine>();
    engine_->setService(std::make_unique<Service>());
    auto made = std::make_unique<Host>();
    made->setName("localhost");
    made->setAppBase(dir_.path().c_str());
    Host *host = engine_->addHost(std::move(made));
    engine_->setDefaultHost(host);
    auto context = std::make_unique<Context>();
    Builtins::install(*context);
    context->setDocBase(docs_.c_str());
    context->activateSessionManager();
    root_ = host->setDefaultContext(std::move(context));
    Context *root = root_;
    root->addServlet("Values", "/values", test::calling(values));
    root->addServlet("Redirecting", "/redirecting", test::calling(redirecting));
    root->addServlet("Long", "/long", test::calling(nullptr, longParameter));
    root->addServlet("Login", "/login", test::calling(login));
    root->addServlet("Check", "/check", test::calling(check));
    root->addServlet("Plain", "/plain", test::calling(plainPage, plainPage));
    root->addServlet("Refused", "/refused", test::calling(refused, refused));
    root->setErrorPage(404, "/notfound.csp");
    root->setErrorPage(403, "/refusal.csp");
    HttpConnector *connector =
        engine_->getService()->addConnector(std::make_unique<HttpConnector>());
    connector->setPort(0);
    connector->setBindAddress("127.0.0.1");

    engine_->start();
    port_ = connector->getLocalPort();
    ASSERT_GT(port_, 0);
    ASSERT_TRUE(test::startReactorLoop(loop_));
  }

  void TearDown() override {
    test::stopReactorLoop(loop_);
    if (engine_) engine_->stop();
    engine_.reset();
    Error::destroy();
    Reactor::free();
  }

  // One request on its own connection, which the server closes after it.
  Reply ask(const std::string &method, const std::string &path, const std::string &extra = "",
            const std::string &body = "") {
    return test::ask(port_, method, path, extra, body);
  }

  void page(const std::string &name, const std::string &text) {
    test::writeFile(docs_ + "/" + name, text);
  }
  std::string errorLog() const { return test::fileContents(dir_.path("error.log")); }

  // A request for uri as the connector has it when it asks whether the loop
  // may answer it: its context known, not mapped yet.
  std::unique_ptr<test::Pass> passFor(const char *method, const std::string &uri) {
    int code = std::string(method) == "GET"    ? HttpRequest::kGet
               : std::string(method) == "HEAD" ? HttpRequest::kHead
                                               : HttpRequest::kPost;
    auto pass = std::make_unique<test::Pass>(uri.c_str(), code);
    pass->request->setContext(root_);
    pass->response->setContext(root_);
    return pass;
  }
  bool onLoop(const char *method, const std::string &uri) {
    return root_->isNonBlocking(*passFor(method, uri)->request);
  }

  test::ScratchDir dir_;
  std::string docs_;
  std::unique_ptr<Engine> engine_;
  Context *root_ = nullptr;
  int port_ = 0;
  std::thread loop_;
};

TEST_F(ServerPageTest, MissingTemplateAnswersNotFound) {
  for (const char *method : {"GET", "POST", "HEAD"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(ask(method, "/missing.csp").status, 404);
  }
  EXPECT_NE(ask("GET", "/missing.csp").body.find(kNotFound), std::string::npos);
}

TEST_F(ServerPageTest, RendersRequestData) {
  std::filesystem::create_directory(docs_ + "/dir");
  page("dir/request.csp",
       "Method=<?cs var:Request.Method ?>\n"
       "URI=<?cs var:Request.URI ?>\n"
       "ServletPath=<?cs var:Request.ServletPath ?>\n"
       "PathInfo=<?cs var:Request.PathInfo ?>\n"
       "PathLevel=<?cs var:Request.PathLevel ?>\n"
       "QueryString=<?cs var:Request.QueryString ?>\n"
       "ContextPath=<?cs var:Request.ContextPath ?>\n"
       "PathTranslated=<?cs var:Request.PathTranslated ?>\n"
       "Protocol=<?cs var:Request.Protocol ?>\n"
       "RemoteAddr=<?cs var:Request.RemoteAddr ?>\n"
       "ServerName=<?cs var:Request.ServerName ?>\n"
       "ServerPort=<?cs var:Request.ServerPort ?>\n"
       "Secure=<?cs var:Request.Secure ?>\n"
       "UserAgent=<?cs var:Request.Header.UserAgent ?>\n"
       "Forwarded=<?cs var:Request.Header.XForwardedFor ?>\n"
       "Multi=<?cs var:Request.Header.XMulti ?>\n"
       "Cookie=<?cs var:Request.Cookie.flavour ?>\n"
       "Param=<?cs var:Request.Param.q ?>\n"
       "Escaped=<?cs var:Request.Param.html ?>\n"
       "Trusted=<?cs escape:\"none\" ?><?cs var:Request.Param.html ?><?cs /escape ?>\n"
       "Names=<?cs each:p = Request.Param ?><?cs name:p ?>,<?cs /each ?>\n");
  std::string kept(ServerPage::kMaxName - strlen("Request.Param."), 'k');
  std::string dropped(kept.size() + 1, 'd');
  Reply reply =
      ask("GET", "/dir/request.csp/extra?q=one&html=%3Cb%3E%26&" + kept + "=1&" + dropped + "=1",
          "User-Agent: tester/1.0\r\nX-Forwarded-For: 10.0.0.1\r\n"
          "X-Multi: first\r\nX-Multi: second\r\nCookie: flavour=mint\r\n");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "text/html");
  const std::string lines[] = {
      "Method=GET",
      "URI=/dir/request.csp/extra",
      "ServletPath=/dir/request.csp",
      "PathInfo=/extra",
      "PathLevel=3",
      "ContextPath=",
      "PathTranslated=" + docs_ + "/dir/request.csp",
      "Protocol=HTTP/1.1",
      "RemoteAddr=127.0.0.1",
      "ServerName=localhost",
      "ServerPort=" + std::to_string(port_),
      "Secure=0",
      "UserAgent=tester/1.0",
      "Forwarded=10.0.0.1",
      "Multi=first",
      "Cookie=mint",
      "Param=one",
      "Escaped=&lt;b&gt;&amp;",
      "Trusted=<b>&",
  };
  for (const std::string &line : lines)
    EXPECT_NE(reply.body.find(line + "\n"), std::string::npos) << line;
  EXPECT_NE(reply.body.find("QueryString="), std::string::npos);
  size_t names = reply.body.find("Names=");
  ASSERT_NE(names, std::string::npos);
  std::string listed = reply.body.substr(names, reply.body.find('\n', names) - names);
  EXPECT_NE(listed.find(kept + ","), std::string::npos);
  EXPECT_EQ(listed.find(dropped), std::string::npos);
}

TEST_F(ServerPageTest, TemplateFunctionsAreRegistered) {
  page("functions.csp",
       "url_escape=<?cs var:url_escape(Request.Param.v) ?>\n"
       "html_escape=<?cs var:html_escape(Request.Param.v) ?>\n"
       "js_escape=<?cs var:js_escape(Request.Param.v) ?>\n"
       "url_validate=<?cs var:url_validate(Request.Param.link) ?>\n"
       "url_validate_bad=<?cs var:url_validate(Request.Param.bad) ?>\n"
       "<?cs escape:\"none\" ?>"
       "text_html=<?cs var:text_html(Request.Param.text) ?>\n"
       "html_strip=<?cs var:html_strip(Request.Param.tagged) ?>\n"
       "<?cs /escape ?>");
  Reply reply = ask("GET",
                    "/functions.csp?v=a%20b%26%3C'%22&link=http%3A%2F%2Fexample.com%2F%3Fa%3D1"
                    "&bad=javascript%3Aalert(1)&text=x%3Cy&tagged=%3Ci%3Eplain%3C%2Fi%3E");
  ASSERT_EQ(reply.status, 200);
  const char *lines[] = {
      "url_escape=a+b%26%3C%27%22\n",
      "html_escape=a b&amp;&lt;&#39;&quot;\n",
      "js_escape=a b\\x26\\x3C\\x27\\x22\n",
      "url_validate=http://example.com/?a=1\n",
      "url_validate_bad=#\n",
      "text_html=x&lt;y\n",
      "html_strip=plain\n",
  };
  for (const char *line : lines) EXPECT_NE(reply.body.find(line), std::string::npos) << line;
}

TEST_F(ServerPageTest, ServletDataReachesTheTemplate) {
  page("values.csp",
       "<?cs var:Page.title ?>|<?cs var:Page.count ?>|<?cs var:Page.total ?>|"
       "<?cs var:Page.menu.first ?>|<?cs var:Request.Attr.role ?>");
  Reply reply = ask("GET", "/values");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "Hosts &amp; &lt;Services&gt;|42|7|Home|admin");
}

TEST_F(ServerPageTest, OutputIsCompressedForGzipClients) {
  page("big.csp", "<?cs loop:i = 1, 500, 1 ?>line <?cs var:i ?>\n<?cs /loop ?>");
  Reply plain = ask("GET", "/big.csp");
  Reply packed = ask("GET", "/big.csp", "Accept-Encoding: gzip\r\n");
  ASSERT_EQ(plain.status, 200);
  ASSERT_EQ(packed.status, 200);
  EXPECT_EQ(plain.header("Content-Encoding"), "<none>");
  EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
  EXPECT_NE(plain.body.find("line 500\n"), std::string::npos);
  EXPECT_EQ(test::gunzip(packed.body), plain.body);
}

TEST_F(ServerPageTest, LongParameterIsCutForThePageOnly) {
  page("param.csp",
       "length=<?cs var:string.length(Request.Param.p) ?>"
       "|tail=<?cs var:string.slice(Request.Param.p, 32760, 32767) ?>");
  std::string value = test::pattern(40000);
  Reply reply =
      ask("POST", "/long", "Content-Type: application/x-www-form-urlencoded\r\n", "p=" + value);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "length=32767|tail=" + value.substr(32760, 4) + "...|stored=40000");
}

// A form body of one large value and many small ones.
std::string largeForm() {
  std::string body = "big=" + test::pattern(1 << 20);
  for (int i = 0; i < 3000; i++) body += "&n" + std::to_string(i) + "=0123456789";
  return body;
}

// A page's data is on the heap: it takes a bounded share of a large post,
// and nothing of it when its template cannot read it, while it renders what
// it prints.
TEST_F(ServerPageTest, PageDataTakesABoundedShareOfALargePost) {
  page("reads.csp",
       "<?cs set:count = 0 ?><?cs set:bytes = 0 ?>"
       "<?cs each:p = Request.Param ?><?cs set:count = count + 1 ?>"
       "<?cs set:bytes = bytes + string.length(p) ?><?cs /each ?>"
       "method=<?cs var:Request.Method ?>|query=<?cs var:string.length(Request.QueryString) ?>"
       "|params=<?cs var:count ?>|bytes=<?cs var:bytes ?>");
  page("plain.csp", "Plain <?cs var:Page.title ?>");
  // Its text names the request, as a page telling of a failure does.
  page("refusal.csp",
       "This request is not allowed: <?cs var:Error.message ?> (<?cs var:Error.status_code ?>)");
  std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  std::string body = largeForm();

  // A small request is given whole.
  EXPECT_EQ(ask("GET", "/reads.csp?u=1&v=2").body, "method=GET|query=7|params=2|bytes=2");
  Reply reads = ask("POST", "/reads.csp?u=1", form, body);
  ASSERT_EQ(reads.status, 200);
  std::smatch got;
  ASSERT_TRUE(std::regex_match(reads.body, got,
                               std::regex("method=POST\\|query=(\\d+)\\|params=(\\d+)"
                                          "\\|bytes=(\\d+)")))
      << reads.body.substr(0, 200);
  EXPECT_EQ(std::stoi(got[1]), ServerPage::kMaxValue);
  EXPECT_GT(std::stoi(got[2]), 0);
  EXPECT_LE(std::stoi(got[2]), ServerPage::kMaxRequestValues);
  EXPECT_LE(std::stoi(got[3]), ServerPage::kMaxRequestData);

  Reply plain = ask("POST", "/plain?u=1", form, body);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "Plain kept|query=none|method=none|param=none");

  // The error page reads nothing of the request: no copy of the body on
  // the heap either. The request is made before the watch, being the
  // test's own copy.
  const std::string refused = test::requestText(port_, "POST", "/refused?u=1", form, body);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  test::watchHeap();
#endif
  Reply refusal = test::sendAndRead(port_, refused);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Not even a cut value.
  EXPECT_LT(test::largestWatched(), static_cast<size_t>(ServerPage::kMaxValue));
#endif
  EXPECT_EQ(refusal.status, 403);
  EXPECT_EQ(refusal.body, "This request is not allowed: Missing required CSRF Token (403)");
}

TEST_F(ServerPageTest, RedirectValueSkipsRenderingOrRedirectsAfterIt) {
  page("values.csp", "RENDERED");
  page("redirect.csp", "<?cs set:Response.redirect = \"/next\" ?>RENDERED");
  std::string server = "http://localhost:" + std::to_string(port_);
  struct Case {
    const char *path;
    const char *location;
  } cases[] = {{"/redirecting", "/elsewhere"}, {"/redirect.csp", "/next"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Reply reply = ask("GET", c.path);
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.header("Location"), server + c.location);
    EXPECT_EQ(reply.body.find("RENDERED"), std::string::npos);
  }
}

TEST_F(ServerPageTest, ErrorStatusActsExceptOnErrorPages) {
  page("forbidden.csp",
       "<?cs set:Error.status_code = 403 ?><?cs set:Error.message = \"go <away>\" ?>page");
  Reply reply = ask("GET", "/forbidden.csp");
  EXPECT_EQ(reply.status, 403);
  EXPECT_NE(reply.body.find("go &lt;away&gt;"), std::string::npos);
  EXPECT_EQ(reply.body.find("page"), std::string::npos);

  // The context's page for 404 sets the same values: they do not count there.
  page("notfound.csp",
       "missing: <?cs var:Error.status_code ?>"
       "<?cs set:Error.status_code = 403 ?><?cs set:Error.message = \"no\" ?>");
  reply = ask("GET", "/missing.csp");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "missing: 404");
}

TEST_F(ServerPageTest, SessionInvalidateEndsTheSession) {
  page("logout.csp",
       "<?cs set:Session.invalidate = \"yes\" ?>"
       "token=<?cs var:Request.CSRFToken ?>|id=<?cs var:Request.SessionId ?>");
  Reply login = ask("GET", "/login");
  ASSERT_EQ(login.status, 200);
  std::string id = login.body;
  ASSERT_EQ(login.header("Set-Cookie").rfind("ysessionid=" + id + ";", 0), 0u);
  std::string cookie = "Cookie: ysessionid=" + id + "\r\n";
  EXPECT_EQ(ask("GET", "/check", cookie).body, "session");
  Reply logout = ask("GET", "/logout.csp", cookie);
  EXPECT_EQ(logout.body, "token=" + id + "|id=" + id);
  EXPECT_EQ(ask("GET", "/check", cookie).body, "none");
}

// The session ends before the answer of the page that ends it goes out:
// requests sent as soon as that answer's last byte came, on connections made
// beforehand, never find it, also while the connection of the answer is kept
// open for a next request.
TEST_F(ServerPageTest, NoRequestAfterTheAnswerThatEndsASessionFindsIt) {
  page("logout.csp", "<?cs set:Session.invalidate = \"yes\" ?>signed out");
  constexpr int kRounds = 200, kChecks = 8;
  int found = 0;
  for (int round = 0; round < kRounds; round++) {
    const std::string id = ask("GET", "/login").body;
    const std::string cookie = "Cookie: ysessionid=" + id + "\r\n";
    test::Fd logout = test::connectTo(4, port_);
    ASSERT_GE(logout.get(), 0);
    std::vector<test::Fd> checks;
    for (int i = 0; i < kChecks; i++) {
      checks.push_back(test::connectTo(4, port_));
      ASSERT_GE(checks.back().get(), 0);
    }
    const std::string request = "GET /logout.csp HTTP/1.1\r\nHost: localhost\r\n" + cookie + "\r\n";
    ASSERT_EQ(::send(logout.get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // Up to the last byte of the answer, which its length tells.
    std::string answer;
    for (size_t end = std::string::npos;;) {
      if (end == std::string::npos && answer.find("\r\n\r\n") != std::string::npos) {
        Reply head(answer);
        ASSERT_NE(head.header("Content-Length"), "<none>") << answer;
        end = answer.find("\r\n\r\n") + 4 + std::stoul(head.header("Content-Length"));
      }
      if (end != std::string::npos && answer.size() >= end) break;
      char bytes[4096];
      ASSERT_TRUE(test::pollFor(logout.get(), POLLIN)) << answer;
      ssize_t n = ::recv(logout.get(), bytes, sizeof bytes, 0);
      ASSERT_GT(n, 0) << answer;
      answer.append(bytes, static_cast<size_t>(n));
    }
    const std::string check = test::requestText(port_, "GET", "/check", cookie);
    for (const test::Fd &fd : checks)
      ASSERT_EQ(::send(fd.get(), check.data(), check.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(check.size()));
    for (const test::Fd &fd : checks) {
      Reply reply(test::readAll(fd.get()).first);
      ASSERT_EQ(reply.status, 200) << round;
      if (reply.body != "none") found++;
    }
  }
  EXPECT_EQ(found, 0) << "of " << kRounds * kChecks << " requests right after the sign-out";
}

// Each broken template is shown and logged, every time it is asked for. The
// engine drops the record of a block left open at the end of a template;
// the leak check at the program's exit tells whether the page frees it, and
// the address checker whether it frees a record the engine freed itself (the
// slots of blocks closed earlier, which another error leaves behind, also
// when its text quotes the words of the open block's).
TEST_F(ServerPageTest, TemplateErrorIsShownAndLogged) {
  const struct {
    const char *name;
    const char *text;
  } broken[] = {
      {"open-if.csp", "before <?cs if:Request.Method ?> never closed"},
      {"open-kept.csp", "<?cs if:Config.VarEscapeMode ?>kept, never closed"},
      {"open-two.csp", "<?cs each:item = Request.Param ?><?cs with:one = item ?>open"},
      {"closed-then-open.csp",
       "<?cs if:1 ?>a<?cs /if ?><?cs def:m() ?>b<?cs /def ?><?cs loop:i = 1, 2 ?>"},
      {"closed-then-unknown.csp", "<?cs if:1 ?>a<?cs /if ?><?cs bogus ?>"},
      {"closed-then-stray.csp", "<?cs each:x = Request.Param ?><?cs /each ?><?cs /if ?>"},
      // Another error whose text quotes the words of a block left open.
      {"quotes-open.csp",
       "<?cs if:1 ?>a<?cs /if ?><?cs each:x = Request.Param ?><?cs /each ?>"
       "<?cs bogus ] Non-terminted IF clause?>"},
      {"quotes-open-var.csp", "<?cs if:1 ?>a<?cs /if ?><?cs var:] Non-terminted IF clause ?>"},
      {"included-open.csp", "<?cs if:1 ?>a<?cs /if ?><?cs include:\"open-if.csp\" ?>"},
      {"included-open-in-if.csp", "<?cs if:1 ?><?cs include:\"open-if.csp\" ?><?cs /if ?>"},
      {"open-four.csp", "<?cs if:1 ?><?cs each:x = Request.Param ?><?cs with:y = x ?><?cs if:2 ?>"},
  };
  for (const auto &b : broken) {
    SCOPED_TRACE(b.name);
    page(b.name, b.text);
    for (int time = 0; time < 2; time++) {
      Reply reply = ask("GET", std::string("/") + b.name);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body.rfind("ServerPage error:\r\n\r\n", 0), 0u);
      EXPECT_GT(reply.body.size(), strlen("ServerPage error:\r\n\r\n"));
    }
  }
  EXPECT_NE(errorLog().find("ServerPage error: "), std::string::npos);
  EXPECT_NE(errorLog().find("Non-terminted"), std::string::npos);
  EXPECT_NE(errorLog().find("bogus"), std::string::npos);
}

TEST_F(ServerPageTest, ChangedTemplateIsServedChanged) {
  page("changing.csp", "first <?cs var:Request.Param.v ?>");
  EXPECT_EQ(ask("GET", "/changing.csp?v=1").body, "first 1");
  EXPECT_EQ(ask("GET", "/changing.csp?v=2").body, "first 2");
  // The same size, so that only the modification time tells.
  auto when = std::filesystem::last_write_time(docs_ + "/changing.csp");
  page("changing.csp", "again <?cs var:Request.Param.v ?>");
  std::filesystem::last_write_time(docs_ + "/changing.csp", when + std::chrono::seconds(10));
  EXPECT_EQ(ask("GET", "/changing.csp?v=3").body, "again 3");
}

TEST_F(ServerPageTest, RemovedTemplateAnswersNotFound) {
  page("gone.csp", "here");
  ASSERT_EQ(ask("GET", "/gone.csp").status, 200);
  std::filesystem::remove(docs_ + "/gone.csp");
  Reply reply = ask("GET", "/gone.csp");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body.find("here"), std::string::npos);
}

// Every request resolves its template anew when the file on the way changed,
// so a name served once cannot lead out of the document base later.
TEST_F(ServerPageTest, TemplateOutsideTheDocumentBaseIsRefused) {
  test::writeFile(dir_.path("outside.csp"), "OUTSIDE");
  std::filesystem::create_directory(dir_.path("elsewhere"));
  test::writeFile(dir_.path("elsewhere/page.csp"), "OUTSIDE");
  std::filesystem::create_directories(docs_ + "/WEB-INF");
  std::filesystem::create_directories(docs_ + "/META-INF");
  test::writeFile(docs_ + "/WEB-INF/secret.csp", "SECRET");
  test::writeFile(docs_ + "/META-INF/secret.csp", "SECRET");
  namespace fs = std::filesystem;
  struct Case {
    const char *name;
    const char *path;                     // requested
    std::function<void()> before, after;  // the tree before the first and the second request
    int first;                            // status of the first request
  } cases[] = {
      {"link to a file outside", "/out.csp",
       [&] { fs::create_symlink(dir_.path("outside.csp"), docs_ + "/out.csp"); }, [] {}, 404},
      {"file replaced by a link outside", "/swapped.csp", [&] { page("swapped.csp", "INSIDE"); },
       [&] {
         fs::remove(docs_ + "/swapped.csp");
         fs::create_symlink(dir_.path("outside.csp"), docs_ + "/swapped.csp");
       },
       200},
      {"directory replaced by a link outside", "/sub/page.csp",
       [&] {
         fs::create_directory(docs_ + "/sub");
         page("sub/page.csp", "INSIDE");
       },
       [&] {
         fs::remove_all(docs_ + "/sub");
         fs::create_directory_symlink(dir_.path("elsewhere"), docs_ + "/sub");
       },
       200},
      {"link into WEB-INF", "/private.csp",
       [&] { fs::create_symlink(docs_ + "/WEB-INF/secret.csp", docs_ + "/private.csp"); }, [] {},
       404},
      {"link into META-INF", "/meta.csp",
       [&] { fs::create_symlink(docs_ + "/META-INF/secret.csp", docs_ + "/meta.csp"); }, [] {},
       404},
      {"WEB-INF itself", "/WEB-INF/secret.csp", [] {}, [] {}, 404},
      {"META-INF itself", "/META-INF/secret.csp", [] {}, [] {}, 404},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    Reply first = ask("GET", c.path);
    EXPECT_EQ(first.status, c.first);
    c.after();
    Reply second = ask("GET", c.path);
    EXPECT_EQ(second.status, 404);
    for (const Reply *reply : {&first, &second}) {
      EXPECT_EQ(reply->body.find("OUTSIDE"), std::string::npos);
      EXPECT_EQ(reply->body.find("SECRET"), std::string::npos);
    }
  }
  // A link that stays inside is followed.
  page("target.csp", "TARGET");
  fs::create_symlink(docs_ + "/target.csp", docs_ + "/alias.csp");
  Reply alias = ask("GET", "/alias.csp");
  EXPECT_EQ(alias.status, 200);
  EXPECT_EQ(alias.body, "TARGET");
}

// A kept parse renders each request's data alone: nothing a rendering set
// (values, loop variables) is left for the next one.
TEST_F(ServerPageTest, KeptTemplateRendersEachRequestAlone) {
  page("kept.csp",
       "<?cs set:Count = Count + 1 ?><?cs var:Request.Param.n ?>:<?cs var:Count ?>"
       "<?cs each:p = Request.Param ?>,<?cs name:p ?><?cs /each ?>");
  Reply first = ask("GET", "/kept.csp?n=1&a=x");
  EXPECT_EQ(first.body.rfind("1:1,", 0), 0u);
  EXPECT_NE(first.body.find(",a"), std::string::npos);
  EXPECT_EQ(ask("GET", "/kept.csp?n=2").body, "2:1,n");
  std::shared_ptr<TemplateCache::Template> kept =
      TemplateCache::getInstance().get((docs_ + "/kept.csp").c_str());
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->idle(), 1) << "parsed once and kept";
}

// Templates whose parse reads the request's data are parsed for every
// request, as are the files they include.
TEST_F(ServerPageTest, TemplatesThatReadDataWhileParsedAreParsedEachTime) {
  page("part.cs", "part one");
  page("including.csp", "[<?cs include:\"part.cs\" ?>]");
  page("evaluating.csp", "[<?cs evar:Request.Param.t ?>]");
  EXPECT_EQ(ask("GET", "/including.csp").body, "[part one]");
  EXPECT_EQ(ask("GET", "/evaluating.csp?t=a").body, "[a]");
  page("part.cs", "part two");
  EXPECT_EQ(ask("GET", "/including.csp").body, "[part two]");
  EXPECT_EQ(ask("GET", "/evaluating.csp?t=b").body, "[b]");
}

TEST_F(ServerPageTest, ManyThreadsRenderOneTemplate) {
  page("shared.csp",
       "<?cs set:Count = Count + 1 ?><?cs loop:i = 1, 3, 1 ?><?cs var:Request.Param.id ?>"
       "<?cs /loop ?>/<?cs var:Count ?>");
  constexpr int kThreads = 8;
  constexpr int kRequests = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; t++) {
    clients.emplace_back([&, t] {
      for (int r = 0; r < kRequests; r++) {
        std::string id = std::to_string(t * 1000 + r);
        Reply reply = ask("GET", "/shared.csp?id=" + id);
        if (reply.status != 200 || reply.body != id + id + id + "/1") wrong++;
      }
    });
  }
  for (std::thread &client : clients) client.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Renderings while the template is replaced see one version or the other,
// whole.
TEST_F(ServerPageTest, TemplateReplacedWhileRenderedServesWholeVersions) {
  const std::string versions[] = {"old <?cs var:Request.Param.id ?> old",
                                  "new one <?cs var:Request.Param.id ?> new one"};
  page("moving.csp", versions[0]);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; !done.load(); i++) {
      std::string next = docs_ + "/moving.next";
      test::writeFile(next, versions[i % 2]);
      std::filesystem::rename(next, docs_ + "/moving.csp");
    }
  });
  constexpr int kThreads = 4;
  constexpr int kRequests = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; t++) {
    clients.emplace_back([&, t] {
      for (int r = 0; r < kRequests; r++) {
        std::string id = std::to_string(t * 1000 + r);
        Reply reply = ask("GET", "/moving.csp?id=" + id);
        if (reply.body != "old " + id + " old" && reply.body != "new one " + id + " new one")
          wrong++;
      }
    });
  }
  for (std::thread &client : clients) client.join();
  done = true;
  writer.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The loop answers a page only when its template renders from memory: read
// since its file last changed, with nothing in it that reads files or repeats
// work as often as the request's data says.
TEST_F(ServerPageTest, OnlyPagesThatRenderFromMemoryAreAnsweredOnTheLoop) {
  page("plain.csp", "plain <?cs var:Request.Method ?> <?cs var:html_escape(Request.URI) ?>");
  page("cold.csp", "never asked for");
  page("part.cs", "part");
  page("loop.csp", "<?cs loop:i = 1, 2 ?>x<?cs /loop ?>");
  page("each.csp", "<?cs each:p = Request.Header ?>x<?cs /each ?>");
  page("call.csp", "<?cs def:m() ?>x<?cs /def ?><?cs call:m() ?>");
  page("lvar.csp", "<?cs lvar:Request.Method ?>");
  page("linclude.csp", "<?cs linclude:\"part.cs\" ?>");
  page("include.csp", "<?cs include:\"part.cs\" ?>");
  page("evar.csp", "<?cs evar:Request.Method ?>");
  page("status.csp", "<?cs set:Error.status_code = 403 ?>");
  std::filesystem::create_directory(docs_ + "/WEB-INF");
  page("WEB-INF/private.csp", "private");
  for (const char *path :
       {"/plain.csp", "/loop.csp", "/each.csp", "/call.csp", "/lvar.csp", "/linclude.csp",
        "/include.csp", "/evar.csp", "/status.csp", "/WEB-INF/private.csp", "/missing.csp"})
    ask("GET", path);

  struct Case {
    const char *method;
    const char *uri;
    bool onLoop;
  } cases[] = {
      {"GET", "/plain.csp", true},
      {"HEAD", "/plain.csp", true},
      {"POST", "/plain.csp", false},
      {"GET", "/cold.csp", false},
      {"GET", "/loop.csp", false},
      {"GET", "/each.csp", false},
      {"GET", "/call.csp", false},
      {"GET", "/lvar.csp", false},
      {"GET", "/linclude.csp", false},
      {"GET", "/include.csp", false},
      {"GET", "/evar.csp", false},
      {"GET", "/status.csp", false},
      {"GET", "/WEB-INF/private.csp", false},
      {"GET", "/missing.csp", false},
      {"GET", "/plain.csp/extra", false},  // path info
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.uri);
    EXPECT_EQ(onLoop(c.method, c.uri), c.onLoop);
    if (!c.onLoop) continue;
    // Answered here, as on a loop, the page is the one a worker gives.
    auto invoked = [&] {
      auto pass = passFor(c.method, c.uri);
      root_->invoke(pass->request, pass->response);
      return std::regex_replace(pass->output(), std::regex("Date: [^\r]*\r\n"), "");
    };
    std::string worker;
    std::thread([&] { worker = invoked(); }).join();
    std::string here = invoked();
    EXPECT_EQ(here, worker);
    EXPECT_NE(here.find("plain " + std::string(c.method) + " " + c.uri), std::string::npos) << here;
  }
}

// The built-in servlet sets the request's data only for templates that may
// read it, and lets a tree serve the next rendering only when no rendering
// can change it; the settings are there for all.
TEST_F(ServerPageTest, EachRenderingSeesTheDataItMayReadAndNoEarlierOne) {
  page("part.cs", "<?cs var:Request.Method ?>");
  struct Case {
    const char *name;
    const char *text;
    std::string body;
  } cases[] = {
      {"static.csp", "static text", "static text"},
      {"settings.csp", "<?cs var:hdf.loadpaths.0 ?>|<?cs var:Config.VarEscapeMode ?>",
       docs_ + "|html"},
      {"named.csp", "<?cs var:Request.Method ?>", "GET"},
      // A template made at rendering time from parts of the name.
      {"built.csp",
       "<?cs set:t = \"<\" + \"?cs var:Req\" + \"uest.Method ?\" + \">\" ?><?cs lvar:t ?>", "GET"},
      {"linked.csp", "<?cs linclude:\"part.cs\" ?>", "GET"},
      {"counting.csp", "<?cs set:Count = Count + 1 ?><?cs var:Count ?>", "1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    page(c.name, c.text);
    // Read anew, then kept.
    for (int i = 0; i < 3; i++) EXPECT_EQ(ask("GET", std::string("/") + c.name).body, c.body);
  }
}

// The loop's answer stats the template, so a change on disk shows at once;
// a template read anew that may no longer render from memory sends the
// requests after it to workers.
TEST_F(ServerPageTest, PageAnsweredOnTheLoopIsReloadedWhenItsFileChanges) {
  page("news.csp", "old <?cs var:Request.Param.v ?>");
  EXPECT_FALSE(onLoop("GET", "/news.csp"));
  EXPECT_EQ(ask("GET", "/news.csp?v=1").body, "old 1");
  ASSERT_TRUE(onLoop("GET", "/news.csp"));
  EXPECT_EQ(ask("GET", "/news.csp?v=2").body, "old 2");
  // The same size, so that only the modification time tells.
  auto when = std::filesystem::last_write_time(docs_ + "/news.csp");
  page("news.csp", "new <?cs var:Request.Param.v ?>");
  std::filesystem::last_write_time(docs_ + "/news.csp", when + std::chrono::seconds(10));
  EXPECT_EQ(ask("GET", "/news.csp?v=3").body, "new 3");
  EXPECT_TRUE(onLoop("GET", "/news.csp"));
  page("news.csp", "<?cs loop:i = 1, 3 ?><?cs var:i ?><?cs /loop ?>");
  EXPECT_EQ(ask("GET", "/news.csp").body, "123");
  EXPECT_FALSE(onLoop("GET", "/news.csp"));
  std::filesystem::remove(docs_ + "/news.csp");
  EXPECT_EQ(ask("GET", "/news.csp").status, 404);
  EXPECT_FALSE(onLoop("GET", "/news.csp"));
}

// A page larger than the sockets hold, rendered on the loop at once, goes out
// as the client takes it, however slowly it reads.
TEST_F(ServerPageTest, LargePageFromTheLoopReachesASlowReaderWhole) {
  // Digits that compress only by half, so that both encodings are large.
  std::string text = test::randomBytes(4 << 20);
  for (char &c : text) c = static_cast<char>('0' + static_cast<unsigned char>(c) % 10);
  page("large.csp", text);
  Reply first = ask("GET", "/large.csp");
  ASSERT_EQ(first.status, 200);
  ASSERT_TRUE(onLoop("GET", "/large.csp"));
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    test::Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int small = 4096;
    ASSERT_EQ(setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    socklen_t length;
    struct sockaddr_storage server = test::loopback(4, port_, &length);
    ASSERT_EQ(connect(client.get(), reinterpret_cast<struct sockaddr *>(&server), length), 0);
    std::string request = "GET /large.csp HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                          std::string(gzip ? "Accept-Encoding: gzip\r\n" : "") + "\r\n";
    ASSERT_EQ(send(client.get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    Reply reply(test::readAll(client.get()).first);
    ASSERT_EQ(reply.status, 200);
    std::string body = gzip ? test::gunzip(reply.body) : reply.body;
    EXPECT_EQ(body.size(), text.size());
    EXPECT_TRUE(body == text);
  }
}

// A page made directly, with a response that has neither request nor stream.
class ServerPageDataTest : public test::ScratchDirTest {
 protected:
  void SetUp() override {
    test::ScratchDirTest::SetUp();
    Error::init(path("error.log").c_str());
    response_ = HttpResponse::alloc(&arena_);
    template_ = write("page.csp", "<?cs var:A ?>");
    page_ = ServerPage::alloc(&arena_, template_.c_str(), response_);
    ASSERT_NE(page_, nullptr);
  }
  void TearDown() override {
    if (page_) ServerPage::free(&page_);
    Error::destroy();
  }
  std::string errorLog() const { return test::fileContents(path("error.log")); }

  Arena arena_;
  HttpResponse *response_ = nullptr;
  std::string template_;
  ServerPage *page_ = nullptr;
};

TEST_F(ServerPageDataTest, SettersAndGetters) {
  EXPECT_FALSE(page_->add(nullptr, "x"));
  EXPECT_FALSE(page_->add("", "x"));
  EXPECT_TRUE(page_->add("A.b", "text"));
  EXPECT_STREQ(page_->get("A.b", "fallback"), "text");
  EXPECT_TRUE(page_->add("A.b", ""));  // the name stays, without value
  EXPECT_STREQ(page_->get("A.b", "fallback"), "fallback");
  EXPECT_STREQ(page_->get("Absent", "fallback"), "fallback");
  EXPECT_STREQ(page_->get(nullptr, "fallback"), "fallback");
  EXPECT_STREQ(page_->get("", "fallback"), "fallback");

  EXPECT_FALSE(page_->addInt(nullptr, 1));
  EXPECT_FALSE(page_->addInt("", 1));
  EXPECT_TRUE(page_->addInt("N", -42));
  EXPECT_EQ(page_->getInt("N", 0), -42);
  EXPECT_EQ(page_->getInt("Absent", 7), 7);
  EXPECT_EQ(page_->getInt(nullptr, 7), 7);

  EXPECT_FALSE(page_->vadd(nullptr));
  EXPECT_TRUE(page_->vadd("V.%s=%d", "x", 5));
  EXPECT_STREQ(page_->get("V.x", nullptr), "5");

  EXPECT_FALSE(page_->loadFromString(nullptr));
  EXPECT_FALSE(page_->loadFromString(""));
  EXPECT_TRUE(page_->loadFromString("L {\n  one = 1\n  two = 2\n}\n"));
  EXPECT_EQ(page_->getInt("L.two", 0), 2);
  write("data.hdf", "F.loaded = yes\n");
  EXPECT_TRUE(page_->loadFromFile(path("data.hdf").c_str()));
  EXPECT_STREQ(page_->get("F.loaded", nullptr), "yes");
  EXPECT_FALSE(page_->loadFromFile(nullptr));
  EXPECT_EQ(errorLog(), "");
}

TEST_F(ServerPageDataTest, DataErrorsAreLoggedWithTheTemplatePath) {
  std::string prefix = "ServerPage '" + template_ + "' error -- ";
  struct Case {
    const char *operation;
    std::function<bool()> call;
  } cases[] = {
      {"loadFromString", [&] { return page_->loadFromString("a b c\n"); }},
      {"loadFromFile", [&] { return page_->loadFromFile(path("absent.hdf").c_str()); }},
      {"vadd", [&] { return page_->vadd("%s", "no equals sign"); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.operation);
    std::string log = path(std::string(c.operation) + ".log");
    Error::init(log.c_str());
    EXPECT_FALSE(c.call());
    EXPECT_NE(test::fileContents(log).find(prefix), std::string::npos);
  }
}

TEST_F(ServerPageDataTest, MakingAndFreeingCheckTheirArguments) {
  EXPECT_EQ(ServerPage::alloc(&arena_, path("absent.csp").c_str(), response_), nullptr);
  EXPECT_NE(errorLog().find("ServerPage: cannot read ServerPage template '" + path("absent.csp") +
                            "' -- No such file or directory\n"),
            std::string::npos);
  EXPECT_EQ(ServerPage::alloc(&arena_, nullptr, response_), nullptr);
  EXPECT_NE(errorLog().find("ServerPage: cannot read ServerPage template 'null' -- "),
            std::string::npos);
  EXPECT_EQ(messageOf([&] { ServerPage::alloc(&arena_, template_.c_str(), nullptr); }),
            "The response is missing");
  EXPECT_EQ(messageOf([&] { ServerPage::alloc(nullptr, template_.c_str(), response_); }),
            "The page is given no arena");
  EXPECT_EQ(messageOf([] { ServerPage::free(nullptr); }), "There is no page to free");
  ServerPage *none = nullptr;
  EXPECT_EQ(messageOf([&] { ServerPage::free(&none); }), "There is no page to free");
  ServerPage::free(&page_);
  EXPECT_EQ(page_, nullptr);
}

}  // namespace
}  // namespace yurn
