#pragma once
// Descriptor and socket fixtures the yurn network tests share: an owned
// descriptor, connected pairs, loopback listeners and clients, socket options,
// and throw-away certificates with the server side of a TLS handshake.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "TestSupport.hpp"
#include "exceptions/Exception.hpp"
#include "net/ServerSocket.hpp"
#include "ssl/SSL.hpp"
#include "system/Net.hpp"

namespace yurn::test {

// A descriptor closed when this goes; -1 for none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Hands the descriptor over: this no longer closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held and holds fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Two connected descriptors: what one writes the other reads (for a pipe, a
// reads what b writes).
struct Pair {
  Fd a, b;
};

// A connected pair of local sockets of type, close-on-exec and non-blocking
// unless asked otherwise. SOCK_SEQPACKET keeps each write a message of its
// own.
inline Pair socketPair(int type = SOCK_STREAM, bool nonBlocking = true) {
  int fds[2] = {-1, -1};
  EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0, fds),
            0);
  return {Fd(fds[0]), Fd(fds[1])};
}

// A non-blocking, close-on-exec pipe.
inline Pair pipePair() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  return {Fd(fds[0]), Fd(fds[1])};
}

// The loopback address of IP version (4 or 6) with port; *length is its size.
inline struct sockaddr_storage loopback(int version, int port, socklen_t *length) {
  struct sockaddr_storage address = {};
  if (version == 4) {
    auto *in = reinterpret_cast<struct sockaddr_in *>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    *length = sizeof *in;
  } else {
    auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    in6->sin6_addr = in6addr_loopback;
    *length = sizeof *in6;
  }
  return address;
}

// A blocking TCP socket bound to a free port of the loopback of version;
// none when the machine lacks that loopback address.
inline Fd boundSocket(int version) {
  socklen_t length;
  struct sockaddr_storage address = loopback(version, 0, &length);
  auto *sa = reinterpret_cast<struct sockaddr *>(&address);
  Fd fd(socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || bind(fd.get(), sa, length) != 0) return Fd();
  return fd;
}

// The port fd is bound to; 0 when it is bound to none.
inline int localPort(int fd) {
  struct sockaddr_storage address = {};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<struct sockaddr_in6 *>(&address)->sin6_port);
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<struct sockaddr_in *>(&address)->sin_port);
  return 0;
}

// A port of the loopback of version that nothing listens on just now; 0 when
// the machine lacks that loopback address.
inline int freePort(int version = 4) {
  Fd probe = boundSocket(version);
  return probe.get() < 0 ? 0 : localPort(probe.get());
}

// A blocking TCP socket listening on a free port of the loopback of version;
// none when that fails.
inline Fd listener(int version = 4) {
  Fd fd = boundSocket(version);
  if (fd.get() < 0 || listen(fd.get(), 4) != 0) return Fd();
  return fd;
}

// A ServerSocket on a free port of the loopback (or of bindAddress); null
// when the machine lacks the loopback address of version.
inline std::unique_ptr<ServerSocket> listening(int version = 4,
                                               const char *bindAddress = "127.0.0.1") {
  for (int attempt = 0; attempt < 20; attempt++) {
    int port = freePort(version);
    if (port == 0) return nullptr;
    try {
      return std::make_unique<ServerSocket>(port, bindAddress, version);
    } catch (const IOException &) {
      // Taken in between by someone else: another port.
    }
  }
  return nullptr;
}

// A blocking client connected to port of the loopback of version, or of
// address (an IPv6 text) when given; none (and errno) when refused.
inline Fd connectTo(int version, int port, const char *address = nullptr) {
  socklen_t length;
  struct sockaddr_storage target = loopback(version, port, &length);
  if (address) {
    auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&target);
    inet_pton(AF_INET6, address, &in6->sin6_addr);
  }
  auto *sa = reinterpret_cast<struct sockaddr *>(&target);
  Fd client(socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(client.get(), sa, length) != 0) return Fd();
  return client;
}

// A connected TCP pair on the loopback of version, both ends non-blocking: a
// the client, b the accepted side; nothing when the machine lacks that
// loopback address.
inline std::optional<Pair> tcpPair(int version) {
  Fd server = listener(version);
  if (server.get() < 0) return std::nullopt;
  socklen_t length;
  struct sockaddr_storage address = loopback(version, localPort(server.get()), &length);
  auto *sa = reinterpret_cast<struct sockaddr *>(&address);
  Fd client(socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (connect(client.get(), sa, length) != 0 && errno != EINPROGRESS) return std::nullopt;
  if (!pollFor(server.get(), POLLIN)) return std::nullopt;
  Fd accepted(accept4(server.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  int error = 0;
  socklen_t size = sizeof error;
  if (accepted.get() < 0 || !pollFor(client.get(), POLLOUT) ||
      getsockopt(client.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
    return std::nullopt;
  return Pair{std::move(client), std::move(accepted)};
}

// The value of an integer socket option.
inline int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, name, &value, &size), 0);
  return value;
}

inline void expectNonBlockingCloseOnExec(int fd) {
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

// Keys and certificates made with the openssl command, in a directory that
// goes with this.
class Certificates {
 public:
  // Makes name's key and a certificate for subject with altName as its
  // subjectAltName, self-signed or signed by issuer (a name made before);
  // false when the command fails.
  bool make(const std::string &name, const std::string &subject, const std::string &altName,
            const char *issuer = nullptr) {
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
        "'" +
        subject + "' -addext subjectAltName=" + altName + " -keyout " + key(name) + " -out " +
        path(name);
    if (issuer) command += " -CA " + path(issuer) + " -CAkey " + key(issuer);
    return dir_.made() && std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string path(const std::string &name) const { return dir_.path(name + ".pem"); }
  std::string key(const std::string &name) const { return dir_.path(name + ".key"); }

 private:
  ScratchDir dir_;
};

// Hosts of a TLS connector that has one: every name finds it.
class OneHost : public SSLHosts {
 public:
  OneHost(const char *name, SSLHandle *ssl) : name_(name), ssl_(ssl) {}
  Host find(const char *) override { return defaultHost(); }
  Host defaultHost() override { return {name_, ssl_}; }

 private:
  const char *name_;
  SSLHandle *ssl_;
};

// Runs the server side of the TLS handshake on fd as the connector does,
// waiting up to kPatience for each step; the last step's result.
inline int acceptTLS(SSLHandle &handle, int fd) {
  int step = SSL::accept(handle);
  while (step == SSL::kWantRead || step == SSL::kWantWrite) {
    bool ready =
        step == SSL::kWantRead ? Net::canRead(fd, kPatience) : Net::canWrite(fd, kPatience);
    step = ready ? SSL::accept(handle) : SSL::kFailed;
  }
  return step;
}

}  // namespace yurn::test
