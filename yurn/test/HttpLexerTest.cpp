/*
 * Feeds request heads to HttpLexer::parse and checks the status, the message and what the request,
 * response and connection hold afterwards. A helper class builds a connection, an exchange and a
 * lexer state for one head, parses it and opens the exchange if the status is 200, so that a test
 * only constructs it and reads the result. Tables of cases get a fresh helper for each entry, so
 * no state carries over from one head to the next. Some tests go on to parse a form body into the
 * request already lexed, and the last one calls the credential filter with no connection at all.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "NetSupport.hpp"
#include "ServletSupport.hpp"
#include "TestSupport.hpp"
#include "http/Cookie.hpp"
#include "http/HttpConnector.hpp"
#include "http/HttpExchange.hpp"
#include "http/HttpLexer.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/InputStream.hpp"
#include "net/InetAddress.hpp"

namespace yurn {
namespace {

using namespace std::string_literals;

// The connector's bounds on one request.
struct Limits {
  // The defaults are the connector's own, so a test that passes no limits sees the bounds a real
  // request would meet.
  int headers = HttpConnector::kDefaultMaxHeaders;
  int parameters = HttpConnector::kDefaultMaxParameters;
};

// One connection (a socket pair, listening port 8080) and one request head
// lexed on it and, when accepted, wired as the connector does. The head is
// followed in its buffer by body bytes, which the lexer must leave as they
// are.
class Lexed {
 public:
  static constexpr const char *kBody = "BODY";

  // The order matters: the keep-alive budget is spent before the exchange is opened, and the
  // parameter limit is set before parsing, because parse itself refuses a head with too many. With
  // keepAliveSpent = 2, two requests' worth of the budget is gone before this head is seen.
  explicit Lexed(const std::string &head, int keepAliveSpent = 0, Limits limits = {}) {
    test::Connected made = test::connected();
    client_ = std::move(made.client);
    connection = std::move(made.connection);
    for (int i = 0; i < keepAliveSpent; i++) connection->setKeepAlive(true);
    exchange.emplace(*connection);
    request = exchange->getRequest();
    request->setMaxParameters(limits.parameters);
    // The lexer gets pointers into this string, so it must not be reassigned or grown after this
    // line.
    buffer_ = head + kBody;
    state.status = 200;
    state.request = request;
    state.contentLengthLimit = HttpConnector::kDefaultContentLengthLimit;
    state.maxHeaders = limits.headers;
    state.cursor = buffer_.data();
    // The limit stands at the end of the head and not of the buffer, so the four bytes of kBody
    // lie just beyond what the lexer may touch.
    state.limit = buffer_.data() + head.size();
    status = HttpLexer::parse(&state);
    if (status == 200) exchange->open(state, nullptr);
    // Checked for refused heads too, since a lexer that runs past its limit could do so on either
    // path.
    EXPECT_EQ(buffer_.substr(head.size()), kBody) << "bytes after the head changed";
  }

  std::string message() const { return state.message; }
  // The parameters in the order they were added (for distinct names).
  std::string parameters() const { return test::parametersOf(request); }
  // The marker tells a missing header from one present with an empty value.
  std::string header(const char *name) const {
    return std::string(request->getHeader(name).value_or("<none>"));
  }

  HttpResponse *response() const { return exchange->getResponse(); }

  // Left as parse and open leave it, so that tests can compare the lexer's own view with what the
  // request and response report.
  HttpLexerState state{};
  int status;
  // Belongs to the exchange and is valid only as long as that is.
  HttpRequest *request;
  std::unique_ptr<InetAddress> connection;
  // Optional because it can be built only once the connection exists. Being declared after the
  // connection, it is destroyed before it, which it needs because it was built on a reference to
  // it.
  std::optional<HttpExchange> exchange;

 private:
  test::Fd client_;
  std::string buffer_;
};

// HTTP/1.0 is used because it needs no Host header, so a case can carry just the header it is
// about. Each line in headers must bring its own line end; the empty line that closes the head is
// added here.
std::string get(const std::string &target, const std::string &headers = "") {
  return "GET " + target + " HTTP/1.0\r\n" + headers + "\r\n";
}

// Status 200 with an empty message is allowed too: some tables end with an accepted head to show
// where the refusal stops.
struct Refusal {
  std::string head;
  int status;
  const char *message;
};

// Uses EXPECT throughout, so one wrong case does not hide those after it. The status is checked
// both as parse returned it and as it stands in the state, which must agree.
void expectRefusals(const std::vector<Refusal> &cases) {
  for (const Refusal &c : cases) {
    Lexed lexed(c.head);
    EXPECT_EQ(lexed.status, c.status) << c.head;
    EXPECT_EQ(lexed.state.status, c.status) << c.head;
    EXPECT_EQ(lexed.message(), c.message) << c.head;
  }
}

// The message names the part the lexer was in when it gave up, so a case pins the place as well as
// the status. A first byte that cannot start a method gives 400, while a word that is no supported
// method gives 501, as does a known one not followed by a space. A well-formed version other than
// 1.0 and 1.1 gives 505, but one that is not a number gives 400.
TEST(HttpLexerTest, RequestLineRefusals) {
  // Cases with a raw NUL use the s suffix, because a plain literal would end at the NUL and test a
  // shorter head. A slash and 4095 letters make a path of 4096 bytes, one more than is accepted.
  // An encoded NUL is refused even in a segment that a following ".." would remove, so normalising
  // cannot hide it.
  expectRefusals({
      {"\rGET / HTTP/1.0\r\n\r\n", 400, "Invalid HTTP request"},
      {"1GET / HTTP/1.0\r\n\r\n", 400, "Invalid HTTP request"},
      {"PATCH / HTTP/1.0\r\n\r\n", 501, ""},
      {"CONNECT / HTTP/1.0\r\n\r\n", 501, ""},
      {"GE / HTTP/1.0\r\n\r\n", 501, ""},
      {"GETX / HTTP/1.0\r\n\r\n", 501, ""},
      {"GET\t/ HTTP/1.0\r\n\r\n", 501, ""},
      {"GET/ HTTP/1.0\r\n\r\n", 501, ""},
      {get("*"), 400, "Invalid path"},
      {get("x"), 400, "Invalid path"},
      {get("hello/"), 400, "Invalid path"},
      {get("http://example.com"), 400, "Invalid path"},
      {get("http://example.com:/a"), 400, "Invalid path"},
      {get("http://[::1]/a"), 400, "Invalid path"},
      {get("http://example.com/a@b"), 400, "Invalid path"},
      {get("ftp://example.com/"), 400, "Invalid path"},
      {get("/" + std::string(4095, 'a')), 414, "Path too long"},
      {get("/" + std::string(4095, 'a') + "?x=1"), 414, "Path too long"},
      // Read up to the NUL, the path would be another: /a.csp%00.txt as /a.csp.
      {get("/a%00b"), 400, "Invalid path"},
      {get("/%00"), 400, "Invalid path"},
      {get("/a.csp%00.txt?x=1"), 400, "Invalid path"},
      {get("http://example.com/a/%00/../b"), 400, "Invalid path"},
      {get("/a;ysessionid=ABC-"), 400, "Invalid query part"},
      {get("/a;x=1/b"), 400, "Invalid query part"},
      {get("/a\x7f"), 400, "Invalid query part"},
      {get("/a\x80"), 400, "Invalid query part"},
      {"GET /a\r\n\r\n", 400, "Invalid query part"},
      {get("/?x&y=2"), 400, "Invalid ref part"},
      {get("/?x=1&&y=2"), 400, "Invalid ref part"},
      {get("/?&y=2"), 400, "Invalid ref part"},
      {"GET /?x=1\x01 HTTP/1.0\r\n\r\n", 400, "Invalid ref part"},
      // A NUL byte sent as such is a control byte wherever it stands.
      {get("/?a=x\0y&b=2"s), 400, "Invalid ref part"},
      {get("/?a=1&b=x\0y&c=3"s), 400, "Invalid ref part"},
      {get("/?a=1&b=x\0"s), 400, "Invalid ref part"},
      {get("/a;p=x\0y"s), 400, "Invalid query part"},
      {get("/a\0b"s), 400, "Invalid query part"},
      {get("/a#frag ment"), 400, "Invalid protocol part"},
      {"GET /a\t?x=1 HTTP/1.0\r\n\r\n", 400, "Invalid protocol part"},
      {"GET / HTTX/1.0\r\n\r\n", 400, "Invalid protocol part"},
      {"GET / HTTP/x\r\n\r\n", 400, "Invalid protocol part"},
      {"GET / HTTP/1.2\r\n\r\n", 505, ""},
      {"GET / HTTP/2.0\r\n\r\n", 505, ""},
      {"GET / HTTP/1.10\r\n\r\n", 505, ""},
      {"GET / HTTP/1\r\n\r\n", 505, ""},
      {"GET / HTTP/1.1x\r\nHost: a\r\n\r\n", 505, ""},
      {"GET / HTTP/1.1 x\r\nHost: a\r\n\r\n", 505, ""},
      {"GET / HTTP/1.0\rx\r\n\r\n", 505, ""},
      // The head ends before its empty line.
      {"GET / HTTP/1.0\r\n", 400, ""},
      {"GET / HTTP/1.0", 400, ""},
      {"GET /a", 400, ""},
      {"", 400, ""},
  });
}

// Headers the lexer interprets itself have messages of their own; others share "Invalid request
// header". HTTP/1.1 must bring a Host, and a POST must announce its body by a length or a transfer
// coding. The length 51200001 is one byte above the default limit.
TEST(HttpLexerTest, HeaderRefusals) {
  // A header with nothing at all after its colon is refused, whereas one followed by blanks is
  // accepted as empty in OrdinaryHeaderValues. The closing case differs from the refused ones only
  // in being well formed.
  expectRefusals({
      {"GET / HTTP/1.1\r\n\r\n", 400, "Host required"},
      {"POST / HTTP/1.1\r\n\r\n", 400, "Host required"},
      {get("/", "X-A:\r\n"), 400, "Invalid request header"},
      {get("/", "X A: 1\r\n"), 400, "Invalid request header"},
      {get("/", "X?: 1\r\n"), 400, "Invalid request header"},
      {get("/", "?X: 1\r\n"), 400, "Invalid request header"},
      {get("/", "X-A 1\r\n"), 400, "Invalid request header"},
      {get("/", "X-A: a\x01z\r\n"), 400, "Invalid request header"},
      {get("/", "\x01X-A: 1\r\n"), 400, "Invalid request header"},
      {get("/", "X-A: 1\r\r\n"), 400, "Invalid request header"},
      {get("/", "Content-Type: text/plain\r\n  ; charset=x\r\n"), 400, "Invalid request header"},
      // A line that starts with a blank: a header continued on it (obsolete
      // line folding) or one hidden in it, as a party in front may see it.
      {get("/", "X-Forwarded-For: 1.2.3.4,\r\n 192.0.2.9\r\n"), 400, "Invalid request header"},
      {get("/", "X-A: one\n\ttwo\n"), 400, "Invalid request header"},
      {get("/", "Cookie: a=1;\r\n b=2\r\n"), 400, "Invalid request header"},
      {get("/", "Host: a\r\n Content-Length: 5\r\n"), 400, "Invalid request header"},
      {get("/", "X-A: 1\r\n \r\n"), 400, "Invalid request header"},
      {get("/", "   X-A: indented\r\n"), 400, "Invalid request header"},
      {"GET / HTTP/1.1\r\n Host: a\r\n\r\n", 400, "Invalid request header"},
      {get("/", "Host:\r\n"), 400, "Invalid Host header"},
      {get("/", "Host: a\x01\r\n"), 400, "Invalid Host header"},
      {get("/", "Host: a:b\r\n"), 400, "Invalid port in Host header"},
      {get("/", "Connection:\r\n"), 400, "Invalid Connection header"},
      {get("/", "Content-Length:\r\n"), 400, "Invalid Content-Length header"},
      {get("/", "Content-Length: -1\r\n"), 400, "Invalid Content-Length"},
      {get("/", "Content-Length: x\r\n"), 400, "Invalid Content-Length"},
      {get("/", "Content-Length:  \r\n"), 400, "Invalid Content-Length"},
      {get("/", "Content-Type:\r\n"), 400, "Invalid Content-Type header"},
      {get("/", "Content-Encoding:\r\n"), 400, "Invalid Transfer-Encoding header"},
      {get("/", "Accept-Encoding:\r\n"), 400, "Invalid Accept-Encoding header"},
      {get("/", "Cookie:\r\n"), 400, "Invalid Cookie header"},
      {get("/", "Cookie: a\r\n"), 400, "Invalid Cookie header"},
      {get("/", "Cookie: a=1;\tb=2\r\n"), 400, "Invalid Cookie header"},
      {get("/", "Cookie: a=\x01\r\n"), 400, "Invalid Cookie header"},
      {get("/", "Cookie: $Version=x; a=1\r\n"), 400, "Invalid Cookie version"},
      {"POST / HTTP/1.0\r\n\r\n", 400, "Content-Length required"},
      {"PUT / HTTP/1.0\r\nContent-Length: x1\r\n\r\n", 400, "Invalid Content-Length"},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501, ""},
      {"POST / HTTP/1.0\r\nContent-Length: 51200001\r\n\r\n", 413, "Request entity too large"},
      {"PUT / HTTP/1.0\r\nContent-Length: 1\r\nContent-Range: bytes 0-0/1\r\n\r\n", 400,
       "Content-Range not allowed in PUT request"},
      {get("/", "X-A: 1\r\n"), 200, ""},
  });
}

// The method word is compared without regard to case. The request and the lexer state must both
// carry the same constant.
TEST(HttpLexerTest, MethodsInAnyCase) {
  struct Case {
    const char *word;
    int method;
  } cases[] = {{"GET", HttpRequest::kGet},         {"get", HttpRequest::kGet},
               {"gEt", HttpRequest::kGet},         {"HEAD", HttpRequest::kHead},
               {"Delete", HttpRequest::kDelete},   {"TRACE", HttpRequest::kTrace},
               {"options", HttpRequest::kOptions}, {"POST", HttpRequest::kPost}};
  for (const Case &c : cases) {
    // The zero length is there for POST, which is refused without one; the other methods accept it
    // as well.
    Lexed lexed(std::string(c.word) + " / HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(lexed.status, 200) << c.word;
    EXPECT_EQ(lexed.request->method(), c.method) << c.word;
    EXPECT_EQ(lexed.state.method, c.method) << c.word;
  }
}

// Shows the path decoded once and then normalised. In /a/b/../c//d/./e the ".." removes b, the
// double slash counts as one and the "." vanishes, which leaves /a/c/d/e. A ".." at the root stays
// at the root. For /a%2500b only %25 is decoded, so the text %00 remains and no NUL appears. An
// absolute target loses its scheme, user, host and port.
TEST(HttpLexerTest, TargetsBecomeNormalisedURIAndParameters) {
  struct Case {
    std::string head;
    // Null for the longest path allowed, where the loop checks only the length: a slash and 4094
    // letters, 4095 bytes.
    const char *uri;
    // Written after decoding, so a%3D=1 reads a==1: the name is "a=" and the value "1". A query
    // item with no equals sign or no name adds nothing when it comes last or alone. A second
    // equals sign belongs to the value in a query (x=1=2 gives "1=2") but ends it in a path
    // parameter (gives "1"). A ysessionid with a value is taken as the session id and is no
    // parameter, while an empty one is.
    const char *parameters;
  } cases[] = {
      {"\r\n\n\r\nGET  /a HTTP/1.0\r\n\r\n", "/a", ""},
      {"OPTIONS * HTTP/1.0\r\n\r\n", "*", ""},
      {get("/a/b/../c//d/./e"), "/a/c/d/e", ""},
      {get("/a+b%20c%2fd"), "/a b c/d", ""},
      // A percent sign written as such is no NUL.
      {get("/a%2500b"), "/a%00b", ""},
      {get("/%2e%2e/etc"), "/etc", ""},
      {get("/../../x"), "/x", ""},
      {get("/" + std::string(4094, 'a')), nullptr, ""},
      {get("http://user:pw@Example.com:8080/a/b?x=1"), "/a/b", "x=1"},
      {get("HTTPS://example.com/"), "/", ""},
      {get("/?x=1&y=2&"), "/", "x=1&y=2"},
      {get("/?x=1=2"), "/", "x=1=2"},
      {get("/?x"), "/", ""},
      {get("/?=1"), "/", ""},
      {get("/?=1&y=2"), "/", "y=2"},
      {get("/??a=1"), "/", "?a=1"},
      {get("/?a=%41+b&b="), "/", "a=A b&b="},
      {get("/?a%3D=1"), "/", "a==1"},
      {get("/a?x=1#frag"), "/a", "x=1"},
      {get("/a#frag"), "/a", ""},
      {get("/a;x=1;y;z=%41"), "/a", "x=1&z=A"},
      {get("/a;x=1=2"), "/a", "x=1"},
      {get("/a;ysessionid=?q=1"), "/a", "ysessionid=&q=1"},
      {get("/a;ysessionid=ABC123;x=1?y=2"), "/a", "x=1&y=2"},
  };
  for (const Case &c : cases) {
    Lexed lexed(c.head);
    ASSERT_EQ(lexed.status, 200) << c.head << " -- " << lexed.message();
    if (c.uri) {
      EXPECT_EQ(lexed.request->getRequestURI(), c.uri) << c.head;
    } else {
      EXPECT_EQ(lexed.request->getRequestURI().size(), 4095u);
    }
    EXPECT_EQ(lexed.parameters(), c.parameters) << c.head;
  }
}

// Every reader takes a value only up to a NUL byte, so the request names the
// first parameter whose value held one, from the target or a form body.
TEST(HttpLexerTest, AValueHoldingANulIsNoted) {
  // The head is lexed first and the body after it on the same request, so a value cut in the
  // target is noted before anything in the body. Once noted, the name stays: in a=1&b=x%00y&c=%00
  // the answer is b, although c holds a NUL as well.
  struct Case {
    std::string head;
    std::string body;  // a form body parsed after the head
    const char *cut;   // the parameter noted, or none
  } cases[] = {
      {get("/?a=1&b=x%00y&c=%00"), "", "b"},
      {get("/?a=%00"), "", "a"},
      {get("/a;p=1%00"), "", "p"},
      {get("/?a=1"), "a=2&b=%00&c=%00", "b"},
      {get("/?a=1"), "a=2&b=3%00", "b"},
      // Sent as such, a NUL ends the value's bytes, and the value takes the
      // rest of the body with it: first, middle and last value.
      {get("/?a=1"), "b=x\0y&c=2"s, "b"},
      {get("/?a=1"), "b=2&c=x\0y&d=4"s, "c"},
      {get("/?a=1"), "b=2&c=x\0"s, "c"},
      {get("/?a=1"), "b=2&c=\0\r\n"s, "c"},
      {get("/?a=1"), "b=2&c=%4\0"s, "c"},
      // A percent sign written as such, and a NUL in a name, cut no value.
      {get("/?a=%2500"), "b=%2500", nullptr},
      {get("/?a%00b=1"), "", nullptr},
      {get("/?a=1"), "b=+%41&c=", nullptr},
      // Where a name may begin, a NUL is skipped as every control byte.
      {get("/?a=1"), "b=2&\0c=3"s, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.head + c.body);
    Lexed lexed(c.head);
    ASSERT_EQ(lexed.status, 200) << lexed.message();
    std::string body = c.body;
    // The length is passed explicitly, so NUL bytes inside the body count as data. An empty body
    // is parsed too and must leave the note from the target as it was.
    HttpLexer::parseUrlencoded(lexed.request, body.data(), static_cast<int64_t>(body.size()));
    // Empty when no value was cut, which is distinct from a parameter with an empty name.
    std::optional<std::string_view> cut = lexed.request->getCutParameter();
    if (c.cut) {
      EXPECT_EQ(cut.value_or("<none>"), c.cut);
    } else {
      EXPECT_FALSE(cut) << *cut;
    }
  }
}

// A form body as a client sends it by hand: a space left raw is taken as
// itself, as '+' and %20 are, and the pairs after it are kept.
TEST(HttpLexerTest, FormBodiesKeepThePairsAfterARawSpace) {
  // The expected pairs are in body order. Spaces inside a value and at its end are both kept: a=1
  // &b=2 gives "1 " for a, with the trailing space.
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> pairs;
  } cases[] = {
      {"fullname=Operator 1&password=secret", {{"fullname", "Operator 1"}, {"password", "secret"}}},
      {"fullname=Operator  1&password=", {{"fullname", "Operator  1"}, {"password", ""}}},
      {"a=1 &b=2", {{"a", "1 "}, {"b", "2"}}},
      {"a= &b=2", {{"a", " "}, {"b", "2"}}},
      {"a=1&fullname=Operator 1", {{"a", "1"}, {"fullname", "Operator 1"}}},
      {"fullname=Operator 1 ", {{"fullname", "Operator 1 "}}},
      {"fullname=Operator+1&password=secret", {{"fullname", "Operator 1"}, {"password", "secret"}}},
      {"fullname=Operator%201&password=secret",
       {{"fullname", "Operator 1"}, {"password", "secret"}}},
      // Where a name may begin, a space is skipped.
      {"a=1& b=2", {{"a", "1"}, {"b", "2"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    // The target has no parameters, so the pairs found afterwards come from the body alone.
    Lexed lexed(get("/"));
    ASSERT_EQ(lexed.status, 200) << lexed.message();
    std::string body = c.body;
    HttpLexer::parseUrlencoded(lexed.request, body.data(), static_cast<int64_t>(body.size()));
    std::vector<std::pair<std::string, std::string>> pairs;
    // The map visits the newest parameter first; inserting each at the front restores the order of
    // the body.
    lexed.request->getParameterMap().map([&](const char *name, const char *value) {
      pairs.insert(pairs.begin(), {name, value});
    });
    EXPECT_EQ(pairs, c.pairs);
  }
}

// The name is matched without regard to case, while the id keeps its own. The id ends at the next
// semicolon or at a "#". With nothing after the equals sign there is no id, and the name is left
// as an ordinary parameter with an empty value.
TEST(HttpLexerTest, SessionIdFromThePath) {
  struct Case {
    const char *target;
    const char *id;
  } cases[] = {{"/a;ysessionid=ABC123", "ABC123"},
               {"/a;YSESSIONID=abc;x=1", "abc"},
               {"/a;ysessionid=A1#f", "A1"},
               {"/a;ysessionid=", nullptr}};
  for (const Case &c : cases) {
    Lexed lexed(get(c.target));
    ASSERT_EQ(lexed.status, 200) << c.target;
    if (c.id) {
      EXPECT_EQ(lexed.request->getRequestSessionId(), test::opt(c.id)) << c.target;
      EXPECT_TRUE(lexed.request->isRequestedSessionIdFromURL()) << c.target;
    } else {
      EXPECT_EQ(lexed.request->getRequestSessionId(), std::nullopt) << c.target;
      EXPECT_EQ(lexed.request->getParameter("ysessionid"), "") << c.target;
    }
  }
}

// HTTP/1.1 stays open unless told to close, and HTTP/1.0 closes unless told to stay open. When one
// Connection header names both, as in "close, keep-alive", keep-alive wins. The protocol is
// reported in upper case however it was sent, and bare line feeds end lines as well as CR LF does.
TEST(HttpLexerTest, ProtocolAndKeepAlive) {
  struct Case {
    std::string head;
    const char *protocol;
    bool keepAlive;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0", false},
      {"GET / http/1.0\r\n\r\n", "HTTP/1.0", false},
      {"GET / HTTP/1.0  \n\n", "HTTP/1.0", false},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1", true},
      {"GET / HTTP/1.1\nHost: a\nConnection: close\n\n", "HTTP/1.1", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: Close\r\n\r\n", "HTTP/1.1", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close, keep-alive\r\n\r\n", "HTTP/1.1", true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0", true},
  };
  for (const Case &c : cases) {
    Lexed lexed(c.head);
    ASSERT_EQ(lexed.status, 200) << c.head;
    EXPECT_EQ(lexed.request->getProtocol(), c.protocol) << c.head;
    EXPECT_EQ(lexed.state.keepAlive, c.keepAlive) << c.head;
    EXPECT_EQ(lexed.response()->getKeepAlive(), c.keepAlive) << c.head;
    // The response speaks HTTP/1.1 even to an HTTP/1.0 request.
    EXPECT_EQ(lexed.response()->getProtocol(), "HTTP/1.1") << c.head;
    // A kept connection has spent one request from its budget; one that will close has its budget
    // set to zero.
    EXPECT_EQ(lexed.connection->getKeepAlive(), c.keepAlive ? InetAddress::kKeepAlive - 1 : 0);
  }
}

// With kKeepAlive - 1 requests spent, opening this one uses up the last. The state still says what
// the client asked for, but the response must announce the close, or the client would send another
// request on a connection about to end.
TEST(HttpLexerTest, LastRequestOfTheBudgetDoesNotKeepAlive) {
  Lexed lexed("GET / HTTP/1.1\r\nHost: a\r\n\r\n", InetAddress::kKeepAlive - 1);
  ASSERT_EQ(lexed.status, 200);
  EXPECT_TRUE(lexed.state.keepAlive);
  EXPECT_FALSE(lexed.response()->getKeepAlive());
  EXPECT_EQ(lexed.response()->getHeader("Connection"), "close");
}

// Blanks around a value are dropped and those inside it kept. Names such as Hostx and
// Content-Lengthx show that headers with special handling are matched as whole names, not by
// prefix. A line with an empty name is skipped without harm to the next, and for a repeated header
// the lookup gives the last value.
TEST(HttpLexerTest, OrdinaryHeaderValues) {
  struct Case {
    std::string headers;
    const char *name;
    const char *value;
  } cases[] = {
      {"X-A: one\r\n", "x-a", "one"},
      {"X-A:one \t\r\n", "X-A", "one"},
      {"X-A:  \r\n", "X-A", ""},
      {"X-A: one,  two\r\n", "X-A", "one,  two"},
      {"X-(C): 1\r\n", "X-(C)", "1"},
      {"X-A: \x80\xff\r\n", "X-A", "\x80\xff"},
      {"Hostx: h\r\n", "Hostx", "h"},
      {"Content-Lengthx: a\r\n", "Content-Lengthx", "a"},
      {": dropped\r\nX-A: 1\r\n", "X-A", "1"},
      {"X-A: 1\r\nX-A: 2\r\n", "X-A", "2"},
  };
  for (const Case &c : cases) {
    Lexed lexed(get("/", c.headers));
    ASSERT_EQ(lexed.status, 200) << c.headers << " -- " << lexed.message();
    EXPECT_EQ(lexed.header(c.name), c.value) << c.headers;
  }
}

// The server name is put in lower case and loses the brackets of an IPv6 address. The port follows
// the last colon outside brackets, so a:b:7 splits into a:b and 7. The header itself stays
// readable exactly as it was sent.
TEST(HttpLexerTest, HostGivesServerNameAndPort) {
  struct Case {
    const char *value;
    const char *serverName;
    // Zero means that the header named no port, also when a colon is there with nothing after it.
    int port;
  } cases[] = {{"Example.COM", "example.com", 0},
               {"example.com:81", "example.com", 81},
               {"[::1]:8080", "::1", 8080},
               {"[::1]", "::1", 0},
               {"example.com:", "example.com", 0},
               {"h:-5", "h", -5},
               {"a:b:7", "a:b", 7}};
  for (const Case &c : cases) {
    Lexed lexed("GET / HTTP/1.1\r\nHost: " + std::string(c.value) + "\r\n\r\n");
    ASSERT_EQ(lexed.status, 200) << c.value;
    EXPECT_EQ(lexed.request->getServerName(), test::opt(c.serverName)) << c.value;
    EXPECT_EQ(lexed.state.hostPort, c.port) << c.value;
    // Without a port in the header there is nothing of the lexer's to compare with, so the
    // request's answer is checked only for the other cases.
    if (c.port != 0) {
      EXPECT_EQ(lexed.request->getServerPort(), c.port) << c.value;
    }
    EXPECT_EQ(lexed.header("Host"), c.value);
  }
}

TEST(HttpLexerTest, ForwardingHeaders) {
  // The scheme is compared without regard to case, and the port is read up to the first character
  // that is no digit, so 84x gives 84.
  Lexed https(get("/", "X-Forwarded-Proto: HTTPS\r\nX-Forwarded-Port: 84x\r\n"));
  ASSERT_EQ(https.status, 200);
  EXPECT_EQ(https.request->getScheme(), "https");
  EXPECT_EQ(https.request->getServerPort(), 84);

  // A port beyond an int is ignored rather than fail on the reactor thread.
  Lexed huge(get("/", "Host: h:81\r\nX-Forwarded-Port: 99999999999\r\n"));
  ASSERT_EQ(huge.status, 200);
  // With the forwarded port set aside, the one from Host applies, while the header's text can
  // still be read.
  EXPECT_EQ(huge.request->getServerPort(), 81);
  EXPECT_EQ(huge.header("X-Forwarded-Port"), "99999999999");
}

// A length of 0 announces a body of no bytes, so hasBody is false although the length is known; -1
// means that no length was given. The first case sits exactly on the default limit, one byte below
// the length refused in HeaderRefusals. The same length given twice is accepted as one.
TEST(HttpLexerTest, BodyAnnouncements) {
  struct Case {
    std::string head;
    int64_t contentLength;  // as the request reports it
    bool hasBody;
    // Form is what remains when no recognised type is named. A later text/plain does not undo an
    // earlier text/xml.
    HttpBodyType bodyType;
  } cases[] = {
      {"POST / HTTP/1.0\r\nContent-Length: 51200000\r\n\r\n", 51200000, true, kBodyForm},
      {"POST / HTTP/1.0\r\nContent-Length: 0\r\n\r\n", 0, false, kBodyForm},
      {"PUT / HTTP/1.0\r\nContent-Length: 10\r\n\r\n", 10, true, kBodyForm},
      {"POST / HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 5, true, kBodyForm},
      // Any method's body is framed, and read by the connector.
      {get("/", "Content-Length: 5\r\n"), 5, true, kBodyForm},
      {"OPTIONS * HTTP/1.0\r\nContent-Length: 0\r\n\r\n", 0, false, kBodyForm},
      {get("/"), -1, false, kBodyForm},
      {get("/", "Content-Type: text/plain\r\n"), -1, false, kBodyForm},
      {get("/", "Content-Type: MULTIPART/FORM-DATA; boundary=x\r\n"), -1, false, kBodyMultipart},
      {get("/", "Content-Type: text/xml\r\nContent-Type: text/plain\r\n"), -1, false, kBodyXml},
      {get("/", "Content-Type: application/json\r\n"), -1, false, kBodyJson},
  };
  for (const Case &c : cases) {
    Lexed lexed(c.head);
    ASSERT_EQ(lexed.status, 200) << c.head << " -- " << lexed.message();
    EXPECT_EQ(lexed.request->getContentLength(), c.contentLength) << c.head;
    EXPECT_EQ(lexed.state.hasBody, c.hasBody) << c.head;
    EXPECT_EQ(lexed.state.bodyType, c.bodyType) << c.head;
    EXPECT_FALSE(lexed.connection->getInputStream()->isChunked()) << c.head;
  }
}

// The coding is matched in any case, a parameter after a semicolon is passed over, and so is an
// empty item in the list. DELETE and GET are framed just as POST and PUT are.
TEST(HttpLexerTest, ChunkedBodyFramesAnyMethod) {
  for (const std::string &head : std::vector<std::string>{
           "POST / HTTP/1.0\r\nTransfer-Encoding: Chunked\r\n\r\n",
           "PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked;x=1 \r\n\r\n",
           get("/", "Transfer-Encoding: ,chunked\r\n"),
           "DELETE / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: CHUNKED\r\n\r\n",
       }) {
    Lexed lexed(head);
    ASSERT_EQ(lexed.status, 200) << head << " -- " << lexed.message();
    EXPECT_TRUE(lexed.state.hasBody) << head;
    EXPECT_TRUE(lexed.state.chunked) << head;
    // The size of a chunked body is not known from its head, so the request reports the same -1 as
    // when no length is given.
    EXPECT_EQ(lexed.request->getContentLength(), -1) << head;
    // The stream belongs to the connection, not the request, so it must be in chunked mode before
    // the body is read; otherwise the chunk sizes would be taken for content.
    EXPECT_TRUE(lexed.connection->getInputStream()->isChunked()) << head;
  }
}

// What two parties could frame or route differently is refused: lengths that
// are no plain number or disagree, transfer codings other than a final
// chunked, both framings at once, blanks before a colon, and a Host that is
// repeated or names more than an authority.
TEST(HttpLexerTest, AmbiguousFramingAndRoutingRefusals) {
  // Brings a valid Host, so that a refusal can come only from the headers under test.
  auto post = [](const std::string &headers) {
    return "POST / HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n";
  };
  // Repeated lengths are compared as numbers, so 0 and 00 agree and pass, while 5 and 7 do not. A
  // length of 99999999999 is a proper number above the limit and gives 413; one of twenty digits
  // does not fit in 64 bits and gives 400. Framing by both headers is refused in either order, so
  // the check cannot depend on which comes first. An unsupported coding gives 501, but chunked
  // named twice gives 400.
  expectRefusals({
      {post("Content-Length: +5\r\n"), 400, "Invalid Content-Length"},
      {post("Content-Length: 5abc\r\n"), 400, "Invalid Content-Length"},
      {post("Content-Length: 0x10\r\n"), 400, "Invalid Content-Length"},
      {post("Content-Length: 5, 5\r\n"), 400, "Invalid Content-Length"},
      {post("Content-Length: 5 5\r\n"), 400, "Invalid Content-Length"},
      {post("Content-Length: 99999999999999999999\r\n"), 400, "Invalid Content-Length"},
      {post("Content-Length: 5\r\nContent-Length: 7\r\n"), 400, "Invalid Content-Length"},
      {post("Content-Length: 0\r\nContent-Length: 00\r\n"), 200, ""},
      {get("/", "Content-Length: 99999999999\r\n"), 413, "Request entity too large"},
      {post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"), 400,
       "Content-Length not allowed with Transfer-Encoding"},
      {post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), 400,
       "Content-Length not allowed with Transfer-Encoding"},
      {get("/", "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n"), 400,
       "Content-Length not allowed with Transfer-Encoding"},
      {post("Transfer-Encoding: xchunked\r\n"), 501, ""},
      {post("Transfer-Encoding: chunkedx\r\n"), 501, ""},
      {post("Transfer-Encoding: gzip\r\n"), 501, ""},
      {post("Transfer-Encoding: chunked, gzip\r\n"), 501, ""},
      {post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), 501, ""},
      {get("/", "Transfer-Encoding: identity\r\n"), 501, ""},
      {post("Transfer-Encoding: chunked, chunked\r\n"), 400, "Invalid Transfer-Encoding header"},
      {post("Transfer-Encoding: ,\r\n"), 400, "Invalid Transfer-Encoding header"},
      {post("Transfer-Encoding:\r\n"), 400, "Invalid Transfer-Encoding header"},
      {post("Content-Length : 5\r\n"), 400, "Invalid request header"},
      {post("Transfer-Encoding\t: chunked\r\n"), 400, "Invalid request header"},
      {get("/", "X-A : 1\r\n"), 400, "Invalid request header"},
      {"GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400, "Invalid request header"},
      {"GET / HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n", 400, "Invalid Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "Invalid Host header"},
      {get("/", "Host: a/b\r\n"), 400, "Invalid Host header"},
      {get("/", "Host: a?b\r\n"), 400, "Invalid Host header"},
      {get("/", "Host: a#b\r\n"), 400, "Invalid Host header"},
      {get("/", "Host: user@a\r\n"), 400, "Invalid Host header"},
      {get("/", "Host: a b\r\n"), 400, "Invalid Host header"},
      {get("/", "Host: a\tb\r\n"), 400, "Invalid Host header"},
      {get("/", "Host: a\\b\r\n"), 400, "Invalid Host header"},
      {get("/", "Host: \xc3\xa4.example\r\n"), 400, "Invalid Host header"},
      {get("/", "Host: my-host_1.example:8080\r\n"), 200, ""},
  });
}

// Header lines, Cookie lines included, and parameters from the path and the
// query, repeated names included, are bounded.
TEST(HttpLexerTest, HeadersAndParametersAreBounded) {
  // Both limits are inclusive: with a limit of 3, the third item passes and the fourth gives 413.
  // Path and query parameters share one count, so two of each make four and are refused.
  struct Case {
    std::string head;
    int status;
    const char *message;
  } cases[] = {
      {get("/", "A: 1\r\nB: 2\r\nCookie: c=3\r\n"), 200, ""},
      {get("/", "A: 1\r\nB: 2\r\nCookie: c=3\r\nD: 4\r\n"), 413, "Too many request headers"},
      {get("/", "A: 1\r\nA: 1\r\nA: 1\r\nA: 1\r\n"), 413, "Too many request headers"},
      {get("/?a=1&b=2&c=3"), 200, ""},
      {get("/?a=1&b=2&c=3&d=4"), 413, "Too many request parameters"},
      {get("/?a=1&a=1&a=1&a=1"), 413, "Too many request parameters"},
      {get("/;a=1;b=2;c=3;d=4"), 413, "Too many request parameters"},
      {get("/;a=1;b=2?c=3&d=4"), 413, "Too many request parameters"},
  };
  for (const Case &c : cases) {
    // The small limits keep the cases readable; the loop further down tries the default header
    // limit itself.
    Lexed lexed(c.head, 0, {.headers = 3, .parameters = 3});
    EXPECT_EQ(lexed.status, c.status) << c.head;
    EXPECT_EQ(lexed.message(), c.message) << c.head;
  }
  // Fills the head with exactly kDefaultMaxHeaders lines, named X-0, X-1 and so on, which is
  // accepted. One more line tips it over.
  std::string many;
  for (int i = 0; i < HttpConnector::kDefaultMaxHeaders; i++)
    many += "X-" + std::to_string(i) + ": 1\r\n";
  EXPECT_EQ(Lexed(get("/", many)).status, 200);
  EXPECT_EQ(Lexed(get("/", many + "X: 1\r\n")).status, 413);
}

// Coding names are matched in any case, and x-gzip counts as gzip. A head without either header
// reads as an identity body from a client that accepts no compression.
TEST(HttpLexerTest, Encodings) {
  struct Case {
    const char *headers;
    int contentEncoding;
    int acceptEncoding;
  } cases[] = {{"", HttpRequest::kIdentity, 0},
               {"Content-Encoding: x-GZIP\r\n", HttpRequest::kGzip, 0},
               {"Content-Encoding: identity\r\n", HttpRequest::kIdentity, 0},
               {"Accept-Encoding: *\r\n", HttpRequest::kIdentity, 1},
               {"Accept-Encoding: deflate, gzip;q=0\r\n", HttpRequest::kIdentity, 1},
               {"Accept-Encoding: deflate\r\n", HttpRequest::kIdentity, 0}};
  for (const Case &c : cases) {
    Lexed lexed(get("/", c.headers));
    ASSERT_EQ(lexed.status, 200) << c.headers;
    EXPECT_EQ(lexed.request->getContentEncoding(), c.contentEncoding) << c.headers;
    EXPECT_EQ(lexed.request->getAcceptEncoding(), c.acceptEncoding) << c.headers;
  }
}

TEST(HttpLexerTest, CookieHeaders) {
  // Covers a plain cookie and a quoted one on the first line and a versioned one on the second,
  // plus a session id both in the URL and in a cookie.
  Lexed lexed(get("/;ysessionid=FROMURL",
                  "Cookie: a=1; b=\"x y\"\r\nCookie: $Version=1; c=1,2; "
                  "$Path=/x; $Domain=.Ex.com; ysessionid=ABC\r\n"));
  ASSERT_EQ(lexed.status, 200) << lexed.message();
  // Cookie lines are taken apart into cookies and not kept as a header.
  EXPECT_EQ(lexed.header("Cookie"), "<none>");
  ASSERT_NE(lexed.request->getCookie("a"), nullptr);
  EXPECT_EQ(lexed.request->getCookie("a")->getValue(), "1");
  // The quotes are removed, and the space they enclosed stays part of the value.
  EXPECT_EQ(lexed.request->getCookie("b")->getValue(), "x y");
  Cookie *c = lexed.request->getCookie("c");
  ASSERT_NE(c, nullptr);
  // The comma does not split the value in this versioned cookie.
  EXPECT_EQ(c->getValue(), "1,2");
  // $Version stands before the cookie it applies to, whereas $Path and $Domain follow theirs. The
  // domain is put in lower case.
  EXPECT_EQ(c->getVersion(), 1);
  EXPECT_EQ(c->getPath(), "/x");
  EXPECT_EQ(c->getDomain(), ".ex.com");
  // The cookie's id overrides the one from the URL.
  EXPECT_EQ(lexed.request->getRequestSessionId(), "ABC");
  EXPECT_FALSE(lexed.request->isRequestedSessionIdFromURL());
  // The cookie that carries the session id is used up as the id and does not appear among the
  // cookies.
  EXPECT_EQ(lexed.request->getCookie("ysessionid"), nullptr);
}

// Compares pointers rather than values: request and response must refer to each other and share
// the exchange's arena, not merely hold equal copies.
TEST(HttpLexerTest, AcceptedHeadIsLinked) {
  Lexed lexed("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\n");
  ASSERT_EQ(lexed.status, 200);
  HttpResponse *response = lexed.response();
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(lexed.request->getResponse(), response);
  EXPECT_EQ(response->getRequest(), lexed.request);
  EXPECT_EQ(lexed.request->getInetAddress(), lexed.connection.get());
  EXPECT_EQ(lexed.request->getArena(), lexed.exchange->getArena());
  EXPECT_EQ(response->getArena(), lexed.exchange->getArena());
  // The input stream is the connection's, so bytes read ahead outlast one request, while the
  // output stream is obtained from the exchange.
  EXPECT_EQ(lexed.request->getInputStream(), lexed.connection->getInputStream());
  EXPECT_EQ(response->getOutputStream(), lexed.exchange->getOutputStream());
  EXPECT_FALSE(lexed.request->isSecure());
  EXPECT_EQ(lexed.request->getContentLength(), 4);
  // Unlike a cookie line, a length the lexer has interpreted can still be looked up as a header,
  // under a name in any case.
  EXPECT_EQ(lexed.header("content-length"), "4");
}

// The header's name and colon stay, so the log still shows that it was sent. A continuation line
// goes with its value: "cookie : a=1;" followed by " b=2" leaves just "cookie :". Blanks before
// the name or the colon do not hide it, and only whole names match, so Cookies and X-Authorization
// keep their values.
TEST(HttpLexerTest, HideCredentialsLeavesOutTheirValues) {
  struct Case {
    const char *head;
    const char *logged;
  } cases[] = {
      {"GET / HTTP/1.1\r\nAuthorization: Basic c2VjcmV0\r\nHost: h\r\n",
       "GET / HTTP/1.1\r\nAuthorization:\r\nHost: h\r\n"},
      {"GET / HTTP/1.1\ncookie : a=1;\n b=2\nX: y", "GET / HTTP/1.1\ncookie :\nX: y"},
      {"GET / HTTP/1.1\r\n  Cookie:a=1", "GET / HTTP/1.1\r\n  Cookie:"},
      {"GET / HTTP/1.1\r\nCookies: a\r\nX-Authorization: b\r\n",
       "GET / HTTP/1.1\r\nCookies: a\r\nX-Authorization: b\r\n"},
  };
  for (const Case &c : cases) {
    // The filter is given a writable, NUL-terminated copy, because the table holds string
    // literals, which must not be changed.
    std::string head = c.head;
    EXPECT_STREQ(HttpLexer::hideCredentials(head.data()), c.logged) << c.head;
  }
}

}  // namespace
}  // namespace yurn
