#include "ssl/SSLClientConfig.hpp"

#include <string_view>

#include "exceptions/Exception.hpp"
#include "ssl/SSL.hpp"
#include "ssl/TLSVersion.hpp"

namespace yurn {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A stored text is replaced only when it differs, so that a text handed out
// earlier stays valid when the same value is set again.
void replace(std::string &stored, std::string_view value) {
  if (stored != value) stored.assign(value);
}

void replace(std::optional<std::string> &stored, const char *value) {
  if (!value) {
    stored.reset();
  } else if (!stored) {
    stored.emplace(value);
  } else {
    replace(*stored, value);
  }
}

}  // namespace

SSLClientConfig::SSLClientConfig()
    : minTLSVersion_(TLSVersion::kTLS12), cipherSuites_(SSL::kDefaultCiphers) {}

void SSLClientConfig::setProtocols(const char *versions) {
  // The control file's <Protocols> without its attribute reports this text.
  ASSERT_MSG(versions, "versions");
  TLSVersion::parse(versions, minTLSVersion_, maxTLSVersion_);
}

void SSLClientConfig::setCipherSuites(const char *cipherSuites) {
  ASSERT_MSG(cipherSuites, "The cipher suites are missing");
  std::string_view list(cipherSuites);
  while (!list.empty() && isSpace(list.front())) list.remove_prefix(1);
  while (!list.empty() && isSpace(list.back())) list.remove_suffix(1);
  replace(cipherSuites_, list);
}

void SSLClientConfig::setClientCertificate(const char *clientCertificatePath,
                                           const char *clientCertificateKeyPath) {
  ASSERT_MSG(clientCertificatePath, "The client certificate path is missing");
  ASSERT_MSG(clientCertificateKeyPath, "The client certificate key path is missing");
  replace(clientCertificatePath_, clientCertificatePath);
  replace(clientCertificateKeyPath_, clientCertificateKeyPath);
}

void SSLClientConfig::setCACertificatePath(const char *path) { replace(caCertificatePath_, path); }

}  // namespace yurn
