#pragma once
// The settings applied when the system connects out with TLS: protocol
// versions and ciphers offered, how the server is verified, the client
// certificate presented and how long one handshake step may wait.
//
// Each virtual host owns one; a thread picks the settings for its outgoing
// connections through Thread::SSLClientConfig (a borrowed pointer), and a
// thread without one connects with the defaults. A record is filled while the
// configuration is read and only read afterwards, so handshakes on several
// threads may share it without locking. Wrong paths or a cipher list OpenSSL
// refuses are not detected here; they fail the next handshake.

#include <cstdint>
#include <optional>
#include <string>

namespace yurn {

class SSLClientConfig {
 public:
  static constexpr int64_t kDefaultHandshakeTimeout = 3000;

  // Self-signed refused, host-name verification on, TLS 1.2 or newer, a
  // 3000 ms handshake step, the default cipher list, no client certificate,
  // the system's CA paths.
  SSLClientConfig();
  SSLClientConfig(const SSLClientConfig &) = delete;
  SSLClientConfig &operator=(const SSLClientConfig &) = delete;

  // Whether a server certificate self-signed at depth 0 is accepted.
  bool allowSelfSigned() const noexcept { return allowSelfSigned_; }
  void setAllowSelfSigned(bool allow) noexcept { allowSelfSigned_ = allow; }
  // Whether the server certificate is checked against the name connected to.
  bool hostnameVerification() const noexcept { return hostnameVerification_; }
  void setHostnameVerification(bool verify) noexcept { hostnameVerification_ = verify; }

  // Sets both versions from a range text such as "1.2:" (TLSVersion::parse).
  // Raises AssertException "versions" for NULL and TLSVersion::parse's exceptions; the
  // versions stay as they were then.
  void setProtocols(const char *versions);
  // OpenSSL's version numbers; 0 for the library's own bound.
  int minTLSVersion() const noexcept { return minTLSVersion_; }
  int maxTLSVersion() const noexcept { return maxTLSVersion_; }

  // Stores the OpenSSL cipher list without white space at both ends. Raises
  // AssertException for NULL.
  void setCipherSuites(const char *cipherSuites);
  const char *cipherSuites() const noexcept { return cipherSuites_.c_str(); }

  // PEM certificate chain and private key presented to servers. Raises
  // AssertException for a NULL path.
  void setClientCertificate(const char *clientCertificatePath,
                            const char *clientCertificateKeyPath);
  // Null when unset.
  const char *clientCertificatePath() const noexcept { return text(clientCertificatePath_); }
  const char *clientCertificateKeyPath() const noexcept { return text(clientCertificateKeyPath_); }

  // CA file or directory for verifying servers; null clears it (the system's
  // default CA paths are used then).
  void setCACertificatePath(const char *path);
  const char *caCertificatePath() const noexcept { return text(caCertificatePath_); }

  // Milliseconds one handshake step may wait for the socket.
  void setHandshakeTimeout(int64_t milliseconds) noexcept { handshakeTimeout_ = milliseconds; }
  int64_t handshakeTimeout() const noexcept { return handshakeTimeout_; }

 private:
  static const char *text(const std::optional<std::string> &s) noexcept {
    return s ? s->c_str() : nullptr;
  }

  bool allowSelfSigned_ = false;
  bool hostnameVerification_ = true;
  int minTLSVersion_;
  int maxTLSVersion_ = 0;
  int64_t handshakeTimeout_ = kDefaultHandshakeTimeout;
  std::string cipherSuites_;
  std::optional<std::string> clientCertificatePath_;
  std::optional<std::string> clientCertificateKeyPath_;
  std::optional<std::string> caCertificatePath_;
};

}  // namespace yurn
