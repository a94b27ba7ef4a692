#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetSupport.hpp"
#include "TestSupport.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "ssl/SSL.hpp"
#include "ssl/SSLClientConfig.hpp"
#include "system/Net.hpp"
#include "thread/Thread.hpp"

using namespace yurn;
using namespace yurn::test;

namespace {

// Certificates made once for all tests: "a" for a.test, "b" for b.test, "ip"
// for 127.0.0.1, and "leaf" for leaf.test signed by the CA "ca".
const Certificates &certificates() {
  static Certificates made;
  static const bool ready = made.make("a", "/CN=a.test", "DNS:a.test") &&
                            made.make("b", "/CN=b.test", "DNS:b.test") &&
                            made.make("ip", "/CN=loopback", "IP:127.0.0.1") &&
                            made.make("ca", "/CN=Test CA", "DNS:ca.test") &&
                            made.make("leaf", "/CN=leaf.test", "DNS:leaf.test", "ca");
  if (!ready) abort();
  return made;
}

// Virtual hosts by name; hosts named without a handle have no certificate.
class Hosts : public SSLHosts {
 public:
  void add(const char *name, SSLHandle *ssl) { hosts_[name] = ssl; }
  void setDefault(const char *name) { default_ = name; }
  Host find(const char *name) override {
    std::lock_guard guard(mutex_);
    asked_.push_back(name);
    auto found = hosts_.find(name);
    if (found == hosts_.end()) return {};
    return {found->first.c_str(), found->second};
  }
  Host defaultHost() override { return {default_.c_str(), hosts_[default_]}; }
  std::vector<std::string> asked() const {
    std::lock_guard guard(mutex_);
    return asked_;
  }

 private:
  std::map<std::string, SSLHandle *> hosts_;
  std::string default_;
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
};

// A loopback TCP listener; serve() accepts one connection on a thread and runs
// the server handshake the way the connector does, then `after` on success.
class Listener {
 public:
  Listener() : fd_(listener()), port_(localPort(fd_.get())) { EXPECT_GE(fd_.get(), 0); }
  ~Listener() {
    if (thread_.joinable()) thread_.join();
  }

  void serve(const SSLServer &server, std::function<void(SSLHandle &)> after = nullptr) {
    thread_ = std::thread([this, &server, after] {
      Fd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      std::unique_ptr<SSLHandle> handle = server.newConnection(fd.get(), "127.0.0.1");
      step_ = acceptTLS(*handle, fd.get());
      if (step_ == SSL::kDone && after) after(*handle);
    });
  }
  // The last accept step's result once the server is done.
  int result() {
    thread_.join();
    return step_;
  }
  // A client connection, non-blocking as the system's sockets are.
  Fd connect() const {
    Fd fd = connectTo(4, port_);
    EXPECT_GE(fd.get(), 0) << strerror(errno);
    Net::setNonBlocking(fd.get());
    return fd;
  }

 private:
  Fd fd_;
  int port_ = 0;
  std::thread thread_;
  int step_ = -1;
};

// The thread's outgoing settings for one scope.
class ThreadSettings {
 public:
  explicit ThreadSettings(SSLClientConfig *config) { Thread::SSLClientConfig = config; }
  ~ThreadSettings() { Thread::SSLClientConfig = nullptr; }
};

class SSLTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A peer that resets must cost an error, not the test program.
    signal(SIGPIPE, SIG_DFL);
    SSL::start();
    struct sigaction pipe {};
    sigaction(SIGPIPE, nullptr, &pipe);
    ASSERT_EQ(pipe.sa_handler, SIG_IGN);
  }
  void SetUp() override {
    const Certificates &c = certificates();
    a_ = SSL::newHost(c.path("a").c_str(), c.key("a").c_str());
    b_ = SSL::newHost(c.path("b").c_str(), c.key("b").c_str());
    ip_ = SSL::newHost(c.path("ip").c_str(), c.key("ip").c_str());
    leaf_ = SSL::newHost(c.path("leaf").c_str(), c.key("leaf").c_str());
    hosts_.add("a.test", a_.get());
    hosts_.add("alias.test", a_.get());
    hosts_.add("b.test", b_.get());
    hosts_.add("nocert.test", nullptr);
    hosts_.setDefault("b.test");
  }

  // Connects to the listener with name and config (null: the defaults) and
  // runs the client handshake: "" on success, else the message raised. The
  // server's step result goes to serverStep.
  std::string handshake(const SSLServer &server, const char *name, SSLClientConfig *config,
                        int *serverStep = nullptr) {
    Listener listener;
    listener.serve(server);
    Fd fd = listener.connect();
    std::string message;
    {
      ThreadSettings settings(config);
      message = messageOf<IOException>([&] { SSL::connect(fd.get(), name); });
    }
    ::shutdown(fd.get(), SHUT_RDWR);
    int step = listener.result();
    if (serverStep) *serverStep = step;
    return message == kNothingRaised ? "" : message;
  }

  // Settings trusting the certificate file named, host names checked.
  static std::unique_ptr<SSLClientConfig> trusting(const char *name) {
    auto config = std::make_unique<SSLClientConfig>();
    config->setCACertificatePath(certificates().path(name).c_str());
    return config;
  }

  Hosts hosts_;
  std::unique_ptr<SSLHandle> a_, b_, ip_, leaf_;
};

