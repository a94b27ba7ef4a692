#include "ssl/SSL.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <new>
#include <string>

#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "log/Error.hpp"
#include "ssl/SSLClientConfig.hpp"
#include "system/Crypto.hpp"
#include "system/Net.hpp"
#include "system/System.hpp"
#include "thread/Thread.hpp"

namespace yurn {

namespace {

constexpr int kShutdownTries = 4;
constexpr int kAlertUnknownCA = 48;
constexpr long kConnectionModes =
    SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER;
// A server connection frees its record buffers (about 34 KiB) whenever they
// are empty: most of its life it waits for a request.
constexpr long kServerConnectionModes = SSL_MODE_RELEASE_BUFFERS;
// What a host context and the connector's context both carry, so that a
// connection sees the same whichever context SNI leaves it on.
constexpr uint64_t kServerOptions =
    SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION;

// OpenSSL's text for its first queued error, the queue then emptied; fallback
// when nothing was queued (a failed system call or a closed peer).
std::string errorText(const char *fallback = nullptr) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    if (fallback) return fallback;
    return errno ? System::getLastError() : "connection closed by peer";
  }
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Empties the error queue before a call whose failure SSL_get_error reads
// from it; emptying a queue that is empty costs more than looking.
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

int waitArgument(int64_t timeout) {
  return static_cast<int>(std::clamp<int64_t>(timeout, 0, INT_MAX));
}

// Whether name is an IPv4 or IPv6 literal (the latter maybe in brackets);
// literal receives it without brackets.
bool isIPLiteral(const char *name, std::string &literal) {
  literal = name;
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
    literal = literal.substr(1, literal.size() - 2);
  unsigned char address[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, literal.c_str(), address) == 1 ||
         inet_pton(AF_INET6, literal.c_str(), address) == 1;
}

struct ContextFree {
  void operator()(SSL_CTX *ctx) const { SSL_CTX_free(ctx); }
};

// A host context as a connector serves it: the host's certificate, key,
// chain, store and settings with the connector's ciphers. Null when a part
// does not copy.
SSL_CTX *copyHost(SSL_CTX *host, const char *ciphers) {
  X509 *certificate = SSL_CTX_get0_certificate(host);
  EVP_PKEY *key = SSL_CTX_get0_privatekey(host);
  STACK_OF(X509) *chain = nullptr;
  if (!certificate || !key || !SSL_CTX_get0_chain_certs(host, &chain)) return nullptr;
  std::unique_ptr<SSL_CTX, ContextFree> copy(SSL_CTX_new(TLS_server_method()));
  // A chain left unset is built from the store, the host's, at each handshake.
  if (!copy || !SSL_CTX_use_cert_and_key(copy.get(), certificate, key, chain, 1) ||
      !SSL_CTX_set_cipher_list(copy.get(), ciphers))
    return nullptr;
  SSL_CTX_set1_cert_store(copy.get(), SSL_CTX_get_cert_store(host));
  SSL_CTX_clear_options(copy.get(), SSL_CTX_get_options(copy.get()));
  SSL_CTX_set_options(copy.get(), SSL_CTX_get_options(host));
  SSL_CTX_clear_mode(copy.get(), SSL_CTX_get_mode(copy.get()));
  SSL_CTX_set_mode(copy.get(), SSL_CTX_get_mode(host));
  SSL_CTX_set_session_cache_mode(copy.get(), SSL_CTX_get_session_cache_mode(host));
  SSL_CTX_set_security_level(copy.get(), SSL_CTX_get_security_level(host));
  return copy.release();
}

// The most a TLS record carries.
constexpr size_t kRecordSize = 16384;

// The records of one SSL::writev before they go to the socket; each thread
// keeps its own, so that a connection holds records only while the socket
// has not taken them.
thread_local std::string gathered;

}  // namespace

// Where a connection's TLS writes go: straight to the socket, or, while
// SSL::writev gathers, into the thread's gathered records. Records the
// socket did not take wait in unsent, and whatever TLS writes meanwhile (an
// alert) queues behind them.
struct SSLHandle::Outbox {
  explicit Outbox(int socket) : fd(socket) {}
  int fd;
  std::string *gathering = nullptr;
  std::string unsent;
  // Bytes at the front of unsent that the socket took already.
  size_t sent = 0;
};

