#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "TestSupport.hpp"
#include "net/URL.hpp"
#include "util/Mem.hpp"

using namespace yurn;
using ::testing::HasSubstr;

namespace {

std::string show(const char *s) { return s ? s : "(null)"; }

// The parameters newest first as "name=value, ...", each with the value that
// getParameter() gives for its name.
std::string parameters(URL &url) {
  std::string text;
  const char **names = url.getParameterNames();
  for (; names && *names; names++) {
    if (!text.empty()) text += ", ";
    text += *names;
    text += "=" + show(url.getParameter(*names));
  }
  return text;
}

}  // namespace

TEST(URL, ParseSplitsTextIntoParts) {
  struct Case {
    const char *text;
    const char *protocol;
    const char *user;
    const char *password;
    const char *host;
    bool ipv6;
    int port;
    const char *path;
    const char *query;
    const char *ref;
    const char *parameters;
  } cases[] = {
      {"http://host/a/b?x=1&y=2#frag", "http", nullptr, nullptr, "host", false, 80, "/a/b",
       "x=1&y=2", "frag", "y=2, x=1"},
      {"mysql://user:secret@host:3306/db?x=1", "mysql", "user", "secret", "host", false, 3306,
       "/db", "x=1", nullptr, "x=1"},
      {"sqlite:///tmp/db?a=1", "sqlite", nullptr, nullptr, nullptr, false, -1, "/tmp/db", "a=1",
       nullptr, "a=1"},
      {"file:///etc/x", "file", nullptr, nullptr, nullptr, false, -1, "/etc/x", nullptr, nullptr,
       ""},
      {"http://[::1]:8080/path", "http", nullptr, nullptr, "::1", true, 8080, "/path", nullptr,
       nullptr, ""},
      {"http://[fe80::1%25eth0]/", "http", nullptr, nullptr, "fe80::1%25eth0", true, 80, "/",
       nullptr, nullptr, ""},
      {"HTTP://MyHost/", "HTTP", nullptr, nullptr, "MyHost", false, 80, "/", nullptr, nullptr, ""},
      {"https://host", "https", nullptr, nullptr, "host", false, 443, nullptr, nullptr, nullptr,
       ""},
      {"PostgreSQL://db.example.com/x", "PostgreSQL", nullptr, nullptr, "db.example.com", false,
       5432, "/x", nullptr, nullptr, ""},
      {"svn+ssh://x", "ssh", nullptr, nullptr, "x", false, 22, nullptr, nullptr, nullptr, ""},
      {"  http://host/", "http", nullptr, nullptr, "host", false, 80, "/", nullptr, nullptr, ""},
      {"http://", "http", nullptr, nullptr, nullptr, false, 80, nullptr, nullptr, nullptr, ""},
      {"http://host:0/", "http", nullptr, nullptr, "host", false, 0, "/", nullptr, nullptr, ""},
      {"http://host:65535", "http", nullptr, nullptr, "host", false, 65535, nullptr, nullptr,
       nullptr, ""},
      // User information.
      {"http://us%40er:pa%3Ass@host/", "http", "us@er", "pa:ss", "host", false, 80, "/", nullptr,
       nullptr, ""},
      {"http://user@host", "http", "user", nullptr, "host", false, 80, nullptr, nullptr, nullptr,
       ""},
      {"http://user:@host", "http", "user", "", "host", false, 80, nullptr, nullptr, nullptr, ""},
      {"http://@host", "http", "", nullptr, "host", false, 80, nullptr, nullptr, nullptr, ""},
      {"http://a b:c:d@[::1]:1/", "http", "a b", "c:d", "::1", true, 1, "/", nullptr, nullptr, ""},
      // The authority ends at the first '/', '?' or '#'.
      {"http://host/a@b", "http", nullptr, nullptr, "host", false, 80, "/a@b", nullptr, nullptr,
       ""},
      {"http://host/?to=x@evil", "http", nullptr, nullptr, "host", false, 80, "/", "to=x@evil",
       nullptr, "to=x@evil"},
      {"http://host?@evil/", "http", nullptr, nullptr, "host", false, 80, nullptr, nullptr, nullptr,
       ""},
      {"http://host#@evil/", "http", nullptr, nullptr, "host", false, 80, nullptr, nullptr, nullptr,
       ""},
      // Blanks are skipped; a later host replaces an earlier one; a byte no
      // part takes ends parsing.
      {"http://ho st/", "http", nullptr, nullptr, "st", false, 80, "/", nullptr, nullptr, ""},
      {"http://a\t\r\nb.example/", "http", nullptr, nullptr, "b.example", false, 80, "/", nullptr,
       nullptr, ""},
      {"http://[::1]b/", "http", nullptr, nullptr, "b", false, 80, "/", nullptr, nullptr, ""},
      {"http://host.com./x", "http", nullptr, nullptr, "host.com", false, 80, nullptr, nullptr,
       nullptr, ""},
      {"http://a..b/", "http", nullptr, nullptr, "a", false, 80, nullptr, nullptr, nullptr, ""},
      {"http://host_name/", "http", nullptr, nullptr, "host", false, 80, nullptr, nullptr, nullptr,
       ""},
      {"http://[]/", "http", nullptr, nullptr, nullptr, false, 80, nullptr, nullptr, nullptr, ""},
      {"http://[::1/", "http", nullptr, nullptr, nullptr, false, 80, nullptr, nullptr, nullptr, ""},
      {"http://host?x=1", "http", nullptr, nullptr, "host", false, 80, nullptr, nullptr, nullptr,
       ""},
      {"http://host:8080?x=1", "http", nullptr, nullptr, "host", false, 8080, nullptr, nullptr,
       nullptr, ""},
      // Path.
      {"http://host/a%20b+c", "http", nullptr, nullptr, "host", false, 80, "/a b c", nullptr,
       nullptr, ""},
      {"http://host/a b", "http", nullptr, nullptr, "host", false, 80, "/a", nullptr, nullptr, ""},
      {"http://host/a[1]", "http", nullptr, nullptr, "host", false, 80, "/a", nullptr, nullptr, ""},
      {"http://host/a\tb?x=1", "http", nullptr, nullptr, "host", false, 80, "/a", nullptr, nullptr,
       ""},
      // Path parameters: values unescaped, names not; the newest first.
      {"http://host/path;a=1;b=2?x=1", "http", nullptr, nullptr, "host", false, 80, "/path", "x=1",
       nullptr, "x=1, b=2, a=1"},
      {"http://host/p;a;b=#r", "http", nullptr, nullptr, "host", false, 80, "/p", nullptr, "r",
       "b=, a=(null)"},
      {"http://host/p;a%41=x%41+y", "http", nullptr, nullptr, "host", false, 80, "/p", nullptr,
       nullptr, "a%41=xA y"},
      {"http://host/p;;=1;c=3", "http", nullptr, nullptr, "host", false, 80, "/p", nullptr, nullptr,
       "c=3"},
      // A value ends where it ends, also where it ends parsing.
      {"http://host/p;a=1&b=2", "http", nullptr, nullptr, "host", false, 80, "/p", nullptr, nullptr,
       "a=1"},
      {"http://host/p;a=1/x?y=2", "http", nullptr, nullptr, "host", false, 80, "/p", nullptr,
       nullptr, "a=1"},
      {"http://host/p;a&b", "http", nullptr, nullptr, "host", false, 80, "/p", nullptr, nullptr,
       "a=(null)"},
      // Query parameters.
      {"http://host/?a=1&&b=2", "http", nullptr, nullptr, "host", false, 80, "/", "a=1&&b=2",
       nullptr, "&b=2, a=1"},
      {"http://host/p?a=1&b=2&a=3", "http", nullptr, nullptr, "host", false, 80, "/p",
       "a=1&b=2&a=3", nullptr, "a=3, b=2, a=3"},
      {"http://host/?a&b=1", "http", nullptr, nullptr, "host", false, 80, "/", "a&b=1", nullptr,
       "a&b=1"},
      {"http://host/?a=1&b", "http", nullptr, nullptr, "host", false, 80, "/", "a=1&b", nullptr,
       "a=1"},
      {"http://host/?a=1 b=2;c&d=%41+", "http", nullptr, nullptr, "host", false, 80, "/",
       "a=1 b=2;c&d=%41+", nullptr, "d=A , a=1 b=2;c"},
      {"http://host/?x y=1", "http", nullptr, nullptr, "host", false, 80, "/", "x y=1", nullptr,
       ""},
      {"http://host/?=1&c=2", "http", nullptr, nullptr, "host", false, 80, "/", "=1&c=2", nullptr,
       "c=2"},
      {"http://host/?a=&b=2", "http", nullptr, nullptr, "host", false, 80, "/", "a=&b=2", nullptr,
       "b=2, a="},
      {"http://host/?q=1\x01#r", "http", nullptr, nullptr, "host", false, 80, "/", "q=1", nullptr,
       "q=1"},
      // Fragment.
      {"http://host/#frag", "http", nullptr, nullptr, "host", false, 80, "/", nullptr, "frag", ""},
      {"http://host/p?#", "http", nullptr, nullptr, "host", false, 80, "/p", "", "", ""},
      {"http://host/p#a#b c", "http", nullptr, nullptr, "host", false, 80, "/p", nullptr, "a#b c",
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<URL> url = URL::parse(c.text);
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(show(url->getProtocol()), show(c.protocol));
    EXPECT_EQ(show(url->getUser()), show(c.user));
    EXPECT_EQ(show(url->getPassword()), show(c.password));
    EXPECT_EQ(show(url->getHost()), show(c.host));
    EXPECT_EQ(url->isIPv6(), c.ipv6);
    EXPECT_EQ(url->getPort(), c.port);
    EXPECT_EQ(show(url->getPath()), show(c.path));
    EXPECT_EQ(show(url->getQueryString()), show(c.query));
    EXPECT_EQ(show(url->getRef()), show(c.ref));
    EXPECT_EQ(parameters(*url), c.parameters);
  }
}

TEST(URL, ParseRefusesTextWithoutSchemeOrWithBadPort) {
  const char *cases[] = {
      nullptr,
      "",
      "garbage",
      "http:/x",
      "file:x",
      "://x",
      "+://x",
      "http://host:99999/",
      "http://host:65536",
      "http://host:123456789012345678901234567890/",
      "http://host:-1/",
      "http://host:abc/",
      "http://host:/",
      "http://host:",
      "http://host:80x/",
      "http://host:8:80/",
      "http://[::1]:70000/",
  };
  for (const char *text : cases) {
    SCOPED_TRACE(show(text));
    EXPECT_EQ(URL::parse(text), nullptr);
  }
}

TEST(URL, CreateFormatsTheTextFirst) {
  std::unique_ptr<URL> url = URL::create("http://%s:%d/%s", "host", 8080, "p");
  ASSERT_NE(url, nullptr);
  EXPECT_STREQ(url->getHost(), "host");
  EXPECT_EQ(url->getPort(), 8080);
  EXPECT_STREQ(url->getPath(), "/p");
  EXPECT_EQ(URL::create(nullptr), nullptr);
  EXPECT_EQ(URL::create("%s", ""), nullptr);
  EXPECT_EQ(URL::create("%s", "garbage"), nullptr);
}

TEST(URL, GetParameterMatchesNamesByteForByteNewestFirst) {
  std::unique_ptr<URL> url = URL::parse("http://host/p;b=0;c=1;c?a=1&b=2&a=3");
  ASSERT_NE(url, nullptr);
  EXPECT_STREQ(url->getParameter("a"), "3");
  EXPECT_STREQ(url->getParameter("b"), "2");
  EXPECT_EQ(url->getParameter("A"), nullptr);
  EXPECT_EQ(url->getParameter("c"), nullptr);  // the newest c has no value
  EXPECT_EQ(url->getParameter("x"), nullptr);
  EXPECT_THAT(test::messageOf([&] { url->getParameter(nullptr); }), HasSubstr("parameter name"));
}

TEST(URL, ParameterNamesAreMadeOnceAndNullWithoutParameters) {
  std::unique_ptr<URL> url = URL::parse("http://host/p?a=1&b=2");
  ASSERT_NE(url, nullptr);
  const char **names = url->getParameterNames();
  ASSERT_NE(names, nullptr);
  EXPECT_STREQ(names[0], "b");
  EXPECT_STREQ(names[1], "a");
  EXPECT_EQ(names[2], nullptr);
  EXPECT_EQ(url->getParameterNames(), names);
  EXPECT_EQ(URL::parse("http://host/p?a")->getParameterNames(), nullptr);
}

TEST(URL, ToStringPrintsPartsWithoutFragment) {
  struct Case {
    const char *text;
    const char *expected;
  } cases[] = {
      {"http://user:pass@[::1]:99/x?q=1#r", "http://user:pass@[::1]:99/x?q=1"},
      {"http://host/x", "http://host/x"},
      {"http://host:80/x", "http://host:80/x"},
      {"https://host", "https://host"},
      {"svn+ssh://u@x", "ssh://u@x"},
      {"http://user:@host/", "http://user:@host/"},
      {"sqlite:///tmp/db?a=1&b", "sqlite:///tmp/db?a=1&b"},
      {"HTTP://host/a%20b", "HTTP://host/a b"},
      {"http://", "http://"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<URL> url = URL::parse(c.text);
    ASSERT_NE(url, nullptr);
    EXPECT_STREQ(url->toString(), c.expected);
    EXPECT_EQ(url->toString(), url->toString());
  }
}

TEST(URL, SettersReplacePartsAndTheText) {
  std::unique_ptr<URL> url = URL::parse("http://user:pw@host/a");
  ASSERT_NE(url, nullptr);
  EXPECT_STREQ(url->toString(), "http://user:pw@host/a");
  url->setPath("/b");
  EXPECT_STREQ(url->getPath(), "/b");
  EXPECT_STREQ(url->toString(), "http://user:pw@host/b");
  url->setUser("other");
  url->setPassword(nullptr);
  EXPECT_EQ(url->getPassword(), nullptr);
  EXPECT_STREQ(url->toString(), "http://other@host/b");
  // A password without a user keeps its '@', else it would join the host.
  url->setUser(nullptr);
  url->setPassword("secret");
  EXPECT_STREQ(url->toString(), "http://:secret@host/b");
  EXPECT_THAT(test::messageOf([&] { url->setPath(nullptr); }), HasSubstr("path"));
}

TEST(URL, UnescapeDecodesInPlace) {
  struct Case {
    const char *input;
    const char *expected;
  } cases[] = {
      {"a%41%4", "aA"}, {"a+b", "a b"}, {"%7e%7E", "~~"},       {"100%", "100"}, {"%", ""},
      {"a%00b", "a"},   {"%zz", "S"},   {"%C3%A9", "\xC3\xA9"}, {"", ""},        {"plain", "plain"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    std::string s = c.input;
    EXPECT_EQ(URL::unescape(s.data()), s.data());
    EXPECT_STREQ(s.c_str(), c.expected);
  }
  EXPECT_EQ(URL::unescape(nullptr), nullptr);
}

// A form value runs to the end of its body, NUL bytes sent as such
// included; decoded only up to the first, the value would be cut unnoticed.
TEST(URL, UnescapeOfALengthKeepsNulBytes) {
  using namespace std::string_literals;
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"a\0b"s, "a\0b"s},        {"a%41\0+"s, "aA\0 "s}, {"\0"s, "\0"s},
      {"%\0A"s, "%\0A"s},       {"%4\0"s, "%4\0"s},     {"x\0%4"s, "x\0"s},
      {"a+b%20c%00"s, "a b c\0"s}, {""s, ""s},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    std::string s = c.input;
    std::string_view decoded = URL::unescapeWhole(s.data(), s.size());
    EXPECT_EQ(decoded.data(), s.data());
    EXPECT_EQ(std::string(decoded), c.expected);
    EXPECT_EQ(s[decoded.size()], '\0');
  }
  EXPECT_EQ(URL::unescapeWhole(nullptr, 3), std::string_view());
}

TEST(URL, EscapeEncodesUnsafeBytes) {
  struct Case {
    char *(*escape)(const char *);
    const char *input;
    const char *expected;
  } cases[] = {
      {URL::escape, "a b", "a%20b"},
      {URL::escape, "AZaz09!$&'()*+,-./:;=?@_~", "AZaz09!$&'()*+,-./:;=?@_~"},
      {URL::escape, "\"#%<>[\\]^`{|}", "%22%23%25%3C%3E%5B%5C%5D%5E%60%7B%7C%7D"},
      {URL::escape, "\x01\x1f\x7f\x80\xff", "%01%1F%7F%80%FF"},
      {URL::escape, "", ""},
      {URL::escapeComponent, "a&b=c+d e/f?g#h;i@j", "a%26b%3Dc%2Bd%20e%2Ff%3Fg%23h%3Bi%40j"},
      {URL::escapeComponent, "-._~AZaz09", "-._~AZaz09"},
      {URL::escapeComponent, "!$'()*,:%", "%21%24%27%28%29%2A%2C%3A%25"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    char *escaped = c.escape(c.input);
    EXPECT_STREQ(escaped, c.expected);
    FREE(escaped);
  }
  EXPECT_EQ(URL::escape(nullptr), nullptr);
  EXPECT_EQ(URL::escapeComponent(nullptr), nullptr);
}

TEST(URL, IsunsafeAgreesWithEscapeAndComponentsRoundTrip) {
  std::string all;
  for (int c = 1; c < 256; c++) {
    char one[2] = {static_cast<char>(c), 0};
    char *escaped = URL::escape(one);
    EXPECT_EQ(URL::isunsafe(static_cast<unsigned char>(c)), strlen(escaped) == 3) << c;
    FREE(escaped);
    all += one;
  }
  EXPECT_TRUE(URL::isunsafe(0));
  char *component = URL::escapeComponent(all.c_str());
  EXPECT_EQ(URL::unescape(component), all);
  FREE(component);
}

TEST(URL, NormalizeCleansPathsInPlace) {
  struct Case {
    const char *input;
    const char *expected;
  } cases[] = {
      {"//a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"/a/b/../", "/a/"},
      {"/a/b/..", "/a"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/", "/"},
      {"///", "/"},
      {"/.b/..b/...", "/.b/..b/..."},
      {"a/../b", "/b"},
      {"a/..", "/"},
      {"a/../../b/", "/b/"},
      {"a//b/./c", "a/b/c"},
      {"./a", "./a"},
      {"../a/../b", "../a/../b"},
      {".", "."},
      {"..", ".."},
      {".a/./b", ".a/b"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    std::string s = c.input;
    EXPECT_EQ(URL::normalize(s.data()), s.data());
    EXPECT_STREQ(s.c_str(), c.expected);
  }
  char empty[1] = "";
  EXPECT_STREQ(URL::normalize(empty), "/");
  EXPECT_EQ(URL::normalize(nullptr), nullptr);
}

TEST(URL, IsabsoluteWantsSlashesAfterTheFirstColon) {
  struct Case {
    const char *input;
    bool expected;
  } cases[] = {
      {"a://x", true},    {"/x://y", true}, {"mailto:x", false}, {"://x", false},  {"::///x", true},
      {"a:/x://", false}, {"a:", false},    {"", false},         {nullptr, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(show(c.input));
    EXPECT_EQ(URL::isabsolute(c.input), c.expected);
  }
}