TEST_F(SSLTest, ServerNameChoosesTheHostsCertificate) {
  SSLServer server(hosts_, 0, 0, nullptr);
  auto trustA = trusting("a");
  auto trustB = trusting("b");
  auto trustBAnyName = trusting("b");
  trustBAnyName->setHostnameVerification(false);
  struct Case {
    const char *name;
    SSLClientConfig *config;
    bool accepted;
  } cases[] = {
      {"a.test", trustA.get(), true},
      {"a.test", trustB.get(), false},
      {"b.test", trustB.get(), true},
      // An alias gets its host's certificate.
      {"alias.test", trustBAnyName.get(), false},
      // A name the hosts do not know gets the default host's.
      {"unknown.test", trustBAnyName.get(), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int step = -1;
    std::string message = handshake(server, c.name, c.config, &step);
    EXPECT_EQ(message.empty(), c.accepted) << message;
    EXPECT_EQ(step == SSL::kDone, c.accepted);
  }
}

TEST_F(SSLTest, KnownHostWithoutCertificateIsRefusedWithUnknownCA) {
  SSLServer server(hosts_, 0, 0, nullptr);
  auto config = std::make_unique<SSLClientConfig>();
  config->setAllowSelfSigned(true);
  testing::internal::CaptureStderr();
  int step = -1;
  std::string message = handshake(server, "nocert.test", config.get(), &step);
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(step, SSL::kFailed);
  EXPECT_EQ(message.rfind("SSL connect error [nocert.test] ", 0), 0u) << message;
  EXPECT_NE(message.find("alert unknown ca"), std::string::npos) << message;
  EXPECT_NE(logged.find("TLS: No certificate defined for host 'nocert.test'\n"), std::string::npos);
}

TEST_F(SSLTest, DefaultHostWithoutCertificateIsRefusedWithUnknownCA) {
  hosts_.setDefault("nocert.test");
  SSLServer server(hosts_, 0, 0, nullptr);
  auto config = std::make_unique<SSLClientConfig>();
  config->setHostnameVerification(false);
  config->setAllowSelfSigned(true);
  std::string message = handshake(server, "unknown.test", config.get());
  EXPECT_NE(message.find("alert unknown ca"), std::string::npos) << message;
}

TEST_F(SSLTest, VersionRangesThatDoNotMeetFail) {
  struct Case {
    int serverMin, serverMax;
    const char *client;
    bool accepted;
  } cases[] = {
      {0x0303, 0x0303, "1.3", false},
      {0x0304, 0x0304, "1.2", false},
      {0x0303, 0x0303, "1.2:", true},
      {0, 0, "1.3", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.client);
    SSLServer server(hosts_, c.serverMin, c.serverMax, nullptr);
    auto config = trusting("a");
    config->setProtocols(c.client);
    std::string message = handshake(server, "a.test", config.get());
    EXPECT_EQ(message.empty(), c.accepted) << message;
    if (!c.accepted) {
      EXPECT_EQ(message.rfind("SSL connect error [a.test] ", 0), 0u);
    }
  }
}

TEST_F(SSLTest, SelfSignedOnlyWhenAllowedAndOnlyAtDepthZero) {
  hosts_.add("leaf.test", leaf_.get());
  SSLServer server(hosts_, 0, 0, nullptr);
  auto allowed = std::make_unique<SSLClientConfig>();
  allowed->setAllowSelfSigned(true);
  auto anyName = std::make_unique<SSLClientConfig>();
  anyName->setAllowSelfSigned(true);
  anyName->setHostnameVerification(false);
  struct Case {
    const char *name;
    SSLClientConfig *config;
    bool accepted;
  } cases[] = {
      // A thread without settings refuses self-signed certificates.
      {"a.test", nullptr, false},
      {"a.test", allowed.get(), true},
      // The name is still checked...
      {"alias.test", allowed.get(), false},
      // ...unless host-name verification is off.
      {"alias.test", anyName.get(), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string message = handshake(server, c.name, c.config);
    EXPECT_EQ(message.empty(), c.accepted) << message;
    if (!c.accepted) {
      EXPECT_NE(message.find("certificate verify failed"), std::string::npos);
    }
  }
}

TEST_F(SSLTest, SelfSignedSettingDoesNotPassAnUntrustedChain) {
  hosts_.setDefault("leaf.test");
  hosts_.add("leaf.test", leaf_.get());
  SSLServer server(hosts_, 0, 0, nullptr);
  auto allowed = std::make_unique<SSLClientConfig>();
  allowed->setAllowSelfSigned(true);
  allowed->setHostnameVerification(false);
  EXPECT_NE(handshake(server, "leaf.test", allowed.get()).find("certificate verify failed"),
            std::string::npos);
  auto trustCA = trusting("ca");
  EXPECT_EQ(handshake(server, "leaf.test", trustCA.get()), "");
}

TEST_F(SSLTest, IPLiteralIsCheckedAgainstTheCertificatesAddressWithoutServerName) {
  auto trustIP = trusting("ip");
  auto trustB = trusting("b");
  struct Case {
    const char *defaultHost;
    SSLClientConfig *config;
    bool accepted;
  } cases[] = {
      {"ip.test", trustIP.get(), true},
      // A trusted certificate without the address.
      {"b.test", trustB.get(), false},
  };
  hosts_.add("ip.test", ip_.get());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.defaultHost);
    hosts_.setDefault(c.defaultHost);
    SSLServer server(hosts_, 0, 0, nullptr);
    std::string message = handshake(server, "127.0.0.1", c.config);
    EXPECT_EQ(message.empty(), c.accepted) << message;
  }
  EXPECT_TRUE(hosts_.asked().empty()) << "a server name was sent";
}

