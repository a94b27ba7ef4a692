#pragma once
// An outgoing TCP connection to a host and port, with TLS from the start or
// upgraded later (STARTTLS), spoken through buffered streams: the HTTP client
// and the mail and instant-message clients use it. The descriptor stays
// non-blocking; the streams wait up to 3000 ms per read or write. Also the
// name-resolution functions of the clients and of the control-file reader.
//
// A Socket belongs to the thread that made it.

#include <memory>
#include <string>

namespace yurn {

class InetAddress;
class InputStream;
class OutputStream;

class Socket {
 public:
  // Output is written out when this much is buffered (two segments of 1460).
  static constexpr int kOutputBufferSize = 2920;

  // Connects to host at port, trying each resolved address for up to 3000 ms;
  // with secure, also makes the TLS handshake (with host as the server name).
  // Reverse lookups are on for the connection's host-name getters. Raises
  // AssertException for a NULL host and a negative port; IOException with the system's
  // error text (of ECONNREFUSED, ETIMEDOUT, or EHOSTUNREACH for a name that
  // does not resolve), or "SSL connect error [%s] %s". Nothing stays open
  // after a failure.
  Socket(const char *host, int port, bool secure);
  // Writes out what is still buffered, then ends the connection in order
  // (TLS shutdown included).
  ~Socket();
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;

  // Ends the connection with a reset, dropping buffered output, and destroys
  // the socket; S becomes null. Raises AssertException for a null S.
  static void abort(std::unique_ptr<Socket> &S);
  // Upgrades the connection to TLS unless it is secure already. Input still
  // buffered from before is dropped: it did not come through TLS. Raises what
  // the constructor raises for the handshake.
  void starttls();

  // The streams, made on first use. Raise AssertException "The socket has
  // no connection" when there is none.
  InputStream *getInputStream();
  OutputStream *getOutputStream();
  // Whether a stream has failed (the output stream asked first); once true,
  // always true.
  bool isClosed();
  // Readiness within ms milliseconds.
  bool canRead(int ms) const;
  bool canWrite(int ms) const;
  // Half-closes; whether shutdown succeeded.
  bool shutdownRead();
  bool shutdownWrite();

  int getSocket() const noexcept { return socket_; }
  const char *getHost() const noexcept { return host_.c_str(); }
  int getPort() const noexcept { return port_; }
  InetAddress *getInetAddress() const noexcept { return inet_.get(); }
  // Takes the connection made for this socket (by Net::createSocket). Raises
  // AssertException for a null connection.
  void setInetAddress(std::unique_ptr<InetAddress> inet);

  // This machine's host name in result (size bytes), returned; NULL with the
  // system's error text in result on failure. Raises AssertException for a NULL
  // result.
  static char *localhost(char *result, int size);
  // Number of TCP addresses hostname resolves to; 0 if none. Raises
  // AssertException for a NULL hostname.
  static int resolve(const char *hostname);
  // The same for IP version 4 or 6; raises IOException "Invalid IP-version
  // '%d'" for another.
  static int vresolve(const char *hostname, int version);
  // Numeric text of hostname's first IPv4 (IPv6) address in result (size
  // bytes), returned; NULL with the resolver's error text in result. Raise
  // AssertException for a NULL argument.
  static char *ip4(const char *hostname, char *result, int size);
  static char *ip6(const char *hostname, char *result, int size);

 private:
  InetAddress &connection() const;

  int port_;
  int socket_ = -1;
  bool closed_ = false;
  std::string host_;
  InputStream *inputStream_ = nullptr;
  OutputStream *outputStream_ = nullptr;
  std::unique_ptr<InetAddress> inet_;
};

}  // namespace yurn
