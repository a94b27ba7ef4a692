/*
 * Exercises a cookie in both directions: setters on an arena-allocated Cookie followed by toString
 * for the text sent out, and Cookie::parseHeader for the text that comes in. The tests are mostly
 * tables that pair an input with the exact text expected. Building reports a bad field by an
 * exception, read through messageOf, while the parser returns its error as text, so a header can
 * fail and still leave the cookies read before the fault. CookieHeader ties an arena, a request
 * and the header buffer together, parses in its constructor and then reads the request back as
 * plain strings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "http/Cookie.hpp"
#include "http/HttpExchange.hpp"
#include "http/HttpRequest.hpp"
#include "system/Time.hpp"
#include "thread/Thread.hpp"
#include "util/Arena.hpp"

namespace yurn {
namespace {

using test::messageOf;

TEST(CookieTest, AllocRefusesReservedAndMalformedNames) {
  Arena arena;
  // Reserved names match whatever their case ("path", "HTTPONLY") but only as whole names, so
  // "Pathx" passes below. A dollar sign is refused at the start of a name, while "a$" is accepted.
  const char *refused[] = {"Path",    "path",   "max-age",  "SameSite", "HTTPONLY", "a,b",
                           "a b",     "a;b",    "$Version", "$x",       "Comment",  "discard",
                           "expires", "Secure", "Version",  "Domain"};
  for (const char *name : refused) {
    EXPECT_EQ(messageOf([&] { Cookie::alloc(&arena, name, "v"); }),
              "Invalid Cookie name '" + std::string(name) + "'");
  }
  for (const char *name : {"Pathx", "__Host-x", "a$", "x-y"}) {
    EXPECT_EQ(Cookie::alloc(&arena, name, "v")->getName(), name);
  }
  // Checked in this order: the name's validity, the arena.
  EXPECT_EQ(messageOf([] { Cookie::alloc(nullptr, "Path", "v"); }), "Invalid Cookie name 'Path'");
  EXPECT_THAT(messageOf([] { Cookie::alloc(nullptr, "a", "v"); }), testing::HasSubstr("arena"));
}

TEST(CookieTest, TextsAreArenaCopies) {
  Arena arena;
  char name[] = "n";
  char value[] = "v";
  Cookie *cookie = Cookie::alloc(&arena, name, value);
  // Overwriting the caller's buffers after alloc shows that the cookie holds its own characters;
  // had it kept the pointers, both getters would now return "x".
  name[0] = value[0] = 'x';
  EXPECT_EQ(cookie->getName(), "n");
  EXPECT_EQ(cookie->getValue(), "v");
  // -1 stands for no lifetime given, and toString then writes neither Max-Age nor Expires. Zero is
  // different: it yields a date in the past.
  EXPECT_EQ(cookie->getMaxAge(), -1);
  // An empty path turns into "/", whereas a path that was never set is left out of the text
  // altogether.
  cookie->setPath("");
  EXPECT_EQ(cookie->getPath(), "/");
  cookie->setDomain("Example.COM");
  EXPECT_EQ(cookie->getDomain(), "example.com");
}

TEST(CookieTest, CreateUsesTheRequestArena) {
  Arena arena;
  HttpRequest *request = HttpRequest::alloc(&arena);
  Cookie *cookie = Cookie::create(*request, "a", "1");
  EXPECT_EQ(cookie->getArena(), &arena);
  // The request is ended while the arena it was allocated from still exists.
  HttpExchange::end(*request, nullptr);
}

TEST(CookieTest, SetCookieTexts) {
  Arena arena;
  // Version 0 writes bare values and turns the lifetime into an Expires date, and it drops the
  // comment. Versions 1 and 2 quote the values and write Version and, when set, Max-Age in
  // seconds. An unknown sameSite such as 7 adds no attribute.
  struct Case {
    const char *name;
    const char *value;
    int version;
    int64_t maxAge;
    const char *path;
    const char *domain;
    const char *comment;
    bool secure;
    bool httpOnly;
    int sameSite;
    const char *text;
  } cases[] = {
      {"ysessionid", "ABC", 0, -1, "/", nullptr, nullptr, true, true, Cookie::kSameSiteStrict,
       "__Secure-ysessionid=ABC; Path=/; Secure; HttpOnly; SameSite=strict"},
      {"a", "1", 1, 3600, "/x", nullptr, nullptr, false, false, 0,
       "a=\"1\"; Version=\"1\"; Max-Age=\"3600\"; Path=\"/x\""},
      {"a", "1", 2, -1, nullptr, "Ex.com", "why", false, false, Cookie::kSameSiteLax,
       "a=\"1\"; Version=\"2\"; Comment=\"why\"; Domain=\"ex.com\"; SameSite=lax"},
      {"a", "1", 0, 0, nullptr, "ex.com", "never written", false, false, 0,
       "a=1; Domain=ex.com; Expires=Sun, 21 Feb 1993 00:29:55 GMT"},
      {"a", nullptr, 0, -1, "/p", nullptr, nullptr, false, true, 7, "a=; Path=/p; HttpOnly"},
      {"a", "x,y=z \"q\"", 0, -1, nullptr, nullptr, nullptr, false, false, 0, "a=x,y=z \"q\""},
  };
  for (const Case &c : cases) {
    Cookie *cookie = Cookie::alloc(&arena, c.name, c.value ? c.value : "");
    cookie->setVersion(c.version);
    cookie->setMaxAge(c.maxAge);
    // A null field leaves its setter uncalled, so the row also checks that the attribute is absent
    // from the text.
    if (c.path) cookie->setPath(c.path);
    if (c.domain) cookie->setDomain(c.domain);
    if (c.comment) cookie->setComment(c.comment);
    cookie->setSecure(c.secure);
    cookie->setHttpOnly(c.httpOnly);
    cookie->setSameSite(c.sameSite);
    EXPECT_EQ(cookie->toString(), c.text);
    // The secure session cookie gains "__Secure-" in the written text only; its stored name must
    // still be "ysessionid" after toString.
    EXPECT_EQ(cookie->getName(), c.name);
  }
}

// Written as they are, a ";" or a line end would add attributes or header
// lines of the client's choosing.
TEST(CookieTest, SetCookieRefusesSeparatorsAndControlsInValuePathAndDomain) {
  Arena arena;
  struct Case {
    const char *value;
    const char *path;
    const char *domain;
    const char *message;
  } cases[] = {
      {"x; Domain=evil.example", nullptr, nullptr, "Invalid Cookie value for 'a'"},
      {"x\r\nSet-Cookie: b=1", nullptr, nullptr, "Invalid Cookie value for 'a'"},
      {"x\ty", nullptr, nullptr, "Invalid Cookie value for 'a'"},
      {"x\x7F", nullptr, nullptr, "Invalid Cookie value for 'a'"},
      {"x", "/p;HttpOnly", nullptr, "Invalid Cookie path for 'a'"},
      {"x", "/p\n", nullptr, "Invalid Cookie path for 'a'"},
      {"x", "/p", "ex.com; Secure", "Invalid Cookie domain for 'a'"},
      {"x", "/p", "ex.com\r", "Invalid Cookie domain for 'a'"},
  };
  for (const Case &c : cases) {
    Cookie *cookie = Cookie::alloc(&arena, "a", c.value);
    // The setters run outside messageOf, because they take the bad text without complaint; the
    // refusal comes when toString writes the field.
    if (c.path) cookie->setPath(c.path);
    if (c.domain) cookie->setDomain(c.domain);
    EXPECT_EQ(messageOf([&] { cookie->toString(); }), c.message) << c.value;
  }
}

TEST(CookieTest, NetscapeCookieExpiresAfterItsMaxAge) {
  Arena arena;
  Cookie *cookie = Cookie::alloc(&arena, "a", "1");
  cookie->setMaxAge(3600);
  // The expiry is counted from a clock read inside toString, so it is bracketed by two readings.
  // With before 1000 and after 1001, anything from 4600 to 4601 passes.
  const int64_t before = Time::now();
  std::string text = cookie->toString();
  const int64_t after = Time::now();
  const std::string prefix = "a=1; Expires=";
  // Fatal on mismatch, since the date is parsed from the offset just behind this prefix.
  ASSERT_EQ(text.substr(0, prefix.size()), prefix);
  const int64_t expires = Time::parse(text.c_str() + prefix.size());
  EXPECT_GE(expires, before + 3600);
  EXPECT_LE(expires, after + 3600);
  EXPECT_EQ(text.substr(text.size() - 4), " GMT");
  // A lifetime beyond what a date can say ends with the last date.
  cookie->setMaxAge(INT64_MAX);
  // The current time plus INT64_MAX does not fit in int64_t, so the cap has to take effect without
  // that sum being formed.
  EXPECT_EQ(cookie->toString(), "a=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT");
}

// The Cookie header rules, read directly on a request.
class CookieHeader {
 public:
  explicit CookieHeader(const std::string &value) : request(HttpRequest::alloc(&arena_)) {
    // The parser gets writable text and may change the byte at end while it works. For "a=1" that
    // byte is the "\r" at index 3, which must be back in place afterwards.
    text_ = value + "\r\n";
    const char *error = Cookie::parseHeader(request, text_.data(), text_.data() + value.size());
    // A null return means success and becomes "", so that a table row can state it.
    result = error ? error : "";
    EXPECT_EQ(text_.substr(value.size()), "\r\n") << "the byte at end was not put back";
  }
  // The destructor body runs before the members are destroyed, so arena_ is still alive when the
  // request ends.
  ~CookieHeader() { HttpExchange::end(*request, nullptr); }

  // Every cookie as name=value with its version, path and domain when set,
  // oldest first.
  std::string cookies() const {
    std::vector<std::string> all;
    request->getCookieMap().map([&](const char *, Cookie *c) {
      std::string text = std::string(c->getName()).append("=").append(c->getValue());
      if (c->getVersion()) text += " v" + std::to_string(c->getVersion());
      if (c->getPath()) text += " path=" + std::string(*c->getPath());
      if (c->getDomain()) text += " domain=" + std::string(*c->getDomain());
      // Inserting at the front reverses the order in which the map visits the cookies, giving the
      // order of the header.
      all.insert(all.begin(), text);
    });
    std::string joined;
    for (const std::string &text : all) joined += (joined.empty() ? "" : "; ") + text;
    return joined;
  }
  std::string sessionId() const {
    return std::string(request->getRequestSessionId().value_or("<none>"));
  }

  std::string result;

 private:
  Arena arena_;
  std::string text_;

 public:
  // Declared after arena_ on purpose: members are initialized in declaration order, and the
  // constructor allocates this request from arena_.
  HttpRequest *request;
};

TEST(CookieTest, HeaderRules) {
  struct Case {
    const char *value;
    // An error ends the parse but keeps what was complete: "a=1; b" fails and still leaves a=1. A
    // line end is accepted only when a space follows it, as in a folded header line.
    const char *error;
    // $Version applies to the cookies after it, $Path and $Domain to the cookie before them, so a
    // leading $Path has nothing to act on and is ignored.
    const char *cookies;
    // Only an unquoted alphanumeric value directly after "=" becomes the session id, and the last
    // one wins. "AB-C", a quoted or an empty value stays an ordinary cookie instead.
    const char *sessionId;
  } cases[] = {
      {"a=1; b=2", "", "a=1; b=2", "<none>"},
      {"a=\"x y\"", "", "a=x y", "<none>"},
      {"a = ' x ' ", "", "a=x", "<none>"},
      {"a=\"x;y\"; b=2", "", "a=x;y; b=2", "<none>"},
      {"a=\"x\"y", "", "a=x\"y", "<none>"},
      {"a=1,2", "", "a=1,2", "<none>"},
      {"a=b=c", "", "a=b=c", "<none>"},
      {"a=", "", "a=", "<none>"},
      {"Path=1; b=2", "", "b=2", "<none>"},
      {"a;b=2", "", "", "<none>"},
      {"=1; b=2", "", "b=2", "<none>"},
      {"   ", "", "", "<none>"},
      {"", "", "", "<none>"},
      {"a=1;\r\n b=2", "", "a=1; b=2", "<none>"},
      {"$Version=1; a=1; $Path=/x; $Domain=.Ex.com", "", "a=1 v1 path=/x domain=.ex.com", "<none>"},
      {"$Version=\"1\"; a=1; $Version=0; b=2", "", "a=1 v1; b=2", "<none>"},
      {"$Path=/x; a=1", "", "a=1", "<none>"},
      {"a=1; $Path", "", "a=1 path=/", "<none>"},
      {"a=1; $Domain", "", "a=1 domain=", "<none>"},
      {"ysessionid=ABC", "", "", "ABC"},
      {"__Secure-YSESSIONID=AbC1; a=1", "", "a=1", "AbC1"},
      {"ysessionid=A; ysessionid=B", "", "", "B"},
      {"ysessionid=AB-C", "", "ysessionid=AB-C", "<none>"},
      {"ysessionid=\"ABC\"", "", "ysessionid=ABC", "<none>"},
      {"ysessionid=", "", "ysessionid=", "<none>"},
      {"ysessionid = ABC", "", "ysessionid=ABC", "<none>"},
      {"ysessionid=ABC ;b=2", "", "", "ABC"},
      {"a", "Invalid Cookie header", "", "<none>"},
      {"a=1; b", "Invalid Cookie header", "a=1", "<none>"},
      {"a=1;\tb=2", "Invalid Cookie header", "a=1", "<none>"},
      {"\ta=1", "Invalid Cookie header", "", "<none>"},
      {"a=1\t", "Invalid Cookie header", "", "<none>"},
      {"a=\x01", "Invalid Cookie header", "", "<none>"},
      {"a=1;\r\nb=2", "Invalid Cookie header", "a=1", "<none>"},
      {"a=\"xy", "Invalid Cookie header", "", "<none>"},
      {"ysessionid=ABC x", "Invalid Cookie header", "", "ABC"},
      {"$Version=x; a=1", "Invalid Cookie version", "", "<none>"},
      {"$Version=\t1", "Invalid Cookie version", "", "<none>"},
      {"a=1; $Path=\t/x", "Invalid Cookie path", "a=1", "<none>"},
      {"a=1; $Domain=x\t", "Invalid Cookie domain", "a=1", "<none>"},
  };
  for (const Case &c : cases) {
    CookieHeader header(c.value);
    EXPECT_EQ(header.result, c.error) << c.value;
    EXPECT_EQ(header.cookies(), c.cookies) << c.value;
    EXPECT_EQ(header.sessionId(), c.sessionId) << c.value;
    if (*c.sessionId != '<') {
      EXPECT_TRUE(header.request->isRequestedSessionIdFromCookie()) << c.value;
    }
  }
}

TEST(CookieTest, InvalidNameIsSkippedWithADebugLine) {
  std::string output = test::debugOutputOf([] {
    // The refused cookie is dropped without failing the header, and parsing goes on to b=2. The
    // exact comparison below also shows that nothing else is printed.
    CookieHeader header("Max-Age=7; b=2");
    EXPECT_EQ(header.cookies(), "b=2");
  });
  EXPECT_EQ(output, "Invalid Cookie '7' ignored\n");
}

}  // namespace
}  // namespace yurn