// The host's context has the library's cipher list; the connection must keep
// its connector's after SNI switched it there.
TEST_F(SSLTest, ConnectorCipherListHoldsAfterTheSwitchToAHost) {
  SSLServer server(hosts_, 0x0303, 0x0303, "ECDHE-ECDSA-CHACHA20-POLY1305");
  struct Case {
    const char *offered;
    bool accepted;
  } cases[] = {
      {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"ECDHE-ECDSA-AES128-GCM-SHA256", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offered);
    auto config = trusting("a");
    config->setCipherSuites(c.offered);
    std::string message = handshake(server, "a.test", config.get());
    EXPECT_EQ(message.empty(), c.accepted) << message;
  }
}

TEST_F(SSLTest, RefusedCipherListsRaise) {
  EXPECT_EQ(messageOf<IOException>([&] {
              SSLServer(hosts_, 0, 0, "NO-SUCH-CIPHER");
            }).rfind("Error setting cipher suits 'NO-SUCH-CIPHER' -- ", 0),
            0u);
  auto config = std::make_unique<SSLClientConfig>();
  config->setCipherSuites("NO-SUCH-CIPHER");
  Listener listener;
  Fd fd = listener.connect();
  ThreadSettings settings(config.get());
  EXPECT_EQ(messageOf<IOException>([&] {
              SSL::connect(fd.get(), "a.test");
            }).rfind("Error setting cipher suits 'NO-SUCH-CIPHER' -- ", 0),
            0u);
}

TEST_F(SSLTest, HostFilesThatDoNotLoadRaise) {
  const Certificates &c = certificates();
  std::string missing = c.path("missing");
  struct Case {
    std::string certificate, key, expected;
  } cases[] = {
      {missing, "", "Error loading CA file '" + missing + "' -- "},
      {c.path("a"), c.key("b"), "Error loading private key from file '" + c.key("b") + "' -- "},
      // Without a key file the key is looked for in the certificate file.
      {c.path("a"), "", "Error loading private key from file '" + c.path("a") + "' -- "},
  };
  for (const Case &t : cases) {
    std::string message = messageOf<IOException>(
        [&] { SSL::newHost(t.certificate.c_str(), t.key.empty() ? nullptr : t.key.c_str()); });
    EXPECT_EQ(message.rfind(t.expected, 0), 0u) << message;
  }
}

