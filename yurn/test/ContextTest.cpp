/*
 * Checks how a Context turns a request into a servlet call: the path is mapped to a servlet, the
 * filters run in order, and the servlet or an error page answers. Requests are made in process
 * with Pass, which pairs a request with a response, so no connection is needed. Servlets and
 * filters leave marks in a shared Trace that a test empties before it reads. Further tests cover
 * the attributes, types, welcome files and real paths of the ServletContext, the start and stop of
 * a context, the question whether a request can be served without waiting, and many threads using
 * one context.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServletSupport.hpp"
#include "TestSupport.hpp"
#include "filter/Filter.hpp"
#include "filter/FilterChain.hpp"
#include "http/HttpSession.hpp"
#include "io/FileCache.hpp"
#include "io/FileInputStream.hpp"
#include "kernel/Config.hpp"
#include "kernel/Context.hpp"
#include "kernel/Loader.hpp"
#include "kernel/SecurityCollection.hpp"
#include "kernel/SecurityConstraint.hpp"
#include "kernel/ServletConfig.hpp"
#include "kernel/ServletContext.hpp"
#include "kernel/SessionManager.hpp"
#include "kernel/UserDirectory.hpp"
#include "kernel/Wrapper.hpp"
#include "server/Builtins.hpp"
#include "servlets/DefaultServlet.hpp"

using namespace yurn;
using namespace yurn::test;

namespace {

// A context as the front of the container makes it: with the built-ins.
class BuiltContext : public Context {
 public:
  BuiltContext() { Builtins::install(*this); }
};

// An in-process servlet without handlers of its own, named name and mapped at
// pattern.
Wrapper *idle(Context &context, const char *name, const char *pattern) {
  // The wrapper returned belongs to the context; callers here mostly ignore it and look the
  // servlet up by path.
  return context.addServlet(name, pattern, std::make_unique<IdleServlet>());
}

// Maps uri and checks the servlet ("(none)" for no servlet), the servlet
// path and the path info (NULL for none) the request got.
void expectMapping(Context &context, const char *uri, const char *servlet, const char *servletPath,
                   const char *pathInfo) {
  Pass pass(uri);
  // Besides finding the servlet, map() writes the servlet path and the path info into the request,
  // which the lines below read back.
  std::shared_ptr<Wrapper> mapped = context.map(pass.request, pass.response);
  EXPECT_STREQ(mapped ? mapped->getName() : "(none)", servlet) << uri;
  EXPECT_EQ(pass.request->getServletPath(), servletPath) << uri;
  EXPECT_EQ(pass.request->getPathInfo(), test::opt(pathInfo)) << uri;
}

TEST(ContextTest, PathsMapExactlyThenByLongestPrefixThenByExtensionThenToDefault) {
  BuiltContext context;
  idle(context, "Hosts", "/admin/hosts/*");
  idle(context, "Admin", "/admin/*");
  idle(context, "Index", "/index.csp");
  idle(context, "Exact", "/admin/hosts/exact");
  idle(context, "D", "*.d");
  struct Case {
    const char *uri, *servlet, *servletPath, *pathInfo;
  } cases[] = {
      {"/admin/hosts", "Hosts", "/admin/hosts", ""},
      {"/admin/hosts/list", "Hosts", "/admin/hosts", "/list"},
      {"/admin/hosts/", "Hosts", "/admin/hosts", "/"},
      {"/admin/hosts/a/b", "Hosts", "/admin/hosts", "/a/b"},
      {"/admin/other", "Admin", "/admin", "/other"},
      {"/admin/hosts/exact", "Exact", "/admin/hosts/exact", nullptr},
      {"/admin/hostsx", "Admin", "/admin", "/hostsx"},
      {"/adminx", "DefaultServlet", "/adminx", nullptr},
      {"/index.csp", "Index", "/index.csp", nullptr},
      {"/page.csp", "ServerPageServlet", "/page.csp", nullptr},
      {"/page.csp/extra", "ServerPageServlet", "/page.csp", "/extra"},
      // Only the first "." counts, also in a directory name.
      {"/dir.d/page.csp", "D", "/dir.d", "/page.csp"},
      {"/dir.x/page.csp", "DefaultServlet", "/dir.x/page.csp", nullptr},
      // A dot file has no extension.
      {"/.csp", "DefaultServlet", "/.csp", nullptr},
      {"/", "DefaultServlet", "/", nullptr},
      {"", "DefaultServlet", "", nullptr},
      {"/x", "DefaultServlet", "/x", nullptr},
  };
  for (const Case &c : cases) expectMapping(context, c.uri, c.servlet, c.servletPath, c.pathInfo);
}

TEST(ContextTest, SlashStarPassesAsPatternButIsNeverMatched) {
  BuiltContext context;
  idle(context, "All", "/*");
  expectMapping(context, "/page", "DefaultServlet", "/page", nullptr);
}

TEST(ContextTest, ContextPathIsCutFromTheRequestUri) {
  BuiltContext collector;
  collector.setContextPath("/collector");
  // What is left after the cut is mapped: "/" with the slash and an empty path without it. Both
  // reach the default servlet, but the servlet path keeps the difference.
  expectMapping(collector, "/collector/", "DefaultServlet", "/", nullptr);
  expectMapping(collector, "/collector", "DefaultServlet", "", nullptr);

  BuiltContext app;
  // The trailing blank and slash are dropped, so the stored path is "/app" and can be compared
  // with the start of a URI.
  app.setContextPath("/app/ ");
  EXPECT_STREQ(app.getContextPath(), "/app");
  idle(app, "Page", "/page");
  expectMapping(app, "/app/page", "Page", "/page", nullptr);

  // Mapping also records the context path in the request, which expectMapping does not look at.
  Pass pass("/app/page");
  app.map(pass.request, pass.response);
  EXPECT_EQ(pass.request->getContextPath(), "/app");
}

TEST(ContextTest, ArgumentsAreChecked) {
  // A bare context is enough: the arguments are refused before a host, a servlet or a request is
  // needed.
  Context context;
  struct Case {
    std::function<void()> call;
    const char *message;
  } cases[] = {
      {[&] { context.setContextPath("app"); },
       "Context path 'app' must be empty or start with '/'"},
      {[&] { context.setContextPath(nullptr); }, "Context path is missing"},
      {[&] { context.setDocBase(nullptr); }, "Document base is missing"},
      {[&] { context.setHost(nullptr); }, "The context is given no host"},
      {[&] { context.setErrorPage(404, nullptr); }, "Error page location is missing"},
      {[&] { context.addFilter(nullptr); }, "The filter object is missing"},
      {[&] { context.setLoginConfig(nullptr); }, "The login configuration is missing"},
      {[&] { context.log(nullptr); }, "Log format is missing"},
      {[&] { idle(context, nullptr, "/x"); }, "Servlet name is missing"},
      {[&] { idle(context, "X", nullptr); }, "URL pattern is missing"},
      {[&] { context.addServlet("X", "/x", std::unique_ptr<Servlet>(), 0); },
       "The servlet object is missing"},
      {[&] { context.addServletMapping(nullptr, "/x"); }, "Servlet name is missing"},
      {[&] { context.addServletMapping("X", nullptr); }, "URL pattern is missing"},
      {[&] { context.invoke(nullptr, nullptr); }, "The request is missing"},
      {[&] { context.dispatch(nullptr); }, "The request is missing"},
  };
  for (const Case &c : cases) EXPECT_EQ(messageOf(c.call), c.message);
}

TEST(ContextTest, ServletNamesMustBeSafeInAUrlWithoutDotOrSlash) {
  Context context;
  // Refused are the empty name, "." and "/", blanks, "%", "#", quotes and brackets, control
  // characters, and bytes beyond ASCII. The name can become a URL path by itself, as
  // createDefaultMapping() does in a later test.
  for (const char *name : {"", "a.b", "a/b", "a b", "a%20", "a#", "a\"", "a<", "a[", "a\\", "a^",
                           "a`", "a{", "a|", "a\x7f", "a\x01", "\xc3\xa9"}) {
    EXPECT_EQ(messageOf([&] { idle(context, name, "/x"); }),
              Str::format("Servlet name '%s' contains invalid characters", name));
  }
  // Punctuation that may stand in a URL path unescaped is allowed.
  for (const char *name : {"Stats", "a-b_c~", "a!$&'()*+,;=:@"}) {
    EXPECT_EQ(messageOf([&] { idle(context, name, "/x"); }), kNothingRaised) << name;
  }
}

TEST(ContextTest, PatternsMustBeAPathOrAnExtension) {
  BuiltContext context;
  // A path must begin with "/" and an extension pattern with "*."; after that an extension may
  // hold no slash, so "*.a/b" fails.
  for (const char *pattern : {"", "x", "*", "*.a/b", "x/*", ".csp"}) {
    EXPECT_EQ(messageOf([&] { context.addServletMapping("DefaultServlet", pattern); }),
              Str::format("Invalid URL pattern '%s'\n", pattern));
  }
  // The shortest forms are accepted too: "/" alone, and "*." with an empty extension.
  for (const char *pattern : {"/", "/*", "/a/b", "*.x", "*."}) {
    EXPECT_TRUE(context.addServletMapping("DefaultServlet", pattern)) << pattern;
  }
}

TEST(ContextTest, APatternMappedAgainNamesTheNewServletAndUnknownServletsChangeNothing) {
  Context context;
  idle(context, "First", "/page");
  idle(context, "Second", "/page");
  EXPECT_STREQ(context.getServletMapping("/page"), "Second");
  // An unknown servlet gives false and leaves the earlier mapping in place.
  EXPECT_FALSE(context.addServletMapping("Unknown", "/page"));
  // The servlet is looked up before the pattern is checked, so even a malformed pattern gives
  // false here and raises nothing.
  EXPECT_FALSE(context.addServletMapping("Unknown", "not a pattern"));
  EXPECT_STREQ(context.getServletMapping("/page"), "Second");
  // Maps the servlet at "/" followed by its name; for an unknown name no mapping is made.
  context.createDefaultMapping("First");
  EXPECT_STREQ(context.getServletMapping("/First"), "First");
  context.createDefaultMapping("Unknown");
  EXPECT_EQ(context.getServletMapping("/Unknown"), nullptr);
}

TEST(ContextTest, ErrorPagesAreFiledByStatus) {
  Context context;
  context.setErrorPage(404, "/404.csp");
  EXPECT_STREQ(context.getErrorPage(404), "/404.csp");
  EXPECT_EQ(context.getErrorPage(500), nullptr);
  // A second page for the same status replaces the first.
  context.setErrorPage(404, "/missing.csp");
  EXPECT_STREQ(context.getErrorPage(404), "/missing.csp");
  // Statuses are whole numbers, never cut to their first digits.
  context.setErrorPage(4040, "/other.csp");
  EXPECT_STREQ(context.getErrorPage(404), "/missing.csp");
}

TEST(ContextTest, NewContextHasTheBuiltInServletsAndTheAuthenticationFilter) {
  // The constructor alone gives an empty context. The default servlet, the server pages, the Auth
  // filter and the user directory come from Builtins::install.
  Context bare;
  EXPECT_EQ(bare.getServletMapping("/"), nullptr);
  EXPECT_EQ(bare.getFilters().length(), 0);
  EXPECT_EQ(bare.getUserDirectory(), nullptr);
  BuiltContext context;
  // -1 stands for a timeout that has not been set.
  EXPECT_EQ(context.getSessionTimeout(), -1);
  EXPECT_STREQ(context.getServletMapping("/"), "DefaultServlet");
  EXPECT_STREQ(context.getServletMapping("*.csp"), "ServerPageServlet");
  ASSERT_EQ(context.getFilters().length(), 1);
  EXPECT_STREQ((*context.getFilters().begin())->getName(), "Auth");
  EXPECT_NE(context.getUserDirectory(), nullptr);
  // There is no session manager until activateSessionManager() is called; the session counts below
  // then answer 0 and do not fail.
  EXPECT_EQ(context.getSessionManager(), nullptr);
  EXPECT_EQ(context.getActiveSessions(), 0);
  EXPECT_EQ(context.getMaxActiveSessions(), 0);
  context.log("%s", "nothing happens without a host\n");
}

// A filter that traces its name and the target servlet's, and lets the
// request go on.
std::unique_ptr<Filter> tracingFilter(const char *name) {
  // The lambda keeps the pointer and not a copy of the text, so name must outlive the filter; the
  // callers pass literals.
  return std::make_unique<FunctionFilter>(
      name, [name](HttpRequest &request, HttpResponse &response, FilterChain &chain) {
        Trace::add(std::string(name) + ">" + chain.servletName());
        // Hands the request on. A filter that left this out would end the request here, and
        // neither later filters nor the servlet would run.
        chain.doFilter(request, response);
      });
}

class InvokeTest : public testing::Test {
 protected:
  void SetUp() override {
    // Empties the trace of whatever earlier tests left in it.
    Trace::take();
    // Handlers for GET and POST and no others, so that a HEAD request can show what a missing
    // handler does.
    context_.addServlet("Page", "/page",
                        std::make_unique<FunctionServlet>(
                            [](HttpRequest &request, HttpResponse &) {
                              Trace::add("Page:" + std::string(request.getServletPath()));
                            },
                            [](HttpRequest &, HttpResponse &) { Trace::add("Page:POST"); }));
  }

  BuiltContext context_;
};

TEST_F(InvokeTest, FiltersRunInTheOrderAddedAfterAuthenticationThenTheServlet) {
  context_.addFilter(tracingFilter("First"));
  context_.addFilter(tracingFilter("Second"));
  std::vector<std::string> names;
  for (Filter *filter : context_.getFilters()) names.push_back(filter->getName());
  // Auth was added when the context was made, and the filters keep the order in which they were
  // added.
  EXPECT_EQ(names, (std::vector<std::string>{"Auth", "First", "Second"}));

  Pass pass("/page");
  context_.invoke(pass.request, pass.response);
  // The Auth filter runs as well but writes no trace, so the list begins with the first tracing
  // filter. Each filter can already name the target servlet, because mapping comes before the
  // chain.
  EXPECT_EQ(Trace::take(), (std::vector<std::string>{"First>Page", "Second>Page", "Page:/page"}));
  // invoke() also ties the servlet's configuration to the request.
  ASSERT_NE(pass.request->getServletConfig(), nullptr);
  EXPECT_STREQ(pass.request->getServletConfig()->getServletName(), "Page");
}

TEST_F(InvokeTest, MethodWithoutHandlerAnswers405AndClosesTheConnection) {
  Pass pass("/page", HttpRequest::kHead);
  context_.invoke(pass.request, pass.response);
  // The request is refused without any handler having run.
  EXPECT_TRUE(Trace::take().empty());
  EXPECT_EQ(pass.response->getStatus(), 405);
  EXPECT_EQ(pass.response->getHeader("Connection"), "close");
  EXPECT_NE(pass.output().find("Method: HEAD not allowed for this URL"), std::string::npos);
}

// Answers GET with the greeting it was made with; nothing else of its own.
class Greeter : public Servlet {
 public:
  // Keeps its own copy, so the caller's text may go.
  explicit Greeter(std::string greeting) : greeting_(std::move(greeting)) {}
  void doGet(HttpRequest &, HttpResponse &response) override {
    response.getOutputStream()->print("%s", greeting_.c_str());
  }

 private:
  // One instance answers all requests for its mapping, possibly on several threads at once, so its
  // state does not change after construction.
  const std::string greeting_;
};

TEST(ServletObjectTest, TwoInstancesOfOneClassAnswerEachWithItsOwnState) {
  // Two contexts hold the same class under the same name and pattern. What differs is the object,
  // so a state kept per class or per name would mix up the greetings.
  BuiltContext english;
  english.setContextPath("/en");
  english.addServlet("Greeter", "/greet", std::make_unique<Greeter>("hello"));
  BuiltContext french;
  french.setContextPath("/fr");
  french.addServlet("Greeter", "/greet", std::make_unique<Greeter>("bonjour"));
  struct Case {
    Context &context;
    const char *uri, *body;
  } cases[] = {{english, "/en/greet", "hello"}, {french, "/fr/greet", "bonjour"}};
  for (const Case &c : cases) {
    Pass pass(c.uri);
    c.context.invoke(pass.request, pass.response);
    EXPECT_EQ(pass.response->getStatus(), 200) << c.uri;
    Reply reply(pass.output());
    EXPECT_EQ(reply.body, c.body) << c.uri;
  }
}

TEST(ServletObjectTest, ClassOverridingOnlyGetAnswers405ToEveryOtherMethod) {
  BuiltContext context;
  Wrapper *greeter = context.addServlet("Greeter", "/greet", std::make_unique<Greeter>("hi"));
  // handlers() is a set of bits, one for each method the class overrides; here GET's alone may be
  // set.
  EXPECT_EQ(greeter->handlers(), static_cast<unsigned>(Servlet::kDoGet));
  for (int method : {HttpRequest::kPost, HttpRequest::kHead, HttpRequest::kPut,
                     HttpRequest::kDelete, HttpRequest::kTrace, HttpRequest::kOptions}) {
    Pass pass("/greet", method);
    context.invoke(pass.request, pass.response);
    EXPECT_EQ(pass.response->getStatus(), 405) << method;
    EXPECT_EQ(pass.response->getHeader("Connection"), "close") << method;
    // getMethod() need not give a text that ends in a null character, which %s needs, hence the
    // copy into a string.
    std::string expected = Str::format("Method: %s not allowed for this URL",
                                       std::string(pass.request->getMethod()).c_str());
    EXPECT_NE(pass.output().find(expected), std::string::npos) << method;
  }
}

TEST_F(InvokeTest, BuiltInServletsAnswerAMissingFileWith404) {
  // One path goes to the server page servlet and the other to the default servlet; neither finds a
  // file, as the context has no document base.
  for (const char *path : {"/index.csp", "/style.css"}) {
    Pass pass(path);
    context_.invoke(pass.request, pass.response);
    EXPECT_EQ(pass.response->getStatus(), 404) << path;
  }
}

TEST_F(InvokeTest, PathWhoseServletIsGoneAnswers404) {
  // Takes away the servlet while its patterns stay, so the path still leads to a name, but to one
  // that can no longer be found.
  context_.getLoader()->unLoad("DefaultServlet");
  Pass pass("/nothing/here");
  std::string debug = debugOutputOf([&] { context_.invoke(pass.request, pass.response); });
  EXPECT_EQ(debug, "Warning: [Context ] Cannot load servlet for URL '/nothing/here'\n");
  EXPECT_EQ(pass.response->getStatus(), 404);
  // Unlike the 405 above, this answer does not ask for the connection to be closed.
  EXPECT_EQ(pass.response->getHeader("Connection"), std::nullopt);
  EXPECT_NE(pass.output().find("The requested URL was not found on this server"),
            std::string::npos);
}

TEST_F(InvokeTest, DispatchMapsWithoutTouchingContextPathOrSession) {
  Pass pass("/page.csp/more");
  // dispatch() takes no response, yet it splits the path into servlet path and path info just as
  // map() does.
  std::shared_ptr<Wrapper> servlet = context_.dispatch(pass.request);
  ASSERT_NE(servlet, nullptr);
  EXPECT_STREQ(servlet->getName(), "ServerPageServlet");
  EXPECT_EQ(pass.request->getServletPath(), "/page.csp");
  EXPECT_EQ(pass.request->getPathInfo(), "/more");
  EXPECT_EQ(pass.request->getContextPath(), "");
}

TEST_F(InvokeTest, MappingTouchesTheSessionExceptWhileForwardingOrIncluding) {
  context_.activateSessionManager();
  ASSERT_NE(context_.getSessionManager(), nullptr);
  std::string id;
  {
    // The request that creates the session ends with this block, so each case below finds it as a
    // later request would. The id is copied because it must outlive this request.
    Pass first("/page");
    first.request->setContext(&context_);
    HttpSession *session = first.request->getSession(true);
    ASSERT_NE(session, nullptr);
    id = session->getId();
  }
  // The order matters: a touch ends the session's being new for good, so the plain request comes
  // last. The two cases before it must leave the session new.
  struct Case {
    bool forwarding, including, newAfter;
  } cases[] = {{true, false, true}, {false, true, true}, {false, false, false}};
  for (const Case &c : cases) {
    Pass pass("/page");
    pass.request->setContext(&context_);
    // Stands in for the session id that a client sends back.
    pass.request->setRequestSessionId(id.c_str());
    pass.response->setProcessingForward(c.forwarding);
    pass.response->setProcessingInclude(c.including);
    context_.map(pass.request, pass.response);
    // false means that no session may be created, so a null here would show that the id was not
    // found.
    HttpSession *session = pass.request->getSession(false);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->isNew(), c.newAfter);
  }
}

TEST(ServletContextTest, AttributesAreBoundReplacedAndRemoved) {
  Context context;
  ServletContext &sc = *context.getServletContext();
  int one = 1, two = 2;
  // setAttribute() returns the value it replaces, and null when there was none. Setting null
  // removes the name. The pointers themselves are stored, so the values stay the caller's and must
  // live as long as they are bound.
  EXPECT_EQ(sc.setAttribute("n", &one), nullptr);
  EXPECT_EQ(sc.getAttribute("n"), &one);
  EXPECT_EQ(sc.setAttribute("n", &two), &one);
  EXPECT_EQ(sc.setAttribute("n", nullptr), &two);
  EXPECT_EQ(sc.getAttribute("n"), nullptr);
  EXPECT_EQ(sc.removeAttribute("n"), nullptr);
  EXPECT_EQ(sc.getContext(), &context);
  EXPECT_EQ(sc.getLoader(), context.getLoader());
  EXPECT_STREQ(ServletContext::getServerInfo(), "Yurn/2.1.1");
}

TEST(ServletContextTest, MimeTypesAreTheApplicationsOwnThenTheContainersDefaults) {
  Context context;
  ServletContext &sc = *context.getServletContext();
  // A default for the whole container, against the application's own types added below.
  Config::addMimeType("css", "text/css");
  sc.addMimeType("csp", "text/html");
  sc.addMimeType("CSS", "text/special");
  // The application's own extensions keep their case: "style.css" does not match "CSS" and falls
  // to the container's text/css, while "STYLE.CSS" matches it and gives text/special. Here the
  // last dot counts, so "archive.tar.csp" is a csp file.
  struct Case {
    const char *path, *type;
  } cases[] = {
      {"/index.csp", "text/html"}, {"/a/style.css", "text/css"}, {"/a/STYLE.CSS", "text/special"},
      {"/noextension", nullptr},   {"/dir.d/file", nullptr},     {"/archive.tar.csp", "text/html"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(sc.getMimeType(c.path), test::opt(c.type)) << c.path;
  }
}

TEST(ServletContextTest, WelcomeFilesAreTheLastAddedFirstElseTheDefaults) {
  Context context;
  ServletContext &sc = *context.getServletContext();
  std::vector<std::string_view> defaults;
  for (const char *name : Config::getWelcomeFiles()) defaults.emplace_back(name);
  EXPECT_EQ(sc.getWelcomeFiles(), defaults);
  // Once the application names a file of its own the defaults no longer count, and the newest name
  // is tried first.
  for (const char *name : {"a", "b", "c"}) sc.addWelcomeFile(name);
  std::vector<std::string> order;
  for (std::string_view name : sc.getWelcomeFiles()) order.emplace_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"}));
}

TEST(ServletContextTest, RealPathsResolveInsideTheDocumentBaseAndHideWebInf) {
  ScratchDir dir;
  ASSERT_TRUE(dir.made());
  std::filesystem::create_directories(dir.path("WEB-INF"));
  dir.write("WEB-INF/web.xml", "<web-app/>");
  dir.write("page.csp", "page");
  std::filesystem::create_symlink(dir.path("page.csp"), dir.path("link.csp"));
  Context context;
  ServletContext &sc = *context.getServletContext();
  EXPECT_EQ(sc.getRealPath("/page.csp"), std::nullopt);  // no document base yet
  context.setDocBase(dir.path().c_str());
  char base[PATH_MAX];
  // The expected paths are built on the resolved directory, because the scratch directory may
  // itself lie behind a symbolic link.
  ASSERT_NE(realpath(dir.path().c_str(), base), nullptr);
  // A link is answered with its target, "/link.csp" with "/page.csp". WEB-INF gives nothing under
  // any of the spellings listed, with a doubled slash, a "." segment or in lower case, and neither
  // do the paths with "..".
  struct Case {
    const char *path, *real;
  } cases[] = {
      {"/page.csp", "/page.csp"},     {"/link.csp", "/page.csp"},
      {"/./page.csp", "/page.csp"},   {"/missing.csp", nullptr},
      {"/WEB-INF/web.xml", nullptr},  {"/web-inf/web.xml", nullptr},
      {"//WEB-INF/web.xml", nullptr}, {"/./WEB-INF/web.xml", nullptr},
      {"/WEB-INF", nullptr},          {"/x/../page.csp", nullptr},
      {"/../page.csp", nullptr},
  };
  for (const Case &c : cases) {
    std::optional<std::string> real = sc.getRealPath(c.path);
    std::string expected = c.real ? std::string(base) + c.real : "(null)";
    EXPECT_EQ(real.value_or("(null)"), expected) << c.path;
  }
  std::unique_ptr<FileInputStream> in = sc.getResourceAsStream("/page.csp");
  ASSERT_NE(in, nullptr);
  // A missing file gives a null stream and no exception.
  EXPECT_EQ(sc.getResourceAsStream("/missing.csp"), nullptr);
  EXPECT_EQ(sc.getDocumentBase(), dir.path());
  EXPECT_EQ(sc.getContextPath(), "");
}

// A thread that serves no request (start-up, a task) resolves paths as well.
TEST(ServletContextTest, RealPathsNeedNoRequestArena) {
  ScratchDir dir;
  ASSERT_TRUE(dir.made());
  dir.write("page.csp", "page");
  // No Pass is made in this test, so nothing has set up a request on this thread.
  Context context;
  context.setDocBase(dir.path().c_str());
  char base[PATH_MAX];
  ASSERT_NE(realpath(dir.path().c_str(), base), nullptr);
  EXPECT_EQ(context.getServletContext()->getRealPath("/page.csp"), std::string(base) + "/page.csp");
}

TEST(ContextLifecycleTest, StartInitialisesServletsAndPassesSessionSettingsStopDestroys) {
  ScratchDir dir;
  ASSERT_TRUE(dir.made());
  Trace::take();
  BuiltContext context;
  // Trailing slashes are dropped from the document base, as the next line checks.
  context.setDocBase((dir.path() + "//").c_str());
  EXPECT_EQ(context.getDocBase(), dir.path());
  // Set before there is a session manager; the value has to reach it by the time the context has
  // started.
  context.setSessionTimeout(120);
  context.activateSessionManager();
  struct Counter : Servlet {
    void init(ServletConfig &config) override {
      Trace::add(std::string("init ") + config.getServletName());
    }
    void destroy() override { Trace::add("destroy"); }
  };
  context.addServlet("Counter", "/count", std::make_unique<Counter>());
  std::string started = debugOutputOf([&] { context.start(); });
  // The empty name is the context path of a root context, and "?" stands for the host that was
  // never set.
  EXPECT_NE(started.find("Context '' for Host '?' started\n"), std::string::npos);
  EXPECT_EQ(context.getSessionManager()->getMaxInactiveInterval(), 120);
  // One init call with the servlet's own name; the built-in servlets leave no trace here.
  EXPECT_EQ(Trace::take(), std::vector<std::string>{"init Counter"});
  std::string stopped = debugOutputOf([&] { context.stop(); });
  EXPECT_NE(stopped.find("Context '' for Host '?' stopped\n"), std::string::npos);
  EXPECT_EQ(Trace::take(), std::vector<std::string>{"destroy"});
  // Unloaded: its pattern now finds nothing.
  expectMapping(context, "/count", "(none)", "/count", nullptr);
}

// A user directory that has users and logs nobody in.
class NoLogins : public UserDirectory {
 public:
  dunnel::ConnectionPool *getDatabase() const noexcept override { return nullptr; }
  bool hasUsers() const noexcept override { return true; }
  std::shared_ptr<Principal> getPrincipal(const char *) override { return nullptr; }
  Login login(const char *, const char *, const char *) override { return {}; }
};

// Whether the context would serve method uri (with a session id when given)
// without waiting, asked as the connector asks before mapping.
bool nonBlocking(Context &context, const char *uri, int method = HttpRequest::kGet,
                 const char *sessionId = nullptr) {
  // The request is given its context but is not mapped, because the question is put before
  // mapping; isNonBlocking() has to judge from the URI, the method and the session id.
  Pass pass(uri, method);
  pass.request->setContext(&context);
  if (sessionId) pass.request->setRequestSessionId(sessionId);
  return context.isNonBlocking(*pass.request);
}

TEST(ContextNonBlockingTest, EverythingOnTheWayMustSaySo) {
  ScratchDir dir;
  ASSERT_TRUE(dir.made());
  std::filesystem::create_directories(dir.path("private"));
  std::filesystem::create_directories(dir.path("csrf"));
  for (const char *name : {"open.txt", "private/file.txt", "csrf/file.txt", "prefix.txt"})
    dir.write(name, "content");
  // A cache of its own keeps files cached elsewhere from changing the answers. It is declared
  // before the context, so it outlives the servlets that are handed it.
  FileCache cache;
  Context context;
  Builtins::install(context, cache);
  context.setDocBase(dir.path().c_str());
  context.addServlet("Echo", "/echo", calling([](HttpRequest *, HttpResponse *) {}));
  context.addServlet("Files", "/files/*", std::make_unique<DefaultServlet>(cache));
  // Served once on a worker, which caches them.
  for (const char *uri : {"/open.txt", "/private/file.txt", "/csrf/file.txt"}) {
    Pass pass(uri);
    pass.request->setContext(&context);
    pass.response->setContext(&context);
    context.invoke(pass.request, pass.response);
    // A file that failed here would not be in the cache, and the answers below would then mean
    // nothing.
    ASSERT_EQ(pass.response->getStatus(), 200) << uri;
  }
  // With no constraints yet, the cached files answer true for GET and HEAD. The two guarded
  // directories are listed to show that the later false comes from the constraint and not from the
  // file.
  struct Case {
    const char *uri;
    int method;
    bool nonBlocking;
  } open[] = {
      {"/open.txt", HttpRequest::kGet, true},
      {"/open.txt", HttpRequest::kHead, true},
      {"/open.txt", HttpRequest::kPost, false},
      {"/echo", HttpRequest::kGet, false},            // an application servlet
      {"/page.csp", HttpRequest::kGet, false},        // a server page
      {"/files/open.txt", HttpRequest::kGet, false},  // its servlet path is not the path
      {"/private/file.txt", HttpRequest::kGet, true},
      {"/csrf/file.txt", HttpRequest::kGet, true},
  };
  for (const Case &c : open)
    EXPECT_EQ(nonBlocking(context, c.uri, c.method), c.nonBlocking) << c.uri;

  NoLogins users;
  context.setUserDirectory(&users);
  // Collection and constraint come from the context's arena, so nothing here frees them.
  SecurityCollection *collection = SecurityCollection::alloc(context.getArena());
  collection->addPattern("/private/*");
  collection->addPatternWithCSRFProtection("/csrf/*");
  SecurityConstraint *constraint = SecurityConstraint::alloc(context.getArena());
  constraint->addCollection(collection);
  constraint->addAuthRole("admin");
  // Added once its patterns and its role are complete; from here on the two directories are
  // guarded.
  context.addSecurityConstraint(constraint);
  Case guarded[] = {
      {"/open.txt", HttpRequest::kGet, true},
      {"/private/file.txt", HttpRequest::kGet, false},  // the check asks for a login
      {"/csrf/file.txt", HttpRequest::kGet, false},     // the check looks at the session
      {"/y_security_check", HttpRequest::kGet, false},  // a login post falls under all
  };
  for (const Case &c : guarded)
    EXPECT_EQ(nonBlocking(context, c.uri, c.method), c.nonBlocking) << c.uri;

  // Finding a session may reach the session store.
  context.activateSessionManager();
  // An active session manager alone changes nothing; it takes a session id in the request to make
  // the answer false.
  EXPECT_TRUE(nonBlocking(context, "/open.txt"));
  EXPECT_FALSE(nonBlocking(context, "/open.txt", HttpRequest::kGet, "abc123"));

  // A filter that does not say it never waits.
  context.addFilter(std::make_unique<FunctionFilter>(
      "Pass", [](HttpRequest &request, HttpResponse &response, FilterChain &chain) {
        chain.doFilter(request, response);
      }));
  // One such filter turns the answer for a file that was served without waiting two checks before.
  // It stands at the end because filters apply to all later requests of the context.
  EXPECT_FALSE(nonBlocking(context, "/open.txt"));
}

TEST(ContextConcurrencyTest, ManyWorkersInvokeAtOnce) {
  // Static, so the handler can reach the counter without a capture, and atomic because the workers
  // raise it at the same time. The reset below keeps a repeated run of the test correct.
  static std::atomic<int> calls{0};
  calls = 0;
  BuiltContext context;
  context.addServlet("Count", "/count/*",
                     std::make_unique<FunctionServlet>([](HttpRequest &request, HttpResponse &) {
                       // Counts just the requests that were mapped to the right servlet path, so a
                       // path mixed up between threads shows as a lower sum.
                       if (request.getServletPath() == "/count") calls++;
                     }));
  constexpr int kThreads = 8, kRequests = 200;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; t++) {
    workers.emplace_back([&context] {
      for (int i = 0; i < kRequests; i++) {
        // Each request has its own Pass; the context with its mappings and filters is the one
        // thing the threads share.
        Pass pass("/count/item");
        context.invoke(pass.request, pass.response);
      }
    });
  }
  for (std::thread &worker : workers) worker.join();
  // Read after all workers have been joined: 8 threads with 200 requests each make 1600.
  EXPECT_EQ(calls.load(), kThreads * kRequests);
}

}  // namespace
