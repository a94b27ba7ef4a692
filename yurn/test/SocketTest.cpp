/*
 * Checks client sockets, name lookup, file sending and the TLS upgrade on real descriptors, with
 * the other end supplied by a listener in the same process or by a socket pair. Plain cases need
 * no second thread: the kernel completes a TCP connect while the connection is still queued, so
 * the client connects first and accepted() picks up the peer afterwards. Where both ends must move
 * at once, as in a TLS handshake or a long transfer, a thread plays the peer and is joined before
 * its results are read. Descriptor leaks show as a change in the lowest free descriptor number
 * around a failing call.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "NetSupport.hpp"
#include "TestSupport.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "net/InetAddress.hpp"
#include "net/ServerSocket.hpp"
#include "net/Socket.hpp"
#include "ssl/SSL.hpp"
#include "ssl/SSLClientConfig.hpp"
#include "system/Net.hpp"
#include "thread/Thread.hpp"

using namespace yurn;
using namespace yurn::test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

// Waits for a queued connection before accepting it, and gives null when none shows up in time, so
// callers must check the result before using it.
std::unique_ptr<InetAddress> accepted(ServerSocket &server) {
  if (!test::eventually([&] { return server.hasConnection(); })) return nullptr;
  return server.accept();
}

// The lowest free descriptor number: the same before and after a call that
// must not leak one.
int nextDescriptor() {
  // POSIX open() returns the lowest free number. The probe gives it back on return, so the result
  // is good for comparison and not for I/O.
  Fd probe(open("/dev/null", O_RDONLY | O_CLOEXEC));
  return probe.get();
}

}  // namespace

TEST(Socket, ConnectsNonBlockingWithTheConnectionsAddresses) {
  auto server = listening();
  ASSERT_TRUE(server);
  Socket socket("localhost", server->getPort(), false);
  auto peer = accepted(*server);
  ASSERT_TRUE(peer);

  const int fd = socket.getSocket();
  InetAddress *inet = socket.getInetAddress();
  ASSERT_NE(inet, nullptr);
  EXPECT_EQ(inet->getSocket(), fd);
  EXPECT_STREQ(socket.getHost(), "localhost");
  EXPECT_EQ(socket.getPort(), server->getPort());
  expectNonBlockingCloseOnExec(fd);
  // An enabled option may be reported as some value other than 1, so the check is for non-zero.
  EXPECT_NE(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);

  EXPECT_EQ(inet->getRemoteHostPort(), server->getPort());
  // Both ends describe the same connection: the client's local port is the one the server sees as
  // remote.
  EXPECT_EQ(inet->getLocalHostPort(), peer->getRemoteHostPort()) << "the ephemeral port";
  EXPECT_NE(inet->getLocalHostPort(), server->getPort());
  EXPECT_STREQ(inet->getRemoteHostAddress(), "127.0.0.1");
  EXPECT_TRUE(inet->getEnableLookups());
  EXPECT_STREQ(inet->getRemoteHostName(), "localhost");
  // This flag is true although the descriptor was just checked to be non-blocking, so it is no
  // readout of the descriptor's mode.
  EXPECT_TRUE(inet->isBlocking());
  EXPECT_FALSE(inet->isSecure());
  EXPECT_EQ(socket.getInputStream()->getTimeout(), 3000);
  EXPECT_EQ(socket.getOutputStream()->getTimeout(), 3000);
  EXPECT_EQ(socket.getOutputStream()->getBufferSize(), 2920u);
}

TEST(Socket, ConnectFailuresRaiseTheSystemsTextAndLeaveNothingOpen) {
  struct Case {
    const char *host;
    int port;
    int error;
  };
  // A port from freePort() has no listener, so the connect is refused. The .invalid domain is
  // reserved and does not resolve, and that lookup failure surfaces as EHOSTUNREACH instead of a
  // resolver code.
  const Case cases[] = {
      {"127.0.0.1", freePort(), ECONNREFUSED},
      {"localhost", freePort(), ECONNREFUSED},
      {"no.such.host.invalid", 80, EHOSTUNREACH},
  };
  // Taken right before the failing connects: a descriptor left behind by one of them would occupy
  // this number and shift the later probe.
  const int next = nextDescriptor();
  for (const Case &c : cases) {
    // The constructor throws, so the Socket's destructor never runs. Releasing a half-made
    // connection is up to the constructor and the members already built.
    EXPECT_EQ(test::messageOf<IOException>([&] { Socket(c.host, c.port, false); }),
              strerror(c.error))
        << c.host;
  }
  EXPECT_EQ(nextDescriptor(), next);
  EXPECT_THAT(test::messageOf([] { Socket(nullptr, 80, false); }), HasSubstr("host"));
  EXPECT_THAT(test::messageOf([] { Socket("localhost", -1, false); }), HasSubstr("port -1"));
}

TEST(Socket, DestructorFlushesBufferedOutputAbortDropsIt) {
  auto server = listening();
  ASSERT_TRUE(server);
  // What the peer should see: the text it collects, the result of its final read and the errno
  // that goes with it.
  struct Case {
    bool abort;
    const char *received;
    ssize_t lastRead;
    int error;
  };
  // Destroying the socket sends the six buffered bytes and closes in order, so the peer reads them
  // and then 0. Aborting discards them and resets the connection, so the peer gets no text and a
  // failed read.
  for (const Case &c : {Case{false, "QUIT\r\n", 0, 0}, Case{true, "", -1, ECONNRESET}}) {
    SCOPED_TRACE(c.abort ? "abort" : "destroy");
    auto socket = std::make_unique<Socket>("127.0.0.1", server->getPort(), false);
    auto peer = accepted(*server);
    ASSERT_TRUE(peer);
    socket->getOutputStream()->print("QUIT\r\n");
    ASSERT_EQ(socket->getOutputStream()->buffered(), 6u) << "below the threshold: kept";
    if (c.abort) {
      Socket::abort(socket);
    } else {
      socket.reset();
    }
    // abort() takes the owning pointer by reference and leaves it null, so the caller cannot use
    // the socket afterwards.
    EXPECT_EQ(socket, nullptr);
    // A read that returns 0 does not set errno, so an old value must be cleared for the comparison
    // with 0 to mean something.
    errno = 0;
    auto [text, last] = readAll(peer->getSocket());
    EXPECT_EQ(text, c.received);
    EXPECT_EQ(last, c.lastRead);
    EXPECT_EQ(errno, c.error);
  }
  std::unique_ptr<Socket> none;
  EXPECT_THAT(test::messageOf([&] { Socket::abort(none); }), HasSubstr("socket to abort"));
}

TEST(Socket, StreamsHalfCloseAndReadiness) {
  auto server = listening();
  ASSERT_TRUE(server);
  Socket socket("127.0.0.1", server->getPort(), false);
  auto peer = accepted(*server);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(socket.canWrite(kPatience));
  // A timeout of 0 polls without waiting; the peer has sent nothing yet, so there is nothing to
  // read.
  EXPECT_FALSE(socket.canRead(0));
  peer->getOutputStream()->print("220 ready\r\n");
  // flush() returns the bytes written: nine characters and CR LF make 11.
  ASSERT_EQ(peer->getOutputStream()->flush(), 11);
  EXPECT_TRUE(socket.canRead(kPatience));
  char line[64];
  ASSERT_NE(socket.getInputStream()->readLine(line, sizeof line), nullptr);
  EXPECT_STREQ(line, "220 ready\r\n");

  socket.getOutputStream()->print("EHLO x\r\n");
  EXPECT_EQ(socket.getOutputStream()->flush(), 8);
  // The kernel refuses sends once the write side is shut, so the buffered line is flushed first.
  // The peer can still drain those 8 bytes before it sees end of stream.
  EXPECT_TRUE(socket.shutdownWrite());
  auto [text, last] = readAll(peer->getSocket());
  EXPECT_EQ(text, "EHLO x\r\n");
  EXPECT_EQ(last, 0) << "end of stream after the half-close";
  EXPECT_TRUE(socket.shutdownRead());
  // Shutting both directions does not count as closed, because neither stream has failed and the
  // descriptor is still held.
  EXPECT_FALSE(socket.isClosed());
}

TEST(Socket, IsClosedOnceAStreamFailsAndStaysSo) {
  auto server = listening();
  ASSERT_TRUE(server);
  Socket socket("127.0.0.1", server->getPort(), false);
  auto peer = accepted(*server);
  ASSERT_TRUE(peer);
  EXPECT_FALSE(socket.isClosed());
  // Aborting the accepted end makes the client's next read fail, which is what turns isClosed()
  // true.
  InetAddress::abort(peer);
  EXPECT_EQ(socket.getInputStream()->read(), -1);
  EXPECT_TRUE(socket.isClosed());
  // Clearing the input stream that saw the failure must not bring the socket back to life.
  socket.getInputStream()->clear();
  EXPECT_TRUE(socket.isClosed());
}

TEST(Socket, NameResolution) {
  char expected[256] = {}, host[256];
  // The last byte is held back and stays zero, because gethostname() need not terminate a name it
  // truncates.
  ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
  EXPECT_EQ(Socket::localhost(host, sizeof host), host);
  EXPECT_STREQ(host, expected);

  // The number of addresses for localhost depends on the machine's configuration, so just a lower
  // bound is checked.
  EXPECT_GE(Socket::resolve("localhost"), 1);
  EXPECT_EQ(Socket::resolve("no.such.host.invalid"), 0);
  // The second argument selects the IP version. An IPv4 literal has one address under 4 and none
  // under 6, while another version raises an exception instead of returning 0.
  EXPECT_EQ(Socket::vresolve("127.0.0.1", 4), 1);
  EXPECT_EQ(Socket::vresolve("127.0.0.1", 6), 0);
  EXPECT_EQ(test::messageOf<IOException>([] { Socket::vresolve("localhost", 5); }),
            "Invalid IP-version '5'");

  struct Case {
    const char *host;
    bool six;
    const char *text;
    bool found;
  };
  const Case cases[] = {
      {"localhost", false, "127.0.0.1", true},
      {"::1", true, "::1", true},
      {"127.0.0.1", true, gai_strerror(EAI_FAMILY), false},
  };
  for (const Case &c : cases) {
    char result[NI_MAXHOST];
    char *r = c.six ? Socket::ip6(c.host, result, sizeof result)
                    : Socket::ip4(c.host, result, sizeof result);
    // Failure is signalled by a null return, yet the buffer is still filled, with the resolver's
    // error text in place of an address.
    EXPECT_EQ(r, c.found ? result : nullptr) << c.host;
    EXPECT_STREQ(result, c.text) << c.host;
  }

  char result[16];
  EXPECT_THAT(test::messageOf([] { Socket::localhost(nullptr, 16); }), HasSubstr("result"));
  EXPECT_THAT(test::messageOf([] { Socket::resolve(nullptr); }), HasSubstr("host name"));
  EXPECT_THAT(test::messageOf([&] { Socket::ip4("localhost", nullptr, 16); }), HasSubstr("result"));
  EXPECT_THAT(test::messageOf([&] { Socket::ip6(nullptr, result, sizeof result); }),
              HasSubstr("host name"));
}

// A wait that ends in the peer's close is end of stream, not a time-out.
TEST(NetRead, PeerClosingDuringTheWaitIsEndOfStream) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "input stream" : "Net::read");
    Pair p = socketPair();
    // The delay gives the reader time to enter its wait, so the close has to wake it up instead of
    // being found beforehand.
    std::thread closer([&] {
      std::this_thread::sleep_for(50ms);
      p.b.reset();
    });
    if (stream) {
      InputStream in(p.a.get());
      in.setTimeout(kPatience);
      EXPECT_EQ(in.read(), -1);
      // read() also returns -1 after a connection reset, so peerClosed() is what identifies an
      // orderly end.
      EXPECT_TRUE(in.peerClosed());
    } else {
      char buffer[16];
      errno = 0;
      EXPECT_EQ(Net::read(p.a.get(), buffer, sizeof buffer, kPatience), 0);
      EXPECT_NE(errno, EAGAIN);
    }
    // The thread holds a reference to the pair, so it must finish before the pair goes out of
    // scope.
    closer.join();
  }
}

// Supplies one large file, one empty file and a path that does not exist. Members are initialised
// in declaration order, so content_ has to stay ahead of path_, which writes it.
class Sendfile : public ScratchDirTest {
 protected:
  const std::string content_ = pattern(300000);
  const std::string path_ = write("page.html", content_);
  const std::string empty_ = write("empty.html", "");
  const std::string missing_ = write("x", "") + ".missing";
};

TEST_F(Sendfile, SendfileWritesFromTheOffsetAndAdvancesIt) {
  Pair p = socketPair();
  std::pair<std::string, ssize_t> received;
  // Drains the other end while the loop sends; without a reader the socket buffer would fill up
  // and the transfer would stall.
  std::thread reader([&] { received = readAll(p.b.get()); });
  off_t offset = 0;
  while (offset < static_cast<off_t>(content_.size())) {
    // One call sends at most 70000 bytes, so the 300000 need at least five calls, with offset
    // carrying the position between them.
    ssize_t n = Net::sendfile(path_.c_str(), p.a.get(), &offset, 70000);
    ASSERT_GE(n, 0);
    // Inside the loop bytes remain, so 0 means the socket has no room at the moment. After the
    // loop the same 0 means the end of the file.
    if (n == 0) {
      ASSERT_TRUE(Net::canWrite(p.a.get(), kPatience));
    }
  }
  EXPECT_EQ(offset, static_cast<off_t>(content_.size()));
  EXPECT_EQ(Net::sendfile(path_.c_str(), p.a.get(), &offset, 10), 0) << "nothing left";
  // Closing the sending end gives readAll() its end of stream, so it comes before the join.
  p.a.reset();
  reader.join();
  EXPECT_EQ(received.first, content_);
}

TEST_F(Sendfile, SendfileStaysInsideTheFile) {
  Pair p = socketPair();
  const off_t size = static_cast<off_t>(content_.size());
  // Starts at 299990 and asks for 1000 bytes: the 10 that remain are sent and the offset stops at
  // 300000.
  off_t offset = size - 10;
  EXPECT_EQ(Net::sendfile(path_.c_str(), p.a.get(), &offset, 1000), 10);
  EXPECT_EQ(offset, size);
  char tail[16];
  EXPECT_EQ(Net::read(p.b.get(), tail, sizeof tail, kPatience), 10);
  EXPECT_EQ(std::string(tail, 10), content_.substr(content_.size() - 10));

  // An offset equal to the size is valid and sends nothing, so the first bad one is 300001.
  // Rejected offsets are left as they were.
  for (off_t outside : {size + 1, off_t{-1}}) {
    offset = outside;
    errno = 0;
    EXPECT_EQ(Net::sendfile(path_.c_str(), p.a.get(), &offset, 10), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(offset, outside);
  }
  offset = 0;
  EXPECT_EQ(Net::sendfile(missing_.c_str(), p.a.get(), &offset, 10), -1);
  EXPECT_THAT(test::messageOf([&] { Net::sendfile(path_.c_str(), p.a.get(), nullptr, 10); }),
              HasSubstr("offset"));
}

TEST_F(Sendfile, SendfilebWritesTheWholeFile) {
  Pair p = socketPair();
  std::pair<std::string, ssize_t> received;
  std::thread reader([&] { received = readAll(p.b.get()); });
  // Unlike sendfile(), one call carries the file to its end and waits for room on its own.
  EXPECT_EQ(Net::sendfileb(path_.c_str(), p.a.get()), static_cast<ssize_t>(content_.size()));
  EXPECT_EQ(Net::sendfileb(empty_.c_str(), p.a.get()), 0);
  EXPECT_EQ(Net::sendfileb(missing_.c_str(), p.a.get()), -1);
  p.a.reset();
  reader.join();
  EXPECT_EQ(received.first, content_);
}

TEST_F(Sendfile, SendfilebGivesUpWhenThePeerTakesNothing) {
  Pair p = socketPair();
  // With a small send buffer and nobody reading, the 300000 bytes cannot all be queued, so the
  // call runs into its time limit.
  const int small = 4096;
  ASSERT_EQ(setsockopt(p.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  errno = 0;
  EXPECT_EQ(Net::sendfileb(path_.c_str(), p.a.get()), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  // With the peer gone the same call reports a broken pipe instead of a time-out.
  p.b.reset();
  EXPECT_EQ(Net::sendfileb(path_.c_str(), p.a.get()), -1);
  EXPECT_EQ(errno, EPIPE);
}

namespace {

// A certificate for localhost, made once for the TLS tests; null when the
// openssl command cannot make it.
const Certificates *localhostCertificate() {
  // Static, so the returned pointer stays valid for later tests. The attempt is made once, and a
  // failure is remembered too.
  static Certificates certificates;
  static const bool made = certificates.make("localhost", "/CN=localhost", "DNS:localhost");
  return made ? &certificates : nullptr;
}

// Runs the server handshake on a connection as the connector does.
bool handshake(InetAddress &inet, const SSLServer &server) {
  inet.setSSL(server.newConnection(inet.getSocket(), "127.0.0.1"));
  return acceptTLS(*inet.getSSL(), inet.getSocket()) == SSL::kDone;
}

// Gives an empty string at end of stream or on failure, so callers compare text and never handle a
// null pointer.
std::string readLine(InputStream *in) {
  char line[128];
  return in->readLine(line, sizeof line) ? line : "";
}

// Sets up a TLS server for localhost and a client configuration that accepts its certificate. The
// peer's side of a test runs in peer_.
class SocketTLS : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Writing to a connection the other end has closed can raise SIGPIPE, which would end the
    // whole test program.
    signal(SIGPIPE, SIG_IGN);
    SSL::start();
  }
  void SetUp() override {
    const Certificates *certificates = localhostCertificate();
    // Skipping returns from here with the members still empty, and TearDown() runs all the same,
    // so it has to cope with that.
    if (!certificates) GTEST_SKIP() << "no openssl command to make a certificate";
    host_ = SSL::newHost(certificates->path("localhost").c_str(),
                         certificates->key("localhost").c_str());
    hosts_ = std::make_unique<OneHost>("localhost", host_.get());
    tls_ = std::make_unique<SSLServer>(*hosts_, 0, 0, SSL::kDefaultCiphers);
    server_ = listening();
    ASSERT_TRUE(server_);
    // The client gets the server's own certificate as its CA file, which is what makes
    // verification succeed.
    config_.setCACertificatePath(certificates->path("localhost").c_str());
    Thread::SSLClientConfig = &config_;
  }
  void TearDown() override {
    // The pointer refers to a member of this fixture, so it must not outlast the test.
    Thread::SSLClientConfig = nullptr;
    // The peer uses server_ and tls_, which are destroyed after this. Destroying a thread that is
    // still joinable would also terminate the program.
    if (peer_.joinable()) peer_.join();
  }

  // Members are destroyed in reverse order: the server goes before the host table it refers to,
  // and the table before the handle it points to.
  std::unique_ptr<SSLHandle> host_;
  std::unique_ptr<OneHost> hosts_;
  std::unique_ptr<SSLServer> tls_;
  std::unique_ptr<ServerSocket> server_;
  SSLClientConfig config_;
  std::thread peer_;
};

}  // namespace

TEST_F(SocketTLS, StarttlsUpgradesAndDropsPlaintextReadBefore) {
  std::string secret;
  peer_ = std::thread([&] {
    auto inet = accepted(*server_);
    if (!inet || readLine(inet->getInputStream()) != "STARTTLS\r\n") return;
    // One write: the injected line reaches the client's buffer with the answer.
    const char answer[] = "220 go\r\nINJECTED\r\n";
    // The length leaves out the string's terminating null byte.
    if (::send(inet->getSocket(), answer, sizeof answer - 1, MSG_NOSIGNAL) < 0) return;
    if (!handshake(*inet, *tls_)) return;
    secret = readLine(inet->getInputStream());
    inet->getOutputStream()->print("250 protected\r\n");
    inet->getOutputStream()->flush();
  });
  Socket socket("localhost", server_->getPort(), false);
  socket.getOutputStream()->print("STARTTLS\r\n");
  ASSERT_EQ(socket.getOutputStream()->flush(), 10);
  // Takes just the first line; the injected one stays behind in the plaintext input buffer.
  EXPECT_EQ(readLine(socket.getInputStream()), "220 go\r\n");
  socket.starttls();
  SSLHandle *ssl = socket.getInetAddress()->getSSL();
  ASSERT_NE(ssl, nullptr);
  // A second call on an upgraded socket keeps the existing handle and starts no new handshake.
  socket.starttls();
  EXPECT_EQ(socket.getInetAddress()->getSSL(), ssl) << "upgraded a second time";
  socket.getOutputStream()->print("MAIL\r\n");
  ASSERT_GT(socket.getOutputStream()->flush(), 0);
  // Had the plaintext buffer survived the upgrade, this would return the injected line.
  EXPECT_EQ(readLine(socket.getInputStream()), "250 protected\r\n");
  // The peer writes secret from its own thread, so the join must come before the comparison.
  peer_.join();
  EXPECT_EQ(secret, "MAIL\r\n");
}

TEST_F(SocketTLS, SecureFromTheStartAndAFailedHandshakeLeavesNothingOpen) {
  peer_ = std::thread([&] {
    auto inet = accepted(*server_);
    if (!inet || !handshake(*inet, *tls_)) return;
    inet->getOutputStream()->print("hello\r\n");
    inet->getOutputStream()->flush();
  });
  {
    // Passing true runs the handshake inside the constructor, so the peer thread must already be
    // there to answer.
    Socket socket("localhost", server_->getPort(), true);
    ASSERT_TRUE(socket.getInetAddress()->isSecure());
    SSLHandle *ssl = socket.getInetAddress()->getSSL();
    socket.starttls();
    EXPECT_EQ(socket.getInetAddress()->getSSL(), ssl);
    EXPECT_EQ(readLine(socket.getInputStream()), "hello\r\n");
  }
  // Assigning to a thread that is still joinable terminates the program, so the first peer is
  // joined before peer_ is used again.
  peer_.join();

  // Without the certificate's CA the server cannot be verified.
  config_.setCACertificatePath(nullptr);
  peer_ = std::thread([&] {
    if (auto inet = accepted(*server_)) handshake(*inet, *tls_);
  });
  const int next = nextDescriptor();
  std::string message =
      test::messageOf<IOException>([&] { Socket("localhost", server_->getPort(), true); });
  // rfind() from position 0 is a prefix test; what follows the bracket is left open.
  EXPECT_EQ(message.rfind("SSL connect error [", 0), 0u) << message;
  EXPECT_EQ(nextDescriptor(), next);
}