TEST_F(SSLTest, ClientSettingsThatDoNotLoadRaise) {
  const Certificates &c = certificates();
  std::string missing = c.path("missing");
  auto badCA = std::make_unique<SSLClientConfig>();
  badCA->setCACertificatePath(missing.c_str());
  auto badCertificate = std::make_unique<SSLClientConfig>();
  badCertificate->setClientCertificate(missing.c_str(), c.key("a").c_str());
  auto badKey = std::make_unique<SSLClientConfig>();
  badKey->setClientCertificate(c.path("a").c_str(), missing.c_str());
  struct Case {
    SSLClientConfig *config;
    std::string expected;
  } cases[] = {
      {badCA.get(), "Error setting CA Certificate Path '" + missing + "' -- "},
      {badCertificate.get(), "Error setting client certificate '" + missing + "' -- "},
      {badKey.get(), "Error setting client certificate private key '" + missing + "' -- "},
  };
  Listener listener;
  for (const Case &t : cases) {
    Fd fd = listener.connect();
    ThreadSettings settings(t.config);
    std::string message = messageOf<IOException>([&] { SSL::connect(fd.get(), "a.test"); });
    EXPECT_EQ(message.rfind(t.expected, 0), 0u) << message;
  }
}

// The server sends one record larger than the stream's buffer: what does not
// fit stays decrypted inside TLS, and the socket has nothing more to report.
TEST_F(SSLTest, StreamsReadWhatTLSHoldsBeforeWaitingOnTheSocket) {
  SSLServer server(hosts_, 0, 0, nullptr);
  std::string sent = pattern(12000);
  std::promise<void> done;
  Listener listener;
  listener.serve(server, [&](SSLHandle &handle) {
    OutputStream out(handle.socket());
    out.setSSL(&handle);
    out.setBufferSize(sent.size() + 1);
    out.write(sent.data(), static_cast<int64_t>(sent.size()));
    out.flush();
    done.get_future().wait_for(std::chrono::seconds(30));
  });
  Fd fd = listener.connect();
  auto config = trusting("a");
  ThreadSettings settings(config.get());
  std::unique_ptr<SSLHandle> client = SSL::connect(fd.get(), "a.test");
  InputStream in(fd.get());
  in.setSSL(client.get());
  std::string received(sent.size(), '\0');
  received[0] = static_cast<char>(in.read());
  EXPECT_EQ(in.buffered(), static_cast<int>(sent.size()) - 1);
  EXPECT_GT(SSL::pending(*client), 0);
  in.setTimeout(0);
  EXPECT_EQ(in.readBytes(received.data() + 1, static_cast<int>(sent.size()) - 1),
            static_cast<int>(sent.size()) - 1);
  EXPECT_TRUE(received == sent);
  // Nothing more: a read that may not wait returns at once with EAGAIN.
  char byte;
  errno = 0;
  EXPECT_EQ(SSL::read(*client, &byte, 1, 0), 0);
  EXPECT_EQ(errno, EAGAIN);
  done.set_value();
  // The server's handle closes TLS: the stream sees the peer's end.
  EXPECT_EQ(listener.result(), SSL::kDone);
  in.setTimeout(3000);
  EXPECT_EQ(in.read(), -1);
  EXPECT_TRUE(in.peerClosed());
  EXPECT_FALSE(in.isClosed());
}

// A server connection between requests: the stream gives its buffer back only
// when TLS holds no decrypted byte either, and reads on after the release.
TEST_F(SSLTest, ServerStreamReleasesOnlyWhenTLSHoldsNothingAndReadsOn) {
  SSLServer server(hosts_, 0, 0, nullptr);
  std::string large = pattern(12000);
  std::string head = "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n";
  struct Seen {
    bool heldByTLS = false;
    bool refused = false;
    bool released = false;
    std::string body;
    std::string head;
  } seen;
  Listener listener;
  listener.serve(server, [&](SSLHandle &handle) {
    InputStream in(handle.socket());
    in.setSSL(&handle);
    // One record larger than the buffer: the rest stays inside TLS.
    std::string body(large.size(), '\0');
    int first = in.readBytes(body.data(), InputStream::kBufferSize);
    in.nextRequest();
    seen.heldByTLS = in.buffered() > 0 && SSL::pending(handle) > 0;
    seen.refused = !in.release();
    int rest = in.readBytes(body.data() + first, static_cast<int>(large.size()) - first);
    if (first + rest == static_cast<int>(large.size())) seen.body = body;
    in.nextRequest();
    seen.released = in.release();
    in.setTimeout(0);
    char *start = nullptr;
    int found = 0;
    for (int i = 0; i < 300 && found == 0; i++) {
      found = in.hasRequest(start);
      if (found == 0) Net::canRead(handle.socket(), 10);
    }
    if (found > 0) seen.head.assign(start, static_cast<size_t>(found));
  });
  Fd fd = listener.connect();
  auto config = trusting("a");
  ThreadSettings settings(config.get());
  std::unique_ptr<SSLHandle> client = SSL::connect(fd.get(), "a.test");
  ASSERT_EQ(SSL::write(*client, large.data(), static_cast<int>(large.size()), 3000),
            static_cast<ssize_t>(large.size()));
  ASSERT_EQ(SSL::write(*client, head.data(), static_cast<int>(head.size()), 3000),
            static_cast<ssize_t>(head.size()));
  EXPECT_EQ(listener.result(), SSL::kDone);
  EXPECT_TRUE(seen.heldByTLS);
  EXPECT_TRUE(seen.refused);
  EXPECT_TRUE(seen.body == large);
  EXPECT_TRUE(seen.released);
  EXPECT_EQ(seen.head, head);
}

