// The connector over loopback sockets: an engine with a host, a context and
// servlets made in code, the connector on a free port, the reactor loop on a
// thread of its own, and clients speaking raw HTTP.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "NetSupport.hpp"
#include "ServletSupport.hpp"
#include "TestSupport.hpp"
#include "event/Reactor.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpConnector.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/Part.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Context.hpp"
#include "kernel/Engine.hpp"
#include "kernel/Host.hpp"
#include "kernel/Service.hpp"
#include "kernel/Wrapper.hpp"
#include "log/Error.hpp"
#include "log/Logger.hpp"
#include "net/InetAddress.hpp"
#include "runtime/Runtime.hpp"
#include "server/Builtins.hpp"
#include "ssl/SSL.hpp"
#include "system/OS.hpp"
#include "system/Time.hpp"
#include "util/Arena.hpp"

namespace yurn {
namespace {

using namespace std::chrono_literals;
using test::kPatience;

// Servlets

// "scheme name port secure method uri" of the request.
void info(HttpRequest *request, HttpResponse *response) {
  response->setContentType("text/plain");
  response->getOutputStream()->print(
      "%s %s %d %d %s %s", std::string(request->getScheme()).c_str(),
      std::string(request->getServerName().value_or("(null)")).c_str(), request->getServerPort(),
      request->isSecure() ? 1 : 0, std::string(request->getMethod()).c_str(),
      std::string(request->getRequestURI()).c_str());
}

// The XML body as it was stored.
void echo(HttpRequest *request, HttpResponse *response) {
  Part *part = request->getPart("XML");
  int64_t size = 0;
  const char *content = part ? part->getContent(&size) : nullptr;
  response->setContentType("text/xml");
  if (content) response->getOutputStream()->write(content, size);
}

// n bytes of letters, compressed when the parameter gzip is given.
void big(HttpRequest *request, HttpResponse *response) {
  OutputStream *out = response->getOutputStream();
  if (request->getParameter("gzip")) out->startCompress(6);
  std::string text = test::pattern(static_cast<size_t>(request->getIntParameter("n")));
  out->write(text.data(), static_cast<int64_t>(text.size()));
}

void raise(HttpRequest *, HttpResponse *) { THROW(ServletException, "%s", "boom"); }

// n bytes of letters held back for the parameter ms milliseconds; the
// trace tells that it ran.
void held(HttpRequest *request, HttpResponse *response) {
  response->holdUntil(std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(request->getIntParameter("ms")));
  big(request, response);
  test::Trace::add("held");
}
// The path asked for goes to the trace.
void traced(HttpRequest *request, HttpResponse *response) {
  test::Trace::add(std::string(request->getRequestURI()));
  response->getOutputStream()->print("traced");
}

// info() for the methods that take no body as well.
class AnyMethod : public Servlet {
 public:
  void doGet(HttpRequest &request, HttpResponse &response) override { info(&request, &response); }
  void doPost(HttpRequest &request, HttpResponse &response) override { info(&request, &response); }
  void doDelete(HttpRequest &request, HttpResponse &response) override {
    info(&request, &response);
  }
  void doOptions(HttpRequest &request, HttpResponse &response) override {
    info(&request, &response);
  }
};

// A request that runs until the test lets it go.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  // Requests inside the servlet.
  int inside = 0;
  bool open = false;
  bool finished = false;
};
Gate *gate = nullptr;

void blocked(HttpRequest *, HttpResponse *response) {
  std::unique_lock lock(gate->mutex);
  gate->entered = true;
  gate->inside++;
  gate->changed.notify_all();
  gate->changed.wait(lock, [] { return gate->open; });
  response->getOutputStream()->print("done");
  gate->finished = true;
}

// Clients

struct Reply {
  int status = 0;  // 0: the connection ended before a whole reply
  std::string head;
  std::string body;

  // The value of a header line, "" when absent.
  std::string header(const std::string &name) const {
    size_t at = find(name);
    if (at == std::string::npos) return "";
    size_t value = head.find_first_not_of(' ', at + name.size() + 3);
    return head.substr(value, head.find("\r\n", value) - value);
  }
  bool has(const std::string &name) const { return find(name) != std::string::npos; }