// The handle's parts for the OpenSSL callbacks and the functions of SSL.
struct SSLAccess {
  static std::unique_ptr<SSLHandle> make(int socket, const char *peer) {
    return std::unique_ptr<SSLHandle>(new SSLHandle(socket, peer));
  }
  static ::SSL *ssl(const SSLHandle &handle) { return handle.ssl_; }
  static SSL_CTX *ctx(const SSLHandle &handle) { return handle.ctx_; }
  static void setCtx(SSLHandle &handle, SSL_CTX *ctx) { handle.ctx_ = ctx; }
  // Makes the connection object on fd. Raises AssertException "Cannot create
  // a TLS connection -- %s".
  static void attach(SSLHandle &handle, SSL_CTX *ctx) {
    handle.ssl_ = SSL_new(ctx);
    if (!handle.ssl_)
      THROW(AssertException, "Cannot create a TLS connection -- %s", errorText().c_str());
    SSL_set_mode(handle.ssl_, kConnectionModes);
    SSL_set_app_data(handle.ssl_, &handle);
  }

  static bool shutdown(SSLHandle &handle) noexcept { return handle.shutdown(); }
  static SSLHandle::Outbox &outbox(SSLHandle &handle) { return *handle.outbox_; }
  static const SSLHandle::Outbox *outbox(const SSLHandle &handle) { return handle.outbox_.get(); }
  // The connection's writing end on fd, for SSL to write through. Raises
  // AssertException "Cannot create a TLS connection -- %s".
  static void attachSocket(SSLHandle &handle, int fd);
  // Writes size bytes, waiting at most wait ms whenever the socket takes
  // nothing: the bytes written, -1 on error (errno set).
  static ssize_t sendAll(int fd, const char *data, size_t size, int wait) noexcept;
  // Writes what unsent holds, waiting at most wait ms whenever the socket
  // takes nothing: the bytes left, -1 on error (errno set).
  static int64_t drain(SSLHandle::Outbox &box, int wait) noexcept;

  static int outboxWrite(BIO *bio, const char *data, int length) noexcept;
  static long outboxControl(BIO *bio, int command, long number, void *pointer) noexcept;
  static const BIO_METHOD *outboxMethod();

  static int verify(int preverified, X509_STORE_CTX *store) noexcept;
  static int selectHost(::SSL *ssl, int *alert, void *arg) noexcept;
  static std::unique_ptr<SSLHandle> connect(int fd, const char *serverName);
};

SSLHandle::SSLHandle(int socket, const char *peer) : socket_(socket), peer_(peer ? peer : "") {}

ssize_t SSLAccess::sendAll(int fd, const char *data, size_t size, int wait) noexcept {
  size_t written = 0;
  while (written < size) {
    ssize_t n = ::send(fd, data + written, size - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait == 0 || !Net::canWrite(fd, wait)) break;
    } else {
      if (n == 0) errno = EPIPE;
      return -1;
    }
  }
  return static_cast<ssize_t>(written);
}

int64_t SSLAccess::drain(SSLHandle::Outbox &box, int wait) noexcept {
  ssize_t n = sendAll(box.fd, box.unsent.data() + box.sent, box.unsent.size() - box.sent, wait);
  if (n < 0) return -1;
  box.sent += static_cast<size_t>(n);
  if (box.sent < box.unsent.size()) return static_cast<int64_t>(box.unsent.size() - box.sent);
  // An idle connection keeps no record buffer.
  std::string().swap(box.unsent);
  box.sent = 0;
  return 0;
}

