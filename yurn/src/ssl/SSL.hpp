#pragma once
// TLS on the system's connections, over OpenSSL 3.
//
// Server side: each virtual host with a certificate has a host handle holding
// its server context. A TLS connector prepares one SSLServer (its versions,
// ciphers, no session cache, and the server-name callback); every accepted
// connection gets a handle from it, and the callback switches the connection
// to the context of the host the client names (SNI) or of the default host,
// as the SSLServer's copy of it with the connector's ciphers.
// A known host without a certificate, or a default host without one, fails
// the handshake with alert 48 (unknown_ca). The hosts themselves belong to the
// web server; they are reached through the SSLHosts interface. A server
// connection holds its record buffers only while they hold bytes, so that an
// idle one stays small.
//
// Client side: connect() verifies the server's certificate and its host name
// (or, for an IP literal, its IP address; no SNI is sent then) according to
// the calling thread's Thread::SSLClientConfig, or built-in defaults when the
// thread has none.
//
// Reads and writes wait at most the caller's timeout for the descriptor, as
// plain sockets do. writev encrypts the records of a whole response before it
// writes them in one system call; what of them the socket does not take stays
// with the handle and goes before anything else written later. A handle is used by one thread at a
// time; host handles and an SSLServer are shared read-only once made, but for the SSLServer's
// copies of host contexts, which its own lock guards.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct iovec;
struct ssl_st;
struct ssl_ctx_st;

namespace yurn {

class SSLClientConfig;
class SSLServer;

// The TLS state of one connection, or a host's server context. Destroying a
// connection's handle shuts TLS down (at most 4 tries, never waiting) and
// frees it; a host context that SNI switched the connection to lives on with
// its host.
class SSLHandle {
 public:
  ~SSLHandle();
  SSLHandle(const SSLHandle &) = delete;
  SSLHandle &operator=(const SSLHandle &) = delete;

  // The descriptor; -1 for a host's handle.
  int socket() const noexcept { return socket_; }
  // The peer's host name used in messages; empty for a host's handle.
  const std::string &peer() const noexcept { return peer_; }

 private:
  friend struct SSLAccess;
  SSLHandle(int socket, const char *peer);
  // Shuts TLS down once (at most 4 tries, never waiting); whether the peer
  // closed it as well.
  bool shutdown() noexcept;

  // Records on their way to the socket (see SSL::writev).
  struct Outbox;

  ssl_st *ssl_ = nullptr;
  ssl_ctx_st *ctx_ = nullptr;
  int socket_;
  bool shutDown_ = false;
  // The connection's writing end; null for a host's handle.
  std::unique_ptr<Outbox> outbox_;
  std::string peer_;
  // Client side: the name or IP literal connected to, and the settings the
  // verification reads. defaults_ holds them when the thread had none.
  std::string serverName_;
  bool ipLiteral_ = false;
  const SSLClientConfig *config_ = nullptr;
  std::unique_ptr<SSLClientConfig> defaults_;
};

// The virtual hosts as the accepting side sees them. Called from OpenSSL's
// server-name callback in the reactor thread; an exception thrown here fails
// the handshake.
class SSLHosts {
 public:
  struct Host {
    // Null when there is no such host.
    const char *name = nullptr;
    // The host's handle (from SSL::newHost); null when it has no certificate.
    SSLHandle *ssl = nullptr;
  };
  // The host named name or having it as an alias.
  virtual Host find(const char *name) = 0;
  virtual Host defaultHost() = 0;

 protected:
  ~SSLHosts() = default;
};

// One TLS connector's prepared server context, from which each accepted
// connection's handle is made. versions are OpenSSL's numbers (0x0303 for TLS
// 1.2, 0x0304 for 1.3, 0 for no bound). hosts must outlive it, and it must
// outlive the handshakes of its connections (its server-name callback runs in
// them).
class SSLServer {
 public:
  // ciphers null means kDefaultCiphers. Raises AssertException "Cannot create a TLS
  // context -- %s" and "Invalid TLS version range 0x%04x:0x%04x", and IOException "Error setting
  // cipher suits '%s' -- %s" for a cipher list OpenSSL refuses.
  SSLServer(SSLHosts &hosts, int minVersion, int maxVersion, const char *ciphers);
  ~SSLServer();
  SSLServer(const SSLServer &) = delete;
  SSLServer &operator=(const SSLServer &) = delete;

  SSLHosts &hosts() const noexcept { return hosts_; }
  // A handle for the accepted descriptor fd in accept state; the connection
  // takes it before the first SSL::accept step so that a failed handshake is
  // cleaned up with the connection. Raises AssertException "Cannot create a
  // TLS connection -- %s".
  std::unique_ptr<SSLHandle> newConnection(int fd, const char *peer) const;

 private:
  friend struct SSLAccess;

  // The context SNI switches a connection to for the host context host: a
  // copy of it with this connector's cipher list, made on first use, so that
  // no connection parses the list again; host itself when no copy could be
  // made. Thread-safe.
  ssl_ctx_st *hostContext(ssl_ctx_st *host) const;