 private:
  // Where the line of header name begins (at its "\r\n"), names compared
  // in any case.
  size_t find(const std::string &name) const {
    std::string key = "\r\n" + name + ":";
    auto same = [](char a, char b) { return std::tolower(a) == std::tolower(b); };
    auto at = std::search(head.begin(), head.end(), key.begin(), key.end(), same);
    return at == head.end() ? std::string::npos : static_cast<size_t>(at - head.begin());
  }
};

// A blocking client on the loopback, over TLS when asked; every wait is
// bounded by kPatience.
class Client {
 public:
  explicit Client(int port, SSL_CTX *tls = nullptr) : fd_(test::connectTo(4, port)) {
    struct timeval patience = {kPatience / 1000, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    if (tls && fd_.get() >= 0) {
      ssl_ = ::SSL_new(tls);
      SSL_set_fd(ssl_, fd_.get());
      SSL_set_tlsext_host_name(ssl_, "localhost");
      if (SSL_connect(ssl_) != 1) fd_.reset();
    }
  }
  ~Client() {
    if (ssl_) SSL_free(ssl_);
  }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  bool connected() const { return fd_.get() >= 0; }
  // Ends TLS as a client closing in order does, before its socket goes.
  void closeTLS() {
    if (ssl_) SSL_shutdown(ssl_);
  }
  // With a receive buffer smaller than what the server sends, the rest waits
  // on the server's side while the client does not read.
  void setReceiveBuffer(int bytes) {
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                       : ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next reply: framed by Content-Length, by chunks, or by the end of
  // the connection.
  Reply reply() {
    Reply reply;
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return reply;
    std::string head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    Reply framed{0, head, ""};
    if (framed.has("Content-Length")) {
      size_t length = std::stoul(framed.header("Content-Length"));
      while (buffer_.size() < length)
        if (!fill()) return reply;
      framed.body = buffer_.substr(0, length);
      buffer_.erase(0, length);
    } else if (framed.header("Transfer-Encoding") == "chunked") {
      for (;;) {
        size_t line;
        while ((line = buffer_.find("\r\n")) == std::string::npos)
          if (!fill()) return reply;
        size_t size = std::stoul(buffer_.substr(0, line), nullptr, 16);
        while (buffer_.size() < line + 2 + size + 2)
          if (!fill()) return reply;
        framed.body += buffer_.substr(line + 2, size);
        buffer_.erase(0, line + 2 + size + 2);
        if (size == 0) break;
      }
    } else {
      while (fill()) {
      }
      framed.body = std::move(buffer_);
      buffer_.clear();
    }
    framed.status = std::stoi(head.substr(9, 3));
    return framed;
  }

  // The next n bytes as they come, fewer when the connection ends first.
  std::string take(size_t n) {
    while (buffer_.size() < n)
      if (!fill()) break;
    std::string taken = buffer_.substr(0, n);
    buffer_.erase(0, taken.size());
    return taken;
  }

  // Whether the server ends the connection without sending anything more.
  bool closed() { return buffer_.empty() && !fill() && buffer_.empty() && !timedOut_; }
  // Closed by the server in order, not reset, with nothing more to read.
  bool closedInOrder() {
    char byte;
    return buffer_.empty() && ::recv(fd_.get(), &byte, 1, 0) == 0;
  }
  // Whether the connection ends within ms without anything sent: 1 it
  // ended, 0 nothing happened, -1 bytes came.
  int endsWithin(int ms) {
    struct pollfd p = {fd_.get(), POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return 0;
    return fill() ? -1 : 1;
  }

 private:
  // More bytes into the buffer; false at the end of the connection.
  bool fill() {
    char bytes[65536];
    ssize_t n =
        ssl_ ? SSL_read(ssl_, bytes, sizeof bytes) : ::recv(fd_.get(), bytes, sizeof bytes, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timedOut_ = true;
    if (n <= 0) return false;
    buffer_.append(bytes, static_cast<size_t>(n));
    return true;
  }

  test::Fd fd_;
  ::SSL *ssl_ = nullptr;
  std::string buffer_;
  bool timedOut_ = false;
};

std::string get(const std::string &path, const std::string &extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

std::string post(const std::string &path, const std::string &body, const std::string &extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string gzip(const std::string &data) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef *>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The fixture: a host "localhost" whose default context has the servlets
// above, and a host "other" with only the context "/app"; the connector on a
// free loopback port. Tests change the connector's settings, then start().

class HttpConnectorTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    SSL::start();
    Error::init(dir_.path("error.log").c_str());
    engine_ = std::make_unique<Engine>();
    engine_->setService(std::make_unique<Service>());
    auto made = std::make_unique<Host>();
    made->setName("localhost");
    made->setAppBase(dir_.path().c_str());
    host_ = engine_->addHost(std::move(made));
    engine_->setDefaultHost(host_);
    auto context = std::make_unique<Context>();
    Builtins::install(*context);
    context->setDocBase(dir_.path().c_str());
    Context *root = root_ = host_->setDefaultContext(std::move(context));
    root->addServlet("Info", "/info", test::calling(info));
    root->addServlet("Echo", "/echo", test::calling(info, echo));
    root->addServlet("Big", "/big", test::calling(big));
    root->addServlet("Raise", "/raise", test::calling(raise));
    root->addServlet("Held", "/held", test::calling(held));
    root->addServlet("Blocked", "/blocked", test::calling(blocked));
    root->addServlet("Any", "/any", std::make_unique<AnyMethod>());

    auto other = std::make_unique<Host>();
    other->setName("other");
    other->setAppBase(dir_.path().c_str());
    Host *second = engine_->addHost(std::move(other));
    auto app = std::make_unique<Context>();
    Builtins::install(*app);
    app->setContextPath("/app");
    app->setDocBase(dir_.path().c_str());
    second->addContext(std::move(app));

    connector_ = engine_->getService()->addConnector(std::make_unique<HttpConnector>());
    connector_->setPort(test::freePort());
    connector_->setBindAddress("127.0.0.1");
    gate = &gate_;
  }

  void TearDown() override {
    stopLoop();
    if (engine_) engine_->stop();
    engine_.reset();
    Runtime::Name = savedName_;
    Error::destroy();
    Reactor::free();
    gate = nullptr;
  }

  // running's request holds the servlet until the gate opens; waiting's head
  // has not come in whole.
  void blockOneWithAnotherWaiting(Client &running, Client &waiting) {
    ASSERT_TRUE(running.send(get("/blocked")));
    {
      std::unique_lock lock(gate_.mutex);
      ASSERT_TRUE(gate_.changed.wait_for(lock, std::chrono::milliseconds(kPatience),
                                         [&] { return gate_.entered; }));
    }
    ASSERT_TRUE(waiting.send("GET /info HTTP/1.1\r\n"));
    ASSERT_TRUE(test::eventually([&] { return connector_->getConnectionCount() == 2; }));
  }

  // Starts the engine (contexts and connector) and the reactor loop.
  void start() {
    engine_->start();
    port_ = connector_->getLocalPort();
    ASSERT_EQ(port_, connector_->getPort());
    loop_ = std::thread([] { Reactor::getInstance()->start(); });
    // Once a timer fires, the loop runs: stopLoop() cannot come too early.
    std::promise<void> running;
    Timer *timer = Reactor::getInstance()->createTimer();
    timer->setData(&running);
    timer->setHandler(
        [](Timer *t) { static_cast<std::promise<void> *>(t->getData())->set_value(); });
    Reactor::getInstance()->scheduleTimer(timer, 0, 0);
    ASSERT_EQ(running.get_future().wait_for(std::chrono::milliseconds(kPatience)),
              std::future_status::ready);
  }

  void stopLoop() {
    if (!loop_.joinable()) return;
    Reactor::getInstance()->stop();
    loop_.join();
  }

  std::string errorLog() const { return test::fileContents(dir_.path("error.log")); }

  void goneWhileHeld(bool secure);

  // One request on a new connection.
  Reply ask(const std::string &request) {
    Client client(port_);
    EXPECT_TRUE(client.send(request));
    return client.reply();
  }

  test::ScratchDir dir_;
  std::unique_ptr<Engine> engine_;
  Host *host_ = nullptr;
  Context *root_ = nullptr;
  HttpConnector *connector_ = nullptr;
  int port_ = 0;
  std::thread loop_;
  Gate gate_;
  const char *savedName_ = Runtime::Name;
};

TEST_F(HttpConnectorTest, SettingsHaveTheirDefaultsAndCheckTheirValues) {
  HttpConnector connector;
  EXPECT_EQ(connector.getPort(), 8080);
  EXPECT_FALSE(connector.getSecure());
  EXPECT_STREQ(connector.getScheme(), "http");
  EXPECT_EQ(connector.getIPVersion(), 4);
  EXPECT_EQ(connector.getBindAddress(), nullptr);
  EXPECT_EQ(connector.getProcessorThreads(), 128);
  EXPECT_EQ(connector.getProcessorTimeout(), 30);
  EXPECT_EQ(connector.getConnectionTimeout(), 30);
  EXPECT_EQ(connector.getContentLengthLimit(), 51200000);
  EXPECT_EQ(connector.getContentLengthBufferLimit(), 32768);
  EXPECT_EQ(connector.getMaxHeaders(), 100);
  EXPECT_EQ(connector.getMaxParameters(), 10000);
  EXPECT_STREQ(connector.getCiphers(), SSL::kDefaultCiphers);
  EXPECT_EQ(connector.getMinTLSVersion(), 0x0303);
  EXPECT_EQ(connector.getMaxTLSVersion(), 0);
  EXPECT_EQ(connector.getLocalPort(), -1);

  connector.setSecure(true);
  EXPECT_STREQ(connector.getScheme(), "https");
  connector.setBindAddress("::1");
  EXPECT_STREQ(connector.getBindAddress(), "::1");
  connector.setBindAddress("*");
  EXPECT_EQ(connector.getBindAddress(), nullptr);
  connector.setConnectionTimeout(5);
  EXPECT_EQ(connector.getConnectionTimeout(), 5);
  connector.setTLSVersion("1.3");
  EXPECT_EQ(connector.getMinTLSVersion(), 0x0304);
  EXPECT_EQ(connector.getMaxTLSVersion(), 0x0304);
  connector.setProxyScheme("https");
  EXPECT_STREQ(connector.getProxyScheme(), "https");
  connector.setProxyScheme(nullptr);
  EXPECT_EQ(connector.getProxyScheme(), nullptr);

  struct Case {
    std::function<void()> set;
    const char *message;
  } cases[] = {
      {[&] { connector.setPort(-1); }, "port >= 0"},
      // The resolver would take it modulo 65536.
      {[&] { connector.setPort(65536); }, "port <= 65535"},
      {[&] { connector.setProcessorThreads(0); }, "processors > 0"},
      {[&] { connector.setProcessorTimeout(-1); }, "timeout >= 0"},
      {[&] { connector.setRedirectPort(-1); }, "redirectPort >= 0"},
      {[&] { connector.setProxyPort(-1); }, "proxyPort >= 0"},
      {[&] { connector.setContentLengthLimit(-1); }, "limit >= 0"},
      {[&] { connector.setContentLengthBufferLimit(-1); }, "limit >= 0"},
      {[&] { connector.setMaxHeaders(0); }, "A request must be allowed some headers, not 0"},
      {[&] { connector.setMaxParameters(-1); },
       "A request must be allowed some parameters, not -1"},
  };
  for (const Case &c : cases) EXPECT_EQ(test::messageOf(c.set), c.message);
  EXPECT_THAT(test::messageOf([&] { connector.setCiphers(nullptr); }),
              testing::HasSubstr("cipher list"));
  EXPECT_THAT(test::messageOf([&] { connector.setTLSVersion(nullptr); }),
              testing::HasSubstr("TLS version"));
}

TEST_F(HttpConnectorTest, KeptAliveConnectionServesOneHundredRequestsThenCloses) {
  start();
  Client client(port_);
  for (int i = 1; i <= InetAddress::kKeepAlive; i++) {
    ASSERT_TRUE(client.send(get("/info")));
    Reply reply = client.reply();
    ASSERT_EQ(reply.status, 200) << "request " << i;
    EXPECT_EQ(reply.body, "http localhost " + std::to_string(port_) + " 0 GET /info");
    EXPECT_EQ(reply.header("Connection") == "close", i == InetAddress::kKeepAlive) << i;
  }
  EXPECT_TRUE(client.closed());
}

TEST_F(HttpConnectorTest, PipelinedRequestsPastTheLastAllowedAreAllAnsweredBeforeTheClose) {
  start();
  // More than the input buffer takes stays unread in the socket when the
  // connection closes, and the client reads nothing until the server is
  // done with it: most of the answers still wait on the server's side then,
  // and a close that resets the connection loses them.
  constexpr int kSent = InetAddress::kKeepAlive + 50;
  constexpr int kSize = 5000;
  std::string all;
  for (int i = 0; i < kSent; i++)
    all += get("/big?n=" + std::to_string(kSize), "X-Fill: " + test::pattern(300) + "\r\n");
  Client client(port_);
  client.setReceiveBuffer(128 * 1024);
  ASSERT_TRUE(client.send(all));
  ASSERT_TRUE(test::eventually([&] { return connector_->getConnectionCount() == 1; }));
  ASSERT_TRUE(test::eventually([&] { return connector_->getConnectionCount() == 0; }));
  for (int i = 1; i <= InetAddress::kKeepAlive; i++) {
    Reply reply = client.reply();
    ASSERT_EQ(reply.status, 200) << "answer " << i;
    ASSERT_EQ(reply.body.size(), static_cast<size_t>(kSize)) << "answer " << i;
    EXPECT_EQ(reply.header("Connection") == "close", i == InetAddress::kKeepAlive) << i;
  }
  EXPECT_TRUE(client.closed());
}

TEST_F(HttpConnectorTest, ParallelClientsEachGetTheirOwnAnswers) {
  start();
  constexpr int kClients = 8, kRequests = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++) {
    clients.emplace_back([&, c] {
      Client client(port_);
      for (int i = 0; i < kRequests; i++) {
        std::string body = "<r c='" + std::to_string(c) + "' i='" + std::to_string(i) + "'/>";
        if (!client.send(post("/echo", body))) return;
        Reply reply = client.reply();
        if (reply.status == 200 && reply.body == body) good++;
      }
    });
  }
  for (std::thread &t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kRequests);
}

// Connections spread over the loops, one of which also accepts, or all on the
// accepting loop alone.
TEST_F(HttpConnectorTest, AnyNumberOfEventLoopsServesEveryClient) {
  EXPECT_EQ(connector_->getEventLoops(), 0);
  EXPECT_EQ(test::messageOf([&] { connector_->setEventLoops(-1); }), "loops >= 0");
  for (int loops : {1, 3}) {
    SCOPED_TRACE(std::to_string(loops) + " event loops");
    connector_->setEventLoops(loops);
    if (loops == 1) {
      start();
    } else {
      connector_->start();
      port_ = connector_->getLocalPort();
    }
    constexpr int kClients = 7, kRequests = 10;
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; c++) {
      clients.emplace_back([&, c] {
        Client client(port_);
        for (int i = 0; i < kRequests; i++) {
          std::string body = "<r c='" + std::to_string(c) + "' i='" + std::to_string(i) + "'/>";
          // A request for a worker and one the loop may answer, pipelined.
          if (!client.send(post("/echo", body) + get("/big?n=" + std::to_string(i)))) return;
          Reply echoed = client.reply();
          Reply big = client.reply();
          if (echoed.body == body && big.body == test::pattern(static_cast<size_t>(i))) good++;
        }
      });
    }
    for (std::thread &t : clients) t.join();
    EXPECT_EQ(good.load(), kClients * kRequests);
    connector_->stop();
    EXPECT_EQ(connector_->getConnectionCount(), 0);
  }
}

// New clients go to the loop with the fewest: turn by turn, the two that
// come after one loop lost both of its clients would leave it one and the
// other three.
TEST_F(HttpConnectorTest, NewClientsGoToTheLoopWithTheFewest) {
  connector_->setEventLoops(2);
  connector_->start();
  port_ = connector_->getLocalPort();
  auto connect = [&] {
    auto client = std::make_unique<Client>(port_);
    EXPECT_TRUE(client->send(get("/info")));
    EXPECT_EQ(client->reply().status, 200);
    return client;
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; i++) clients.push_back(connect());
  EXPECT_EQ(connector_->getConnectionCount(0), 2);
  EXPECT_EQ(connector_->getConnectionCount(1), 2);
  EXPECT_EQ(connector_->getConnectionCount(2), -1);
  // The first and the third share a loop.
  clients[0].reset();
  clients[2].reset();
  ASSERT_TRUE(test::eventually([&] { return connector_->getConnectionCount() == 2; }));
  int emptied = connector_->getConnectionCount(0) == 0 ? 0 : 1;
  EXPECT_EQ(connector_->getConnectionCount(1 - emptied), 2);
  for (int i = 0; i < 2; i++) clients.push_back(connect());
  EXPECT_EQ(connector_->getConnectionCount(0), 2);
  EXPECT_EQ(connector_->getConnectionCount(1), 2);
  connector_->stop();
  EXPECT_EQ(connector_->getConnectionCount(0), -1);
}

TEST_F(HttpConnectorTest, FirstHeadThatNeverComesGets408EvenWithASubSecondTimeout) {
  // 0 seconds would arm no timer at all; the wait still ends.
  connector_->setConnectionTimeout(0);
  start();
  Client client(port_);
  Reply reply = client.reply();
  EXPECT_EQ(reply.status, 408);
  EXPECT_EQ(reply.head.substr(0, 30), "HTTP/1.1 408 Request Timeout\r\n");
  EXPECT_NE(reply.body.find("<h2>Request Timeout</h2>\r\n"), std::string::npos) << reply.body;
  EXPECT_TRUE(client.closed());
}

TEST_F(HttpConnectorTest, HeadTrickledInIsCutOffWithoutReply) {
  // The head has 2 seconds from its first byte.
  connector_->setConnectionTimeout(2);
  start();
  Client client(port_);
  std::string head = get("/info");
  int ended = 0;
  for (size_t i = 0; i < head.size() - 1 && ended == 0; i++) {
    client.send(head.substr(i, 1));
    ended = client.endsWithin(100);
  }
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(test::eventually([&] {
    return errorLog().find("read request timed out -- partial or no request received") !=
           std::string::npos;
  }));
}

TEST_F(HttpConnectorTest, TrickledHeadEndsAtItsDeadlineHoweverOftenBytesCome) {
  // A byte more often than once a second, and less often: either way the
  // head has its 3 seconds from the first byte, no less and no more.
  connector_->setConnectionTimeout(3);
  start();
  const std::string head = get("/info", "X-Fill: " + test::pattern(100) + "\r\n");
  for (int pause : {300, 2000}) {
    SCOPED_TRACE("a byte every " + std::to_string(pause) + " ms");
    Client client(port_);
    auto first = std::chrono::steady_clock::now();
    int ended = 0;
    for (size_t i = 0; i < head.size() - 1 && ended == 0; i++) {
      client.send(head.substr(i, 1));
      ended = client.endsWithin(pause);
    }
    ASSERT_NE(ended, 0) << "the whole head but its last byte went in";
    auto lasted = std::chrono::steady_clock::now() - first;
    EXPECT_GE(lasted, 2500ms);
    EXPECT_LE(lasted, 6000ms);
  }
}

// A body has the time a head has for every 8 KiB of it: one that dribbles
// is logged and dropped once that time is out, however often its bytes
// come; one that keeps coming is served, however long it takes in all.
TEST_F(HttpConnectorTest, TrickledBodyEndsAtItsDeadlineAndOneThatKeepsComingIsServed) {
  connector_->setConnectionTimeout(2);
  start();
  std::string chunks;
  for (int i = 0; i < 10; i++) chunks += "1\r\nx\r\n";
  const struct {
    const char *name;
    std::string request;
    int pause;  // ms between two bytes of the body
  } trickled[] = {
      {"a byte every 300 ms", post("/echo", std::string(40, 'x')), 300},
      {"a byte every 2500 ms", post("/echo", "xxxx"), 2500},
      {"chunks of a byte",
       "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" +
           chunks + "0\r\n\r\n",
       300},
  };
  for (const auto &c : trickled) {
    SCOPED_TRACE(c.name);
    const size_t head = c.request.find("\r\n\r\n") + 4;
    Client client(port_);
    ASSERT_TRUE(client.send(c.request.substr(0, head)));
    auto first = std::chrono::steady_clock::now();
    int ended = 0;
    for (size_t i = head; i + 1 < c.request.size() && ended == 0; i++) {
      client.send(c.request.substr(i, 1));
      ended = client.endsWithin(c.pause);
    }
    ASSERT_EQ(ended, 1) << "the whole body but its last byte went in, or an answer came";
    auto lasted = std::chrono::steady_clock::now() - first;
    EXPECT_GE(lasted, 1500ms);
    EXPECT_LE(lasted, 5000ms);
  }
  EXPECT_TRUE(test::eventually([&] {
    const std::string log = errorLog();
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("could not read request body -- read timed out\n", at)) !=
                        std::string::npos;
         at++)
      lines++;
    return lines == std::size(trickled);
  })) << errorLog();
  // Served: at once, slowly within the time, and in pieces of more than
  // 8 KiB for longer than the time in all.
  const std::string large = test::pattern(6 * 10000);
  struct Served {
    const char *name;
    std::string body;
    size_t piece;
    int pause;
  } served[] = {
      {"at once", "<x>1</x>", 8, 0},
      {"a byte every 100 ms", "<x>slow</x>", 1, 100},
      {"10,000 bytes every 500 ms", large, 10000, 500},
  };
  for (const Served &c : served) {
    SCOPED_TRACE(c.name);
    const std::string request = post("/echo", c.body);
    const size_t head = request.size() - c.body.size();
    Client client(port_);
    ASSERT_TRUE(client.send(request.substr(0, head)));
    for (size_t at = 0; at < c.body.size(); at += c.piece) {
      if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.pause));
      ASSERT_TRUE(client.send(c.body.substr(at, c.piece)));
    }
    Reply reply = client.reply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body == c.body) << reply.body.size();
  }
}

