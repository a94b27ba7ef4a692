#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "NetSupport.hpp"
#include "TestSupport.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "net/URL.hpp"
#include "net/URLConnection.hpp"
#include "ssl/SSL.hpp"
#include "ssl/SSLClientConfig.hpp"
#include "system/Base64.hpp"
#include "system/Net.hpp"
#include "thread/Thread.hpp"

using namespace yurn;
using namespace yurn::test;
using ::testing::HasSubstr;

namespace {

std::string replaceAll(std::string s, const std::string &from, const std::string &to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Where a request ends: after its head and the Content-Length bytes that
// follow; npos while incomplete.
size_t requestEnd(const std::string &request) {
  size_t head = request.find("\r\n\r\n");
  if (head == std::string::npos) return std::string::npos;
  head += 4;
  size_t length = 0;
  for (size_t line = request.find("\r\n") + 2; line < head - 2;
       line = request.find("\r\n", line) + 2)
    if (strncasecmp(request.c_str() + line, "Content-Length:", 15) == 0)
      length = std::strtoul(request.c_str() + line + 15, nullptr, 10);
  return request.size() >= head + length ? head + length : std::string::npos;
}

// A loopback HTTP server on a thread. Each connection in turn has its request
// read and recorded, byte for byte, and gets the next answer; then the server
// closes it.
class Server {
 public:
  explicit Server(std::vector<std::string> answers, int family = AF_INET)
      : fd_(listener(family == AF_INET6 ? 6 : 4)), port_(localPort(fd_.get())) {
    EXPECT_GE(fd_.get(), 0);
    thread_ = std::thread([this, answers = std::move(answers)] {
      for (const std::string &answer : answers) serve(answer);
    });
  }
  ~Server() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  int fd() const { return fd_.get(); }
  // The requests received, once every answer was given.
  const std::vector<std::string> &requests() {
    if (thread_.joinable()) thread_.join();
    return requests_;
  }

 private:
  void serve(const std::string &answer) {
    if (!pollFor(fd_.get(), POLLIN)) return;
    int connection = accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    std::string request;
    char buffer[4096];
    while (requestEnd(request) == std::string::npos) {
      if (!pollFor(connection, POLLIN)) break;
      ssize_t n = recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    requests_.push_back(request);
    send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(connection);
  }

  Fd fd_;
  int port_ = 0;
  std::vector<std::string> requests_;  // the server thread's until it is joined
  std::thread thread_;
};

// The body: up to the end of the stream, or of a chunked body, whose trailer
// the stream then leaves as plain bytes.
std::string readAll(InputStream *in) {
  const bool chunked = in->isChunked();
  std::string body;
  char buffer[1024];
  for (int n; (n = in->readBytes(buffer, sizeof buffer)) > 0;) {
    body.append(buffer, static_cast<size_t>(n));
    if (chunked && !in->isChunked()) break;
  }
  return body;
}

std::string headerLines(int count) {
  std::string lines;
  for (int i = 0; i < count; i++) lines += "X-Line-" + std::to_string(i) + ": v\r\n";
  return lines;
}

const std::string kOK = "HTTP/1.1 200 OK\r\n\r\n";

class URLConnectionTest : public testing::Test {
 protected:
  // A peer that closes first must not end the test program.
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
};

}  // namespace

TEST_F(URLConnectionTest, RequestBytesAreExact) {
  struct Case {
    const char *url;  // $P stands for the server's port
    const char *method;
    std::vector<std::pair<const char *, const char *>> headers;
    const char *expected;
    int family = AF_INET;
  } cases[] = {
      {"http://127.0.0.1:$P/a?x=1",
       "GET",
       {},
       "GET /a?x=1 HTTP/1.1\r\nHost: 127.0.0.1:$P\r\nConnection: close\r\n\r\n"},
      {"http://127.0.0.1:$P",
       "get",
       {},
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:$P\r\nConnection: close\r\n\r\n"},
      {"http://127.0.0.1:$P/p?a=1&b=2",
       "POST",
       {},
       "POST /p HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 7\r\nHost: 127.0.0.1:$P\r\nConnection: close\r\n\r\na=1&b=2"},
      {"http://127.0.0.1:$P/p",
       "post",
       {},
       "POST /p HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 0\r\nHost: 127.0.0.1:$P\r\nConnection: close\r\n\r\n"},
      {"http://user:secret@127.0.0.1:$P/",
       "GET",
       {},
       "GET / HTTP/1.1\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\nHost: 127.0.0.1:$P\r\n"
       "Connection: close\r\n\r\n"},
      // Unescaped: "us@er" and "p:w".
      {"http://us%40er:p%3Aw@127.0.0.1:$P/",
       "GET",
       {},
       "GET / HTTP/1.1\r\nAuthorization: Basic dXNAZXI6cDp3\r\nHost: 127.0.0.1:$P\r\n"
       "Connection: close\r\n\r\n"},
      // A user without a password, or with an empty one, sends none.
      {"http://user@127.0.0.1:$P/",
       "GET",
       {},
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:$P\r\nConnection: close\r\n\r\n"},
      {"http://user:@127.0.0.1:$P/",
       "GET",
       {},
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:$P\r\nConnection: close\r\n\r\n"},
      // Newest name first, after the authorization and before Host.
      {"http://u:p@127.0.0.1:$P/action",
       "POST",
       {{"X-Action", "start"}, {"Accept", "text/plain"}},
       "POST /action HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 0\r\nAuthorization: Basic dTpw\r\nAccept: text/plain\r\n"
       "X-Action: start\r\nHost: 127.0.0.1:$P\r\nConnection: close\r\n\r\n"},
      {"http://127.0.0.1:$P/",
       "GET",
       {{"connection", "keep-alive"}, {"X-Empty", nullptr}},
       "GET / HTTP/1.1\r\nX-Empty: \r\nconnection: keep-alive\r\nHost: 127.0.0.1:$P\r\n\r\n"},
      // The path goes as written: its escaped line end stays escaped.
      {"http://127.0.0.1:$P/a%0d%0aX-Injected:%201",
       "GET",
       {},
       "GET /a%0d%0aX-Injected:%201 HTTP/1.1\r\nHost: 127.0.0.1:$P\r\nConnection: close\r\n\r\n"},
      {"http://127.0.0.1:$P/a%20b/c?q=x%26y",
       "GET",
       {},
       "GET /a%20b/c?q=x%26y HTTP/1.1\r\nHost: 127.0.0.1:$P\r\nConnection: close\r\n\r\n"},
      // A space would end the request target early.
      {"http://127.0.0.1:$P/s?q=x y",
       "GET",
       {},
       "GET /s?q=x%20y HTTP/1.1\r\nHost: 127.0.0.1:$P\r\nConnection: close\r\n\r\n"},
      {"http://[::1]:$P/six",
       "GET",
       {},
       "GET /six HTTP/1.1\r\nHost: [::1]:$P\r\nConnection: close\r\n\r\n",
       AF_INET6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    Server server({kOK}, c.family);
    const std::string port = std::to_string(server.port());
    auto url = URL::parse(replaceAll(c.url, "$P", port).c_str());
    ASSERT_TRUE(url);
    URLConnection &connection = url->getConnection();
    connection.setMethod(c.method);
    for (const auto &[name, value] : c.headers) {
      if (value)
        connection.addHeader(name, "%s", value);
      else
        connection.addHeader(name, nullptr);
    }
    EXPECT_EQ(connection.status(), URLConnection::kNoStatus);
    connection.getInputStream();
    EXPECT_EQ(connection.status(), 200);
    EXPECT_EQ(server.requests(), std::vector<std::string>{replaceAll(c.expected, "$P", port)});
  }
}

TEST_F(URLConnectionTest, PathSetByTheCallerIsSentEscaped) {
  Server server({kOK});
  auto url = URL::create("http://127.0.0.1:%d/old", server.port());
  url->setPath("/a b?c%d");
  url->getInputStream();
  EXPECT_EQ(server.requests().at(0).substr(0, 29), "GET /a%20b%3Fc%25d HTTP/1.1\r\n");
}

TEST_F(URLConnectionTest, CredentialsOver189BytesAreRefusedBeforeConnecting) {
  const std::string user(94, 'u');
  Server server({kOK});
  auto accepted = URL::create("http://%s:%s@127.0.0.1:%d/", user.c_str(),
                              std::string(94, 'p').c_str(), server.port());
  accepted->getInputStream();
  std::string credentials = user + ":" + std::string(94, 'p');
  std::string encoded(Base64::encodedSize(credentials.size()), '\0');
  encoded.resize(Base64::encode(encoded.data(), credentials.data(), credentials.size()));
  EXPECT_NE(server.requests().at(0).find("\r\nAuthorization: Basic " + encoded + "\r\n"),
            std::string::npos);
  // Port 1: nothing listens there, and nothing is tried.
  auto refused =
      URL::create("http://%s:%s@127.0.0.1:1/", user.c_str(), std::string(95, 'p').c_str());
  EXPECT_EQ(messageOf<IOException>([&] { refused->getInputStream(); }),
            "Authentication failed: Username and password too long");
}

TEST_F(URLConnectionTest, ResponseGivesStatusAndBody) {
  struct Case {
    std::string answer;
    int status;
    std::string body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello", 200, "hello"},
      {"HTTP/1.0 404 Not Found\r\n\r\nmissing", 404, "missing"},
      // Not followed.
      {"http/1.1 302 Found\r\nLocation: /elsewhere\r\n\r\n", 302, ""},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\nbusy", 503, "busy"},
      {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: Chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n",
       200, "hello world"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nX-Note: chunked\r\n\r\n5\r\nhello", 200,
       "5\r\nhello"},
      // A line of 255 bytes is one line, whatever buffer it crosses.
      {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(247, 'a') +
           "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       200, "hello"},
      {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(URLConnection::kMaxLineLength - 10, 'a') +
           "\r\n\r\nbody",
       200, "body"},
      {"HTTP/1.1 200 OK\r\n" + headerLines(URLConnection::kMaxHeaderLines) + "\r\nbody", 200,
       "body"},
      // The peer closes early: the end of the stream ends the head.
      {"HTTP/1.1 200 OK\r\nContent-Le", 200, ""},
      {"HTTP/1.1 204", 204, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 40));
    Server server({c.answer});
    auto url = URL::create("http://127.0.0.1:%d/", server.port());
    InputStream *in = url->getInputStream();
    EXPECT_EQ(url->getConnection().status(), c.status);
    EXPECT_EQ(readAll(in), c.body);
  }
}

TEST_F(URLConnectionTest, BadResponsesRaise) {
  struct Case {
    std::string answer;
    const char *message;
    int status;
  } cases[] = {
      {"", "No response from 127.0.0.1", URLConnection::kNoStatus},
      {"SSH-2.0-server\r\n", "127.0.0.1 did not return a HTTP response", URLConnection::kNoStatus},
      {"HTTP/1.1 OK\r\n\r\n", "Cannot read HTTP status from 127.0.0.1", URLConnection::kNoStatus},
      {"HTTP/1.1 -200 OK\r\n\r\n", "Cannot read HTTP status from 127.0.0.1",
       URLConnection::kNoStatus},
      {"HTTP/1.1 401 Unauthorized\r\n\r\n", "Invalid username or password", 401},
      {"HTTP/1.1 200 OK\r\n" + headerLines(URLConnection::kMaxHeaderLines + 1) + "\r\n",
       "HTTP response too large", URLConnection::kNoStatus},
      {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(URLConnection::kMaxLineLength, 'a') + "\r\n\r\n",
       "HTTP response too large", URLConnection::kNoStatus},
      {"HTTP/1.1 200 " + std::string(URLConnection::kMaxLineLength, 'a') + "\r\n\r\n",
       "HTTP response too large", URLConnection::kNoStatus},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 40));
    Server server({c.answer});
    auto url = URL::create("http://127.0.0.1:%d/", server.port());
    EXPECT_EQ(messageOf<IOException>([&] { url->getInputStream(); }), c.message);
    EXPECT_EQ(url->getConnection().status(), c.status);
  }
}

// After a failed exchange the stream would sit inside the response head: the
// next call asks again.
TEST_F(URLConnectionTest, StreamIsRequestedOnceAndAgainOnlyAfterAFailure) {
  Server server({"HTTP/1.1 401 Unauthorized\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\nbody"});
  auto url = URL::create("http://user:secret@127.0.0.1:%d/", server.port());
  EXPECT_EQ(messageOf<IOException>([&] { url->getInputStream(); }), "Invalid username or password");
  InputStream *in = url->getInputStream();
  EXPECT_EQ(url->getConnection().status(), 200);
  EXPECT_EQ(url->getInputStream(), in);
  EXPECT_EQ(readAll(in), "body");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(URLConnectionTest, MethodAndHeadersAreChecked) {
  auto url = URL::parse("http://host/");
  URLConnection &connection = url->getConnection();
  EXPECT_EQ(&url->getConnection(), &connection);
  EXPECT_STREQ(connection.getMethod(), "GET");
  connection.setMethod("Post");
  EXPECT_STREQ(connection.getMethod(), "POST");
  for (const char *method : {"PUT", "", static_cast<const char *>(nullptr)})
    EXPECT_EQ(messageOf([&] { connection.setMethod(method); }), "Method not supported");
  EXPECT_STREQ(connection.getMethod(), "POST");

  connection.addHeader("X-Count", "%d", 1);
  connection.addHeader("x-count", "%d", 2);
  EXPECT_STREQ(connection.getHeader("X-COUNT"), "2");
  EXPECT_EQ(connection.getHeader("X-Other"), nullptr);
  EXPECT_THAT(messageOf([&] { connection.getHeader(nullptr); }), HasSubstr("header name"));
  EXPECT_THAT(messageOf([&] { connection.addHeader(nullptr, "x"); }), HasSubstr("header name"));
  struct Case {
    const char *name;
    const char *value;
  } refused[] = {{"X-Value", "a\r\nX-Injected: 1"}, {"X-Value", "a\n"}, {"X-Name\r\nX", "v"}};
  for (const Case &c : refused) {
    EXPECT_EQ(messageOf([&] { connection.addHeader(c.name, "%s", c.value); }),
              "Header must not contain CR or LF");
  }
  EXPECT_STREQ(connection.getHeader("X-Value"), nullptr);
}

TEST_F(URLConnectionTest, UnsupportedURLsRaise) {
  struct Case {
    const char *url;
    const char *message;
  } cases[] = {
      {"ftp://host/file", "Cannot create URLConnection -- Protocol 'ftp' not supported"},
      {"httpx://host/", "URL: Protocol not supported"},
      {"http:///path", "Host not specified in the URL"},
      {"file://", "The URL does not contain a file path"},
      {"file:///nonexistent.dir/file",
       "Cannot open the file '/nonexistent.dir/file' for reading -- No such file or directory"},
  };
  for (const Case &c : cases) {
    auto url = URL::parse(c.url);
    EXPECT_EQ(messageOf<IOException>([&] { url->getInputStream(); }), c.message) << c.url;
  }
}

TEST_F(URLConnectionTest, FileURLReadsTheFileThroughOneStream) {
  ScratchDir dir;
  ASSERT_TRUE(dir.made());
  dir.write("a b.xml", "<control/>\n");
  auto url = URL::create("FILE://%s/a%%20b.xml", dir.path().c_str());
  InputStream *in = url->getInputStream();
  EXPECT_EQ(url->getInputStream(), in);
  EXPECT_EQ(readAll(in), "<control/>\n");
}

// A certificate for 127.0.0.1 made with the openssl tool; the server runs the
// handshake, reads the request head and answers through TLS.
TEST_F(URLConnectionTest, HttpsSpeaksTLSAndNamesThePort) {
  Certificates certificates;
  ASSERT_TRUE(certificates.make("ip", "/CN=loopback", "IP:127.0.0.1"));
  const std::string certificate = certificates.path("ip");
  SSL::start();
  std::unique_ptr<SSLHandle> host =
      SSL::newHost(certificate.c_str(), certificates.key("ip").c_str());
  OneHost hosts("loopback", host.get());
  SSLServer tls(hosts, 0, 0, nullptr);
  Server listener({});  // only its listening socket: this test serves by hand
  std::string request;
  std::thread server([&] {
    int fd = -1;
    if (pollFor(listener.fd(), POLLIN))
      fd = accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::unique_ptr<SSLHandle> handle = tls.newConnection(fd, "127.0.0.1");
      if (acceptTLS(*handle, fd) == SSL::kDone) {
        InputStream in(fd);
        in.setSSL(handle.get());
        char line[512];
        while (in.readLine(line, sizeof line) && line[0] != '\r') request += line;
        OutputStream out(fd);
        out.setSSL(handle.get());
        out.print("HTTP/1.1 200 OK\r\n\r\nsecret");
        out.flush();
      }
    }
    close(fd);
  });
  SSLClientConfig config;
  config.setCACertificatePath(certificate.c_str());
  Thread::SSLClientConfig = &config;
  std::string body, message;
  {
    auto url = URL::create("https://127.0.0.1:%d/feed", listener.port());
    message = messageOf<IOException>([&] { body = readAll(url->getInputStream()); });
  }
  Thread::SSLClientConfig = nullptr;
  server.join();
  EXPECT_EQ(message, kNothingRaised);
  EXPECT_EQ(body, "secret");
  EXPECT_EQ(request, "GET /feed HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(listener.port()) +
                         "\r\nConnection: close\r\n");
}
