#pragma once
// One TCP connection, accepted on a ServerSocket or opened by a client Socket.
// It owns the descriptor (non-blocking from creation on), the peer's address,
// the TLS handle, the keep-alive budget and the connection's streams. The
// input stream lives as long as the connection: what a client sends beyond one
// request (pipelined requests) stays buffered for the next. The output stream
// is made on first use. A connection that waits for its next request keeps
// little: no output stream, no read buffer (release()), texts at their size.
// Whoever serves requests on the connection keeps what belongs to one request
// (its memory, its output stream) in an object of its own that the
// connection outlives.
//
// A connection serves at most kKeepAlive requests: the server spends one unit
// of the budget per request head and keeps the connection alive while some is
// left.
//
// One thread at a time: the reactor thread while the connection is
// non-blocking, one worker while it is blocking; the hand-over goes through
// the reactor. No locking.

#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "io/InputStream.hpp"
#include "ssl/SSL.hpp"

namespace yurn {

class OutputStream;

class InetAddress {
 public:
  static constexpr int kKeepAlive = 100;
  // How long the streams of a blocking connection wait per read or write.
  static constexpr int kBlockingTimeout = 3000;
  // Sizes of the host-name and host-address texts, terminator included.
  static constexpr int kHostNameSize = 256;
  static constexpr int kHostAddressSize = 41;

  // A connection on fd, which it then owns, with the peer's address (a client
  // connection's server). port is the listening port of an accepted
  // connection, the remote port of a client one. Blocking, with a full
  // keep-alive budget. Raises AssertException for a NULL address.
  InetAddress(int port, int fd, const struct sockaddr *address, socklen_t addressLength,
              bool client);
  // Orderly end: releases TLS (with its shutdown) and the streams, shuts both
  // directions down and closes.
  ~InetAddress();
  InetAddress(const InetAddress &) = delete;
  InetAddress &operator=(const InetAddress &) = delete;

  // Abortive end: as the destructor, but closes with a linger of 0 so that the
  // peer sees a reset; I becomes null. Raises AssertException for a null I.
  static void abort(std::unique_ptr<InetAddress> &I);
  // Readies a kept-alive connection for its next request: the input stream
  // keeps the bytes not read yet and starts afresh on them
  // (InputStream::nextRequest), and gives its buffer back when it has none
  // (InputStream::release); the output stream goes with what it still holds
  // and is made anew on next use. The descriptor, TLS, flags, texts and budget
  // stay. Call it with no request open: the head was parsed in the buffer.
  void release() noexcept;
  // The first half of an orderly end, for a peer that may still be sending:
  // releases TLS (with its shutdown) and the output stream and shuts the
  // sending direction down, so that every byte written goes out, followed by
  // an end of file. The destructor does the rest. Whether the peer may still
  // send: not once it closed TLS too (the sending direction then stays for
  // the destructor), nor when the connection is gone.
  bool shutdownOutput() noexcept;

  int getSocket() const noexcept { return socket_; }

  // Non-blocking: the streams do not wait (timeout 0; the reactor waits).
  // Blocking: they wait up to kBlockingTimeout. Streams already made follow;
  // a stream the connection does not own follows through setUp().
  void setNonBlocking() noexcept;
  void setBlocking() noexcept;
  bool isBlocking() const noexcept { return blocking_; }

  // Takes the connection's TLS handle and binds the streams already made to
  // it. Raises AssertException for a null handle.
  void setSSL(std::unique_ptr<SSLHandle> ssl);
  SSLHandle *getSSL() const noexcept { return ssl_.get(); }
  bool isSecure() const noexcept { return ssl_ != nullptr; }

  // The remaining budget.
  int getKeepAlive() const noexcept { return keepAlive_; }
  // Spends one unit for a request that wants keep-alive (never below 0), or
  // the whole budget for one that does not; returns what is left.
  int setKeepAlive(bool keep) noexcept;

  // The streams on the descriptor, with the timeout of the current mode and
  // bound to the TLS handle if there is one; the output stream is made on
  // first use.
  InputStream *getInputStream();
  OutputStream *getOutputStream();
  // Sets a stream on the descriptor that someone else owns to the timeout of
  // the current mode and to the TLS handle, as the connection's own streams.
  void setUp(OutputStream &stream) const noexcept;

  // 4, 6 or -1, from the peer's address.
  int getVersion() const noexcept;
  // Whether the host-name getters do reverse lookups.
  void setEnableLookups(bool enable) noexcept { enableLookups_ = enable; }
  bool getEnableLookups() const noexcept { return enableLookups_; }

  // Texts in buffers of the connection, made at their size on first use and
  // filled anew on each call; a failed query gives "". A text stays where it
  // is until a later call of the same getter gives a longer one (a name found
  // after a failed query, say). Numeric text of the peer's address.
  const char *getRemoteHostAddress();
  // The peer's name with lookups, else its numeric text.
  const char *getRemoteHostName();
  // Numeric text of the local end's address.
  const char *getLocalHostAddress();
  // The local end's name with lookups (this machine's host name when it has
  // none), else its numeric text.
  const char *getLocalHostName();
  // The peer's port (for a client connection, the port connected to); -1 when
  // it cannot be read.
  int getRemoteHostPort() const noexcept;
  // The listening port of an accepted connection; the local port of a client
  // one.
  int getLocalHostPort() const noexcept;

 private:
  // The text of one getter: none until the first call, then the last result,
  // in place of the one before unless it is longer.
  class Text {
   public:
    // Stores a copy of value and returns it.
    const char *set(const char *value);

   private:
    std::unique_ptr<char[]> data_;
  };

  // An internet address of either version; connections are TCP only.
  union Address {
    struct sockaddr any;
    struct sockaddr_in v4;
    struct sockaddr_in6 v6;
  };

  std::unique_ptr<SSLHandle> ssl_;
  std::unique_ptr<OutputStream> outputStream_;
  InputStream inputStream_;
  Text localHostName_;
  Text remoteHostName_;
  Text localHostAddress_;
  Text remoteHostAddress_;
  Address address_;
  socklen_t addrSize_;
  int port_;
  int socket_;
  int keepAlive_ = kKeepAlive;
  bool blocking_ = true;
  bool enableLookups_ = false;
  bool client_;
  // Set by abort: the destructor closes with a reset.
  bool aborting_ = false;
};

}  // namespace yurn