TEST_F(HttpConnectorTest, RejectedRequestsGetTheRawReply) {
  connector_->setContentLengthLimit(1000);
  connector_->setMaxHeaders(3);
  connector_->setMaxParameters(3);
  Runtime::Name = "Ostrane";  // raw replies name the server themselves
  start();
  auto chunked = [](const std::string &body) {
    return "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" + body;
  };
  struct Case {
    std::string request;
    int status;
    const char *message;
  } cases[] = {
      {"FOO / HTTP/1.1\r\nHost: localhost\r\n\r\n", 501, ""},
      {"GET /info HTTP/1.1\r\n\r\n", 400, "Host required"},
      {"GET /info HTTP/1.2\r\nHost: localhost\r\n\r\n", 505, ""},
      {"POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1001\r\n\r\n", 413,
       "Request entity too large"},
      {"GET /x HTTP/1.1\r\nHost: other\r\n\r\n", 404, "No Context found"},
      {"POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 5\r\n\r\nhello",
       400, "Content-Length not allowed with Transfer-Encoding"},
      {"POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n", 501, ""},
      {"POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5abc\r\n\r\n", 400,
       "Invalid Content-Length"},
      {"GET /info HTTP/1.1\r\nHost : localhost\r\n\r\n", 400, "Invalid request header"},
      {"GET /info HTTP/1.1\r\nHost: localhost\r\nHost: other\r\n\r\n", 400, "Invalid Host header"},
      {"GET /info HTTP/1.1\r\nHost: localhost/x\r\n\r\n", 400, "Invalid Host header"},
      {"GET /info HTTP/1.1\r\nHost: localhost\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", 413,
       "Too many request headers"},
      {"GET /info?a=1&b=2&c=3&a=4 HTTP/1.1\r\nHost: localhost\r\n\r\n", 413,
       "Too many request parameters"},
      {chunked("zz\r\nhello\r\n0\r\n\r\n"), 400, "Invalid chunked body"},
      {chunked("fffffffffffffffff1\r\nhello\r\n0\r\n\r\n"), 400, "Invalid chunked body"},
      {chunked("5\r\nhelloXX\r\n0\r\n\r\n"), 400, "Invalid chunked body"},
      {chunked("3e9\r\n" + std::string(1001, 'a') + "\r\n0\r\n\r\n"), 413,
       "Request entity too large"},
  };
  for (const Case &c : cases) {
    Client client(port_);
    ASSERT_TRUE(client.send(c.request));
    Reply reply = client.reply();
    const char *phrase = HttpResponse::status(c.status);
    std::string date = reply.header("Date");
    char expected[1024];
    snprintf(expected, sizeof expected,
             "HTTP/1.1 %d %s\r\nDate: %s\r\nConnection: close\r\nServer: Yurn/2.1.1\r\n"
             "Content-Type: text/html\r\n\r\n<html>\r\n<head><title>%d %s</title></head>\r\n"
             "<body bgcolor=\"white\">\r\n<h2>%s</h2>%s\r\n<hr>Yurn/2.1.1\r\n</body>\r\n"
             "</html>\r\n",
             c.status, phrase, date.c_str(), c.status, phrase, phrase, c.message);
    EXPECT_EQ(reply.head + "\r\n" + reply.body, expected) << c.request;
    EXPECT_EQ(Time::parse(date.c_str()) > 0, true) << date;
    EXPECT_TRUE(client.closed());
  }
  EXPECT_NE(errorLog().find("HTTP 404 Not Found No Context found -- \"GET /x HTTP/1.1\" request "
                            "handled in"),
            std::string::npos)
      << errorLog();
}