  SSLHosts &hosts_;
  std::string ciphers_;
  ssl_ctx_st *ctx_;
  // Guards copies_: the pairs of a host context, referenced so that its
  // address is not reused while listed, and its copy (null when none could
  // be made).
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<ssl_ctx_st *, ssl_ctx_st *>> copies_;
};

namespace SSL {

// The cipher list of TLS connectors and of outgoing connections.
inline constexpr const char kDefaultCiphers[] =
    "ALL:!DES:!3DES:!RC4:!aNULL:!LOW:!EXP:!IDEA:!MD5:!CAMELLIA:!ARIA128-GCM-SHA256:!ARIA256-GCM-"
    "SHA384:!ECDHE-RSA-AES256-SHA384:!ECDHE-RSA-AES256-SHA:!AES256-GCM-SHA384:!AES256-CCM:!AES256-"
    "CCM8:!AES256-SHA256:!AES256-SHA:!ECDHE-RSA-AES128-SHA256:!ECDHE-RSA-AES128-SHA:!AES128-GCM-"
    "SHA256:!AES128-CCM8:!AES128-CCM:!AES128-SHA256:!AES128-SHA:@STRENGTH";

// Results of an accept step.
inline constexpr int kDone = 0;
inline constexpr int kWantRead = 1;
inline constexpr int kWantWrite = 2;
inline constexpr int kFailed = 3;

// Once per process before any context: Crypto::start (with the entropy
// check) and OpenSSL's initialisation. Raises what Crypto::start raises.
void start();
// At exit: Crypto::stop.
void stop();

// A host's handle with its server context from the PEM certificate chain file
// and the key file (the certificate file when key is null or empty). Raises
// AssertException for a NULL certificate, "Cannot create a TLS context -- %s",
// and IOException "Error loading CA
// file '%s' -- %s", "Error loading certificate '%s' -- %s", "Error loading
// private key from file '%s' -- %s".
std::unique_ptr<SSLHandle> newHost(const char *certificate, const char *key);

// One step of a server handshake (the first one and each after the reactor saw
// readiness): kDone, kWantRead, kWantWrite, or kFailed with a debug line
// "Cannot accept secure connection from [%s] -- %s". Never raises.
int accept(SSLHandle &handle);

// Client handshake on the connected descriptor fd with the thread's outgoing
// settings, each step waiting at most their handshake timeout. Returns the
// connection's handle. Raises AssertException for a NULL serverName, "Cannot
// create a TLS context -- %s", "Cannot create a TLS connection -- %s", and
// IOException "SSL connect error [%s] %s" and the settings'
// errors ("Error setting cipher suits '%s' -- %s", "Error setting CA
// Certificate Path '%s' -- %s", "Error setting client certificate '%s' -- %s",
// "Error setting client certificate private key '%s' -- %s", "Client
// certificate private key does not match the client certificate public key --
// %s").
std::unique_ptr<SSLHandle> connect(int fd, const char *serverName);

// Up to length bytes, waiting at most timeout ms (0: not at all) whenever TLS
// needs the socket. Returns the count; 0 with errno EAGAIN when the socket was
// not ready in time; 0 with errno 0 when the peer closed TLS; -1 on error
// (with a debug line "SSL read error [%s] %s").
ssize_t read(SSLHandle &handle, void *buffer, int length, int64_t timeout);
// As read, for writing; the debug line is "SSL write error [%s] %s".
ssize_t write(SSLHandle &handle, const void *data, int length, int64_t timeout);
// The bytes of iov, up to kGatherSize of them, in records of up to 16 KiB
// (small pieces joined into one), written to the socket in one system call
// rather than one per record. Returns the bytes taken; what of their records
// the socket did not take within timeout ms stays in the handle (unsent())
// and goes first at the next writev or flush, which take nothing new until
// it has gone. 0 with errno EAGAIN when such records could not be written in
// time; otherwise as write.
inline constexpr int kGatherSize = 131072;
ssize_t writev(SSLHandle &handle, const struct iovec *iov, int count, int64_t timeout);
// Writes the records writev left, waiting at most timeout ms whenever the
// socket takes nothing. The bytes still unsent, or -1 on error (with the
// debug line of write).
int64_t flush(SSLHandle &handle, int64_t timeout);
// Bytes of records written by TLS and not yet taken by the socket.
int64_t unsent(const SSLHandle &handle) noexcept;
// Bytes decrypted and held inside the TLS object, readable without waiting.
int pending(const SSLHandle &handle) noexcept;
// Whether the TLS object holds bytes read from the socket and not yet read
// from it, decrypted or not (a server connection reads ahead): no readable
// event announces them.
bool holdsUnread(const SSLHandle &handle) noexcept;
// Destroys the handle (TLS shutdown and release); handle becomes null.
// Whether the peer had closed TLS as well: its close_notify came in, and it
// sends no more.
bool release(std::unique_ptr<SSLHandle> &handle) noexcept;

}  // namespace SSL
}  // namespace yurn