// Heads in records that came together: TLS reads them from the socket at once,
// and the stream finds each head, the one cut across two records whole, with
// no readiness of the socket to announce what TLS holds.
TEST_F(SSLTest, ServerStreamFindsHeadsInRecordsTLSReadAhead) {
  SSLServer server(hosts_, 0, 0, nullptr);
  std::string first = "GET /first HTTP/1.1\r\nHost: a.test\r\n\r\n";
  std::string second = "GET /second HTTP/1.1\r\nHost: a.test\r\n\r\n";
  std::promise<void> sent;
  struct Seen {
    std::string first, second;
    bool readableBetween = false;
    bool readableAfter = true;
  } seen;
  Listener listener;
  listener.serve(server, [&](SSLHandle &handle) {
    sent.get_future().wait_for(std::chrono::seconds(30));
    struct pollfd ended = {handle.socket(), POLLRDHUP, 0};
    poll(&ended, 1, kPatience);
    InputStream in(handle.socket());
    in.setSSL(&handle);
    in.setTimeout(0);
    char *start = nullptr;
    int found = in.hasRequest(start);
    if (found > 0) seen.first.assign(start, static_cast<size_t>(found));
    in.nextRequest();
    seen.readableBetween = in.readable();
    found = in.hasRequest(start);
    if (found > 0) seen.second.assign(start, static_cast<size_t>(found));
    in.nextRequest();
    seen.readableAfter = in.readable();
  });
  Fd fd = listener.connect();
  auto config = trusting("a");
  ThreadSettings settings(config.get());
  std::unique_ptr<SSLHandle> client = SSL::connect(fd.get(), "a.test");
  for (const std::string &record : {first.substr(0, 10), first.substr(10), second})
    ASSERT_EQ(SSL::write(*client, record.data(), static_cast<int>(record.size()), 3000),
              static_cast<ssize_t>(record.size()));
  // The end of the client's bytes tells the server that all of them came.
  ::shutdown(fd.get(), SHUT_WR);
  sent.set_value();
  EXPECT_EQ(listener.result(), SSL::kDone);
  EXPECT_EQ(seen.first, first);
  EXPECT_TRUE(seen.readableBetween);
  EXPECT_EQ(seen.second, second);
  EXPECT_FALSE(seen.readableAfter);
}

// A write TLS could not finish is repeated from the stream's unchanged buffer;
// OpenSSL refuses a repeat that does not start with the same bytes.
TEST_F(SSLTest, OutputThatFillsTheSocketArrivesWhole) {
  SSLServer server(hosts_, 0, 0, nullptr);
  std::string sent(4 << 20, '\0');
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>(i * 7 % 251);
  Listener listener;
  bool closed = true;
  listener.serve(server, [&](SSLHandle &handle) {
    OutputStream out(handle.socket());
    out.setSSL(&handle);
    out.setTimeout(0);
    out.setBufferSize(sent.size() + 1);
    out.write(sent.data(), static_cast<int64_t>(sent.size()));
    out.write("!", 1);
    while (out.buffered() > 0 && !out.isClosed()) {
      out.flush();
      Net::canWrite(handle.socket(), 100);
    }
    closed = out.isClosed();
  });
  Fd fd = listener.connect();
  auto config = trusting("a");
  ThreadSettings settings(config.get());
  std::unique_ptr<SSLHandle> client = SSL::connect(fd.get(), "a.test");
  // Lets the server find the socket full before anything is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  InputStream in(fd.get());
  in.setSSL(client.get());
  std::string received(sent.size() + 1, '\0');
  EXPECT_EQ(in.readBytes(received.data(), static_cast<int>(received.size())),
            static_cast<int>(received.size()));
  EXPECT_TRUE(received == sent + "!");
  EXPECT_EQ(listener.result(), SSL::kDone);
  EXPECT_FALSE(closed);
}

}  // namespace
