/*
 * Runs responses over a socketpair and compares what the client end receives, often byte for byte.
 * Exchange stands in for the worker: a test sets headers and writes a body through it, then
 * finish() completes the response and returns the raw bytes, which Reply, headOf and dechunk take
 * apart. The fixtures add what some responses need: a scratch directory for mapped files, a table
 * of fake server page operations, or a context with sessions. finish() destroys the exchange, so
 * it can run once, and request and response must not be used after it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NetSupport.hpp"
#include "ServletSupport.hpp"
#include "TestSupport.hpp"
#include "http/HttpConnector.hpp"
#include "http/HttpExchange.hpp"
#include "http/HttpLexer.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpSession.hpp"
#include "io/File.hpp"
#include "io/FileCache.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Context.hpp"
#include "kernel/SessionManager.hpp"
#include "net/InetAddress.hpp"
#include "thread/Thread.hpp"

namespace yurn {
namespace {

using test::messageOf;

// A request and its response, wired by their exchange on a connection made
// from a socketpair, as a worker sees them while a servlet runs; the client
// end reads what the committed response writes.
class Exchange {
 public:
  // No bytes are parsed. A zeroed lexer state with only keepAlive set takes the place of a request
  // head, so each test starts on a connection that would persist.
  explicit Exchange(const char *protocol = "HTTP/1.1") {
    test::Connected made = test::connected();
    client_ = std::move(made.client);
    connection_ = std::move(made.connection);
    exchange_.emplace(*connection_);
    HttpLexerState head{};
    head.keepAlive = true;
    exchange_->open(head, nullptr);
    request = exchange_->getRequest();
    response = exchange_->getResponse();
    request->setProtocol(protocol);
    // This name, lowered, the connection's port 8080 and the URI below are the base for relative
    // redirects. encodeURL compares a URL's host with the same name.
    request->setServerName("LocalHost");
    request->setRequestURI("/app/list");
  }
  // request and response point into this object's exchange, so a copy would share them.
  Exchange(const Exchange &) = delete;
  Exchange &operator=(const Exchange &) = delete;

  OutputStream *out() { return response->getOutputStream(); }

  // Ends the exchange as worker and connector do (finalize, write out, end
  // the request and release the response with the exchange, close the
  // connection); every byte the client received.
  std::string finish() {
    // Comes before the flush because it settles the headers that depend on the finished body, such
    // as Content-Length, while they can still be changed.
    response->finalize();
    out()->flush();
    // The exchange refers to the connection and has to go first.
    exchange_.reset();
    // Closes the server's end, so that the client reads an end of stream after the last byte.
    connection_.reset();
    return test::readAll(client_.get()).first;
  }

  HttpRequest *request;
  HttpResponse *response;

 private:
  test::Fd client_;
  std::unique_ptr<InetAddress> connection_;
  std::optional<HttpExchange> exchange_;
};

// A response as the client received it.
struct Reply {
  std::string statusLine;
  std::vector<std::string> headers;  // "Name: value", in the order sent
  std::string body;                  // raw, framing included

  explicit Reply(const std::string &raw) {
    // Without a blank line the whole text counts as head and the body stays empty.
    size_t end = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, end);
    body = end == std::string::npos ? "" : raw.substr(end + 4);
    size_t start = 0;
    // eol starts at 0 only to let the loop begin. For "HTTP/1.1 200 OK\r\nServer: a" the first eol
    // is 15 and the next start 17. The second search finds nothing, so the rest becomes the last
    // line and the loop ends.
    for (size_t eol = 0; eol != std::string::npos; start = eol + 2) {
      eol = head.find("\r\n", start);
      std::string line = head.substr(start, eol == std::string::npos ? eol : eol - start);
      if (statusLine.empty())
        statusLine = line;
      else
        headers.push_back(line);
    }
  }
  // Matches the name as sent, case included, followed by a colon and a space; the 2 counts those
  // two characters. A header without a value gives an empty string, not a missing entry.
  std::vector<std::string> values(const std::string &name) const {
    std::vector<std::string> found;
    for (const std::string &line : headers)
      if (line.compare(0, name.size() + 2, name + ": ") == 0)
        found.push_back(line.substr(name.size() + 2));
    return found;
  }
  // The one value of name, "<none>" or "<several>".
  std::string value(const std::string &name) const {
    // The two markers let a failed comparison tell a missing header from a repeated one.
    std::vector<std::string> found = values(name);
    return found.size() == 1 ? found[0] : found.empty() ? "<none>" : "<several>";
  }
  bool has(const std::string &name) const { return !values(name).empty(); }
};

// The data of a chunked body, or "<bad framing>" unless it is a well-formed
// chunk sequence ending in the terminating chunk with nothing after it.
std::string dechunk(const std::string &body) {
  // For "5\r\nhello\r\n0\r\n\r\n" the size 5 is read, at moves to 3, hello is taken and at becomes
  // 10. The size there is 0, at moves to 13, and exactly one line end must remain.
  std::string data;
  for (size_t at = 0;;) {
    size_t eol = body.find("\r\n", at);
    if (eol == std::string::npos) return "<bad framing>";
    // Chunk sizes are hexadecimal. Text without digits reads as 0 and is then judged as the last
    // chunk.
    size_t size = std::strtoul(body.substr(at, eol - at).c_str(), nullptr, 16);
    at = eol + 2;
    if (size == 0) return body.substr(at) == "\r\n" ? data : "<bad framing>";
    // The length is checked first, since compare() throws when its position lies past the end of
    // the string.
    if (body.size() < at + size + 2 || body.compare(at + size, 2, "\r\n") != 0)
      return "<bad framing>";
    data += body.substr(at, size);
    at += size + 2;
  }
}

TEST(HttpResponse, SmallBodyGetsExactLengthDefaultTypeAndSecurityHeaders) {
  Exchange x;
  // Small enough to stay in the buffer until the end, so the length is known when the head is
  // written and no chunks are needed.
  std::string text = test::pattern(100);
  x.out()->write(text.data(), 100);
  Reply reply(x.finish());
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.value("Content-Length"), "100");
  EXPECT_FALSE(reply.has("Transfer-Encoding"));
  EXPECT_EQ(reply.value("Content-Type"), "text/plain");
  EXPECT_EQ(reply.value("Server"), "Yurn/2.1.1");
  EXPECT_TRUE(reply.has("Date"));
  EXPECT_EQ(reply.value("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(reply.value("Content-Security-Policy"), "frame-ancestors 'self'");
  EXPECT_EQ(reply.value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.value("X-XSS-Protection"), "1; mode=block");
  EXPECT_EQ(reply.value("Referrer-Policy"), "same-origin");
  EXPECT_EQ(reply.value("Permissions-Policy"), "geolocation=(),microphone=()");
  EXPECT_FALSE(reply.has("Strict-Transport-Security"));
  EXPECT_EQ(reply.value("Connection"), "keep-alive");
  EXPECT_EQ(reply.value("Keep-Alive"), "timeout=15, max=99");
  EXPECT_EQ(reply.body, text);
  // The head ends with the keep-alive lines, after the map's headers.
  EXPECT_EQ(reply.headers.back(), "Keep-Alive: timeout=15, max=99");
}

// The head as sent, the Date line's value replaced by "<date>".
std::string headOf(const std::string &raw) {
  // The 4 keeps the blank line, so the comparison also covers the end of the head.
  std::string head = raw.substr(0, raw.find("\r\n\r\n") + 4);
  // The line break in front ties the match to the start of a header line. The text searched for is
  // 8 characters long, which leads to the value.
  size_t date = head.find("\r\nDate: ");
  if (date != std::string::npos) {
    size_t from = date + 8;
    head.replace(from, head.find("\r\n", from) - from, "<date>");
  }
  return head;
}

// Every byte of the heads of usual responses, in order: the fixed headers,
// then the map's headers newest first with the security headers in front,
// then the keep-alive lines.
TEST(HttpResponse, HeadsOfUsualResponsesAreExact) {
  // In this order wherever a response sends all six without a change. The default Content-Type is
  // written ahead of them, while one set by a servlet stays at its place in the map.
  const std::string security =
      "Permissions-Policy: geolocation=(),microphone=()\r\n"
      "Referrer-Policy: same-origin\r\n"
      "X-XSS-Protection: 1; mode=block\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Content-Security-Policy: frame-ancestors 'self'\r\n"
      "X-Frame-Options: SAMEORIGIN\r\n";
  const std::string start = "Date: <date>\r\nServer: Yurn/2.1.1\r\n";
  const std::string keepAlive = "Connection: keep-alive\r\nKeep-Alive: timeout=15, max=99\r\n";
  struct Case {
    const char *name;
    std::function<void(Exchange &)> serve;
    std::string head;
  } cases[] = {
      {"page",
       [](Exchange &x) {
         // The servlet's headers come out in reverse: X-B: two, X-B: one, Cache-Control and then
         // Content-Type. Content-Length is added last, when the body is complete, so it stands
         // before them.
         x.response->setContentType("text/html; charset=UTF-8");
         x.response->setHeader("Cache-Control", "no-cache");
         x.response->addHeader("X-B", "one");
         x.response->addHeader("X-B", "two");
         x.out()->print("hello");
       },
       "HTTP/1.1 200 OK\r\n" + start + security +
           "Content-Length: 5\r\nX-B: two\r\nX-B: one\r\nCache-Control: no-cache\r\n"
           "Content-Type: text/html; charset=UTF-8\r\n" +
           keepAlive + "\r\n"},
      {"chunked",
       [](Exchange &x) {
         x.response->setStatus(201);
         // More than the buffer holds, so the head leaves during the write, before the full length
         // is known. The status has to be set earlier for that reason.
         std::string text = test::pattern(20000);
         x.out()->write(text.data(), static_cast<int64_t>(text.size()));
       },
       "HTTP/1.1 201 Created\r\n" + start +
           "Transfer-Encoding: chunked\r\nContent-Type: text/plain\r\n" + security + keepAlive +
           "\r\n"},
      {"closing",
       [](Exchange &x) {
         // Without keep-alive the head ends in one Connection: close line, and no Keep-Alive line
         // follows.
         x.response->setKeepAlive(false);
         x.response->setStatus(404);
         x.out()->print("gone");
       },
       "HTTP/1.1 404 Not Found\r\n" + start + "Content-Type: text/plain\r\n" + security +
           "Content-Length: 4\r\nConnection: close\r\n\r\n"},
  };
  for (const Case &c : cases) {
    Exchange x;
    c.serve(x);
    EXPECT_EQ(headOf(x.finish()), c.head) << c.name;
  }
}

TEST(HttpResponse, StrictTransportSecurityOnlyOverTLSOrBehindAnHttpsProxy) {
  struct Case {
    // Either a secure request or a connector whose proxy scheme is https, in any case of letters,
    // brings the header. Plain http on both sides does not.
    bool secure;
    const char *proxyScheme;
    bool expected;
  } cases[] = {{false, nullptr, false},
               {true, nullptr, true},
               {false, "HTTPS", true},
               {false, "http", false}};
  for (const Case &c : cases) {
    // Declared before the exchange, so that it outlives the response that refers to it.
    HttpConnector connector;
    if (c.proxyScheme) connector.setProxyScheme(c.proxyScheme);
    Exchange x;
    x.request->setSecure(c.secure);
    x.response->setConnector(&connector);
    Reply reply(x.finish());
    EXPECT_EQ(reply.value("Strict-Transport-Security"),
              c.expected ? "max-age=63072000; includeSubDomains" : "<none>")
        << c.secure << " " << (c.proxyScheme ? c.proxyScheme : "none");
  }
}

TEST(HttpResponse, BodyOverTheBufferIsFramedByKeepAliveAndProtocol) {
  struct Case {
    const char *protocol;
    bool keepAlive;
    bool chunked;
    const char *connection;
  } cases[] = {
      {"HTTP/1.1", true, true, "keep-alive"},
      {"HTTP/1.1", false, false, "close"},
      // An HTTP/1.0 client reads no chunks: the connection closes instead.
      {"HTTP/1.0", true, false, "close"},
  };
  // Too long for the buffer, so the response is committed before its end and no Content-Length can
  // be given. Chunks are used where the connection persists; otherwise the close marks the end.
  std::string text = test::pattern(20000);
  for (const Case &c : cases) {
    Exchange x(c.protocol);
    x.response->setKeepAlive(c.keepAlive);
    x.out()->write(text.data(), static_cast<int64_t>(text.size()));
    // Must be asked before finish(), which commits any response.
    EXPECT_TRUE(x.response->isCommited()) << "committed at the first write-out";
    Reply reply(x.finish());
    SCOPED_TRACE(std::string(c.protocol) + (c.keepAlive ? " keep-alive" : " close"));
    EXPECT_FALSE(reply.has("Content-Length"));
    EXPECT_EQ(reply.value("Connection"), c.connection);
    // In these cases the connection is kept exactly where the body is chunked, so the chunked
    // column serves for both checks.
    EXPECT_EQ(reply.has("Keep-Alive"), c.chunked);
    if (c.chunked) {
      EXPECT_EQ(reply.value("Transfer-Encoding"), "chunked");
      EXPECT_EQ(dechunk(reply.body), text);
    } else {
      EXPECT_FALSE(reply.has("Transfer-Encoding"));
      EXPECT_EQ(reply.body, text);
    }
  }
}

TEST(HttpResponse, ServletConnectionCloseEndsKeepAlive) {
  Exchange x;
  // Recognized in any case of letters but sent as the servlet wrote it. value() finds a single
  // line, so the server adds no Connection header of its own.
  x.response->setHeader("Connection", "Close");
  x.out()->print("bye");
  Reply reply(x.finish());
  EXPECT_EQ(reply.value("Connection"), "Close");
  EXPECT_FALSE(reply.has("Keep-Alive"));
  EXPECT_EQ(reply.value("Content-Length"), "3");
}

TEST(HttpResponse, KeepAliveIsClearedByCommitForConnectionClose) {
  Exchange x;
  x.response->setHeader("Connection", "close");
  // The keep-alive flag follows the header only when the head is made, so commit() has to come
  // before the question.
  x.response->commit();
  EXPECT_FALSE(x.response->getKeepAlive());
}

TEST(HttpResponse, GzipBodyBelowOneNodeIsFinalizedWithItsCompressedLength) {
  Exchange x;
  // Without this startCompress() refuses, as the next test shows.
  x.request->setAcceptEncoding(1);
  ASSERT_TRUE(x.out()->startCompress(6));
  std::string text;
  // 500 lines of 30 bytes make 15000 bytes of plain text. They compress to so little that the
  // response is still uncommitted at finalize(), and Content-Length must be the compressed size.
  for (int i = 0; i < 500; i++) text += "the same line again and again\n";
  x.out()->write(text.data(), static_cast<int64_t>(text.size()));
  Reply reply(x.finish());
  EXPECT_EQ(reply.value("Content-Encoding"), "gzip");
  EXPECT_EQ(reply.value("Content-Length"), std::to_string(reply.body.size()));
  EXPECT_LT(reply.body.size(), text.size());
  EXPECT_EQ(test::gunzip(reply.body), text);
}

TEST(HttpResponse, GzipIsRefusedWhenTheRequestDoesNotAcceptIt) {
  Exchange x;
  // A refusal is no error: output goes on uncompressed and no Content-Encoding is sent.
  EXPECT_FALSE(x.out()->startCompress(6));
  x.out()->print("plain");
  Reply reply(x.finish());
  EXPECT_FALSE(reply.has("Content-Encoding"));
  EXPECT_EQ(reply.body, "plain");
}

TEST(HttpResponse, HeadersAreFrozenAtCommitWhileRemovalStillChangesTheMap) {
  Exchange x;
  x.response->setHeader("X-Early", "1");
  // The head with X-Early leaves here. Later setters are ignored without raising.
  x.response->commit();
  x.response->setHeader("X-Late", "2");
  x.response->addIntHeader("X-Late", 3);
  x.response->setStatus(201);  // not locked, but the status line is out
  // Changes the map only, so getHeader() no longer finds the name while the client still receives
  // it.
  x.response->removeHeader("X-Early");
  EXPECT_EQ(x.response->getHeader("X-Late"), std::nullopt);
  EXPECT_EQ(x.response->getHeader("X-Early"), std::nullopt);
  Reply reply(x.finish());
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.value("X-Early"), "1");
  EXPECT_FALSE(reply.has("X-Late"));
}

TEST(HttpResponse, HeaderSettersFormatReplaceAndRepeat) {
  Exchange x;
  x.response->setHeader("X-A", "v-1");
  // Replaces the value although the case differs, and the name keeps its first spelling: the reply
  // is searched for X-A, case included.
  x.response->setHeader("x-a", "replaced");
  x.response->addHeader("X-B", "one");
  x.response->addHeader("X-B", "two");
  // A missing value does not suppress the header; it is sent with nothing after the colon.
  x.response->setHeader("X-Empty", std::nullopt);
  x.response->setDateHeader("Expires", 784111777);
  x.response->setContentType("text/html; charset=utf-8");
  EXPECT_TRUE(x.response->containsHeaderValue("x-b", "TWO"));
  EXPECT_FALSE(x.response->containsHeaderValue("X-B", "three"));
  Reply reply(x.finish());
  EXPECT_EQ(reply.values("X-A"), std::vector<std::string>{"replaced"});
  EXPECT_EQ(reply.values("X-B"), (std::vector<std::string>{"two", "one"}));
  EXPECT_EQ(reply.values("X-Empty"), std::vector<std::string>{""});
  EXPECT_EQ(reply.value("Expires"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(reply.value("Content-Type"), "text/html; charset=utf-8");
}

TEST(HttpResponse, HeaderTextCannotSplitTheResponse) {
  Exchange x;
  // Each CR and each LF becomes a space, so the text stays on one line with two spaces where the
  // break was.
  x.response->setHeader("X-Note", "a\r\nSet-Cookie: evil=1");
  x.response->setHeader("X-Lf", "b\nc");
  // A name is not repaired as a value is: with a space or a line break in it the whole header is
  // dropped.
  x.response->setHeader("Bad Name", "x");
  x.response->setHeader("X-Inject: y\r\nX-More", "z");
  Reply reply(x.finish());
  EXPECT_EQ(reply.value("X-Note"), "a  Set-Cookie: evil=1");
  EXPECT_EQ(reply.value("X-Lf"), "b c");
  EXPECT_FALSE(reply.has("Set-Cookie"));
  EXPECT_FALSE(reply.has("Bad Name"));
  EXPECT_FALSE(reply.has("X-Inject"));
  EXPECT_FALSE(reply.has("X-More"));
}

TEST(HttpResponse, BuiltInNotFoundPageKeepsTheConnectionAndGoesOutChunked) {
  Exchange x;
  // Still in the buffer, so sendError() can throw it away and send its own page.
  x.out()->print("discarded");
  // With a null message the page has only the reason phrase as its heading and no text after it.
  x.response->sendError(404, nullptr);
  Reply reply(x.finish());
  const std::string page =
      "<html>\r\n<head><title>404 Not Found</title></head>\r\n<body bgcolor=\"white\">\r\n"
      "<h2>Not Found</h2>\r\n<hr>Yurn/2.1.1\r\n</body>\r\n</html>\r\n";
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(reply.value("Content-Type"), "text/html");
  EXPECT_EQ(reply.value("Connection"), "keep-alive");
  EXPECT_EQ(reply.value("Transfer-Encoding"), "chunked");
  char size[16];
  // The page goes out as one chunk with its size in hex: 129 bytes are announced as 81. The
  // terminating chunk follows.
  snprintf(size, sizeof size, "%zx", page.size());
  EXPECT_EQ(reply.body, std::string(size) + "\r\n" + page + "\r\n0\r\n\r\n");
}

TEST(HttpResponse, ErrorMessageIsEscapedAndClosesTheConnection) {
  Exchange x;
  x.request->setAcceptEncoding(1);
  // The page must still arrive uncompressed, with no Content-Encoding.
  ASSERT_TRUE(x.out()->startCompress(6));
  // The message is formatted first and escaped afterwards, so the < that comes in through an
  // argument turns into &lt;. Unlike the 404 above, this error ends the connection.
  x.response->sendError(500, "%s: %s", "AssertException", "a < b");
  Reply reply(x.finish());
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 500 Internal Server error");
  EXPECT_EQ(reply.value("Connection"), "close");
  EXPECT_FALSE(reply.has("Keep-Alive"));
  EXPECT_FALSE(reply.has("Content-Encoding"));
  EXPECT_NE(reply.body.find("<h2>Internal Server error</h2>AssertException: a &lt; b\r\n"),
            std::string::npos);
}

TEST(HttpResponse, ErrorAndRedirectAreIgnoredOnceCommitted) {
  Exchange x;
  x.out()->print("first");
  // Commits with no length known, so the five bytes go out as a chunk. Neither call below may
  // touch the status, the headers or the body any more.
  x.response->commit();
  x.response->sendError(500, "late");
  x.response->sendRedirect("/elsewhere");
  EXPECT_EQ(x.response->getStatus(), 200);
  Reply reply(x.finish());
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
  EXPECT_FALSE(reply.has("Location"));
  EXPECT_EQ(dechunk(reply.body), "first");
}

TEST(HttpResponse, RedirectLocations) {
  // A relative location is put behind the request URI, then dots and double slashes are resolved:
  // ../x/./y after /app/list/ gives /app/x/y. Spaces, quotes and line breaks are percent-encoded,
  // while an existing %20 is not encoded twice. The absolute URL of another host passes unchanged
  // and closes the connection.
  struct Case {
    const char *location;
    const char *expected;
    const char *connection;
  } cases[] = {
      {"", "http://localhost:8080/", "keep-alive"},
      {"next.html", "http://localhost:8080/app/list/next.html", "keep-alive"},
      {"../x/./y", "http://localhost:8080/app/x/y", "keep-alive"},
      {"//twice//slashes", "http://localhost:8080/twice/slashes", "keep-alive"},
      {"/a b?q=\"x\"", "http://localhost:8080/a%20b?q=%22x%22", "keep-alive"},
      {"/p%20q#top", "http://localhost:8080/p%20q#top", "keep-alive"},
      // Decoded request text must not end the header line.
      {"/x\r\nSet-Cookie: a=1", "http://localhost:8080/x%0D%0ASet-Cookie:%20a=1", "keep-alive"},
      {"https://other.example/path?a=1", "https://other.example/path?a=1", "close"},
  };
  for (const Case &c : cases) {
    Exchange x;
    x.out()->print("discarded");
    // Drops the buffered text and commits at once, so nothing the servlet prints earlier reaches
    // the client.
    x.response->sendRedirect(c.location);
    EXPECT_TRUE(x.response->isCommited());
    Reply reply(x.finish());
    SCOPED_TRACE(c.location);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 302 Moved Temporarily");
    EXPECT_EQ(reply.value("Location"), c.expected);
    EXPECT_FALSE(reply.has("Set-Cookie"));
    EXPECT_EQ(reply.value("Connection"), c.connection);
    // Kept alive without a length, it goes out chunked: only the terminator.
    EXPECT_EQ(reply.body, std::string(c.connection) == "close" ? "" : "0\r\n\r\n");
  }
}

TEST(HttpResponse, RedirectOnAnHttp10ConnectionCloses) {
  Exchange x("HTTP/1.0");
  // There is no length to send and an HTTP/1.0 client reads no chunks, so only closing can end
  // this reply.
  x.response->sendRedirect("/there");
  Reply reply(x.finish());
  EXPECT_EQ(reply.value("Connection"), "close");
  EXPECT_FALSE(reply.has("Transfer-Encoding"));
  EXPECT_EQ(reply.body, "");
}

TEST(HttpResponse, ResetDiscardsBodyHeadersAndStatus) {
  Exchange x;
  x.response->setStatus(404);
  x.response->setHeader("X-Gone", "1");
  x.response->setContentLength(7);
  x.out()->print("to drop");
  // The length of 7 has to go with the rest: the new body has 4 bytes and would not match it.
  x.response->reset();
  x.out()->print("kept");
  Reply reply(x.finish());
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
  EXPECT_FALSE(reply.has("X-Gone"));
  EXPECT_EQ(reply.value("Content-Length"), "4");
  EXPECT_EQ(reply.body, "kept");
}

TEST(HttpResponse, IncludeLocksHeadersAndBufferButNotTheStatus) {
  Exchange x;
  x.out()->print("outer ");
  // From here until it is set back, the header and the buffer reset are ignored without an error.
  // The reset would otherwise drop the text already printed.
  x.response->setProcessingInclude(true);
  x.response->setHeader("X-Inner", "1");
  x.response->resetBuffer();
  x.out()->print("inner");
  // Not covered by the lock: 203 is what the client gets.
  x.response->setStatus(203);
  x.response->setProcessingInclude(false);
  Reply reply(x.finish());
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 203 Non-Authoritative Information");
  EXPECT_FALSE(reply.has("X-Inner"));
  EXPECT_EQ(reply.body, "outer inner");
}

TEST(HttpResponse, RemovedContentLengthIsReplacedByTheBufferedLength) {
  Exchange x;
  x.response->setContentLength(99);
  // Removal ignores case. With the servlet's 99 gone, the length counted from the buffer is sent;
  // if 99 stayed, the client would wait for bytes that never come.
  x.response->removeHeader("content-length");
  x.out()->print("12345");
  Reply reply(x.finish());
  EXPECT_EQ(reply.value("Content-Length"), "5");
  EXPECT_EQ(reply.body, "12345");
}

class HttpResponseFileTest : public test::ScratchDirTest {};

TEST_F(HttpResponseFileTest, MappedFileIsSentAndGivenBackToTheCache) {
  std::string path = write("page.txt", "mapped bytes");
  FileCache cache;
  // The lookup leaves one reference that belongs to the caller and has to be given back to the
  // cache.
  std::shared_ptr<FileMapping> map = cache.get(false, path.c_str());
  ASSERT_TRUE(map);
  int before = map->references();
  {
    Exchange x;
    // Hands that reference over, which is why the count does not change here and drops by one once
    // the response has ended. The cache is passed along so that the response can return the
    // mapping, and it must outlive the exchange.
    x.response->setFileMap(map, cache);
    EXPECT_TRUE(x.response->isCommited());
    EXPECT_EQ(map->references(), before);
    Reply reply(x.finish());
    EXPECT_EQ(reply.value("Content-Length"), "12");
    EXPECT_EQ(reply.body, "mapped bytes");
  }
  EXPECT_EQ(map->references(), before - 1);
}

// Server pages that record what the response asks of them and render their
// data as one line.
struct FakePage {
  HttpResponse *response;
  std::string path;
  // Set by the table's third operation, which sendError() uses and a plain getServerPage() does
  // not.
  bool errorPage = false;
  // Recorded in place of a real release, so that a test can still look at the page after the
  // response has ended.
  bool destroyed = false;
  std::map<std::string, std::string> data;
};

class HttpResponsePageTest : public test::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // The file must exist under the document base, or getServerPage() returns null. What it
    // contains is not used, as the fake renders its own line.
    write("error.html", "template");
    context_.setDocBase(path().c_str());
    context_.setErrorPage(500, "/error.html");
    // Shared by all responses of the process, so TearDown() sets it back for the tests that
    // follow.
    HttpResponse::serverPageOps = &kOps;
  }
  void TearDown() override {
    HttpResponse::serverPageOps = nullptr;
    // The arena belonged to an exchange that is gone by now.
    Thread::RequestArena = nullptr;
    pages_.clear();
  }
  // A response of the context, with the worker's request arena.
  std::unique_ptr<Exchange> exchange() {
    auto x = std::make_unique<Exchange>();
    x->response->setContext(&context_);
    // Points to the arena of the newest exchange, so the tests make and finish one at a time.
    Thread::RequestArena = x->response->getArena();
    return x;
  }

  // The response only passes the handle along and never looks inside, so a FakePage can stand
  // behind it.
  static FakePage *fake(ServerPage *page) { return reinterpret_cast<FakePage *>(page); }
  // Static because the operations are lambdas without captures and have no fixture to reach. Each
  // page is held by pointer, so its address stays valid when the vector grows.
  static inline std::vector<std::unique_ptr<FakePage>> pages_;
  // The entries are matched by position: create, free, mark as error page, set a value, render.
  // Rendering writes through the response that was stored at creation.
  static inline const HttpResponse::ServerPageOps kOps = {
      [](Arena *, const char *path, HttpResponse *response) {
        pages_.push_back(std::make_unique<FakePage>(FakePage{response, path, false, false, {}}));
        return reinterpret_cast<ServerPage *>(pages_.back().get());
      },
      [](ServerPage *page) noexcept { fake(page)->destroyed = true; },
      [](ServerPage *page) { fake(page)->errorPage = true; },
      [](ServerPage *page, const char *name, const char *value) {
        fake(page)->data[name] = value;
        return true;
      },
      [](ServerPage *page) {
        FakePage *f = fake(page);
        f->response->getOutputStream()->print("page %s: %s", f->data["Error.status_code"].c_str(),
                                              f->data["Error.message"].c_str());
        return true;
      },
  };

  Context context_;
};

TEST_F(HttpResponsePageTest, ErrorPageRendersStatusAndMessage) {
  // The message is escaped before it reaches the page's data. A null message is replaced by the
  // reason phrase of the status.
  struct Case {
    int status;
    const char *message;
    const char *body;
  } cases[] = {
      {500, "a<b", "page 500: a&lt;b"},
      {500, nullptr, "page 500: Internal Server error"},
  };
  for (const Case &c : cases) {
    auto x = exchange();
    // The text goes through "%s" so that a percent sign in it would not be read as a format.
    if (c.message)
      x->response->sendError(c.status, "%s", c.message);
    else
      x->response->sendError(c.status, nullptr);
    Reply reply(x->finish());
    EXPECT_EQ(reply.value("Content-Type"), "text/html");
    EXPECT_EQ(reply.value("Connection"), "close");
    EXPECT_EQ(reply.body, c.body);
    // Must stop the test when it fails, since back() on an empty vector is undefined.
    ASSERT_FALSE(pages_.empty());
    EXPECT_TRUE(pages_.back()->errorPage);
    EXPECT_EQ(pages_.back()->path, path("error.html"));
    EXPECT_TRUE(pages_.back()->destroyed) << "freed with the response";
  }
}

TEST_F(HttpResponsePageTest, StatusWithoutErrorPageGetsTheBuiltInPage) {
  auto x = exchange();
  // Only 500 has a page in this context, so 403 falls back to the built-in one and no page is
  // created.
  x->response->sendError(403, "%s", "no");
  Reply reply(x->finish());
  EXPECT_TRUE(pages_.empty());
  EXPECT_NE(reply.body.find("<h2>Forbidden</h2>no\r\n"), std::string::npos);
}

TEST_F(HttpResponsePageTest, ServerPagesNeedAnExistingFile) {
  auto x = exchange();
  EXPECT_EQ(x->response->getServerPage("/missing.csp"), nullptr);
  ServerPage *page = x->response->getServerPage("/error.html");
  ASSERT_NE(page, nullptr);
  // A page fetched directly is not marked, even though its file is also the one configured for
  // errors.
  EXPECT_FALSE(fake(page)->errorPage);
  x->finish();
  EXPECT_TRUE(fake(page)->destroyed);
}

// A context with sessions, the session manager of both tests below.
class HttpResponseSessionTest : public testing::Test {
 protected:
  // Needed by getSession(true), which gives no session in a context without a manager.
  void SetUp() override { context_.activateSessionManager(); }
  Context context_;
};

TEST_F(HttpResponseSessionTest, NewSessionIsAnnouncedByExactlyOneCookie) {
  struct Case {
    // A secure request changes the cookie in two places, the __Secure- prefix of the name and the
    // Secure attribute. An empty context path is sent as Path=/.
    bool secure;
    const char *contextPath;
    const char *format;  // of the Set-Cookie value with the id
  } cases[] = {
      {false, "", "ysessionid=%s; Path=/; HttpOnly; SameSite=strict"},
      {true, "", "__Secure-ysessionid=%s; Path=/; Secure; HttpOnly; SameSite=strict"},
      {false, "/app", "ysessionid=%s; Path=/app; HttpOnly; SameSite=strict"},
  };
  for (const Case &c : cases) {
    context_.setContextPath(c.contextPath);
    Exchange x;
    x.request->setSecure(c.secure);
    x.request->setContext(&context_);
    x.response->setContext(&context_);
    HttpSession *session = x.request->getSession(true);
    ASSERT_NE(session, nullptr);
    // Copied while the request still holds the session, for use after finish().
    std::string id(session->getId());
    Reply reply(x.finish());
    char expected[256];
    snprintf(expected, sizeof expected, c.format, id.c_str());
    // Comparing the whole list also fails on a second cookie, not just on a wrong one.
    EXPECT_EQ(reply.values("Set-Cookie"), std::vector<std::string>{expected});
  }
}

// Heads with a new session's cookie: alone it comes first, as the newest
// header; it joins a servlet's cookies where they stand; a security header a
// servlet set gets the fixed value where the servlet put it.
TEST_F(HttpResponseSessionTest, HeadsWithASessionCookieAreExact) {
  const std::string plain =
      "Permissions-Policy: geolocation=(),microphone=()\r\n"
      "Referrer-Policy: same-origin\r\n"
      "X-XSS-Protection: 1; mode=block\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Content-Security-Policy: frame-ancestors 'self'\r\n"
      "X-Frame-Options: SAMEORIGIN\r\n";
  const std::string start =
      "HTTP/1.1 200 OK\r\nDate: <date>\r\nServer: Yurn/2.1.1\r\nContent-Type: text/plain\r\n";
  const std::string end = "Connection: keep-alive\r\nKeep-Alive: timeout=15, max=99\r\n\r\n";
  const std::string cookie =
      "Set-Cookie: ysessionid=<id>; Path=/app; HttpOnly; SameSite=strict\r\n";
  // With no cookie from the servlet, the session's stands ahead of the security headers. With one
  // it goes directly in front of that cookie, behind Content-Length.
  struct Case {
    const char *name;
    bool secure;
    std::function<void(HttpResponse *)> serve;
    std::string head;  // <id> for the session id
  } cases[] = {
      {"alone", false, [](HttpResponse *) {},
       start + cookie + plain + "Content-Length: 0\r\n" + end},
      {"with the servlet's cookie", false,
       [](HttpResponse *r) { r->addHeader("Set-Cookie", "theme=dark"); },
       start + plain + "Content-Length: 0\r\n" + cookie + "Set-Cookie: theme=dark\r\n" + end},
      {"secure, with a framing rule", true,
       [](HttpResponse *r) {
         r->addHeader("Set-Cookie", "theme=dark");
         // DENY does not survive: SAMEORIGIN takes its place in the servlet's position, and the
         // header is missing from the leading group instead of being sent twice.
         r->setHeader("X-Frame-Options", "DENY");
       },
       start +
           "Permissions-Policy: geolocation=(),microphone=()\r\n"
           "Referrer-Policy: same-origin\r\n"
           "X-XSS-Protection: 1; mode=block\r\n"
           "Strict-Transport-Security: max-age=63072000; includeSubDomains\r\n"
           "X-Content-Type-Options: nosniff\r\n"
           "Content-Security-Policy: frame-ancestors 'self'\r\n"
           "Content-Length: 0\r\n"
           "X-Frame-Options: SAMEORIGIN\r\n"
           "Set-Cookie: __Secure-ysessionid=<id>; Path=/app; Secure; HttpOnly; SameSite=strict\r\n"
           "Set-Cookie: theme=dark\r\n" +
           end},
  };
  context_.setContextPath("/app");
  for (const Case &c : cases) {
    Exchange x;
    x.request->setSecure(c.secure);
    x.request->setContext(&context_);
    x.response->setContext(&context_);
    HttpSession *session = x.request->getSession(true);
    ASSERT_NE(session, nullptr);
    std::string expected = c.head;
    // The 4 is the length of the placeholder. Only the first one is replaced, and each expected
    // head has just one.
    expected.replace(expected.find("<id>"), 4, session->getId());
    // Runs after the session was made, yet the expected heads put the session's cookie before the
    // servlet's: the place does not depend on which came first.
    c.serve(x.response);
    EXPECT_EQ(headOf(x.finish()), expected) << c.name;
  }
}

TEST_F(HttpResponseSessionTest, ReturningSessionGetsNoCookie) {
  std::shared_ptr<HttpSession> session = context_.getSessionManager()->createSession();
  // Goes through what an earlier request does with a session, using it and then giving it back, so
  // that the request below joins it and does not create it.
  session->access();
  session->decrement();
  Exchange x;
  x.request->setContext(&context_);
  x.response->setContext(&context_);
  x.request->setRequestSessionId(session->getId());
  ASSERT_EQ(x.request->getSession(false), session.get());
  Reply reply(x.finish());
  EXPECT_FALSE(reply.has("Set-Cookie"));
}

TEST_F(HttpResponseSessionTest, EncodeURLAddsTheSessionIdOnlyForItsOwnHost) {
  std::shared_ptr<HttpSession> session = context_.getSessionManager()->createSession();
  session->decrement();
  std::string id(session->getId());
  // The id goes in front of the first ? or #, or at the end without either. An absolute URL gets
  // it only when its host is the server name, compared without case and apart from a user or a
  // port. A name that merely begins with localhost does not count, nor does localhost in a path.
  struct Case {
    const char *url;
    std::string expected;
  } cases[] = {
      {"list?page=2", "list;ysessionid=" + id + "?page=2"},
      {"?page=2", ";ysessionid=" + id + "?page=2"},
      {"/a/b#top", "/a/b;ysessionid=" + id + "#top"},
      {"/plain", "/plain;ysessionid=" + id},
      {"http://LOCALHOST:8080/x?y", "http://LOCALHOST:8080/x;ysessionid=" + id + "?y"},
      {"https://user@localhost/x", "https://user@localhost/x;ysessionid=" + id},
      {"http://other.example/localhost/x", "http://other.example/localhost/x"},
      {"http://localhost.other.example/x", "http://localhost.other.example/x"},
      {"//other.example/x", "//other.example/x"},
      {"", ""},
  };
  for (const Case &c : cases) {
    Exchange x;
    x.request->setContext(&context_);
    x.request->setRequestSessionId(id.c_str());
    // Says that the id came from the URL, which is taken to mean that the client returns no
    // cookie. With false the URL stays as it is, as the last check shows.
    x.request->setRequestedSessionURL(true);
    EXPECT_EQ(x.response->encodeURL(c.url), c.expected) << c.url;
  }
  // An id from a cookie needs no help.
  Exchange x;
  x.request->setContext(&context_);
  x.request->setRequestSessionId(id.c_str());
  x.request->setRequestedSessionURL(false);
  EXPECT_EQ(x.response->encodeURL("/plain"), "/plain");
}

TEST(HttpResponse, EncodeURLWithoutSessionIsTheURL) {
  Exchange x;
  // The id alone is not enough: without a context no session can be found for it, and the URL
  // comes back unchanged.
  x.request->setRequestSessionId("0123456789abcdef0123456789abcdef");
  x.request->setRequestedSessionURL(true);
  EXPECT_EQ(x.response->encodeURL("/x"), "/x");
}

TEST(HttpResponse, ReasonPhrases) {
  // These exact words appear in status lines and built-in error pages. A code without a phrase,
  // whether 0, 306 or 599, gets a fixed text and not null.
  struct Case {
    int code;
    const char *phrase;
  } cases[] = {{200, "OK"},
               {302, "Moved Temporarily"},
               {413, "Request Entity too large"},
               {500, "Internal Server error"},
               {505, "Version not supported"},
               {306, "Unknown status"},
               {599, "Unknown status"},
               {0, "Unknown status"}};
  for (const Case &c : cases) EXPECT_STREQ(HttpResponse::status(c.code), c.phrase) << c.code;
}

TEST(HttpResponse, NullArgumentsRaise) {
  Exchange x;
  // A plain pointer that the lambdas can capture by value.
  HttpResponse *r = x.response;
  // An AssertException that names what is missing.
  struct Case {
    std::function<void()> call;
    const char *missing;
  } cases[] = {
      {[r] { r->addCookie(nullptr); }, "cookie"},
      {[] { HttpResponse::alloc(nullptr); }, "arena"},
  };
  for (const Case &c : cases) EXPECT_THAT(messageOf(c.call), testing::HasSubstr(c.missing));
}

}  // namespace
}  // namespace yurn
