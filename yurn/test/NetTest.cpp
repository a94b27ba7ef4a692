/*
 * Checks the Net functions on real descriptors: local socket pairs, pipes and TCP connections over
 * the loopback. The first tests fix what reads and writes return: a count, 0 when nothing could be
 * moved in time, or -1 with errno. Later ones cover waiting, the ways of closing, socket options,
 * and the lookup of addresses and names. An Fd owns its descriptor, so a test that hands one to a
 * closing call releases it first. Tests that need a second party use a thread, and kPatience
 * bounds waits that are expected to succeed.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "NetSupport.hpp"
#include "TestSupport.hpp"
#include "system/Net.hpp"

using namespace yurn;
using namespace yurn::test;
using namespace std::chrono_literals;

namespace {

// IPv4 loopback is taken for granted here, so its absence is a failure and not a skip. The empty
// Pair returned then holds -1 twice, which makes the calls that follow fail instead of
// dereferencing nothing.
Pair tcpPair4() {
  auto pair = tcpPair(4);
  EXPECT_TRUE(pair) << "no TCP on 127.0.0.1";
  return pair ? std::move(*pair) : Pair{};
}

// Fills fd's send path until a write with timeout 0 reports it full.
size_t fill(int fd) {
  static const std::vector<char> chunk(65536, 'x');
  size_t total = 0;
  // The loop ends at 0, when the path is full, and also at -1, so an error cannot keep it running.
  // A short write adds just what was taken.
  for (ssize_t n; (n = Net::write(fd, chunk.data(), chunk.size(), 0)) > 0;) total += n;
  return total;
}

}  // namespace

// A socket with nothing to read gives 0 and not an error, whether the call returns at once or
// waits its 20 milliseconds first.
TEST(NetRead, NothingWaitingGivesZeroWithoutBlocking) {
  Pair p = socketPair();
  char buffer[16];
  // A negative timeout would be an endless poll; it counts as 0.
  for (int timeout : {0, -1, 20}) {
    errno = 0;
    EXPECT_EQ(Net::read(p.a.get(), buffer, sizeof buffer, timeout), 0) << timeout;
  }
}

TEST(NetRead, ReturnsDataArrivingDuringTheWait) {
  Pair p = socketPair();
  // The pause makes it likely that the read is already waiting when the data comes. The read must
  // then return with the 5 bytes there are and not hold out for the 16 it has room for.
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(::write(p.b.get(), "hello", 5), 5);
  });
  char buffer[16];
  EXPECT_EQ(Net::read(p.a.get(), buffer, sizeof buffer, kPatience), 5);
  writer.join();
  EXPECT_EQ(std::string(buffer, 5), "hello");
}

TEST(NetRead, ReportsEndOfStreamErrorsAndEmptyRequests) {
  Pair p = socketPair();
  char buffer[16];
  // The peer is still open and silent here, so the 0 comes from the size alone: with no room to
  // read into there is nothing to wait for.
  EXPECT_EQ(Net::read(p.a.get(), buffer, 0, kPatience), 0);
  EXPECT_EQ(Net::read(p.a.get(), buffer, -1, kPatience), 0);
  p.b.reset();
  // End of stream gives 0 as well, the same result as a wait that ran out, so the return value
  // alone does not tell the two apart.
  EXPECT_EQ(Net::read(p.a.get(), buffer, sizeof buffer, 0), 0);
  EXPECT_EQ(Net::read(p.a.get(), buffer, sizeof buffer, kPatience), 0);
  // The descriptor is released before it is closed by hand; otherwise p.a would close the same
  // number again at the end, when it may belong to something else.
  int closed = p.a.release();
  ::close(closed);
  EXPECT_EQ(Net::read(closed, buffer, sizeof buffer, kPatience), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(NetWrite, FullSocketGivesZeroUntilThePeerDrainsIt) {
  Pair p = socketPair();
  ASSERT_GT(fill(p.a.get()), 0u);
  // 0 means that no byte was taken, so the caller still has the whole piece to send.
  EXPECT_EQ(Net::write(p.a.get(), "y", 1, 20), 0);
  struct iovec iov = {const_cast<char *>("y"), 1};
  EXPECT_EQ(Net::writev(p.a.get(), &iov, 1, 0), 0);
  EXPECT_EQ(Net::writev(p.a.get(), &iov, 1, 20), 0);
  std::thread reader([&] {
    std::this_thread::sleep_for(50ms);
    char buffer[65536];
    // Reads with timeout 0 until nothing is waiting. Whether "z" is among what it reads does not
    // matter, as only the writer's result is checked.
    while (Net::read(p.b.get(), buffer, sizeof buffer, 0) > 0) {
    }
  });
  EXPECT_EQ(Net::write(p.a.get(), "z", 1, kPatience), 1);
  reader.join();
}

// Writing to a socket whose reader is gone normally raises SIGPIPE, whose default action ends the
// process. Here write and writev must both report the loss through their result.
TEST(NetWrite, GoneReaderGivesEpipeNotSigpipe) {
  struct iovec iov = {const_cast<char *>("x"), 1};
  for (bool gather : {false, true}) {
    Pair p = socketPair();
    p.b.reset();
    ssize_t n = gather ? Net::writev(p.a.get(), &iov, 1, 0) : Net::write(p.a.get(), "x", 1, 0);
    EXPECT_EQ(n, -1) << gather;
    EXPECT_EQ(errno, EPIPE) << gather;
  }
}

TEST(NetWrite, WritevSendsThePiecesInOrder) {
  Pair p = socketPair();
  const char *pieces[] = {"GET ", "/ ", "HTTP/1.1"};
  struct iovec iov[3];
  for (int i = 0; i < 3; i++) iov[i] = {const_cast<char *>(pieces[i]), strlen(pieces[i])};
  // No pieces means nothing to send, so the result is 0 and the read below sees the second call's
  // data alone.
  EXPECT_EQ(Net::writev(p.a.get(), iov, 0, kPatience), 0);
  // 4 + 2 + 8 = 14 bytes, the sum over the pieces.
  EXPECT_EQ(Net::writev(p.a.get(), iov, 3, kPatience), 14);
  char buffer[32];
  ssize_t n = Net::read(p.b.get(), buffer, sizeof buffer, kPatience);
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "GET / HTTP/1.1");
}

// Socket calls such as send() fail on a pipe with ENOTSOCK, so writing must not depend on them. In
// a pipe pair b is the writing end and a the reading end.
TEST(NetWrite, DescriptorsThatAreNotSocketsWorkToo) {
  Pair p = pipePair();
  struct iovec iov[2] = {{const_cast<char *>("ab"), 2}, {const_cast<char *>("cd"), 2}};
  EXPECT_EQ(Net::write(p.b.get(), "12", 2, 0), 2);
  EXPECT_EQ(Net::writev(p.b.get(), iov, 2, 0), 4);
  char buffer[16];
  ssize_t n = Net::read(p.a.get(), buffer, sizeof buffer, kPatience);
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "12abcd");
}

TEST(NetWait, CanReadAndCanWriteFollowTheSocketState) {
  Pair p = socketPair();
  EXPECT_TRUE(Net::canWrite(p.a.get(), 0));
  EXPECT_FALSE(Net::canRead(p.a.get(), 0));
  EXPECT_FALSE(Net::canRead(p.a.get(), 20));
  ASSERT_EQ(::write(p.b.get(), "x", 1), 1);
  EXPECT_TRUE(Net::canRead(p.a.get(), kPatience));
  // With the send path full and the peer not reading, the socket stops being writable.
  fill(p.a.get());
  EXPECT_FALSE(Net::canWrite(p.a.get(), 0));
  int closed = p.a.release();
  ::close(closed);
  // A closed descriptor counts as not ready in both directions, so a caller that loops until ready
  // must look for the error elsewhere.
  EXPECT_FALSE(Net::canRead(closed, 0));
  EXPECT_FALSE(Net::canWrite(closed, 0));
}

TEST(NetClose, AbortGivesThePeerAReset) {
  Pair p = tcpPair4();
  // abort takes the descriptor over, hence the release. The peer sees an error, where an ordinary
  // close would show it a plain end of stream.
  ASSERT_TRUE(Net::abort(p.a.release()));
  char buffer[16];
  EXPECT_EQ(Net::read(p.b.get(), buffer, sizeof buffer, kPatience), -1);
  EXPECT_EQ(errno, ECONNRESET);
}

TEST(NetClose, LingerCloseLetsQueuedDataDrainThenEndsTheStream) {
  Pair p = tcpPair4();
  // 1,048,576 bytes, sent while the thread reads. A close that dropped what was still queued would
  // show as a short count or a reset at the reader.
  const std::string data(1 << 20, 'q');
  std::pair<std::string, ssize_t> received;
  std::thread reader([&] { received = readAll(p.b.get()); });
  size_t sent = 0;
  for (ssize_t n; sent < data.size(); sent += n) {
    // A write may take part of the rest, so the loop moves on by what was sent. 0 would mean that
    // the reader stalled for the whole of kPatience.
    n = Net::write(p.a.get(), data.data() + sent, data.size() - sent, kPatience);
    ASSERT_GT(n, 0);
  }
  EXPECT_TRUE(Net::lingerClose(p.a.release()));
  // The thread fills received, so the result may be looked at only after the join.
  reader.join();
  EXPECT_EQ(received.second, 0) << "ended by an error, not by end of stream";
  EXPECT_EQ(received.first.size(), data.size());
}

TEST(NetClose, ShutdownAndClose) {
  Pair p = socketPair();
  // Shutting the writing side ends the stream for the peer but keeps the descriptor open, so data
  // can still flow the other way.
  EXPECT_TRUE(Net::shutdown(p.a.get(), SHUT_WR));
  char buffer[4];
  EXPECT_EQ(Net::read(p.b.get(), buffer, sizeof buffer, kPatience), 0);
  EXPECT_EQ(Net::write(p.b.get(), "x", 1, 0), 1) << "the other direction stays open";
  int fd = p.a.release();
  EXPECT_TRUE(Net::close(fd));
  // The number is no longer open, so closing it again reports failure. This holds as long as
  // nothing opens a descriptor in between, which would be given the same number.
  EXPECT_FALSE(Net::close(fd));
  EXPECT_FALSE(Net::shutdown(fd, SHUT_RDWR));
}

TEST(NetOptions, CorkAndUncorkSwitchCorkAndNoDelayTogether) {
  Pair p = tcpPair4();
  int fd = p.a.get();
  // No-delay is switched on first so that the 0 read after cork() shows that cork() cleared it.
  ASSERT_TRUE(Net::setNoDelay(fd, true));
  ASSERT_TRUE(Net::cork(fd));
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_CORK), 1);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  ASSERT_TRUE(Net::uncork(fd));
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_CORK), 0);
  EXPECT_NE(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  // Data held back by the cork goes out when it is lifted.
  ASSERT_TRUE(Net::cork(fd));
  EXPECT_EQ(Net::write(fd, "abc", 3, 0), 3);
  ASSERT_TRUE(Net::uncork(fd));
  char buffer[4];
  EXPECT_EQ(Net::read(p.b.get(), buffer, sizeof buffer, kPatience), 3);

  // Local sockets have no TCP options, so the three calls must report failure.
  Pair local = socketPair();
  EXPECT_FALSE(Net::cork(local.a.get()));
  EXPECT_FALSE(Net::uncork(local.a.get()));
  EXPECT_FALSE(Net::setNoDelay(local.a.get(), true));
}

TEST(NetOptions, LingerNoDelayAndBlockingMode) {
  Pair p = tcpPair4();
  int fd = p.a.get();
  ASSERT_TRUE(Net::setLingerClose(fd));
  struct linger linger = {};
  socklen_t size = sizeof linger;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_LINGER, &linger, &size), 0);
  EXPECT_NE(linger.l_onoff, 0);
  // l_linger counts in seconds: a close may wait up to two of them for queued data to go out.
  EXPECT_EQ(linger.l_linger, 2);

  for (bool on : {true, false}) {
    ASSERT_TRUE(Net::setNoDelay(fd, on));
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY) != 0, on);
  }

  // Comparing the complete flag word shows that the calls touch O_NONBLOCK and leave the other
  // flags as they were. The pair starts out non-blocking, so setBlocking() has something to
  // change.
  int before = fcntl(fd, F_GETFL);
  ASSERT_TRUE(Net::setBlocking(fd));
  EXPECT_EQ(fcntl(fd, F_GETFL), before & ~O_NONBLOCK);
  ASSERT_TRUE(Net::setNonBlocking(fd));
  EXPECT_EQ(fcntl(fd, F_GETFL), before | O_NONBLOCK);
  EXPECT_FALSE(Net::setNonBlocking(-1));
}

TEST(NetOptions, IsSocketTellsSocketsFromOtherDescriptors) {
  Pair sockets = socketPair();
  Pair pipes = pipePair();
  EXPECT_TRUE(Net::isSocket(sockets.a.get()));
  EXPECT_FALSE(Net::isSocket(pipes.a.get()));
  EXPECT_FALSE(Net::isSocket(-1));
}

// Runs its tests once per address family, given as the parameter, on a fresh TCP pair: p_.a is the
// client and p_.b the accepted side.
class NetAddress : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    auto pair = tcpPair(version());
    // A machine without IPv6 is no fault of the code, so the test is skipped; a skip in SetUp
    // keeps the test body from running.
    if (!pair) GTEST_SKIP() << "no loopback address of this family";
    p_ = std::move(*pair);
  }
  int version() const { return GetParam() == AF_INET ? 4 : 6; }
  const char *loopback() const { return GetParam() == AF_INET ? "127.0.0.1" : "::1"; }
  Pair p_;
};

TEST_P(NetAddress, NumericTextPortsAndVersion) {
  struct sockaddr_storage peer;
  socklen_t length = sizeof peer;
  auto *sa = reinterpret_cast<struct sockaddr *>(&peer);
  // The peer of the accepted side is the client, so the port in this address must equal the
  // client's own local port.
  ASSERT_EQ(getpeername(p_.b.get(), sa, &length), 0);
  int clientPort = Net::getLocalPort(p_.a.get());
  ASSERT_GT(clientPort, 0);

  char text[NI_MAXHOST];
  EXPECT_EQ(Net::getAddrInfo(sa, length, text, sizeof text), 0);
  EXPECT_STREQ(text, loopback());
  EXPECT_EQ(Net::getLocalAddrInfo(p_.b.get(), text, sizeof text), 0);
  EXPECT_STREQ(text, loopback());
  EXPECT_EQ(Net::getRemotePort(sa, length, text, sizeof text), 0);
  // getRemotePort writes the port as decimal text, while getPort returns it as a number.
  EXPECT_EQ(text, std::to_string(clientPort));
  EXPECT_EQ(Net::getPort(sa), clientPort);
  EXPECT_EQ(Net::getIPVersion(sa), version());
  // Two bytes hold one character and the terminator, too few for either loopback text, so the call
  // must report the overflow and not cut the address.
  EXPECT_EQ(Net::getAddrInfo(sa, length, text, 2), EAI_OVERFLOW);
}

TEST_P(NetAddress, LocalNameIsAName) {
  char name[NI_MAXHOST] = "junk";
  ASSERT_EQ(Net::getLocalNameInfo(p_.b.get(), name, sizeof name), 0);
  if (version() == 4) {
    EXPECT_STREQ(name, "localhost");
  } else {
    // ::1 may have no name on this machine; then it is the host name.
    char host[NI_MAXHOST];
    ASSERT_EQ(Net::getHostName(host, sizeof host), 0);
    // A numeric IPv6 address contains a colon and a host name does not, so the absence of one
    // shows that a name was found.
    EXPECT_TRUE(std::strcmp(name, host) == 0 || std::strchr(name, ':') == nullptr) << name;
  }
}

// The lambda names the instances, giving for example Loopback/NetAddress.LocalNameIsAName/IPv6 in
// place of a bare index.
INSTANTIATE_TEST_SUITE_P(Loopback, NetAddress, testing::Values(AF_INET, AF_INET6),
                         [](const auto &info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

TEST(NetNames, ReverseLookupOfTheIPv4Loopback) {
  struct sockaddr_in in = {};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char host[NI_MAXHOST];
  EXPECT_EQ(
      Net::getNameInfo(reinterpret_cast<struct sockaddr *>(&in), sizeof in, host, sizeof host), 0);
  EXPECT_STREQ(host, "localhost");
}

TEST(NetNames, DescriptorsWithoutAnInternetAddress) {
  Pair local = socketPair();
  Pair pipes = pipePair();
  char text[NI_MAXHOST];
  EXPECT_EQ(Net::getLocalPort(local.a.get()), -1);
  EXPECT_EQ(Net::getLocalPort(pipes.a.get()), -1);
  EXPECT_EQ(Net::getLocalAddrInfo(pipes.a.get(), text, sizeof text), -1);
  EXPECT_EQ(Net::getLocalNameInfo(pipes.a.get(), text, sizeof text), -1);
  struct sockaddr_storage address;
  socklen_t length = sizeof address;
  auto *sa = reinterpret_cast<struct sockaddr *>(&address);
  // The address of a local socket is valid but of family AF_UNIX, so it has neither a port nor an
  // IP version.
  ASSERT_EQ(getsockname(local.a.get(), sa, &length), 0);
  EXPECT_EQ(Net::getPort(sa), -1);
  EXPECT_EQ(Net::getIPVersion(sa), -1);
}

TEST(NetNames, HostNameAndNegativeSizes) {
  char expected[256] = {}, host[256] = "junk";
  // gethostname() need not end a name it cuts. The zeroed buffer and the byte held back make sure
  // expected is terminated.
  ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
  EXPECT_EQ(Net::getHostName(host, sizeof host), 0);
  EXPECT_STREQ(host, expected);

  Pair p = tcpPair4();
  // errno is cleared before the calls so that a value left by an earlier one cannot pass for
  // EINVAL.
  errno = 0;
  EXPECT_EQ(Net::getHostName(host, -1), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(Net::getLocalNameInfo(p.b.get(), host, -1), -1);
  EXPECT_EQ(errno, EINVAL);
}

// A numeric address counts once under its own version and not at all under the other: "::1" gives
// 1 overall, 0 for version 4 and 1 for version 6. A host without addresses gives 0, not an error.
TEST(NetResolve, CountsAddressesByVersion) {
  struct Case {
    const char *host;
    int all, v4, v6;
  };
  const Case cases[] = {
      {"127.0.0.1", 1, 1, 0},
      {"::1", 1, 0, 1},
      {"", 0, 0, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Net::resolve(c.host), c.all) << c.host;
    EXPECT_EQ(Net::vresolve(c.host, 4), c.v4) << c.host;
    EXPECT_EQ(Net::vresolve(c.host, 6), c.v6) << c.host;
  }
  int all = Net::resolve("localhost");
  EXPECT_GE(all, 1);
  EXPECT_GE(Net::vresolve("localhost", 4), 1);
  // Whether localhost has an IPv6 address depends on the machine, so the test compares the sum of
  // both versions with the total instead of fixed numbers.
  EXPECT_EQ(Net::vresolve("localhost", 4) + Net::vresolve("localhost", 6), all);
}

TEST(NetResolve, AddressOfHostOrTheResolversText) {
  struct Case {
    const char *host;
    int version;
    const char *address;  // nullptr: fails with text
    const char *text;
  };
  // The error texts come from gai_strerror() at run time, so the test follows the wording of the C
  // library it runs with.
  const Case cases[] = {
      {"localhost", 4, "127.0.0.1", "127.0.0.1"},
      {"::1", 6, "::1", "::1"},
      {"127.0.0.1", 6, nullptr, gai_strerror(EAI_FAMILY)},
      {"::1", 4, nullptr, gai_strerror(EAI_FAMILY)},
      {"", 4, nullptr, gai_strerror(EAI_NONAME)},
  };
  for (const Case &c : cases) {
    char buffer[NI_MAXHOST] = "junk";
    const char *result = Net::getAddressOfHost(c.host, c.version, buffer, sizeof buffer);
    if (c.address) {
      // Success returns the caller's own buffer and failure returns null. The buffer is written in
      // both cases, with the address or the error text, and "junk" would show if it were not.
      EXPECT_EQ(result, buffer) << c.host;
    } else {
      EXPECT_EQ(result, nullptr) << c.host;
    }
    EXPECT_STREQ(buffer, c.text) << c.host << " v" << c.version;
  }
}

TEST(NetResolve, OnlyVersionsFourAndSixAreValid) {
  // localhost itself resolves, so the exception can come only from the version. A wrong version
  // raises, unlike a failed lookup, which gives a count of 0 or null.
  for (int version : {0, 5, -1, 46}) {
    std::string expected = "Invalid IP-version '" + std::to_string(version) + "'";
    EXPECT_EQ(test::messageOf<IOException>([&] { Net::vresolve("localhost", version); }), expected);
    char buffer[64];
    EXPECT_EQ(test::messageOf<IOException>(
                  [&] { Net::getAddressOfHost("localhost", version, buffer, sizeof buffer); }),
              expected);
  }
}