TEST_F(HttpConnectorTest, HeadOver8192BytesGets413AndIsLoggedWithoutCredentials) {
  start();
  std::string head =
      "GET /info HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic c2VjcmV0\r\n"
      "Cookie: ysessionid=0123456789abcdef\r\nX-Fill: " +
      std::string(9000, 'a');
  Reply reply = ask(head);
  EXPECT_EQ(reply.status, 413);
  EXPECT_NE(reply.body.find("<h2>Request Entity too large</h2>Request too large\r\n"),
            std::string::npos)
      << reply.body;
  std::string log = errorLog();
  EXPECT_NE(log.find("Request exceeded maximum size 8192:\n---\nGET /info HTTP/1.1\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("X-Fill: aaaa"), std::string::npos);
  EXPECT_EQ(log.find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(log.find("0123456789abcdef"), std::string::npos);
}

// A head that fills the 8192 bytes exactly is served when it ends there, and
// refused at once when it does not: a client that sent that much and waits
// gives the server nothing more to read.
TEST_F(HttpConnectorTest, HeadOfExactly8192BytesIsServedOrRefusedAtOnce) {
  // Far beyond the client's patience: a reply that waits for it fails.
  connector_->setConnectionTimeout(3 * kPatience / 1000);
  start();
  const std::string start = "GET /info HTTP/1.1\r\nHost: localhost\r\nX-Fill: ";
  const std::string whole = start + std::string(8192 - start.size() - 4, 'a') + "\r\n\r\n";
  const std::string open = start + std::string(8192 - start.size(), 'a');
  ASSERT_EQ(whole.size(), 8192u);
  ASSERT_EQ(open.size(), 8192u);
  Reply served = ask(whole);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "http localhost " + std::to_string(port_) + " 0 GET /info");
  Client client(port_);
  ASSERT_TRUE(client.send(open));
  Reply refused = client.reply();
  EXPECT_EQ(refused.status, 413);
  EXPECT_NE(refused.body.find("<h2>Request Entity too large</h2>Request too large\r\n"),
            std::string::npos)
      << refused.body;
  EXPECT_TRUE(client.closed());
}

// A client must not be able to write kilobytes of error log per request: what
// it sent is cut to 256 bytes, followed by its size.
TEST_F(HttpConnectorTest, RefusedRequestsAreLoggedCutShort) {
  start();
  struct Case {
    const char *name;
    std::string request;
    int status;
    std::string logged;
  } cases[] = {
      {"head over 8192 bytes", "GET /info HTTP/1.1\r\nX-Fill: " + std::string(9000, 'a'), 413,
       "---\nGET /info HTTP/1.1\r\nX-Fill: " + std::string(256 - 28, 'a') +
           "... (8192 bytes)\n---\n"},
      {"long path", "GET /" + std::string(4000, 'x') + " HTTP/1.1\r\nHost: other\r\n\r\n", 404,
       "\"GET /" + std::string(255, 'x') + "... (4001 bytes) HTTP/1.1\" request handled in"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = errorLog().size();
    EXPECT_EQ(ask(c.request).status, c.status);
    std::string log;
    EXPECT_TRUE(test::eventually([&] {
      log = errorLog().substr(before);
      return log.find(c.logged) != std::string::npos;
    })) << log;
    EXPECT_LT(log.size(), 1024u) << log;
  }
}

TEST_F(HttpConnectorTest, BodiesArriveWholeHoweverTheyAreSent) {
  start();
  std::string text = "<report>" + test::pattern(100000) + "</report>";
  struct Case {
    const char *name;
    std::string request;
    std::string stored;
  } cases[] = {
      {"in memory", post("/echo", "<x>1</x>"), "<x>1</x>"},
      // Over contentLengthBufferLimit: spooled to a file, read over many events.
      {"spooled", post("/echo", text), text},
      // The chunks tell where the body ends.
      {"chunked",
       "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\n"
       "Transfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "hello world"},
      {"gzip", post("/echo", gzip(text), "Content-Encoding: gzip\r\n"), text},
  };
  for (const Case &c : cases) {
    Client client(port_);
    // Head and body in pieces: the body arrives over several events.
    size_t half = c.request.size() / 2;
    ASSERT_TRUE(client.send(c.request.substr(0, half)));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(client.send(c.request.substr(half)));
    Reply reply = client.reply();
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_TRUE(reply.body == c.stored) << c.name << ": " << reply.body.size();
    // The connection goes on with the next request.
    ASSERT_TRUE(client.send(get("/info")));
    EXPECT_EQ(client.reply().status, 200) << c.name;
  }
}

// The parameters of a large form body are copied into the request's arena;
// that memory must go when the request ends, not stay with the loops that
// end requests, or anyone could fill the server's memory with a few posts.
TEST_F(HttpConnectorTest, LargeFormBodiesLeaveNoMemoryBehind) {
  constexpr int kLoops = 2;
  constexpr size_t kValue = 1 << 20;
  connector_->setEventLoops(kLoops);
  start();
  const int64_t before = Arena::spareBytes();
  const std::string body = "j_username=admin&j_password=" + std::string(kValue, 'a');
  const std::string request =
      "POST /echo HTTP/1.1\r\nHost: localhost\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  // Enough for every loop to keep as many chunks as it may.
  for (int i = 0; i < 2 * kLoops * Arena::kMaxSpare; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(ask(request).status, 200);
    ASSERT_LE(Arena::spareBytes() - before,
              static_cast<int64_t>(kLoops * Arena::kMaxSpare * (Arena::kMaxSpareRoom + 64)));
  }
}

TEST_F(HttpConnectorTest, GzipBodyInflatingPastTheLimitGets413) {
  connector_->setContentLengthLimit(10000);
  start();
  std::string bomb = gzip(std::string(1000000, '\0'));
  ASSERT_LT(bomb.size(), 10000u);
  Reply reply = ask(post("/echo", bomb, "Content-Encoding: gzip\r\n"));
  EXPECT_EQ(reply.status, 413);
  EXPECT_NE(reply.body.find("Request entity too large"), std::string::npos);
}

TEST_F(HttpConnectorTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  start();
  auto info = [&](const std::string &path) {
    return "http localhost " + std::to_string(port_) + " 0 GET " + path;
  };
  std::string text = "<report>" + test::pattern(20000) + "</report>";
  std::string chunked =
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\n"
      "Transfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  struct Exchange {
    std::string request;
    std::string answer;
  };
  struct Case {
    const char *name;
    std::vector<Exchange> exchanges;
  } cases[] = {
      {"two without bodies", {{get("/info"), info("/info")}, {get("/echo"), info("/echo")}}},
      {"three without bodies",
       {{get("/info"), info("/info")},
        {get("/big?n=10"), test::pattern(10)},
        {get("/echo"), info("/echo")}}},
      {"a body, then a request", {{post("/echo", "abc"), "abc"}, {get("/info"), info("/info")}}},
      {"three with bodies",
       {{post("/echo", "<a/>"), "<a/>"},
        {post("/echo", "<b/>"), "<b/>"},
        {post("/echo", text), text}}},
      {"a gzip body, then a request",
       {{post("/echo", gzip(text), "Content-Encoding: gzip\r\n"), text},
        {get("/info"), info("/info")}}},
      {"a chunked body, then a request", {{chunked, "hello world"}, {get("/info"), info("/info")}}},
      // White space is no request: it goes with the next head.
      {"a line end after a body",
       {{post("/echo", "abc") + "\r\n", "abc"}, {get("/info"), info("/info")}}},
      // The 8192-byte limit holds for each head, not for the bytes buffered.
      {"heads together over 8192 bytes",
       {{get("/info", "X-Fill: " + test::pattern(5000) + "\r\n"), info("/info")},
        {get("/echo", "X-Fill: " + test::pattern(6000) + "\r\n"), info("/echo")}}},
  };
  for (const Case &c : cases) {
    std::string all;
    for (const Exchange &e : c.exchanges) all += e.request;
    // All at once, and in two pieces cut anywhere.
    for (size_t cut : {all.size(), all.size() / 2}) {
      SCOPED_TRACE(std::string(c.name) + (cut == all.size() ? ", whole" : ", in two pieces"));
      Client client(port_);
      ASSERT_TRUE(client.send(all.substr(0, cut)));
      if (cut < all.size()) {
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(client.send(all.substr(cut)));
      }
      for (size_t i = 0; i < c.exchanges.size(); i++) {
        Reply reply = client.reply();
        EXPECT_EQ(reply.status, 200) << "answer " << i;
        EXPECT_TRUE(reply.body == c.exchanges[i].answer)
            << "answer " << i << ": " << reply.body.substr(0, 80);
        EXPECT_NE(reply.header("Connection"), "close") << "answer " << i;
      }
      // The connection goes on.
      ASSERT_TRUE(client.send(get("/info")));
      EXPECT_EQ(client.reply().body, info("/info"));
    }
  }

  // A head over 8192 bytes behind an answered request still gets 413.
  Client client(port_);
  ASSERT_TRUE(client.send(get("/info") + get("/info", "X-Fill: " + test::pattern(9000))));
  EXPECT_EQ(client.reply().body, info("/info"));
  Reply reply = client.reply();
  EXPECT_EQ(reply.status, 413);
  EXPECT_NE(reply.body.find("Request too large"), std::string::npos);
  EXPECT_TRUE(client.closed());
}

TEST_F(HttpConnectorTest, TrailerFieldsAfterAChunkedBodyCloseTheConnection) {
  start();
  Client client(port_);
  ASSERT_TRUE(
      client.send("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n0\r\nX-Check: 1\r\n\r\n"));
  Reply reply = client.reply();
  EXPECT_EQ(reply.body, "abc");
  EXPECT_EQ(reply.header("Connection"), "close");
  EXPECT_TRUE(client.closed());
}

TEST_F(HttpConnectorTest, LongAnswerIsChunkedExceptForHttp10) {
  start();
  std::string text = test::pattern(20000);
  Client modern(port_);
  ASSERT_TRUE(modern.send(get("/big?n=20000")));
  Reply reply = modern.reply();
  EXPECT_EQ(reply.header("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(reply.body == text);
  ASSERT_TRUE(modern.send(get("/info")));
  EXPECT_EQ(modern.reply().status, 200);

  // An HTTP/1.0 client that asked for keep-alive cannot read chunks: the
  // connection closes after the body instead.
  Client old(port_);
  ASSERT_TRUE(old.send("GET /big?n=20000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  reply = old.reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_FALSE(reply.has("Transfer-Encoding"));
  EXPECT_TRUE(reply.body == text);
  EXPECT_TRUE(old.closed());
}

// A body is read, whatever the method, before the next request on the
// connection: one that carries a request cannot smuggle it past whatever
// stands in front of the server.
TEST_F(HttpConnectorTest, BodiesOfAnyMethodAreNeverTakenForTheNextRequest) {
  start();
  const std::string smuggled = get("/echo");
  std::string hex = "0123456789abcdef";
  std::string size = {hex[smuggled.size() / 16], hex[smuggled.size() % 16]};
  std::string chunks = size + "\r\n" + smuggled + "\r\n0\r\n\r\n";
  auto head = [&](const std::string &method, const std::string &framing) {
    return method + " /any HTTP/1.1\r\nHost: localhost\r\n" + framing + "\r\n";
  };
  const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  struct Case {
    const char *name;
    std::string request;
  } cases[] = {
      {"GET with a length", head("GET", length) + smuggled},
      {"GET with chunks", head("GET", "Transfer-Encoding: chunked\r\n") + chunks},
      {"OPTIONS with a length", head("OPTIONS", length) + smuggled},
      {"DELETE with chunks", head("DELETE", "Transfer-Encoding: chunked\r\n") + chunks},
      {"POST with chunks", head("POST", "Transfer-Encoding: chunked\r\n") + chunks},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.send(c.request + get("/big?n=5")));
    Reply first = client.reply();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body.find("/any"), first.body.size() - 4) << first.body;
    Reply second = client.reply();
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, test::pattern(5));
    ASSERT_TRUE(client.send(get("/info")));
    EXPECT_EQ(client.reply().body, "http localhost " + std::to_string(port_) + " 0 GET /info");
  }
}

TEST_F(HttpConnectorTest, ClientThatExpects100ContinueGetsItOrTheFinalAnswerAtOnce) {
  connector_->setContentLengthLimit(1000);
  start();
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string expect = "Expect: 100-continue\r\n";
  struct Case {
    const char *name;
    std::string head;
    std::string body;
  } cases[] = {
      {"a length",
       "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\n" + expect +
           "Content-Length: 8\r\n\r\n",
       "<x>1</x>"},
      {"chunks",
       "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\n" + expect +
           "Transfer-Encoding: chunked\r\n\r\n",
       "8\r\n<x>1</x>\r\n0\r\n\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.send(c.head));
    EXPECT_EQ(client.take(kContinue.size()), kContinue);
    ASSERT_TRUE(client.send(c.body));
    Reply reply = client.reply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "<x>1</x>");
    // A body sent with its head is read at once: no interim answer.
    ASSERT_TRUE(client.send(c.head + c.body));
    reply = client.reply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "<x>1</x>");
  }

  // A request refused before its body is answered without waiting for it.
  struct Refused {
    std::string head;
    int status;
  } refused[] = {
      {"POST /echo HTTP/1.1\r\nHost: localhost\r\n" + expect + "Content-Length: 1001\r\n\r\n", 413},
      {"POST /x HTTP/1.1\r\nHost: other\r\n" + expect + "Content-Length: 5\r\n\r\n", 404},
  };
  for (const Refused &r : refused) {
    Client client(port_);
    ASSERT_TRUE(client.send(r.head));
    Reply reply = client.reply();
    EXPECT_EQ(reply.status, r.status) << r.head;
    EXPECT_TRUE(client.closed()) << r.head;
  }
}

TEST_F(HttpConnectorTest, FormBodyOverTheParameterBoundGets413) {
  connector_->setMaxParameters(3);
  start();
  auto form = [](const std::string &target, const std::string &body) {
    return "POST " + target +
           " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  Client client(port_);
  ASSERT_TRUE(client.send(form("/echo", "a=1&b=2&c=3")));
  EXPECT_EQ(client.reply().status, 200);
  for (const std::string &request :
       {form("/echo", "a=1&b=2&c=3&d=4"), form("/echo?a=1", "b=2&c=3&a=4")}) {
    Client refused(port_);
    ASSERT_TRUE(refused.send(request));
    Reply reply = refused.reply();
    EXPECT_EQ(reply.status, 413) << request;
    EXPECT_NE(reply.body.find("Too many request parameters"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_TRUE(refused.closed());
  }
}

TEST_F(HttpConnectorTest, ServletExceptionBecomes500) {
  start();
  Reply reply = ask(get("/raise"));
  EXPECT_EQ(reply.status, 500);
  EXPECT_NE(reply.body.find("ServletException: boom"), std::string::npos) << reply.body;
  EXPECT_NE(errorLog().find("ServletException: boom raised in raise at "), std::string::npos);
  EXPECT_NE(errorLog().find("when processing URL /raise\n"), std::string::npos);
}

TEST_F(HttpConnectorTest, ProxySettingsReplaceWhatTheClientSent) {
  connector_->setProxyScheme("https");
  connector_->setProxyName("proxy.example");
  connector_->setProxyPort(8443);
  start();
  EXPECT_EQ(ask(get("/info")).body, "https proxy.example 8443 0 GET /info");
}

TEST_F(HttpConnectorTest, AccessLogCountsTheBodyBytesSent) {
  auto logger = std::make_unique<Logger>(dir_.path("access.log").c_str());
  logger->setUnbuffered();
  host_->setAccessLogger(std::move(logger));
  start();
  Client client(port_);
  ASSERT_TRUE(client.send(
      get("/big?n=5000&gzip=1", "Accept-Encoding: gzip\r\nUser-Agent: probe\r\nReferer: /x\r\n")));
  Reply reply = client.reply();
  ASSERT_EQ(reply.header("Content-Encoding"), "gzip");
  EXPECT_EQ(test::gunzip(reply.body), test::pattern(5000));
  // 127.0.0.1 - - [13/Dec/2026:11:27:01 +0000] "GET /big HTTP/1.1" 200 <bytes> "/x" "probe" <ms>
  std::string request =
      "\"GET /big HTTP/1.1\" 200 " + std::to_string(reply.body.size()) + " \"/x\" \"probe\" ";
  std::string line;
  ASSERT_TRUE(test::eventually([&] {
    line = test::fileContents(dir_.path("access.log"));
    return !line.empty() && line.back() == '\n';
  }));
  ASSERT_EQ(line.rfind("127.0.0.1 - - [", 0), 0u) << line;
  size_t date = line.find('[') + 1, end = line.find(']');
  struct tm tm = {};
  std::string stamp = line.substr(date, end - date);
  const char *rest = strptime(stamp.c_str(), "%d/%b/%Y:%H:%M:%S %z", &tm);
  EXPECT_TRUE(rest && *rest == '\0') << line;
  EXPECT_EQ(line.substr(end, 2 + request.size()), "] " + request) << line;
  std::string milliseconds = line.substr(end + 2 + request.size());
  EXPECT_EQ(milliseconds.find_first_not_of("0123456789"), milliseconds.size() - 1) << line;
}

// An operator reading the access log finds a request's line there once its
// answer has come, not at the log's next timed flush: served by a worker or
// on the loop, kept alive or closed.
TEST_F(HttpConnectorTest, AccessLogHoldsARequestsLineOnceItsAnswerIsRead) {
  host_->setAccessLogger(std::make_unique<Logger>(dir_.path("access.log").c_str()));
  test::writeFile(dir_.path("page.txt"), "page\n");
  start();
  struct Case {
    const char *request;
    const char *logged;
  } cases[] = {
      {"/info", "\"GET /info HTTP/1.1\" 200 "},
      {"/page.txt", "\"GET /page.txt HTTP/1.1\" 200 5 "},
      {"/info?last", "\"GET /info HTTP/1.1\" 200 "},
  };
  Client client(port_);
  size_t lines = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    const bool last = &c == &cases[std::size(cases) - 1];
    ASSERT_TRUE(client.send(get(c.request, last ? "Connection: close\r\n" : "")));
    EXPECT_EQ(client.reply().status, 200);
    lines++;
    std::string log;
    // Well within the timed flush, which would pass the test without the fault mended.
    EXPECT_TRUE(test::eventually(
        [&] {
          log = test::fileContents(dir_.path("access.log"));
          return static_cast<size_t>(std::count(log.begin(), log.end(), '\n')) == lines;
        },
        std::chrono::milliseconds(Logger::kFlushInterval / 2)))
        << log;
    EXPECT_NE(log.substr(log.rfind('\n', log.size() - 2) + 1).find(c.logged), std::string::npos)
        << log;
  }
}

TEST_F(HttpConnectorTest, SecureConnectorServesOverTLS) {
  test::Certificates certificates;
  ASSERT_TRUE(certificates.make("localhost", "/CN=localhost", "DNS:localhost"));
  host_->setCertificate(certificates.path("localhost").c_str());
  host_->setCertificateKey(certificates.key("localhost").c_str());
  connector_->setSecure(true);
  start();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  SSL_CTX_set_verify(tls.get(), SSL_VERIFY_NONE, nullptr);
  Client client(port_, tls.get());
  ASSERT_TRUE(client.connected()) << strerror(errno);
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(client.send(get("/info")));
    Reply reply = client.reply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "https localhost " + std::to_string(port_) + " 1 GET /info");
    EXPECT_EQ(reply.header("Strict-Transport-Security").empty(), false);
  }
  // A client that does not speak TLS is dropped.
  Client plain(port_);
  ASSERT_TRUE(plain.send(get("/info")));
  EXPECT_EQ(plain.reply().status, 0);
}

// Requests in records of their own, sent at once: TLS reads them from the
// socket together, and each is answered though no event announces the later
// ones. The first head is cut across two records.
TEST_F(HttpConnectorTest, SecureConnectorAnswersRequestsSentInSeveralRecordsAtOnce) {
  test::Certificates certificates;
  ASSERT_TRUE(certificates.make("localhost", "/CN=localhost", "DNS:localhost"));
  host_->setCertificate(certificates.path("localhost").c_str());
  host_->setCertificateKey(certificates.key("localhost").c_str());
  connector_->setSecure(true);
  start();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  SSL_CTX_set_verify(tls.get(), SSL_VERIFY_NONE, nullptr);
  Client client(port_, tls.get());
  ASSERT_TRUE(client.connected()) << strerror(errno);
  std::string head = get("/info");
  for (const std::string &record :
       {head.substr(0, head.size() / 2), head.substr(head.size() / 2), head, head})
    ASSERT_TRUE(client.send(record));
  for (int i = 1; i <= 3; i++) {
    Reply reply = client.reply();
    EXPECT_EQ(reply.status, 200) << i;
    EXPECT_EQ(reply.body, "https localhost " + std::to_string(port_) + " 1 GET /info") << i;
  }
}

// Responses whose TLS records the socket takes in several goes, from a
// worker and from the loop (a cached file), the client reading slowly: each
// arrives whole and in order, and the request after them is answered.
TEST_F(HttpConnectorTest, SecureConnectorSendsResponsesLargerThanTheSocketTakesWhole) {
  test::Certificates certificates;
  ASSERT_TRUE(certificates.make("localhost", "/CN=localhost", "DNS:localhost"));
  host_->setCertificate(certificates.path("localhost").c_str());
  host_->setCertificateKey(certificates.key("localhost").c_str());
  connector_->setSecure(true);
  // More than the socket's buffers on both ends hold.
  constexpr size_t kFileSize = 6 << 20;
  constexpr size_t kSize = 100000;
  test::writeFile(dir_.path("large.txt"), test::pattern(kFileSize));
  start();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  SSL_CTX_set_verify(tls.get(), SSL_VERIFY_NONE, nullptr);
  Client client(port_, tls.get());
  ASSERT_TRUE(client.connected()) << strerror(errno);
  client.setReceiveBuffer(65536);
  std::string n = std::to_string(kSize);
  ASSERT_TRUE(client.send(get("/big?n=" + n) + get("/large.txt") + get("/large.txt") +
                          get("/big?gzip=1&n=" + n, "Accept-Encoding: gzip\r\n") + get("/info")));
  for (size_t size : {kSize, kFileSize, kFileSize}) {
    Reply reply = client.reply();
    EXPECT_EQ(reply.status, 200) << size;
    EXPECT_TRUE(reply.body == test::pattern(size)) << size;
  }
  Reply compressed = client.reply();
  EXPECT_EQ(compressed.status, 200);
  EXPECT_EQ(compressed.header("Content-Encoding"), "gzip");
  EXPECT_TRUE(test::gunzip(compressed.body) == test::pattern(kSize));
  Reply last = client.reply();
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.body, "https localhost " + std::to_string(port_) + " 1 GET /info");
}

TEST_F(HttpConnectorTest, StopWaitsForRunningRequestsAndClosesEveryConnection) {
  start();
  Client running(port_), waiting(port_);
  ASSERT_NO_FATAL_FAILURE(blockOneWithAnotherWaiting(running, waiting));

  std::atomic<bool> stopped{false};
  bool finishedAtStop = false;
  std::thread stopper([&] {
    stopLoop();
    engine_->stop();
    std::lock_guard lock(gate_.mutex);
    finishedAtStop = gate_.finished;
    stopped = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(stopped.load());
  {
    std::lock_guard lock(gate_.mutex);
    gate_.open = true;
  }
  gate_.changed.notify_all();
  stopper.join();
  EXPECT_TRUE(finishedAtStop);
  EXPECT_EQ(connector_->getConnectionCount(), 0);
  EXPECT_FALSE(connector_->isStarted());
  // The running request finished: its answer went out before the close.
  Reply reply = running.reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "done");
  EXPECT_TRUE(running.closed());
  EXPECT_TRUE(waiting.closed());
}

// A request that runs while the server stops, and one queued behind it that
// the stop still runs, both get their whole answers, however big, and their
// connections end in order: a reset would lose what the client had not read
// yet, and a client that retried the request would do its work twice.
TEST_F(HttpConnectorTest, StopAnswersTheRequestsItRunsInFullAndClosesTheirConnectionsInOrder) {
  connector_->setProcessorThreads(1);
  start();
  constexpr size_t kSize = 4 << 20;
  Client running(port_), queued(port_);
  queued.setReceiveBuffer(65536);
  ASSERT_TRUE(running.send(get("/blocked")));
  {
    std::unique_lock lock(gate_.mutex);
    ASSERT_TRUE(gate_.changed.wait_for(lock, std::chrono::milliseconds(kPatience),
                                       [&] { return gate_.entered; }));
  }
  ASSERT_TRUE(queued.send(get("/big?n=" + std::to_string(kSize))));
  ASSERT_TRUE(test::eventually([&] { return connector_->getQueuedRequests() == 1; }));

  std::thread stopper([&] {
    stopLoop();
    engine_->stop();
  });
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(gate_.mutex);
    gate_.open = true;
  }
  gate_.changed.notify_all();
  Reply big = queued.reply();
  Reply done = running.reply();
  stopper.join();
  EXPECT_EQ(big.status, 200);
  EXPECT_TRUE(big.body == test::pattern(kSize)) << big.body.size() << " bytes came";
  EXPECT_TRUE(queued.closedInOrder());
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "done");
  EXPECT_TRUE(running.closedInOrder());
  EXPECT_EQ(connector_->getConnectionCount(), 0);
}

TEST_F(HttpConnectorTest, HeldResponseLeavesNotBeforeItsTimeAndHoldsNoWorker) {
  connector_->setProcessorThreads(1);
  start();
  test::Trace::take();
  // Bodies longer than the response buffer, which would go out when full.
  Client longHeld(port_);
  ASSERT_TRUE(longHeld.send(get("/held?ms=60000&n=20000")));
  ASSERT_TRUE(test::eventually([] { return !test::Trace::take().empty(); }));
  // The one worker is free for another client meanwhile.
  Reply info = ask(get("/info"));
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body, "http localhost " + std::to_string(port_) + " 0 GET /info");
  EXPECT_EQ(longHeld.endsWithin(0), 0) << "a byte of the held response came";

  Client held(port_);
  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(held.send(get("/held?ms=300&n=20000")));
  EXPECT_EQ(held.endsWithin(kPatience), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
  Reply reply = held.reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, test::pattern(20000));

  // The server's stop drops the response still held.
  stopLoop();
  engine_->stop();
  EXPECT_TRUE(longHeld.closed());
  EXPECT_EQ(connector_->getConnectionCount(), 0);
}

