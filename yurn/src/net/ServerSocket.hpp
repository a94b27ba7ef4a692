#pragma once
// The listening socket of one HTTP connector: its port, bind address, IP
// version, TLS flag and connection timeout. It is made listening, closed when
// the connector stops (later accepts give nothing) and destroyed with the
// connector. Used by the reactor thread and by the connector's start and
// stop, never at the same time; no locking.

#include <memory>
#include <optional>
#include <string>

namespace yurn {

class InetAddress;

class ServerSocket {
 public:
  static constexpr int kDefaultConnectionTimeout = 3000;

  // Listens on port of bindAddress (null for every address) with IP version 4
  // or 6; an IPv6 socket takes no IPv4 connections. Raises AssertException
  // for another IP version and IOException "Creating a
  // serversocket at port %d -- %s" with the system's error text (that of
  // EHOSTUNREACH when bindAddress does not resolve).
  ServerSocket(int port, const char *bindAddress, int ipVersion);
  // Closes the descriptor unless close() did.
  ~ServerSocket();
  ServerSocket(const ServerSocket &) = delete;
  ServerSocket &operator=(const ServerSocket &) = delete;

  // The next pending connection, non-blocking; null when closed or when none
  // could be accepted.
  std::unique_ptr<InetAddress> accept();
  // Whether a connection is pending now; false when closed.
  bool hasConnection() const;
  // Closes the descriptor for good; whether close succeeded. A second call
  // closes nothing (the number may belong to a new descriptor by then).
  bool close();
  bool isClosed() const noexcept { return closed_; }

  int getSocket() const noexcept { return socket_; }
  int getPort() const noexcept { return port_; }
  int getIPVersion() const noexcept { return ipVersion_; }
  // Length of the bound socket address.
  int getAddrSize() const noexcept { return addrSize_; }
  void setAddrSize(int size) noexcept { addrSize_ = size; }
  // Null when listening on every address.
  const char *getBindAddress() const noexcept {
    return bindAddress_ ? bindAddress_->c_str() : nullptr;
  }
  // Milliseconds; kDefaultConnectionTimeout until set.
  int getConnectionTimeout() const noexcept { return connectionTimeout_; }
  void setConnectionTimeout(int timeout) noexcept { connectionTimeout_ = timeout; }
  // Whether the connector speaks TLS.
  bool isSecure() const noexcept { return secure_; }
  void setSecure(bool secure) noexcept { secure_ = secure; }

 private:
  int port_;
  bool closed_ = false;
  int addrSize_ = 0;
  bool secure_ = false;
  int ipVersion_;
  std::optional<std::string> bindAddress_;
  int socket_ = -1;
  int connectionTimeout_ = kDefaultConnectionTimeout;
};

}  // namespace yurn
