/*
 * Checks the listening socket and the connections it accepts over real loopback sockets, so kernel
 * behaviour takes part in the results. A test opens a listener, connects a client to the port it
 * got, waits until the connection is pending and then accepts it. The fixture does this once in
 * its set-up and hands its tests both ends: what the server side does through its streams, release
 * or abort is judged by what the client reads. The wait matters because accept returns null at
 * once when nothing is pending. Constructor failures are checked by the text of the exception.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "NetSupport.hpp"
#include "TestSupport.hpp"
#include "io/BufferPool.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "net/InetAddress.hpp"
#include "net/ServerSocket.hpp"
#include "system/Net.hpp"

using namespace yurn;
using namespace yurn::test;
using ::testing::HasSubstr;

namespace {

// The error text comes from strerror, so a comparison with this message also pins down which errno
// the constructor saw.
std::string creatingMessage(int port, int error) {
  return "Creating a serversocket at port " + std::to_string(port) + " -- " + strerror(error);
}

// An accepted connection on the loopback and its client end.
class Connection : public testing::Test {
 protected:
  void SetUp() override {
    server_ = listening();
    ASSERT_TRUE(server_);
    client_ = connectTo(4, server_->getPort());
    ASSERT_GE(client_.get(), 0) << strerror(errno);
    // A finished connect on the client side does not promise that the listener already reports the
    // connection, so accept is called only after this wait.
    ASSERT_TRUE(test::eventually([&] { return server_->hasConnection(); }));
    inet_ = server_->accept();
    ASSERT_TRUE(inet_);
  }

  // Members are destroyed in reverse order: the accepted connection goes first, then the client,
  // and the listener last.
  std::unique_ptr<ServerSocket> server_;
  Fd client_;
  std::unique_ptr<InetAddress> inet_;
};

}  // namespace

TEST(ServerSocket, RejectsIPVersionsOtherThanFourAndSix) {
  for (int version : {5, 0, -1}) {
    EXPECT_THAT(test::messageOf([&] { ServerSocket(8080, nullptr, version); }),
                HasSubstr("IP version"))
        << version;
  }
}

TEST(ServerSocket, ReportsAPortInUseAndABindAddressThatDoesNotResolve) {
  auto taken = listening();
  ASSERT_TRUE(taken);
  const int port = taken->getPort();
  struct Case {
    const char *bindAddress;
    int version;
    int error;
  };
  // Binding the same address or the wildcard clashes with the listener already on that port. The
  // last two fail on the address itself: a name that does not resolve, and an IPv6 literal asked
  // for under version 4, both reported as EHOSTUNREACH.
  const Case cases[] = {
      {"127.0.0.1", 4, EADDRINUSE},
      {nullptr, 4, EADDRINUSE},
      {"no.such.host.invalid", 4, EHOSTUNREACH},
      {"::1", 4, EHOSTUNREACH},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(test::messageOf<IOException>([&] { ServerSocket(port, c.bindAddress, c.version); }),
              creatingMessage(port, c.error))
        << (c.bindAddress ? c.bindAddress : "(any)");
  }
}

TEST(ServerSocket, ListensNonBlockingWithItsSettings) {
  auto server = listening();
  ASSERT_TRUE(server);
  expectNonBlockingCloseOnExec(server->getSocket());
  EXPECT_EQ(intOption(server->getSocket(), SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(intOption(server->getSocket(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(Net::getLocalPort(server->getSocket()), server->getPort());
  EXPECT_EQ(server->getIPVersion(), 4);
  EXPECT_STREQ(server->getBindAddress(), "127.0.0.1");
  EXPECT_EQ(server->getAddrSize(), static_cast<int>(sizeof(struct sockaddr_in)));
  EXPECT_EQ(server->getConnectionTimeout(), 3000);
  EXPECT_FALSE(server->isSecure());
  // With no client yet, accept must return null instead of waiting, which would hang the test
  // here.
  EXPECT_FALSE(server->hasConnection());
  EXPECT_EQ(server->accept(), nullptr);

  // A null bind address means the wildcard, and the getter gives the null back rather than some
  // text for it.
  auto any = listening(4, nullptr);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->getBindAddress(), nullptr);
  Fd client = connectTo(4, any->getPort());
  EXPECT_GE(client.get(), 0) << "the wildcard address takes loopback clients";
}

TEST(ServerSocket, IPv6ListenerRefusesIPv4AndMappedClients) {
  auto server = listening(6, nullptr);
  if (!server) GTEST_SKIP() << "no IPv6 loopback";
  EXPECT_EQ(server->getAddrSize(), static_cast<int>(sizeof(struct sockaddr_in6)));
  EXPECT_GE(connectTo(6, server->getPort()).get(), 0) << strerror(errno);
  EXPECT_LT(connectTo(4, server->getPort()).get(), 0);
  // errno is read straight after the failed connect; a call put in between could overwrite it.
  EXPECT_EQ(errno, ECONNREFUSED);
  // The mapped address goes through an IPv6 client socket but reaches the host as IPv4, so the
  // refusal shows that the listener takes IPv6 only.
  EXPECT_LT(connectTo(6, server->getPort(), "::ffff:127.0.0.1").get(), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(ServerSocket, CloseStopsAcceptingAndIsNotRepeatedByTheDestructor) {
  auto server = listening();
  ASSERT_TRUE(server);
  Fd client = connectTo(4, server->getPort());
  ASSERT_TRUE(test::eventually([&] { return server->hasConnection(); }));
  // Kept now because the number is compared after the socket has been closed.
  int fd = server->getSocket();
  EXPECT_TRUE(server->close());
  EXPECT_TRUE(server->isClosed());
  EXPECT_FALSE(server->hasConnection());
  EXPECT_EQ(server->accept(), nullptr);
  // The number is free again: a new descriptor gets it and must survive.
  Fd reused(open("/dev/null", O_RDONLY | O_CLOEXEC));
  // open returns the lowest free number, so getting the same one back proves that close really
  // freed it.
  ASSERT_EQ(reused.get(), fd);
  EXPECT_TRUE(server->close());
  server.reset();
  // F_GETFD fails on a closed descriptor, so success means neither the second close nor the
  // destructor touched the reused number.
  EXPECT_NE(fcntl(reused.get(), F_GETFD), -1) << "closed a second time";
}

// The listening socket stays readable while a connection is pending; an accept
// loop that cannot take it for want of descriptors would spin.
TEST(ServerSocketDeathTest, OutOfDescriptorsDropsThePendingConnection) {
  // Runs in the child process of the death test, so the lowered limit and the used-up descriptors
  // do not reach other tests. The exit code names the step that failed, from 10 to 19; 0 is
  // success.
  auto run = [] {
    auto server = listening();
    if (!server) _exit(10);
    Fd first = connectTo(4, server->getPort());
    if (first.get() < 0 || !test::eventually([&] { return server->hasConnection(); })) _exit(11);
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    // Only the soft limit is lowered, which needs no privilege and keeps the filling short.
    limit.rlim_cur = 256;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(12);
    std::vector<Fd> filler;
    auto exhaust = [&] {
      // Duplicates descriptor 0 until none is free; the vector owns the copies, so shrinking it
      // frees numbers again.
      for (int fd; (fd = fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) filler.emplace_back(fd);
    };
    exhaust();
    // The caller still sees the failure as null with EMFILE, although the pending connection has
    // been taken off the queue.
    if (server->accept() != nullptr || errno != EMFILE) _exit(13);
    if (server->hasConnection()) _exit(14);
    char byte;
    // The dropped client must notice: end of file (0) and a reset (-1) both pass, while a received
    // byte fails.
    if (!pollFor(first.get(), POLLIN) || ::read(first.get(), &byte, 1) > 0) _exit(15);
    // The reserve is back for the next time.
    filler.pop_back();
    Fd second = connectTo(4, server->getPort());
    if (second.get() < 0 || !test::eventually([&] { return server->hasConnection(); })) _exit(16);
    // Takes whatever number is still free, so this second drop works only if the first accept
    // restored its reserve by itself.
    exhaust();
    if (server->accept() != nullptr || server->hasConnection()) _exit(17);
    // With descriptors to spare, accepting works again.
    filler.clear();
    Fd third = connectTo(4, server->getPort());
    if (third.get() < 0 || !test::eventually([&] { return server->hasConnection(); })) _exit(18);
    if (server->accept() == nullptr) _exit(19);
    _exit(0);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

TEST_F(Connection, AcceptedConnectionIsNonBlockingWithNoDelay) {
  int fd = inet_->getSocket();
  expectNonBlockingCloseOnExec(fd);
  EXPECT_NE(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  // The descriptor is non-blocking, yet the connection counts as blocking: this mode is about the
  // timeout of the streams, not the flag on the socket.
  EXPECT_TRUE(inet_->isBlocking());
  EXPECT_FALSE(inet_->isSecure());
  EXPECT_EQ(inet_->getSSL(), nullptr);
  EXPECT_EQ(inet_->getVersion(), 4);
}

TEST_F(Connection, HostGettersOfAnAcceptedConnection) {
  const int clientPort = Net::getLocalPort(client_.get());
  EXPECT_EQ(inet_->getRemoteHostPort(), clientPort);
  EXPECT_EQ(inet_->getLocalHostPort(), server_->getPort());
  EXPECT_STREQ(inet_->getRemoteHostAddress(), "127.0.0.1");
  EXPECT_STREQ(inet_->getLocalHostAddress(), "127.0.0.1");
  // With lookups off the name getters give the numeric address. Switching them on below must also
  // affect names that were already fetched.
  EXPECT_FALSE(inet_->getEnableLookups());
  EXPECT_STREQ(inet_->getRemoteHostName(), "127.0.0.1");
  EXPECT_STREQ(inet_->getLocalHostName(), "127.0.0.1");
  inet_->setEnableLookups(true);
  EXPECT_STREQ(inet_->getRemoteHostName(), "localhost");
  EXPECT_STREQ(inet_->getLocalHostName(), "localhost");
}

TEST_F(Connection, KeepAliveBudgetServesAHundredRequests) {
  EXPECT_EQ(inet_->getKeepAlive(), InetAddress::kKeepAlive);
  // A call with true spends one request and returns what is left: 99 after the first, 0 after the
  // hundredth. The next one stays at 0 and does not go negative.
  for (int left = 99; left >= 0; left--) ASSERT_EQ(inet_->setKeepAlive(true), left);
  EXPECT_EQ(inet_->setKeepAlive(true), 0) << "the budget went below 0";
  EXPECT_EQ(inet_->getKeepAlive(), 0);

  // A fresh connection is needed, since the budget of the first is already 0 and would hide the
  // effect of passing false.
  Fd client = connectTo(4, server_->getPort());
  ASSERT_TRUE(test::eventually([&] { return server_->hasConnection(); }));
  auto other = server_->accept();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->setKeepAlive(false), 0);
}

TEST_F(Connection, StreamsFollowTheBlockingMode) {
  InputStream *in = inet_->getInputStream();
  OutputStream *out = inet_->getOutputStream();
  EXPECT_EQ(in->fd(), inet_->getSocket());
  EXPECT_EQ(out->fd(), inet_->getSocket());
  EXPECT_EQ(inet_->getInputStream(), in);
  EXPECT_EQ(inet_->getOutputStream(), out);
  struct Case {
    bool blocking;
    int64_t timeout;
  };
  // The streams exist before the mode changes, so the change must reach them. Going back to
  // non-blocking at the end also shows that 3000 does not stick.
  for (const Case &c : {Case{false, 0}, Case{true, 3000}, Case{false, 0}}) {
    c.blocking ? inet_->setBlocking() : inet_->setNonBlocking();
    EXPECT_EQ(inet_->isBlocking(), c.blocking);
    EXPECT_EQ(in->getTimeout(), c.timeout);
    EXPECT_EQ(out->getTimeout(), c.timeout);
  }
  // The loop ended in non-blocking mode, and release must not bring the 3000 timeout back.
  inet_->release();
  EXPECT_EQ(inet_->getInputStream()->getTimeout(), 0) << "made non-blocking";
  EXPECT_EQ(inet_->getOutputStream()->getTimeout(), 0);
}

TEST_F(Connection, ReleaseDropsTheOutputButKeepsTheUnreadInput) {
  ASSERT_EQ(::write(client_.get(), "GET", 3), 3);
  InputStream *in = inet_->getInputStream();
  // Takes one of the three bytes, so "ET" is left and release must keep 2 buffered.
  EXPECT_EQ(in->read(), 'G');
  in->setChunked(true);
  inet_->getOutputStream()->write("unsent", 6);
  EXPECT_STREQ(inet_->getRemoteHostAddress(), "127.0.0.1");
  // Spends one request, leaving 99; release must not refill the budget.
  inet_->setKeepAlive(true);

  inet_->release();
  // What the client sent beyond the request is the next request's.
  EXPECT_EQ(inet_->getInputStream()->buffered(), 2);
  EXPECT_FALSE(inet_->getInputStream()->isChunked());
  EXPECT_EQ(inet_->getInputStream()->read(), 'E');
  EXPECT_EQ(inet_->getOutputStream()->buffered(), 0u);
  EXPECT_STREQ(inet_->getRemoteHostAddress(), "127.0.0.1");
  EXPECT_EQ(inet_->getKeepAlive(), 99);
  EXPECT_GE(inet_->getSocket(), 0);

  // The connection still works, and the dropped output never went out.
  inet_->getOutputStream()->write("next", 4);
  EXPECT_EQ(inet_->getOutputStream()->flush(), 4);
  // Closing the server end lets the client read up to end of file, giving "next" and a last read
  // of 0. Had "unsent" gone out, it would stand in front.
  inet_.reset();
  EXPECT_EQ(readAll(client_.get()), std::make_pair(std::string("next"), ssize_t{0}));
}

TEST_F(Connection, ReleaseGivesTheReadBufferBackWhenNoByteIsLeft) {
  InputStream *in = inet_->getInputStream();
  std::string request = "GET / HTTP/1.1\r\n\r\n";
  struct Case {
    std::string sent;
    int left;   // bytes of the next request
    int given;  // blocks back to the pool
  };
  // The cases build on one another. The second sends one byte too many, so the "G" stays and the
  // block is kept; the third sends only the remaining 17 bytes, which with that "G" make up the
  // full 18.
  for (const Case &c :
       {Case{request, 0, 1}, Case{request + "G", 1, 0}, Case{"ET / HTTP/1.1\r\n\r\n", 0, 1}}) {
    ASSERT_EQ(::write(client_.get(), c.sent.data(), c.sent.size()),
              static_cast<ssize_t>(c.sent.size()));
    char *head = nullptr;
    int found = 0;
    // hasRequest gives 0 while the head is incomplete, so the loop waits briefly and tries again,
    // with a bound in case the data never comes.
    for (int i = 0; i < 300 && found == 0; i++) {
      found = in->hasRequest(head);
      if (found == 0) Net::canRead(inet_->getSocket(), 10);
    }
    ASSERT_EQ(found, static_cast<int>(request.size())) << c.sent;
    EXPECT_EQ(std::string(head, request.size()), request);
    // Only the difference counts, because the pool may already hold blocks from earlier use.
    int pooled = BufferPool::available();
    inet_->release();
    EXPECT_EQ(BufferPool::available() - pooled, c.given) << c.sent;
    EXPECT_EQ(in->buffered(), c.left) << c.sent;
  }
}

TEST_F(Connection, TextsStayWhereTheyAreWhileTheyDoNotGrow) {
  const char *address = inet_->getRemoteHostAddress();
  const char *name = inet_->getLocalHostName();
  // On char pointers EXPECT_EQ compares addresses, not text, which is the point here.
  EXPECT_EQ(inet_->getRemoteHostAddress(), address);
  EXPECT_EQ(inet_->getLocalHostName(), name);
  EXPECT_STREQ(address, "127.0.0.1");
  // Each call fills the text anew, in place while the new one is no longer.
  inet_->setEnableLookups(true);
  EXPECT_EQ(inet_->getLocalHostName(), name);
  EXPECT_STREQ(name, "localhost");
}

TEST_F(Connection, FreeEndsInOrderAndAbortResets) {
  struct Case {
    bool abort;
    ssize_t lastRead;
    int error;
  };
  for (const Case &c : {Case{false, 0, 0}, Case{true, -1, ECONNRESET}}) {
    SCOPED_TRACE(c.abort ? "abort" : "free");
    // The first case uses the connection of the fixture and leaves the pointer empty, so the
    // second needs a new one from the same listener.
    if (!inet_) {
      client_ = connectTo(4, server_->getPort());
      ASSERT_TRUE(test::eventually([&] { return server_->hasConnection(); }));
      inet_ = server_->accept();
      ASSERT_TRUE(inet_);
    }
    ASSERT_EQ(::write(client_.get(), "x", 1), 1);
    // Unread input makes even an orderly close reset on some stacks; read it.
    ASSERT_EQ(inet_->getInputStream()->read(), 'x');
    if (c.abort) {
      // Takes the owning pointer by reference and leaves it null, just as reset does in the other
      // branch.
      InetAddress::abort(inet_);
    } else {
      inet_.reset();
    }
    EXPECT_EQ(inet_, nullptr);
    // A successful read does not clear errno, so a stale value would spoil the comparison with 0
    // in the orderly case.
    errno = 0;
    auto [text, last] = readAll(client_.get());
    EXPECT_EQ(text, "");
    EXPECT_EQ(last, c.lastRead);
    EXPECT_EQ(errno, c.error);
  }
}

TEST(InetAddress, AssertsItsArguments) {
  EXPECT_THAT(test::messageOf([] { InetAddress(80, -1, nullptr, 0, false); }),
              HasSubstr("address"));
  std::unique_ptr<InetAddress> none;
  EXPECT_THAT(test::messageOf([&] { InetAddress::abort(none); }), HasSubstr("connection to abort"));
  Pair pair = socketPair(SOCK_STREAM, false);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  // The descriptor is released from its holder because the connection takes over closing it; two
  // owners would close the number twice.
  InetAddress inet(80, pair.a.release(), reinterpret_cast<struct sockaddr *>(&address),
                   sizeof address, true);
  EXPECT_THAT(test::messageOf([&] { inet.setSSL(nullptr); }), HasSubstr("TLS connection"));
}