// Descriptors the process has open.
int openDescriptors() {
  int open = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
    open++;
  return open;
}

// A client that goes while its response is held frees its connection and
// its descriptor at once, whatever it sent before going, over TCP and TLS;
// one that sends its next request meanwhile and stays gets both answers, in
// order.
void HttpConnectorTest::goneWhileHeld(bool secure) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(nullptr, SSL_CTX_free);
  test::Certificates certificates;
  if (secure) {
    ASSERT_TRUE(certificates.make("localhost", "/CN=localhost", "DNS:localhost"));
    host_->setCertificate(certificates.path("localhost").c_str());
    host_->setCertificateKey(certificates.key("localhost").c_str());
    connector_->setSecure(true);
    tls.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(tls.get(), SSL_VERIFY_NONE, nullptr);
  }
  start();
  const std::string held = get("/held?ms=600000&n=10");
  struct Case {
    const char *name;
    std::string more;  // sent while held, before going
    bool closeTLS;
  } cases[] = {
      {"nothing more", "", false},
      {"its next request", get("/info"), false},
      {"a part of its next request", "GET /in", false},
      {"more than the read buffer holds", test::pattern(3 * InputStream::kBufferSize), false},
      {"the end of TLS", "", true},
      {"its next request and the end of TLS", get("/info"), true},
  };
  for (const Case &c : cases) {
    if (c.closeTLS && !secure) continue;
    const int descriptors = openDescriptors();
    {
      Client client(port_, tls.get());
      ASSERT_TRUE(client.connected()) << c.name;
      ASSERT_TRUE(client.send(held)) << c.name;
      ASSERT_TRUE(test::eventually([&] { return connector_->getHeldResponses() == 1; })) << c.name;
      if (!c.more.empty()) ASSERT_TRUE(client.send(c.more)) << c.name;
      if (c.closeTLS) client.closeTLS();
    }
    EXPECT_TRUE(test::eventually([&] { return connector_->getConnectionCount() == 0; })) << c.name;
    EXPECT_EQ(connector_->getHeldResponses(), 0) << c.name;
    EXPECT_TRUE(test::eventually([&] { return openDescriptors() == descriptors; }))
        << c.name << ": " << openDescriptors() << " descriptors open, " << descriptors << " before";
  }

  Client staying(port_, tls.get());
  ASSERT_TRUE(staying.send(get("/held?ms=300&n=10")));
  ASSERT_TRUE(staying.send(get("/info")));
  Reply first = staying.reply();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, test::pattern(10));
  Reply second = staying.reply();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, std::string(secure ? "https" : "http") + " localhost " +
                             std::to_string(port_) + (secure ? " 1" : " 0") + " GET /info");
}

