#pragma once
// One TCP connection, accepted on a ServerSocket or opened by a client Socket.
// It owns the descriptor (non-blocking from creation on), the peer's address,
// the TLS handle, and an arena in which everything of the current request
// lives: the request and response, the host-name texts and the output stream,
// all made on first use and cleared together when the arena is emptied
// between requests or goes with the connection. The input stream, made on
// first use too, lives as long as the connection: what a client sends beyond
// one request (pipelined requests) stays buffered for the next.
//
// A connection serves at most kKeepAlive requests: the HTTP request lexer
// spends one unit of the budget per request head and the response keeps the
// connection alive while some is left.
//
// One thread at a time: the reactor thread while the connection is
// non-blocking, one worker while it is blocking; the hand-over goes through
// the reactor. No locking.

#include <sys/socket.h>

#include <memory>

#include "ssl/SSL.hpp"
#include "util/Arena.hpp"

namespace yurn {

class HttpConnector;
class HttpRequest;
class HttpResponse;
class InputStream;
class OutputStream;

class InetAddress {
 public:
  static constexpr int kKeepAlive = 100;
  // How long the streams of a blocking connection wait per read or write.
  static constexpr int kBlockingTimeout = 3000;
  // Sizes of the host-name and host-address texts, terminator included.
  static constexpr int kHostNameSize = 256;
  static constexpr int kHostAddressSize = 41;

  // Releases a response (in the connection's arena) whose connection is ended
  // or kept alive for the next request. The HTTP response module installs it;
  // while it is null a response needs no release.
  using ResponseRelease = void (*)(HttpResponse *response) noexcept;
  static inline ResponseRelease releaseResponse = nullptr;

  // A connection on fd, which it then owns, with the peer's address (a client
  // connection's server). port is the listening port of an accepted
  // connection, the remote port of a client one. Blocking, with a full
  // keep-alive budget. Raises AssertException for a NULL address.
  InetAddress(int port, int fd, const struct sockaddr *address, socklen_t addressLength,
              bool client);
  // Orderly end: releases TLS (with its shutdown) and the response, shuts
  // both directions down and closes.
  ~InetAddress();
  InetAddress(const InetAddress &) = delete;
  InetAddress &operator=(const InetAddress &) = delete;

  // Abortive end: as the destructor, but closes with a linger of 0 so that the
  // peer sees a reset; I becomes null. Raises AssertException for a null I.
  static void abort(std::unique_ptr<InetAddress> &I);
  // Readies a kept-alive connection for its next request: releases the
  // response, empties the arena and forgets the request, response, texts and
  // output stream. The input stream keeps the bytes not read yet and starts
  // afresh on them (InputStream::nextRequest). The descriptor, TLS,
  // connector, flags and budget stay.
  void release() noexcept;

  Arena *getArena() noexcept { return &arena_; }
  int getSocket() const noexcept { return socket_; }
  // Both in the arena.
  HttpRequest *getRequest() const noexcept { return request_; }
  void setRequest(HttpRequest *request) noexcept { request_ = request; }
  HttpResponse *getResponse() const noexcept { return response_; }
  void setResponse(HttpResponse *response) noexcept { response_ = response; }
  // Null for a client connection.
  HttpConnector *getConnector() const noexcept { return connector_; }
  void setConnector(HttpConnector *connector) noexcept { connector_ = connector; }

  // Non-blocking: the streams do not wait (timeout 0; the reactor waits).
  // Blocking: they wait up to kBlockingTimeout. Streams already made follow.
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

  // The streams, made on first use on the descriptor (the output stream in
  // the arena), with the timeout of the blocking mode and bound to the TLS
  // handle if there is one.
  InputStream *getInputStream();
  OutputStream *getOutputStream();

  // 4, 6 or -1, from the peer's address.
  int getVersion() const noexcept;
  // Whether the host-name getters do reverse lookups.
  void setEnableLookups(bool enable) noexcept { enableLookups_ = enable; }
  bool getEnableLookups() const noexcept { return enableLookups_; }

  // Texts in arena buffers, filled anew on each call; a failed query gives "".
  // Numeric text of the peer's address.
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
  // The text buffer of one getter for this arena cycle, emptied.
  char *text(char *&buffer, int size);
  // Ends the request's objects that hold resources outside the arena.
  void endRequest() noexcept;
  void forgetArena() noexcept;

  int port_;
  std::unique_ptr<SSLHandle> ssl_;
  int socket_;
  socklen_t addrSize_;
  int keepAlive_ = kKeepAlive;
  HttpConnector *connector_ = nullptr;
  struct sockaddr_storage address_;
  bool blocking_ = true;
  bool enableLookups_ = false;
  bool client_;
  // Set by abort: the destructor closes with a reset.
  bool aborting_ = false;
  Arena arena_;
  HttpRequest *request_ = nullptr;
  HttpResponse *response_ = nullptr;
  char *localHostName_ = nullptr;
  char *remoteHostName_ = nullptr;
  char *localHostAddress_ = nullptr;
  char *remoteHostAddress_ = nullptr;
  std::unique_ptr<InputStream> inputStream_;
  OutputStream *outputStream_ = nullptr;
};

}  // namespace yurn
