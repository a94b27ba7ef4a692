/*
 * Fills request objects through their setters and reads back what they derive: URLs, numbers,
 * parts, sessions, principals and dispatchers. The base fixture opens one exchange over a
 * socketpair and borrows its request; further requests and parts come from the same arena. A
 * derived fixture joins that request to a context with a running session manager, and its tests
 * end the request to compare reference counts before and after. Names are looked up without regard
 * to case and repeated names come back newest first, which many expected values here rest on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NetSupport.hpp"
#include "ServletSupport.hpp"
#include "TestSupport.hpp"
#include "filter/RequestDispatcher.hpp"
#include "http/HttpConnector.hpp"
#include "http/HttpExchange.hpp"
#include "http/HttpLexer.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpSession.hpp"
#include "http/HttpStore.hpp"
#include "http/Part.hpp"
#include "http/Principal.hpp"
#include "kernel/Context.hpp"
#include "kernel/SessionManager.hpp"
#include "net/InetAddress.hpp"
#include "server/Builtins.hpp"

namespace yurn {
namespace {

using test::messageOf;

// The request of an exchange on a connection made from a socketpair whose
// listening port is 8080.
class HttpRequestTest : public testing::Test {
 protected:
  // The exchange works on the connection by reference, so the fixture keeps both, and the client
  // end with them. The protocol is set by hand because no request line is parsed here.
  HttpRequestTest() {
    test::Connected made = test::connected();
    client_ = std::move(made.client);
    connection_ = std::move(made.connection);
    exchange_ = std::make_unique<HttpExchange>(*connection_);
    request = exchange_->getRequest();
    request->setProtocol("HTTP/1.1");
  }

  Arena *arena() { return exchange_->getArena(); }
  HttpExchange &exchange() { return *exchange_; }
  // A fresh request on the same connection.
  HttpRequest *another() {
    // The connection has to be handed over: a request allocated without it answers "" for the
    // remote address and -1 for the remote port.
    HttpRequest *r = HttpRequest::alloc(arena());
    r->setInetAddress(connection_.get());
    return r;
  }
  // body as the request's store, kept in memory up to bufferLimit bytes.
  void giveBody(HttpBodyType type, const std::string &body, int bufferLimit = 32768,
                int64_t limit = 1 << 20) {
    // The asserts leave only this helper, not the test that called it, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE. The store is written to its declared length and closed before the
    // request gets it.
    HttpStore *store = HttpStore::alloc(exchange(), type, static_cast<int64_t>(body.size()),
                                        bufferLimit, 0, limit);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->write(body.data(), static_cast<int64_t>(body.size())));
    ASSERT_TRUE(store->close());
    request->setStore(store);
  }
  // All values of a list.
  static std::vector<std::string> strings(const std::vector<std::string_view> &values) {
    return {values.begin(), values.end()};
  }

  // Borrowed from exchange_ and never deleted by a test.
  HttpRequest *request;

 private:
  // Members are destroyed in reverse order: the exchange first, then the connection it refers to,
  // then the client end. Keep this order of declaration.
  test::Fd client_;
  std::unique_ptr<InetAddress> connection_;
  std::unique_ptr<HttpExchange> exchange_;
};

TEST_F(HttpRequestTest, MethodNames) {
  // Indexed by the method number. 0 to 6 have names; 7 is just above the range and index 8 stands
  // for -1, just below it, so both edges must give "?".
  const char *names[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "TRACE", "OPTIONS", "?", "?"};
  for (int method = 0; method < 9; method++) {
    request->setMethod(method == 8 ? -1 : method);
    EXPECT_EQ(request->getMethod(), names[method]) << method;
  }
}

TEST_F(HttpRequestTest, ServerURLAndRequestURL) {
  // A null scheme leaves the request's own, and port 0 lets the connection's 8080 show. Port 80 is
  // dropped from an http URL, while 443 stays in the https one. The host is lowered from
  // Example.ORG, and each space in the path becomes a plus, so "/a b/c d" ends as "/a+b/c+d".
  struct Case {
    const char *scheme;
    int port;
    const char *path;
    const char *serverURL;
    const char *requestURL;
  } cases[] = {
      {"https", 443, "/a", "https://example.org:443", "https://example.org:443/a"},
      {"http", 80, "/a b/c d", "http://example.org", "http://example.org/a+b/c+d"},
      {nullptr, 0, "/", "http://example.org:8080", "http://example.org:8080/"},
  };
  for (const Case &c : cases) {
    HttpRequest *r = another();
    r->setServerName("Example.ORG");
    if (c.scheme) r->setScheme(c.scheme);
    r->setServerPort(c.port);
    r->setRequestURI(c.path);
    EXPECT_EQ(r->getServerURL(), c.serverURL);
    EXPECT_EQ(r->getRequestURL(), c.requestURL);
  }
  // With no port set at all, the answer is the connection's listening port too.
  EXPECT_EQ(another()->getServerPort(), 8080);
}

// Each request reads the connection's addresses once into its own arena, so
// that a view stays as it was while other requests on the connection read
// them again.
TEST_F(HttpRequestTest, AddressViewsAreTheRequestsOwnUntilItEnds) {
  std::string_view remote = request->getRemoteAddr();
  EXPECT_EQ(remote, "127.0.0.1");
  HttpRequest *other = another();
  EXPECT_EQ(other->getRemoteAddr(), "127.0.0.1");
  // Compares addresses, not text: equal text at two places shows that the second request made its
  // own copy, and the next line that the first request's copy did not move.
  EXPECT_NE(other->getRemoteAddr().data(), remote.data());
  EXPECT_EQ(request->getRemoteAddr().data(), remote.data());
  EXPECT_EQ(remote, "127.0.0.1");
  // No connection is set on this one, so there is no address to read.
  HttpRequest *unconnected = HttpRequest::alloc(arena());
  EXPECT_EQ(unconnected->getRemoteAddr(), "");
  EXPECT_EQ(unconnected->getRemotePort(), -1);
}

TEST_F(HttpRequestTest, SchemeFollowsOverrideThenConnector) {
  // Without an override the scheme is worked out at each call: changing the connector alone turns
  // the answer from http to https.
  HttpConnector connector;
  request->setConnector(&connector);
  EXPECT_EQ(request->getScheme(), "http");
  connector.setSecure(true);
  EXPECT_EQ(request->getScheme(), "https");
  // The override also decides isSecure(), which is false here although the connector is secure.
  request->setScheme("http");
  EXPECT_EQ(request->getScheme(), "http");
  EXPECT_FALSE(request->isSecure());
}

TEST_F(HttpRequestTest, QueryStringIsRebuiltFromTheParameters) {
  // Without parameters there is no query string at all, which is not the same as an empty one.
  EXPECT_EQ(request->getQueryString(), std::nullopt);
  HttpRequest *r = another();
  // Added as a, b, b, c, so the names come out as c, b, a, and b's values as "z&" before "x y".
  // Nothing is encoded: the ampersand in the value stands next to the separator, which gives
  // "z&&".
  r->addParameter("a", "1");
  r->addParameter("b", "x y");
  r->addParameter("b", "z&");
  r->addParameter("c", "");
  // Newest name first, its newest value first; values as stored.
  EXPECT_EQ(r->getQueryString(), "c=&b=z&&b=x y&a=1");
  r->addParameter("d", "later");
  EXPECT_EQ(r->getQueryString(), "c=&b=z&&b=x y&a=1") << "computed once";
}

TEST_F(HttpRequestTest, ParameterLookups) {
  // The name keeps its spelling in getParameterNames() but is found as ROW3 and row3.
  request->addParameter("Row3", "42");
  // Above 2147483647, the largest 32-bit int, so it can be read as a long long while
  // getIntParameter must raise instead of cutting it short.
  request->addParameter("big", "9000000000");
  request->addParameter("word", "abc");
  request->addParameter("empty", "");
  request->addParameter("multi", "one");
  request->addParameter("multi", "two");
  EXPECT_EQ(request->getParameter("ROW3"), "42");
  EXPECT_EQ(request->getParameter("absent"), std::nullopt);
  EXPECT_EQ(request->getParameter("empty"), "") << "present and empty is not absent";
  EXPECT_EQ(request->getIntParameter("row3"), 42);
  // An absent number gives -1 without raising. Only a parameter that is present and cannot be
  // converted raises.
  EXPECT_EQ(request->getIntParameter("absent"), -1);
  EXPECT_EQ(request->getLLongParameter("big"), 9000000000LL);
  EXPECT_EQ(request->getLLongParameter("absent"), -1);
  // The default replaces an empty value as well as an absent one, while getParameter() keeps the
  // two apart.
  EXPECT_EQ(request->getParameterDefault("empty", "fallback"), "fallback");
  EXPECT_EQ(request->getParameterDefault("absent", "fallback"), "fallback");
  EXPECT_EQ(request->getParameterDefault("word", "fallback"), "abc");
  EXPECT_EQ(strings(request->getParameterValues("MULTI")),
            (std::vector<std::string>{"two", "one"}));
  EXPECT_TRUE(request->getParameterValues("absent").empty());
  // A name with several values is listed once, here multi with its two.
  EXPECT_EQ(strings(request->getParameterNames()),
            (std::vector<std::string>{"multi", "empty", "word", "big", "Row3"}));
  // The message quotes the value that failed, except that an empty value is reported as null.
  struct Case {
    std::function<void()> call;
    const char *message;
  } cases[] = {
      {[this] { request->getIntParameter("word"); }, "For input string abc"},
      {[this] { request->getIntParameter("empty"); }, "For input string null"},
      {[this] { request->getIntParameter("big"); }, "For input string 9000000000"},
      {[this] { request->getLLongParameter("word"); }, "For input string abc"},
  };
  for (const Case &c : cases) EXPECT_EQ(messageOf<NumberFormatException>(c.call), c.message);
}

TEST_F(HttpRequestTest, HeaderLookups) {
  // Writable arrays, so that the text can be overwritten after the call. The replacements are as
  // long as the originals, six and nine characters, and therefore fit.
  char name[] = "Accept";
  char value[] = "text/html";
  request->addHeader(name, value);
  strcpy(name, "xxxxxx");  // copies were taken
  strcpy(value, "xxxxxxxxx");
  // Another value of the same header despite the different case. As the newest it is what
  // getHeader() returns.
  request->addHeader("accept", "application/json");
  request->addHeader("Content-type", "text/xml");
  request->addHeader("Content-Length", "12");
  request->addHeader("If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT");
  request->addHeader("X-Bad", "twelve");
  request->addHeader("Authorization", "Basic eDp5");
  EXPECT_EQ(request->getHeader("ACCEPT"), "application/json");
  EXPECT_EQ(strings(request->getHeaderValues("Accept")),
            (std::vector<std::string>{"application/json", "text/html"}));
  EXPECT_TRUE(request->getHeaderValues("Absent").empty());
  EXPECT_TRUE(request->containsHeader("accept"));
  // Older values are searched too: text/html was added before application/json and is still found.
  EXPECT_TRUE(request->containsHeaderValue("Accept", "TEXT/HTML"));
  EXPECT_FALSE(request->containsHeaderValue("Accept", "image"));
  EXPECT_EQ(request->getContentType(), "text/xml");
  EXPECT_EQ(request->getAuthorization(), "Basic eDp5");
  EXPECT_EQ(request->getIntHeader("Content-Length"), 12);
  EXPECT_EQ(request->getIntHeader("Absent"), -1);
  EXPECT_EQ(messageOf<NumberFormatException>([this] { request->getIntHeader("X-Bad"); }),
            "For input string twelve");
  // Seconds since the start of 1970, UTC. Text that is no date gives -1, unlike getIntHeader(),
  // which raises for the same X-Bad value.
  EXPECT_EQ(request->getDateHeader("If-Modified-Since"), 784111777);
  EXPECT_EQ(request->getDateHeader("X-Bad"), -1);
  EXPECT_EQ(request->getDateHeader("Absent"), -1);
  EXPECT_EQ(request->getHeaderNames()[0], std::string("Authorization"));
}

TEST_F(HttpRequestTest, Attributes) {
  // Stored as the text "3". Setting the name again adds a value in front and does not replace the
  // old one, so both are listed afterwards.
  request->setIntAttribute("count", 3);
  request->setAttribute("count", "four");
  EXPECT_EQ(request->getAttribute("COUNT"), "four");
  EXPECT_EQ(strings(request->getAttributeValues("count")), (std::vector<std::string>{"four", "3"}));
  EXPECT_EQ(strings(request->getAttributeNames()), std::vector<std::string>{"count"});
  // Takes away all values of the name. If only the newest went, the lookup below would find "3".
  request->removeAttribute("Count");
  EXPECT_EQ(request->getAttribute("count"), std::nullopt);
}

TEST_F(HttpRequestTest, StringsAreArenaCopies) {
  // One buffer serves both setters to show the difference: the server name is lowered, the URI
  // keeps its case. Overwriting the buffer must change neither.
  char text[] = "Mixed.Case.Host";
  request->setServerName(text);
  request->setRequestURI(text);
  strcpy(text, "changed");
  EXPECT_EQ(request->getServerName(), "mixed.case.host");
  EXPECT_EQ(request->getRequestURI(), "Mixed.Case.Host");
}

TEST_F(HttpRequestTest, FormBodyIsParsedOnceWhicheverComesFirst) {
  const std::string body = "a=1&b=x+y";
  ASSERT_NO_FATAL_FAILURE(giveBody(kBodyForm, body));
  request->parseStore();
  // A second parse must find nothing to do. Otherwise a would have the values 1 and 1, and the
  // check for exactly one value below would fail.
  request->parseStore();
  // A form gives parameters and no parts. Asking for parts after the parse must not add the fields
  // a second time either.
  EXPECT_TRUE(request->getParts().length() == 0);
  EXPECT_EQ(request->getPart("a"), nullptr);
  EXPECT_EQ(strings(request->getParameterValues("a")), std::vector<std::string>{"1"});
  EXPECT_EQ(request->getParameter("b"), "x y");
}

// A form of 100,000 fields, each with a name of its own: the parameter map
// looks at a few names per field, not at every name before it.
TEST_F(HttpRequestTest, FormBodyOfManyNamesIsParsedInLinearWork) {
  // The body runs f0=0&f1=1 and so on, about 1.28 million bytes. That is more than giveBody's
  // default limit of 1048576, hence the larger one, and a buffer limit equal to the size keeps it
  // in memory.
  constexpr int kFields = 100000;
  std::string body;
  for (int i = 0; i < kFields; i++)
    body += (i ? "&f" : "f") + std::to_string(i) + "=" + std::to_string(i);
  ASSERT_NO_FATAL_FAILURE(giveBody(kBodyForm, body, static_cast<int>(body.size()), 1 << 30));
  // Exactly as many as there are fields: reaching the bound is allowed, only going over it sets
  // hasTooManyParameters().
  request->setMaxParameters(kFields);
  request->parseStore();
  EXPECT_FALSE(request->hasTooManyParameters());
  Map<> &parameters = request->getParameterMap();
  EXPECT_EQ(parameters.length(), kFields);
  // At most 200000 comparisons. Looking at every earlier name for each field would take about five
  // billion. The count is read before the lookups below, so that they cannot add to it.
  EXPECT_LE(parameters.comparisons(), 2u * kFields);
  EXPECT_EQ(request->getParameter("F0"), "0");
  EXPECT_EQ(request->getBodyParameter("f99999"), "99999");
  EXPECT_EQ(strings(request->getParameterNames()).front(), "f99999");
}

// URL and body parameters count together, repeated names too; the form stops
// at the first one over the bound.
TEST_F(HttpRequestTest, ParametersStopAtTheRequestsBound) {
  // The URL's a is the first, the body's a the second and b the third. c would be the fourth, so
  // it is left out, and d after it.
  request->setMaxParameters(3);
  request->addParameter("a", "url");
  const std::string body = "a=1&b=2&c=3&d=4";
  ASSERT_NO_FATAL_FAILURE(giveBody(kBodyForm, body));
  request->parseStore();
  EXPECT_TRUE(request->hasTooManyParameters());
  // The body is parsed after the URL parameter was added, so its value is the newer one and comes
  // first.
  EXPECT_EQ(strings(request->getParameterValues("a")), (std::vector<std::string>{"1", "url"}));
  EXPECT_EQ(request->getParameter("b"), "2");
  EXPECT_EQ(request->getParameter("c"), std::nullopt);
  EXPECT_EQ(request->getParameter("d"), std::nullopt);
}

TEST_F(HttpRequestTest, JsonBodyBecomesOnePartOnFirstUse) {
  const std::string body = "{\"a\":1}";
  ASSERT_NO_FATAL_FAILURE(giveBody(kBodyJson, body));
  request->parseStore();  // not a form: left for the parts
  // The first lookup makes the part, under the fixed name json. Counting the parts afterwards must
  // not make another.
  Part *part = request->getPart("json");
  ASSERT_NE(part, nullptr);
  EXPECT_STREQ(part->getContentAsString(), body.c_str());
  EXPECT_EQ(request->getParts().length(), 1);
}

TEST_F(HttpRequestTest, PartsAreNewestFirst) {
  Part *first = Part::alloc(arena());
  // The two names are the same when case is ignored. The later part hides the earlier one from
  // getPart(), but both stay in the list.
  first->setName("file");
  Part *second = Part::alloc(arena());
  second->setName("FILE");
  request->addPart(first);
  request->addPart(second);
  EXPECT_EQ(request->getPart("file"), second);
  EXPECT_EQ(request->getParts().length(), 2);
}

TEST_F(HttpRequestTest, NullArgumentsRaise) {
  // An AssertException that names what is missing.
  struct Case {
    std::function<void()> call;
    const char *missing;
  } cases[] = {
      {[this] { request->setContext(nullptr); }, "context"},
      {[this] { request->setResponse(nullptr); }, "response"},
      {[this] { request->addCookie(nullptr); }, "cookie"},
      {[this] { request->addPart(nullptr); }, "part"},
      {[] { HttpRequest::alloc(nullptr); }, "arena"},
  };
  // Only the missing argument's name is looked for, so the rest of the message is free to change.
  for (const Case &c : cases) EXPECT_THAT(messageOf(c.call), testing::HasSubstr(c.missing));
}

TEST_F(HttpRequestTest, WithoutContextThereIsNoSessionPrincipalOrDispatcher) {
  // An id is set so that the empty answers below come from the missing context and not from a
  // missing id. Even getSession(true) cannot create anything then.
  request->setRequestSessionId("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(request->getSession(true), nullptr);
  EXPECT_EQ(request->getUserPrincipal(), nullptr);
  EXPECT_EQ(request->getRemoteUser(), std::nullopt);
  EXPECT_FALSE(request->isUserInRole("admin"));
  EXPECT_EQ(request->getAuthType(), std::nullopt);
  EXPECT_EQ(request->getRequestDispatcher("/x"), nullptr);
  request->log("%s", "no logger: nothing happens");
}

// A request of a context with sessions.
class HttpRequestSessionTest : public HttpRequestTest {
 protected:
  // The base constructor has already made the request. Here it gets a context whose session
  // manager is running, without which getSession() and getRequestDispatcher() return null.
  HttpRequestSessionTest() {
    Builtins::install(context_);
    context_.activateSessionManager();
    request->setContext(&context_);
  }
  // Ended before the context and its manager go.
  ~HttpRequestSessionTest() override { HttpExchange::end(*request, nullptr); }
  SessionManager *manager() { return context_.getSessionManager(); }
  // A session made by an earlier request that has ended.
  std::shared_ptr<HttpSession> earlierSession() {
    std::shared_ptr<HttpSession> session = manager()->createSession();
    // A new session counts its creator as a user. Giving that count back leaves zero, the state
    // after the earlier request's end, so a test sees 1 once its own request joins.
    session->decrement();
    return session;
  }

  // Members of the derived class are destroyed before those of the base, so the context goes
  // before the exchange. That is why the destructor ends the request first.
  Context context_;
};

TEST_F(HttpRequestSessionTest, SessionIsCreatedOnlyWhenAsked) {
  EXPECT_EQ(request->getSession(false), nullptr);
  EXPECT_EQ(manager()->getSessionCount(), 0);
  HttpSession *session = request->getSession(true);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(manager()->getSessionCount(), 1);
  EXPECT_EQ(request->getRequestSessionId(), session->getId());
  // The new id counts as one from a cookie although the client has sent none yet.
  EXPECT_TRUE(request->isRequestedSessionIdFromCookie());
  EXPECT_FALSE(request->isRequestedSessionIdFromURL());
  // The request takes its count once: a second call returns the same session and the count stays
  // at 1.
  EXPECT_EQ(request->getSession(true), session);
  EXPECT_EQ(session->refcount(), 1);
  HttpExchange::end(*request, nullptr);
  EXPECT_EQ(session->refcount(), 0);
}

TEST_F(HttpRequestSessionTest, RequestedSessionIsFoundAndHeldUntilTheEnd) {
  std::shared_ptr<HttpSession> session = earlierSession();
  request->setRequestSessionId(session->getId());
  request->setRequestedSessionURL(true);
  EXPECT_TRUE(request->isRequestedSessionIdFromURL());
  EXPECT_EQ(request->getSession(false), session.get());
  EXPECT_EQ(session->refcount(), 1);
  HttpExchange::end(*request, nullptr);
  // Ending twice must release once. A second release would take the count from 0 to -1. The
  // destructor ends the request yet again.
  HttpExchange::end(*request, nullptr);
  EXPECT_EQ(session->refcount(), 0);
}

TEST_F(HttpRequestSessionTest, UnknownSessionIdCreatesOnlyWhenAsked) {
  // No session has this id. With false nothing is made; with true the new session's id replaces
  // the requested one, and the source changes from URL to cookie.
  request->setRequestSessionId("ffffffffffffffffffffffffffffffff");
  request->setRequestedSessionURL(true);
  EXPECT_EQ(request->getSession(false), nullptr);
  HttpSession *session = request->getSession(true);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(request->getRequestSessionId(), session->getId());
  EXPECT_TRUE(request->isRequestedSessionIdFromCookie());
}

TEST_F(HttpRequestSessionTest, SessionPrincipalIsCountedAndGivenBack) {
  std::shared_ptr<HttpSession> session = earlierSession();
  auto principal = std::make_shared<Principal>("ann");
  principal->addRole("admin");
  session->setPrincipal(principal);
  session->setAuthType("FORM");
  // Taken after the session got the principal, so that only the request's own count shows as a
  // difference.
  long sessionCount = principal->refcount();
  request->setRequestSessionId(session->getId());
  // Leads from the requested id to the session and on to its principal. The request holds the
  // principal from here on: several lookups follow, yet the count rises by just one.
  EXPECT_EQ(request->getRemoteUser(), "ann");
  EXPECT_TRUE(request->isUserInRole("admin"));
  EXPECT_FALSE(request->isUserInRole("guest"));
  EXPECT_EQ(request->getAuthType(), "FORM");
  EXPECT_EQ(principal->refcount(), sessionCount + 1);
  HttpExchange::end(*request, nullptr);
  EXPECT_EQ(principal->refcount(), sessionCount);
}

TEST_F(HttpRequestSessionTest, PurgedPrincipalLogsTheSessionOut) {
  std::shared_ptr<HttpSession> session = earlierSession();
  auto principal = std::make_shared<Principal>("bob");
  session->setPrincipal(principal);
  principal->purge();
  // Taken after the purge. The lookup must refuse the principal, invalidate the session and leave
  // this count as it was.
  long before = principal->refcount();
  request->setRequestSessionId(session->getId());
  EXPECT_EQ(request->getRemoteUser(), std::nullopt);
  EXPECT_FALSE(session->isValid());
  EXPECT_EQ(principal->refcount(), before);
}

TEST_F(HttpRequestSessionTest, AuthenticatorPrincipalWinsAndIsGivenBack) {
  auto first = std::make_shared<Principal>("carl");
  auto second = std::make_shared<Principal>("dora");
  // setUserPrincipal() takes over a count that the caller has already made, so increment() comes
  // before each call. The request gives it back when the principal is replaced or the request
  // ends.
  first->increment();
  request->setUserPrincipal(first);
  second->increment();
  request->setUserPrincipal(second);
  EXPECT_EQ(first->refcount(), 0) << "the replaced principal is given back";
  EXPECT_EQ(request->getRemoteUser(), "dora");
  HttpExchange::end(*request, nullptr);
  EXPECT_EQ(second->refcount(), 0);
}

TEST_F(HttpRequestSessionTest, DispatcherPaths) {
  // The slash makes it kMaxPath + 1 characters long, one more than allowed. The other refusals are
  // for paths that do not begin with a slash, the empty one included.
  std::string tooLong = "/" + std::string(HttpRequest::kMaxPath, 'a');
  struct Case {
    const char *path;
    bool made;
  } cases[] = {{"relative", false}, {"", false}, {tooLong.c_str(), false}, {"/x", true}};
  for (const Case &c : cases)
    EXPECT_EQ(request->getRequestDispatcher(c.path) != nullptr, c.made)
        << std::string(c.path).substr(0, 20);
  // Of the refused paths this one is also reported on the debug output, and the text is compared
  // exactly.
  std::string debug = test::debugOutputOf(
      [&] { EXPECT_EQ(request->getRequestDispatcher(tooLong.c_str()), nullptr); });
  EXPECT_EQ(debug, "HttpRequest_getRequestDispatcher: path length exceeds PATH_MAX\n");
}

TEST_F(HttpRequestSessionTest, DispatchedRequestSharesStateWithItsCaller) {
  context_.setContextPath("/app");
  request->setContextPath("/app");
  request->setRequestURI("/app/list");
  request->addParameter("page", "1");
  // The part before the question mark is put behind the context path: /app and /login make
  // /app/login. The rest is decoded, so %2Flist becomes /list, and page=2 goes in front of the
  // caller's page=1.
  RequestDispatcher *dispatcher = request->getRequestDispatcher("/login?next=%2Flist&page=2");
  ASSERT_NE(dispatcher, nullptr);
  HttpRequest *target = dispatcher->getRequest();
  EXPECT_EQ(target->getRequestURI(), "/app/login");
  EXPECT_EQ(target->getAttribute("servlet.request_uri"), "/app/list");
  // The query went into the shared parameters.
  EXPECT_EQ(request->getParameter("next"), "/list");
  EXPECT_EQ(strings(request->getParameterValues("page")), (std::vector<std::string>{"2", "1"}));
  // A session made while dispatched is the caller's, announced and released
  // with it.
  HttpSession *session = target->getSession(true);
  ASSERT_NE(session, nullptr);
  // The caller finds the session without asking for a new one. The two requests together hold one
  // count, and ending the caller releases it.
  EXPECT_EQ(request->getSession(false), session);
  EXPECT_EQ(session->refcount(), 1);
  HttpExchange::end(*request, nullptr);
  EXPECT_EQ(session->refcount(), 0);
}

}  // namespace
}  // namespace yurn