TEST_F(HttpConnectorTest, AClientGoneWhileHeldIsDroppedAtOnce) { goneWhileHeld(false); }

TEST_F(HttpConnectorTest, AClientGoneWhileHeldIsDroppedAtOnceOverTLS) { goneWhileHeld(true); }

// Held connections keep their descriptors: beyond the most held at once a
// response goes at once, other clients are served all along, and a held
// client gone makes room for the next.
TEST_F(HttpConnectorTest, ResponsesBeyondTheMostHeldAtOnceGoAtOnce) {
  struct Budget {
    int saved = Runtime::Concurrency;
    ~Budget() { Runtime::Concurrency = saved; }
  } budget;
  // A budget whose held share a test fills in moments.
  Runtime::Concurrency = 512;
  start();
  struct rlimit files;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const int most = connector_->getMaxHeldResponses();
  EXPECT_EQ(most, (static_cast<int>(std::min<rlim_t>(files.rlim_cur, 512)) - 128) / 4);
  const std::string held = get("/held?ms=600000&n=10");
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < most; i++) {
    clients.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(clients.back()->send(held)) << i;
  }
  ASSERT_TRUE(test::eventually([&] { return connector_->getHeldResponses() == most; }));
  Reply beyond = ask(held);
  EXPECT_EQ(beyond.status, 200);
  EXPECT_EQ(beyond.body, test::pattern(10));
  Reply info = ask(get("/info"));
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(connector_->getHeldResponses(), most);
  for (auto &client : clients) EXPECT_EQ(client->endsWithin(0), 0) << "a held response came";

  clients.pop_back();
  ASSERT_TRUE(test::eventually([&] { return connector_->getHeldResponses() == most - 1; }));
  Client next(port_);
  ASSERT_TRUE(next.send(held));
  EXPECT_TRUE(test::eventually([&] { return connector_->getHeldResponses() == most; }));
  EXPECT_EQ(next.endsWithin(0), 0) << "the next held response came";
}

// The one worker is busy and twenty requests of the root context wait for
// it: a request of another context comes next but one, not after them all.
TEST_F(HttpConnectorTest, RequestsOfAFloodedContextHoldUpAnotherContextByOneRequest) {
  connector_->setProcessorThreads(1);
  root_->addServlet("Traced", "/traced", test::calling(traced));
  auto lane = std::make_unique<Context>();
  Builtins::install(*lane);
  lane->setContextPath("/lane");
  lane->setDocBase(dir_.path().c_str());
  lane->addServlet("Traced", "/traced", test::calling(traced));
  host_->addContext(std::move(lane));
  start();
  test::Trace::take();
  Client running(port_);
  ASSERT_TRUE(running.send(get("/blocked")));
  {
    std::unique_lock lock(gate_.mutex);
    ASSERT_TRUE(gate_.changed.wait_for(lock, std::chrono::milliseconds(kPatience),
                                       [&] { return gate_.entered; }));
  }
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 20; i++) {
    flood.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(flood.back()->send(get("/traced")));
  }
  ASSERT_TRUE(test::eventually([&] { return connector_->getQueuedRequests() == 20; }));
  Client other(port_);
  ASSERT_TRUE(other.send(get("/lane/traced")));
  ASSERT_TRUE(test::eventually([&] { return connector_->getQueuedRequests() == 21; }));
  {
    std::lock_guard lock(gate_.mutex);
    gate_.open = true;
  }
  gate_.changed.notify_all();
  EXPECT_EQ(running.reply().status, 200);
  EXPECT_EQ(other.reply().status, 200);
  for (auto &client : flood) EXPECT_EQ(client->reply().status, 200);
  std::vector<std::string> expected(21, "/traced");
  expected[1] = "/lane/traced";
  EXPECT_EQ(test::Trace::take(), expected);
  EXPECT_EQ(connector_->getQueuedRequests(), 0);
}