int SSLAccess::outboxWrite(BIO *bio, const char *data, int length) noexcept {
  auto *box = static_cast<SSLHandle::Outbox *>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  try {
    if (box->gathering) {
      box->gathering->append(data, static_cast<size_t>(length));
      return length;
    }
    if (!box->unsent.empty()) {
      box->unsent.append(data, static_cast<size_t>(length));
      return length;
    }
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
  for (;;) {
    ssize_t n = ::send(box->fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

long SSLAccess::outboxControl(BIO *bio, int command, long, void *) noexcept {
  auto *box = static_cast<SSLHandle::Outbox *>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH:
      // Gathered records go out when the gathering ends.
      if (box->gathering) return 1;
      BIO_clear_retry_flags(bio);
      if (int64_t left = drain(*box, 0); left == 0)
        return 1;
      else if (left > 0)
        BIO_set_retry_write(bio);
      return 0;
    case BIO_CTRL_WPENDING:
      return static_cast<long>(box->unsent.size() - box->sent);
    case BIO_CTRL_GET_CLOSE:
    case BIO_CTRL_SET_CLOSE:
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

const BIO_METHOD *SSLAccess::outboxMethod() {
  // Made once and never changed: every connection's writing end shares it.
  static const BIO_METHOD *const method = [] {
    BIO_METHOD *made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "outbox");
    if (made) {
      BIO_meth_set_write(made, outboxWrite);
      BIO_meth_set_ctrl(made, outboxControl);
    }
    return made;
  }();
  return method;
}

void SSLAccess::attachSocket(SSLHandle &handle, int fd) {
  handle.outbox_ = std::make_unique<SSLHandle::Outbox>(fd);
  const BIO_METHOD *method = outboxMethod();
  BIO *bio = method ? BIO_new(method) : nullptr;
  if (!bio) THROW(AssertException, "Cannot create a TLS connection -- %s", errorText().c_str());
  BIO_set_data(bio, handle.outbox_.get());
  BIO_set_init(bio, 1);
  SSL_set0_wbio(handle.ssl_, bio);
  if (!SSL_set_rfd(handle.ssl_, fd))
    THROW(AssertException, "Cannot create a TLS connection -- %s", errorText().c_str());
}

bool SSLHandle::shutdown() noexcept {
  if (!ssl_ || shutDown_) return false;
  shutDown_ = true;
  // After a failed handshake there is no session to close. A try that wants
  // the socket would fail again at once: nothing waits between tries.
  if (!SSL_is_init_finished(ssl_)) return false;
  for (int i = 0, r; i < kShutdownTries && (r = SSL_shutdown(ssl_)) != 1; i++) {
    if (r < 0) break;
  }
  ERR_clear_error();
  return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
}

SSLHandle::~SSLHandle() {
  if (ssl_) {
    shutdown();
    SSL_free(ssl_);
    ERR_clear_error();
  }
  if (ctx_) SSL_CTX_free(ctx_);
}

// OpenSSL asks this for every certificate of the server's chain, leaf last.
// Only a self-signed leaf is let through by the self-signed setting: a chain
// whose CA is not trusted fails at a depth above 0 with another error.
int SSLAccess::verify(int preverified, X509_STORE_CTX *store) noexcept {
  try {
    auto *ssl = static_cast<::SSL *>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto *handle = ssl ? static_cast<SSLHandle *>(SSL_get_app_data(ssl)) : nullptr;
    if (!handle || !handle->config_) {
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    const SSLClientConfig &config = *handle->config_;
    if (!preverified) {
      if (X509_STORE_CTX_get_error(store) != X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
          !config.allowSelfSigned())
        return 0;
      X509_STORE_CTX_set_error(store, X509_V_OK);
    }
    if (!config.hostnameVerification()) return 1;
    if (handle->serverName_.empty()) {
      X509_STORE_CTX_set_error(store, X509_V_ERR_INVALID_CALL);
      return 0;
    }
    STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(store);
    X509 *leaf =
        chain && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : X509_STORE_CTX_get0_cert(store);
    if (!leaf) {
      X509_STORE_CTX_set_error(store, X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE);
      return 0;
    }
    const std::string &name = handle->serverName_;
    if (handle->ipLiteral_) {
      if (X509_check_ip_asc(leaf, name.c_str(), 0) == 1) return 1;
      X509_STORE_CTX_set_error(store, X509_V_ERR_IP_ADDRESS_MISMATCH);
      return 0;
    }
    if (X509_check_host(leaf, name.data(), name.size(), 0, nullptr) == 1) return 1;
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  } catch (...) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
}

// OpenSSL calls this for every ClientHello, with or without a server name.
int SSLAccess::selectHost(::SSL *ssl, int *alert, void *arg) noexcept {
  try {
    const auto *server = static_cast<const SSLServer *>(arg);
    SSLHosts &hosts = server->hosts();
    const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    SSLHosts::Host host;
    if (name) host = hosts.find(name);
    if (host.name) {
      if (!host.ssl) {
        Error::error("TLS: No certificate defined for host '%s'\n", name);
        *alert = kAlertUnknownCA;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
      }
    } else {
      host = hosts.defaultHost();
      if (!host.ssl) {
        Error::debug("TLS: No certificate defined for host '%s'\n", host.name ? host.name : "");
        *alert = kAlertUnknownCA;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
      }
    }
    SSL_CTX *context = server->hostContext(host.ssl->ctx_);
    if (!SSL_set_SSL_CTX(ssl, context) ||
        // The connection takes the host context's cipher list otherwise.
        (context == host.ssl->ctx_ && !SSL_set_cipher_list(ssl, server->ciphers_.c_str()))) {
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    return SSL_TLSEXT_ERR_OK;
  } catch (...) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
}

SSLServer::SSLServer(SSLHosts &hosts, int minVersion, int maxVersion, const char *ciphers)
    : hosts_(hosts),
      ciphers_(ciphers ? ciphers : SSL::kDefaultCiphers),
      ctx_(SSL_CTX_new(TLS_server_method())) {
  if (!ctx_) THROW(AssertException, "Cannot create a TLS context -- %s", errorText().c_str());
  std::unique_ptr<SSL_CTX, ContextFree> guard(ctx_);
  if (!SSL_CTX_set_min_proto_version(ctx_, minVersion) ||
      !SSL_CTX_set_max_proto_version(ctx_, maxVersion))
    THROW(AssertException, "Invalid TLS version range 0x%04x:0x%04x", minVersion, maxVersion);
  ERR_clear_error();
  if (!SSL_CTX_set_cipher_list(ctx_, ciphers_.c_str()))
    THROW(IOException, "Error setting cipher suits '%s' -- %s", ciphers_.c_str(),
          errorText().c_str());
  SSL_CTX_set_options(ctx_, kServerOptions | SSL_OP_NO_TICKET);
  // One context serves every connection of the connector: without a session
  // cache and tickets no connection can resume another's session.
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx_, 0);
  SSL_CTX_set_tlsext_servername_callback(ctx_, SSLAccess::selectHost);
  SSL_CTX_set_tlsext_servername_arg(ctx_, this);
  guard.release();
}

SSLServer::~SSLServer() {
  for (auto &[host, copy] : copies_) {
    if (copy) SSL_CTX_free(copy);
    SSL_CTX_free(host);
  }
  SSL_CTX_free(ctx_);
}

SSL_CTX *SSLServer::hostContext(SSL_CTX *host) const {
  std::lock_guard guard(mutex_);
  for (auto &[listed, copy] : copies_) {
    if (listed == host) return copy ? copy : host;
  }
  SSL_CTX *copy = copyHost(host, ciphers_.c_str());
  ERR_clear_error();
  copies_.reserve(copies_.size() + 1);
  SSL_CTX_up_ref(host);
  copies_.emplace_back(host, copy);
  return copy ? copy : host;
}

std::unique_ptr<SSLHandle> SSLServer::newConnection(int fd, const char *peer) const {
  std::unique_ptr<SSLHandle> handle = SSLAccess::make(fd, peer);
  SSLAccess::attach(*handle, ctx_);
  SSL_set_mode(SSLAccess::ssl(*handle), kServerConnectionModes);
  // A request's records, and a handshake's, in one read each rather than two
  // reads per record; InputStream reads on while TLS holds such bytes.
  SSL_set_read_ahead(SSLAccess::ssl(*handle), 1);
  SSLAccess::attachSocket(*handle, fd);
  SSL_set_accept_state(SSLAccess::ssl(*handle));
  return handle;
}

std::unique_ptr<SSLHandle> SSLAccess::connect(int fd, const char *serverName) {
  ASSERT_MSG(serverName, "The server name is missing");
  std::unique_ptr<SSLHandle> handle = make(fd, serverName);
  SSLHandle &S = *handle;
  S.config_ = Thread::SSLClientConfig;
  if (!S.config_) {
    // Kept with the handle: a renegotiation verifies the server again.
    S.defaults_ = std::make_unique<SSLClientConfig>();
    S.config_ = S.defaults_.get();
  }
  const SSLClientConfig &config = *S.config_;
  S.ipLiteral_ = isIPLiteral(serverName, S.serverName_);
  ERR_clear_error();
  S.ctx_ = SSL_CTX_new(TLS_client_method());
  if (!S.ctx_) THROW(AssertException, "Cannot create a TLS context -- %s", errorText().c_str());
  SSL_CTX_set_options(S.ctx_, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
  if (!SSL_CTX_set_min_proto_version(S.ctx_, config.minTLSVersion()) ||
      !SSL_CTX_set_max_proto_version(S.ctx_, config.maxTLSVersion()))
    THROW(AssertException, "Invalid TLS version range 0x%04x:0x%04x", config.minTLSVersion(),
          config.maxTLSVersion());
  if (!SSL_CTX_set_cipher_list(S.ctx_, config.cipherSuites()))
    THROW(IOException, "Error setting cipher suits '%s' -- %s", config.cipherSuites(),
          errorText().c_str());
  if (const char *ca = config.caCertificatePath()) {
    bool loaded = File::isDirectory(ca) ? SSL_CTX_load_verify_locations(S.ctx_, nullptr, ca)
                                        : SSL_CTX_load_verify_locations(S.ctx_, ca, nullptr);
    if (!loaded)
      THROW(IOException, "Error setting CA Certificate Path '%s' -- %s", ca, errorText().c_str());
  } else {
    SSL_CTX_set_default_verify_paths(S.ctx_);
  }
  SSL_CTX_set_verify(S.ctx_, SSL_VERIFY_PEER, verify);
  const char *certificate = config.clientCertificatePath();
  const char *key = config.clientCertificateKeyPath();
  if (certificate && *certificate && key && *key) {
    if (SSL_CTX_use_certificate_chain_file(S.ctx_, certificate) != 1)
      THROW(IOException, "Error setting client certificate '%s' -- %s", certificate,
            errorText().c_str());
    if (SSL_CTX_use_PrivateKey_file(S.ctx_, key, SSL_FILETYPE_PEM) != 1)
      THROW(IOException, "Error setting client certificate private key '%s' -- %s", key,
            errorText().c_str());
    if (SSL_CTX_check_private_key(S.ctx_) != 1)
      THROW(IOException,
            "Client certificate private key does not match the client certificate public key -- "
            "%s",
            errorText().c_str());
  }
  attach(S, S.ctx_);
  // Servers take no IP literal as a server name (RFC 6066).
  if (!S.ipLiteral_) SSL_set_tlsext_host_name(S.ssl_, S.serverName_.c_str());
  SSL_set_connect_state(S.ssl_);
  attachSocket(S, fd);
  int wait = waitArgument(config.handshakeTimeout());
  for (;;) {
    clearErrors();
    int r = SSL_connect(S.ssl_);
    if (r == 1) return handle;
    int error = SSL_get_error(S.ssl_, r);
    bool ready;
    if (error == SSL_ERROR_WANT_READ)
      ready = Net::canRead(fd, wait);
    else if (error == SSL_ERROR_WANT_WRITE)
      ready = Net::canWrite(fd, wait);
    else
      THROW(IOException, "SSL connect error [%s] %s", serverName, errorText().c_str());
    if (!ready)
      THROW(IOException, "SSL connect error [%s] %s", serverName, System::getError(ETIMEDOUT));
  }
}

namespace SSL {

namespace {

// The common loop of read and write: transfer is SSL_read or SSL_write.
template <typename Transfer>
ssize_t transfer(SSLHandle &handle, int length, int64_t timeout, const char *what,
                 Transfer &&call) {
  if (length < 1) return 0;
  ::SSL *ssl = SSLAccess::ssl(handle);
  int wait = waitArgument(timeout);
  for (;;) {
    clearErrors();
    int n = call(ssl, length);
    if (n > 0) return n;
    int error = SSL_get_error(ssl, n);
    bool ready;
    // TLS may need to read in order to write and to write in order to read.
    // Without a wait the socket was just found not ready: no need to ask it.
    if (error == SSL_ERROR_WANT_READ) {
      ready = wait > 0 && Net::canRead(handle.socket(), wait);
    } else if (error == SSL_ERROR_WANT_WRITE) {
      ready = wait > 0 && Net::canWrite(handle.socket(), wait);
    } else if (error == SSL_ERROR_ZERO_RETURN) {
      errno = 0;
      return 0;
    } else {
      Error::debug("SSL %s error [%s] %s\n", what, handle.peer().c_str(), errorText().c_str());
      return -1;
    }
    if (!ready) {
      errno = EAGAIN;
      return 0;
    }
  }
}

}  // namespace

void start() {
  // The library writes to sockets with write(), not send(MSG_NOSIGNAL): a peer
  // that resets mid-write must cost an error, never the process. The server
  // ignores the signal anyway once it runs; this covers TLS used before that.
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
    ::signal(SIGPIPE, SIG_IGN);
  Crypto::start();
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                       OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                   nullptr);
}

void stop() { Crypto::stop(); }

std::unique_ptr<SSLHandle> newHost(const char *certificate, const char *key) {
  ASSERT_MSG(certificate, "The certificate is missing");
  std::unique_ptr<SSLHandle> handle = SSLAccess::make(-1, nullptr);
  ERR_clear_error();
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) THROW(AssertException, "Cannot create a TLS context -- %s", errorText().c_str());
  SSLAccess::setCtx(*handle, ctx);
  if (!SSL_CTX_load_verify_locations(ctx, certificate, nullptr) ||
      !SSL_CTX_set_default_verify_paths(ctx))
    THROW(IOException, "Error loading CA file '%s' -- %s", certificate, errorText().c_str());
  if (SSL_CTX_use_certificate_chain_file(ctx, certificate) != 1)
    THROW(IOException, "Error loading certificate '%s' -- %s", certificate, errorText().c_str());
  const char *keyFile = key && *key ? key : certificate;
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile, SSL_FILETYPE_PEM) != 1)
    THROW(IOException, "Error loading private key from file '%s' -- %s", keyFile,
          errorText().c_str());
  // A file without the chain leaves OpenSSL to build it from the store at
  // every handshake: built once here, it is the same chain.
  STACK_OF(X509) *chain = nullptr;
  if (SSL_CTX_get0_chain_certs(ctx, &chain) && !chain)
    SSL_CTX_build_cert_chain(ctx, SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR);
  ERR_clear_error();
  SSL_CTX_set_options(ctx, kServerOptions);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return handle;
}

int accept(SSLHandle &handle) {
  ::SSL *ssl = SSLAccess::ssl(handle);
  clearErrors();
  int r = SSL_accept(ssl);
  if (r == 1) return kDone;
  switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ:
      return kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return kWantWrite;
    default:
      Error::debug("Cannot accept secure connection from [%s] -- %s\n", handle.peer().c_str(),
                   errorText().c_str());
      return kFailed;
  }
}

std::unique_ptr<SSLHandle> connect(int fd, const char *serverName) {
  return SSLAccess::connect(fd, serverName);
}

ssize_t read(SSLHandle &handle, void *buffer, int length, int64_t timeout) {
  return transfer(handle, length, timeout, "read",
                  [buffer](::SSL *ssl, int n) { return SSL_read(ssl, buffer, n); });
}

ssize_t write(SSLHandle &handle, const void *data, int length, int64_t timeout) {
  return transfer(handle, length, timeout, "write",
                  [data](::SSL *ssl, int n) { return SSL_write(ssl, data, n); });
}

ssize_t writev(SSLHandle &handle, const struct iovec *iov, int count, int64_t timeout) {
  auto &box = SSLAccess::outbox(handle);
  int wait = waitArgument(timeout);
  if (!box.unsent.empty()) {
    int64_t left = SSLAccess::drain(box, wait);
    if (left != 0) {
      if (left < 0)
        Error::debug("SSL write error [%s] %s\n", handle.peer().c_str(), System::getLastError());
      else
        errno = EAGAIN;
      return left < 0 ? -1 : 0;
    }
  }
  ::SSL *ssl = SSLAccess::ssl(handle);
  std::string &records = gathered;
  records.clear();
  size_t taken = 0;
  int index = 0;
  size_t offset = 0;
  unsigned char joined[kRecordSize];
  while (index < count && taken < static_cast<size_t>(kGatherSize)) {
    auto *base = static_cast<const unsigned char *>(iov[index].iov_base);
    size_t rest = iov[index].iov_len - offset;
    size_t room = static_cast<size_t>(kGatherSize) - taken;
    const void *data = base + offset;
    size_t length = std::min(rest, room);
    // Pieces smaller than a record are joined, so that a head and the start
    // of a body share one. A write that TLS could not finish must be repeated
    // with the same leading bytes and no fewer of them: joining from the same
    // position up to a fixed size guarantees both.
    if (rest < kRecordSize && index + 1 < count && room > rest) {
      length = 0;
      size_t limit = std::min(kRecordSize, room);
      size_t skip = offset;
      for (int i = index; i < count && length < limit; i++, skip = 0) {
        size_t n = std::min(iov[i].iov_len - skip, limit - length);
        memcpy(joined + length, static_cast<const unsigned char *>(iov[i].iov_base) + skip, n);
        length += n;
      }
      data = joined;
    }
    int size = static_cast<int>(std::min<size_t>(length, INT_MAX));
    clearErrors();
    box.gathering = &records;
    int n = SSL_write(ssl, data, size);
    box.gathering = nullptr;
    if (n <= 0) {
      int error = SSL_get_error(ssl, n);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (taken > 0) break;
        bool ready =
            wait > 0 && (error == SSL_ERROR_WANT_READ ? Net::canRead(handle.socket(), wait)
                                                      : Net::canWrite(handle.socket(), wait));
        if (ready) continue;
        errno = EAGAIN;
        return 0;
      }
      if (error == SSL_ERROR_ZERO_RETURN && taken == 0) {
        errno = 0;
        return 0;
      }
      Error::debug("SSL write error [%s] %s\n", handle.peer().c_str(), errorText().c_str());
      return -1;
    }
    taken += static_cast<size_t>(n);
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      size_t step = std::min(left, iov[index].iov_len - offset);
      left -= step;
      offset += step;
      if (offset == iov[index].iov_len) {
        index++;
        offset = 0;
      }
    }
  }
  ssize_t written = SSLAccess::sendAll(box.fd, records.data(), records.size(), wait);
  if (written < 0) {
    Error::debug("SSL write error [%s] %s\n", handle.peer().c_str(), System::getLastError());
    return -1;
  }
  if (static_cast<size_t>(written) < records.size()) {
    try {
      box.unsent.assign(records, static_cast<size_t>(written));
    } catch (const std::bad_alloc &) {
      // Records lost midway break the stream for good.
      Error::debug("SSL write error [%s] %s\n", handle.peer().c_str(), System::getError(ENOMEM));
      return -1;
    }
  }
  return static_cast<ssize_t>(taken);
}

int64_t flush(SSLHandle &handle, int64_t timeout) {
  auto &box = SSLAccess::outbox(handle);
  if (box.unsent.empty()) return 0;
  int64_t left = SSLAccess::drain(box, waitArgument(timeout));
  if (left < 0)
    Error::debug("SSL write error [%s] %s\n", handle.peer().c_str(), System::getLastError());
  return left;
}

int64_t unsent(const SSLHandle &handle) noexcept {
  const auto *box = SSLAccess::outbox(handle);
  return box ? static_cast<int64_t>(box->unsent.size() - box->sent) : 0;
}

int pending(const SSLHandle &handle) noexcept {
  ::SSL *ssl = SSLAccess::ssl(handle);
  return ssl ? SSL_pending(ssl) : 0;
}

bool holdsUnread(const SSLHandle &handle) noexcept {
  ::SSL *ssl = SSLAccess::ssl(handle);
  return ssl && SSL_has_pending(ssl);
}

bool release(std::unique_ptr<SSLHandle> &handle) noexcept {
  bool closed = handle && SSLAccess::shutdown(*handle);
  handle.reset();
  return closed;
}

}  // namespace SSL
}  // namespace yurn
