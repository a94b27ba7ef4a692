/*
 * Checks what an HttpExchange holds while it runs and gives back when it ends: a session, a
 * spooled body, a file mapping and the mode of its streams. The fixture supplies a connection over
 * a socket pair and points the runtime's work directory at a scratch directory. A test builds an
 * exchange on that connection, usually with a head lexed into it, lets it go out of scope and
 * compares counts taken before and after. The exchange ends before the connection it was built on
 * is released or reset.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "NetSupport.hpp"
#include "ServletSupport.hpp"
#include "TestSupport.hpp"
#include "http/HttpConnector.hpp"
#include "http/HttpExchange.hpp"
#include "http/HttpLexer.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpSession.hpp"
#include "http/HttpStore.hpp"
#include "io/File.hpp"
#include "io/FileCache.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Context.hpp"
#include "net/InetAddress.hpp"
#include "runtime/Runtime.hpp"

namespace yurn {
namespace {

// Reading the directory takes a descriptor that is counted as well, so the result means something
// only as the difference between two calls.
int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
    count++;
  return count;
}

// A connection made from a socketpair, a context with sessions, and the work
// directory (where bodies are spooled) in a fresh scratch directory.
class HttpExchangeTest : public test::ScratchDirTest {
 protected:
  // WorkDir is static and outlives the test, so the old pointer is kept here and put back in
  // TearDown.
  void SetUp() override {
    ScratchDirTest::SetUp();
    savedWorkDir_ = Runtime::WorkDir;
    Runtime::WorkDir = path().c_str();
    test::Connected made = test::connected();
    client_ = std::move(made.client);
    connection_ = std::move(made.connection);
    context_.activateSessionManager();
  }
  void TearDown() override { Runtime::WorkDir = savedWorkDir_; }

  // Lexes the head and wires it as the connector does; the lexer's status.
  static int accept(HttpExchange &exchange, char *head, int length) {
    HttpLexerState state{};
    state.status = 200;
    state.request = exchange.getRequest();
    state.contentLengthLimit = HttpConnector::kDefaultContentLengthLimit;
    state.cursor = head;
    // One past the last byte of the head; callers with a char array pass sizeof - 1 to leave out
    // its closing NUL.
    state.limit = head + length;
    if (HttpLexer::parse(&state) == 200) exchange.open(state, nullptr);
    return state.status;
  }

  // A finished body spooled to a file, owned by the exchange's request.
  static HttpStore *spooledBody(HttpExchange &exchange, const std::string &body) {
    HttpStore *store = HttpStore::alloc(exchange, kBodyXml, static_cast<int64_t>(body.size()), 0,
                                        HttpRequest::kIdentity, 1 << 20);
    EXPECT_NE(store, nullptr);
    // ASSERT_NE needs a void function, so the null is returned by hand and the caller asserts on
    // it.
    if (store == nullptr) return nullptr;
    EXPECT_TRUE(store->write(body.data(), static_cast<int64_t>(body.size())));
    EXPECT_TRUE(store->close());
    // The store is handed over only once written and closed. From here the exchange owns it, and
    // the returned pointer is good only until the exchange ends.
    exchange.setUpload(store);
    exchange.completeUpload();
    return store;
  }

  test::Fd client_;
  std::unique_ptr<InetAddress> connection_;
  Context context_;

 private:
  const char *savedWorkDir_ = nullptr;
};

TEST_F(HttpExchangeTest, EndingGivesBackWhatRequestAndResponseHoldHoweverItEnds) {
  const std::string page = write("page.txt", "mapped bytes");
  for (bool thrown : {false, true}) {
    SCOPED_TRACE(thrown ? "ended by an exception" : "ended in order");
    std::shared_ptr<FileMapping> map = FileCache::getInstance().get(false, page.c_str());
    ASSERT_TRUE(map);
    // The count includes the reference that get() just handed out. The exchange gives that one
    // back, hence references - 1 at the end, though the shared_ptr still keeps the object alive.
    const int references = map->references();
    std::shared_ptr<HttpSession> session;
    const int descriptors = openDescriptors();
    int spooling = 0;
    // The exchange is local to the lambda, so a normal return and a throw both run its destructor
    // before the checks below.
    auto serve = [&] {
      HttpExchange exchange(*connection_);
      char head[] = "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\n";
      ASSERT_EQ(accept(exchange, head, sizeof head - 1), 200);
      HttpRequest *request = exchange.getRequest();
      request->setContext(&context_);
      // A shared pointer keeps the session alive after the exchange, so that its count can still
      // be read.
      session = request->getSession(true)->shared_from_this();
      HttpStore *store = spooledBody(exchange, "<x/>");
      ASSERT_NE(store, nullptr);
      spooling = openDescriptors();
      // Committed into the stream, never sent.
      exchange.getResponse()->setFileMap(map, FileCache::getInstance());
      if (thrown) throw std::runtime_error("the servlet failed");
    };
    if (thrown)
      EXPECT_THROW(serve(), std::runtime_error);
    else
      serve();
    // A failed ASSERT inside the lambda leaves only the lambda; this stops the test before a null
    // session is used.
    ASSERT_TRUE(session);
    EXPECT_EQ(session->refcount(), 0);
    // The spool file, which has no name, goes with its descriptor.
    EXPECT_EQ(spooling, descriptors + 1);
    EXPECT_EQ(openDescriptors(), descriptors);
    EXPECT_EQ(map->references(), references - 1);
  }
  // Closing the server's end lets the client read to the end of the stream instead of waiting for
  // more.
  connection_.reset();
  EXPECT_EQ(test::readAll(client_.get()).first, "") << "unsent output went out";
}

TEST_F(HttpExchangeTest, UnfinishedUploadIsClosedAndRemovedWithTheExchange) {
  const int descriptors = openDescriptors();
  {
    HttpExchange exchange(*connection_);
    HttpStore *store =
        HttpStore::alloc(exchange, kBodyXml, 100, 10, HttpRequest::kIdentity, 1 << 20);
    ASSERT_NE(store, nullptr);
    // 11 of the 100 bytes announced are written, and neither close() nor completeUpload() follows,
    // so the descriptor is left to the exchange.
    ASSERT_TRUE(store->write("half a body", 11));
    exchange.setUpload(store);
    EXPECT_EQ(openDescriptors(), descriptors + 1);
  }
  EXPECT_EQ(openDescriptors(), descriptors);
}

TEST_F(HttpExchangeTest, PipelinedHeadOutlivesTheExchangeBeforeIt) {
  const std::string heads = "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n";
  // Both heads go out in one write, so the second can already be buffered while the first is being
  // served.
  ASSERT_EQ(::write(client_.get(), heads.data(), heads.size()), static_cast<ssize_t>(heads.size()));
  for (const char *path : {"/a", "/b"}) {
    SCOPED_TRACE(path);
    char *head = nullptr;
    int length = connection_->getInputStream()->hasRequest(head);
    ASSERT_GT(length, 0);
    {
      HttpExchange exchange(*connection_);
      ASSERT_EQ(accept(exchange, head, length), 200);
      EXPECT_EQ(exchange.getRequest()->getRequestURI(), path);
      EXPECT_TRUE(exchange.getResponse()->getKeepAlive());
    }
    // Comes after the exchange is gone and before the next hasRequest(), which must still find the
    // second head intact.
    connection_->release();
  }
  // Each of the two heads opened with keep-alive spends one from the budget.
  EXPECT_EQ(connection_->getKeepAlive(), InetAddress::kKeepAlive - 2);
}

TEST_F(HttpExchangeTest, OutputStreamFollowsTheConnectionsMode) {
  // Set before the exchange exists, to show that its output stream takes the mode over at
  // construction; the loop below then switches a live exchange both ways.
  connection_->setNonBlocking();
  HttpExchange exchange(*connection_);
  EXPECT_EQ(exchange.getOutputStream()->getTimeout(), 0);
  EXPECT_EQ(exchange.getOutputStream()->fd(), connection_->getSocket());
  struct Case {
    bool blocking;
    int64_t timeout;
  };
  for (const Case &c : {Case{true, InetAddress::kBlockingTimeout}, Case{false, 0}}) {
    exchange.setBlocking(c.blocking);
    EXPECT_EQ(connection_->isBlocking(), c.blocking);
    EXPECT_EQ(connection_->getInputStream()->getTimeout(), c.timeout);
    EXPECT_EQ(exchange.getOutputStream()->getTimeout(), c.timeout);
  }
}

}  // namespace
}  // namespace yurn