// Every worker a context may hold waits inside its requests with more of them
// queued: a request of another context is served by the worker kept from the
// flood, at once, not once one of the flood ends.
TEST_F(HttpConnectorTest, ContextWhoseRequestsAllWaitLeavesAWorkerForAnother) {
  const int processors = 2 * HttpConnector::kKeptShare;
  const int kept = processors / HttpConnector::kKeptShare;
  connector_->setProcessorThreads(processors);
  auto lane = std::make_unique<Context>();
  Builtins::install(*lane);
  lane->setContextPath("/lane");
  lane->setDocBase(dir_.path().c_str());
  lane->addServlet("Traced", "/traced", test::calling(traced));
  host_->addContext(std::move(lane));
  start();
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < processors + 3; i++) {
    flood.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(flood.back()->send(get("/blocked")));
  }
  {
    std::unique_lock lock(gate_.mutex);
    ASSERT_TRUE(gate_.changed.wait_for(lock, std::chrono::milliseconds(kPatience),
                                       [&] { return gate_.inside == processors - kept; }));
  }
  ASSERT_TRUE(test::eventually([&] { return connector_->getQueuedRequests() == kept + 3; }));
  Reply other = ask(get("/lane/traced"));
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "traced");
  {
    std::lock_guard lock(gate_.mutex);
    EXPECT_EQ(gate_.inside, processors - kept);
    EXPECT_FALSE(gate_.finished);
    gate_.open = true;
  }
  gate_.changed.notify_all();
  for (auto &client : flood) {
    Reply reply = client->reply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "done");
  }
  EXPECT_EQ(connector_->getQueuedRequests(), 0);
}

TEST_F(HttpConnectorTest, StopGivesUpOnARequestThatOutlastsTheProcessorTimeout) {
  connector_->setProcessorTimeout(1);
  start();
  Client running(port_), waiting(port_);
  ASSERT_NO_FATAL_FAILURE(blockOneWithAnotherWaiting(running, waiting));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    stopLoop();
    engine_->stop();
    stopped = true;
  });
  bool gaveUp = test::eventually([&] { return stopped.load(); });
  {
    std::lock_guard lock(gate_.mutex);
    gate_.open = true;
  }
  gate_.changed.notify_all();
  stopper.join();
  ASSERT_TRUE(gaveUp);
  EXPECT_FALSE(connector_->isStarted());
  EXPECT_EQ(connector_->getAbandonedRequests(), 1);
  EXPECT_THAT(errorLog(), testing::HasSubstr("stopped with 1 request(s) still running after "
                                             "waiting 1 seconds for them -- they are left to "
                                             "finish on their own"));
  EXPECT_TRUE(waiting.closed());
  // The request left running still answers when it ends.
  Reply reply = running.reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "done");
}

// The server may have 1024 descriptors; 5000 clients that connect and send
// nothing, from a process of their own, would take them all.
TEST_F(HttpConnectorTest, IdleConnectionsMakeRoomForNewClientsWhenDescriptorsRunOut) {
  constexpr int kIdle = 5000;
  constexpr rlim_t kServerFiles = 1024;
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < kIdle + 2 * kServerFiles)
    GTEST_SKIP() << "the hard descriptor limit is below " << kIdle + 2 * kServerFiles;
  struct Restore {
    struct rlimit limit;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  struct rlimit server = saved;
  server.rlim_cur = kServerFiles;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &server), 0);
  start();

  test::Pair ready = test::pipePair(), hold = test::pipePair();
  socklen_t length;
  struct sockaddr_storage address = test::loopback(4, port_, &length);
  pid_t idle = fork();
  ASSERT_GE(idle, 0);
  if (idle == 0) {
    // Only calls that are safe in the child of a threaded process.
    ::close(hold.b.get());
    struct rlimit many = saved;
    many.rlim_cur = std::min<rlim_t>(saved.rlim_max, kIdle + 2 * kServerFiles);
    setrlimit(RLIMIT_NOFILE, &many);
    int connected = 0;
    for (int i = 0; i < kIdle; i++) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&address), length) == 0)
        connected++;
    }
    if (write(ready.b.get(), &connected, sizeof connected) != sizeof connected) _exit(1);
    struct pollfd released = {hold.a.get(), POLLIN, 0};
    poll(&released, 1, 120000);
    _exit(0);
  }
  ready.b.reset();
  hold.a.reset();
  int connected = 0;
  ASSERT_TRUE(test::eventually(
      [&] { return ::read(ready.a.get(), &connected, sizeof connected) == sizeof connected; }));
  EXPECT_EQ(connected, kIdle);
  // Served meanwhile, within the client's patience. The client shares the
  // server's descriptor limit, so its own socket may find none free for a
  // moment while the server sheds idle connections: it tries again.
  std::unique_ptr<Client> client;
  ASSERT_TRUE(test::eventually([&] {
    client = std::make_unique<Client>(port_);
    return client->connected();
  })) << strerror(errno);
  ASSERT_TRUE(client->send(get("/info")));
  EXPECT_EQ(client->reply().status, 200);
  // A body too large for memory: an idle connection gives way to its spool
  // file as well.
  const std::string body = test::pattern(100000);
  ASSERT_TRUE(client->send(post("/echo", body)));
  Reply spooled = client->reply();
  EXPECT_EQ(spooled.status, 200);
  EXPECT_EQ(spooled.body, body);
  EXPECT_LE(connector_->getConnectionCount(), static_cast<int>(kServerFiles));
  hold.b.reset();
  int status = 0;
  EXPECT_EQ(waitpid(idle, &status, 0), idle);
}

// The files of this process open in dir: the spool files of its bodies.
int filesOpenIn(const std::string &dir) {
  int files = 0;
  for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::string target = std::filesystem::read_symlink(fd.path(), error);
    if (!error && target.rfind(dir + "/", 0) == 0) files++;
  }
  return files;
}

// Where the second of two uploads goes, and the descriptor budget: the
// process's limit (Runtime::Concurrency; 0 for the system's limit) and those
// reserved for the application's own files.
struct SpoolCase {
  const char *name;
  bool otherConnector;
  int concurrency;
  // Below 0: as many as leave the test's share of the system's limit.
  int reserved;
};

void PrintTo(const SpoolCase &c, std::ostream *os) { *os << c.name; }

class HttpConnectorSpoolTest : public HttpConnectorTest,
                               public testing::WithParamInterface<SpoolCase> {
 protected:
  // The connectors' loops read the settings until TearDown() stops them:
  // restored after it.
  struct Restore {
    int concurrency = Runtime::Concurrency;
    const char *workDir = Runtime::WorkDir;
    ~Restore() {
      Runtime::Concurrency = concurrency;
      Runtime::WorkDir = workDir;
    }
  } restore_;
  std::string work_;
};

// With a quarter of the descriptors connections may take held by the spool
// files of two uploads, on one connector or on two of the process, a third
// body to be spooled is refused with 503, while a body kept in memory is
// still taken; a spool file given back is room again. Reserved descriptors
// are kept free as the spare ones are, also where they take from the
// connections' share.
TEST_P(HttpConnectorSpoolTest, ABodyToSpoolBeyondTheConnectorsDescriptorsGets503) {
  const SpoolCase &c = GetParam();
  // Two spool files are a quarter of it.
  constexpr int kShare = 8;
  struct rlimit files;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const int system = static_cast<int>(std::min<rlim_t>(files.rlim_cur, INT_MAX / 2));
  Runtime::Concurrency = c.concurrency > 0 ? c.concurrency : system;
  const int reserved = c.reserved >= 0 ? c.reserved : system - OS::SPARE_DESCRIPTORS - kShare;
  work_ = dir_.path("work");
  ASSERT_EQ(mkdir(work_.c_str(), 0700), 0);
  Runtime::WorkDir = work_.c_str();
  auto spooled = [&] { return filesOpenIn(work_); };
  connector_->setEventLoops(1);
  connector_->setReservedDescriptors(reserved);
  HttpConnector *other = connector_;
  if (c.otherConnector) {
    other = engine_->getService()->addConnector(std::make_unique<HttpConnector>());
    other->setPort(test::freePort());
    other->setBindAddress("127.0.0.1");
    other->setEventLoops(1);
    other->setReservedDescriptors(reserved);
  }
  start();
  EXPECT_EQ(connector_->getDescriptorShare(), kShare);
  const std::string body = test::pattern(100000);
  const std::string whole = post("/echo", body);
  const std::string begun = whole.substr(0, whole.find("\r\n\r\n") + 5);
  auto first = std::make_unique<Client>(port_);
  ASSERT_TRUE(first->send(begun));
  ASSERT_TRUE(test::eventually([&] { return spooled() == 1; }));
  Client second(other->getLocalPort());
  ASSERT_TRUE(second.send(begun));
  ASSERT_TRUE(test::eventually([&] { return spooled() == 2; }));

  Reply refused = ask(begun);
  EXPECT_EQ(refused.status, 503);
  EXPECT_THAT(refused.body, testing::HasSubstr("Too many uploads in progress"));
  EXPECT_EQ(spooled(), 2);
  Reply small = ask(post("/echo", "<a/>"));
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, "<a/>");

  // The others gone too, the worker's included: what is left is the second
  // upload's two descriptors.
  first.reset();
  ASSERT_TRUE(test::eventually([&] {
    int connections = connector_->getConnectionCount();
    if (other != connector_) connections += other->getConnectionCount();
    return spooled() == 1 && connections == 1;
  }));
  Reply large = ask(whole);
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(large.body, body);
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, HttpConnectorSpoolTest,
    testing::Values(SpoolCase{"OneConnector", false, OS::SPARE_DESCRIPTORS + 8, 0},
                    SpoolCase{"TwoConnectors", true, OS::SPARE_DESCRIPTORS + 8, 0},
                    SpoolCase{"ReservedBeyondTheLimit", false, OS::SPARE_DESCRIPTORS + 8, 64},
                    SpoolCase{"ReservedWithinTheLimit", false, 0, -1}),
    [](const testing::TestParamInfo<SpoolCase> &info) { return std::string(info.param.name); });

// Requests running on workers hold their connections, which no shedding
// takes: an upload whose connection takes the last place they leave is
// refused with 503, as its spool file would go beyond, and once they fill
// what connections may take, a new connection is refused (closed at once,
// and logged) rather than take the descriptors kept spare and reserved; it
// is served again once a request has ended.
TEST_F(HttpConnectorTest, BusyConnectionsBeyondTheirShareAreRefused) {
  struct Restore {
    int concurrency = Runtime::Concurrency;
    ~Restore() { Runtime::Concurrency = concurrency; }
  } restore;
  constexpr int kShare = 4;
  Runtime::Concurrency = OS::SPARE_DESCRIPTORS + kShare;
  connector_->setReservedDescriptors(16);
  // The test's own descriptors are above what it makes the limit: each
  // accept sheds an idle connection for the next, and a connection with its
  // head still coming is one.
  connector_->setEventLoops(1);
  start();
  ASSERT_EQ(connector_->getDescriptorShare(), kShare);
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 1; i <= kShare; i++) {
    if (i == kShare) {
      const std::string upload = post("/echo", test::pattern(100000));
      Reply refused = ask(upload.substr(0, upload.find("\r\n\r\n") + 5));
      EXPECT_EQ(refused.status, 503);
      EXPECT_THAT(refused.body, testing::HasSubstr("Too many uploads in progress"));
    }
    busy.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(busy.back()->send(get("/blocked")));
    std::unique_lock lock(gate_.mutex);
    ASSERT_TRUE(gate_.changed.wait_for(lock, std::chrono::milliseconds(kPatience),
                                       [&] { return gate_.inside == i; }))
        << gate_.inside << " inside, " << connector_->getConnectionCount() << " connections\n"
        << errorLog();
  }
  Client beyond(port_);
  EXPECT_TRUE(beyond.closed());
  EXPECT_EQ(connector_->getConnectionCount(), kShare);
  EXPECT_THAT(errorLog(), testing::HasSubstr("Could not take a new connection"));

  {
    std::lock_guard lock(gate_.mutex);
    gate_.open = true;
  }
  gate_.changed.notify_all();
  for (auto &client : busy) EXPECT_EQ(client->reply().status, 200);
  busy.clear();
  Reply served = ask(get("/info", "Connection: close\r\n"));
  EXPECT_EQ(served.status, 200);
}

// Clients that each send the head of a body too large for memory and then
// a byte at a time hold a socket and a spool file apiece: together these stay
// out of the descriptors kept spare, so the process can still open files and
// serve others while they hang, and the budget comes back when they go.
TEST_F(HttpConnectorTest, SlowSpooledUploadsLeaveTheSpareDescriptorsFree) {
  constexpr rlim_t kServerFiles = 1024;
  constexpr int kShare = static_cast<int>(kServerFiles) - OS::SPARE_DESCRIPTORS;
  // What the process still opens while the uploads hang.
  constexpr int kOpened = 64;
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < kServerFiles)
    GTEST_SKIP() << "the hard descriptor limit is below " << kServerFiles;
  struct Restore {
    struct rlimit limit;
    int concurrency = Runtime::Concurrency;
    const char *workDir = Runtime::WorkDir;
    ~Restore() {
      setrlimit(RLIMIT_NOFILE, &limit);
      Runtime::Concurrency = concurrency;
      Runtime::WorkDir = workDir;
    }
  } restore{saved};
  struct rlimit server = saved;
  server.rlim_cur = kServerFiles;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &server), 0);
  Runtime::Concurrency = static_cast<int>(kServerFiles);
  const std::string work = dir_.path("work");
  ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
  Runtime::WorkDir = work.c_str();
  auto open = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  auto spooled = [&] { return filesOpenIn(work); };

  connector_->setEventLoops(2);
  start();
  // As many as leave fewer than kOpened descriptors free when each holds two.
  const int used = static_cast<int>(open());
  const int uploads = (static_cast<int>(kServerFiles) - used - kOpened + 16) / 2;
  ASSERT_GT(2 * uploads, kShare + 16) << used << " descriptors open before the uploads";
  const std::string body = test::pattern(100000);
  // The head and one byte of the body.
  const std::string whole = post("/echo", body);
  const std::string begun = whole.substr(0, whole.find("\r\n\r\n") + 5);
  socklen_t length;
  struct sockaddr_storage address = test::loopback(4, port_, &length);

  const std::string last = get("/info", "Connection: close\r\n");
  int kept = 0;
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    test::Pair ready = test::pipePair(), hold = test::pipePair();
    pid_t slow = fork();
    ASSERT_GE(slow, 0);
    if (slow == 0) {
      // Only calls that are safe in the child of a threaded process.
      ::close(hold.b.get());
      int sent = 0;
      for (int i = 0; i < uploads; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&address), length) == 0 &&
            ::send(fd, begun.data(), begun.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(begun.size()))
          sent++;
      }
      // Accepted in the order they came: once the server has answered or
      // closed the last, it has taken every upload.
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct timeval patience = {kPatience / 1000, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&address), length) != 0 ||
          ::send(fd, last.data(), last.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(last.size()))
        _exit(1);
      char bytes[4096];
      ssize_t n;
      while ((n = recv(fd, bytes, sizeof bytes, 0)) > 0) {
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) _exit(1);
      ::close(fd);
      if (write(ready.b.get(), &sent, sizeof sent) != sizeof sent) _exit(1);
      struct pollfd released = {hold.a.get(), POLLIN, 0};
      poll(&released, 1, 120000);
      _exit(0);
    }
    ready.b.reset();
    hold.a.reset();
    int sent = 0;
    ASSERT_TRUE(
        test::eventually([&] { return ::read(ready.a.get(), &sent, sizeof sent) == sizeof sent; }));
    ASSERT_EQ(sent, uploads);
    // Every upload spooled, or refused or closed to make room, and closed.
    ASSERT_TRUE(test::eventually([&] { return connector_->getConnectionCount() == spooled(); }))
        << spooled() << " spooled, " << connector_->getConnectionCount() << " connections";
    const int hanging = spooled();
    EXPECT_LT(hanging, uploads);
    // Two loops may each take one at the same moment.
    EXPECT_LE(connector_->getConnectionCount() + hanging, kShare + 1);
    if (round == 0)
      kept = hanging;
    else
      EXPECT_GE(hanging, kept / 2) << "the spool files of the first round still count";
    std::vector<test::Fd> files;
    for (int i = 0; i < kOpened; i++) {
      files.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      EXPECT_GE(files.back().get(), 0) << "file " << i << ": " << strerror(errno);
    }
    files.clear();
    // Others are served meanwhile: small bodies stay in memory.
    EXPECT_EQ(ask(get("/info")).status, 200);
    Reply small = ask(post("/echo", "<a/>"));
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(small.body, "<a/>");

    hold.b.reset();
    int status = 0;
    EXPECT_EQ(waitpid(slow, &status, 0), slow);
    ASSERT_TRUE(
        test::eventually([&] { return spooled() == 0 && connector_->getConnectionCount() == 0; }));
  }
  // The budget came back: a large body is spooled again.
  Reply large = ask(post("/echo", body));
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(large.body, body);
}

TEST_F(HttpConnectorTest, UploadCutOffByTheClientOrByTheStopLeavesNoSpoolFile) {
  const std::string work = dir_.path("work");
  ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
  struct WorkDir {
    const char *saved = Runtime::WorkDir;
    ~WorkDir() { Runtime::WorkDir = saved; }
  } restore;
  Runtime::WorkDir = work.c_str();
  // Spool files held open in the work directory, where none has a name.
  auto spooled = [&] {
    EXPECT_TRUE(std::filesystem::is_empty(work));
    int open = 0;
    for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      std::string target = std::filesystem::read_symlink(fd.path(), error);
      if (!error && target.rfind(work + "/", 0) == 0) open++;
    }
    return open;
  };
  start();
  // Over contentLengthBufferLimit, so spooled; only half of it comes.
  const std::string request = post("/echo", test::pattern(100000));
  const std::string half = request.substr(0, request.size() / 2);
  {
    Client leaving(port_);
    ASSERT_TRUE(leaving.send(half));
    ASSERT_TRUE(test::eventually([&] { return spooled() == 1; }));
  }
  EXPECT_TRUE(test::eventually([&] { return spooled() == 0; }));

  Client uploading(port_);
  ASSERT_TRUE(uploading.send(half));
  ASSERT_TRUE(test::eventually([&] { return spooled() == 1; }));
  stopLoop();
  engine_->stop();
  EXPECT_EQ(spooled(), 0);
  EXPECT_TRUE(uploading.closed());
}

// A client that trusts the Keep-Alive header sends as many more requests as
// max says: each reply counts down what the connection has left, the last
// kept-alive reply says one, and exactly one more request is served.
TEST_F(HttpConnectorTest, KeepAliveMaxIsWhatTheConnectionHasLeft) {
  start();
  for (int connection = 0; connection < 2; connection++) {
    Client client(port_);
    int served = 0;
    int left = InetAddress::kKeepAlive;
    for (;;) {
      ASSERT_TRUE(client.send(get("/info")));
      Reply reply = client.reply();
      ASSERT_EQ(reply.status, 200) << "request " << served + 1;
      served++;
      if (reply.header("Connection") == "close") {
        EXPECT_FALSE(reply.has("Keep-Alive"));
        break;
      }
      std::string keepAlive = reply.header("Keep-Alive");
      size_t max = keepAlive.find("max=");
      ASSERT_NE(max, std::string::npos) << keepAlive;
      EXPECT_EQ(keepAlive.substr(0, max), "timeout=15, ");
      ASSERT_EQ(std::stoi(keepAlive.substr(max + 4)), left - 1) << "request " << served;
      left--;
    }
    EXPECT_EQ(left, 1) << "the last kept-alive reply allowed one more";
    EXPECT_EQ(served, InetAddress::kKeepAlive);
    EXPECT_TRUE(client.closed());
  }
}

}  // namespace
}  // namespace yurn
