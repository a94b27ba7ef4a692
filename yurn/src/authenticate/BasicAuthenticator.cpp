#include "authenticate/BasicAuthenticator.hpp"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "authenticate/Authenticator.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/Principal.hpp"
#include "kernel/Context.hpp"
#include "kernel/LoginConfig.hpp"
#include "log/Error.hpp"
#include "net/URL.hpp"
#include "system/Base64.hpp"
#include "util/Str.hpp"

namespace yurn::BasicAuthenticator {

namespace {

constexpr const char *kScheme = "Basic ";

// Wipes a buffer that held credentials when it goes.
class Wiped {
 public:
  Wiped(char *buffer, size_t size) noexcept : buffer_(buffer), size_(size) {}
  ~Wiped() { explicit_bzero(buffer_, size_); }
  Wiped(const Wiped &) = delete;
  Wiped &operator=(const Wiped &) = delete;

 private:
  char *buffer_;
  size_t size_;
};

// The principal the Authorization header's credentials name, or NULL when
// the header is missing or malformed or the user directory refuses them; a
// refusal of a user name is a failed login.
std::shared_ptr<Principal> userOf(HttpRequest *request, HttpResponse *response) {
  std::optional<std::string_view> header = request->getAuthorization();
  size_t scheme = strlen(kScheme);
  if (!header || header->size() < scheme || strncasecmp(header->data(), kScheme, scheme) != 0)
    return nullptr;
  char encoded[kMaxCredentials + 1];
  char decoded[kMaxCredentials + 1];
  Wiped wipeEncoded(encoded, sizeof encoded);
  Wiped wipeDecoded(decoded, sizeof decoded);
  // Longer credentials are cut, so the decoded text always fits.
  header->remove_prefix(scheme);
  size_t given = std::min(header->size(), static_cast<size_t>(kMaxCredentials));
  header->copy(encoded, given);
  encoded[given] = 0;
  Str::trim(encoded);
  size_t length = Base64::decode(decoded, encoded);
  if (length == 0) return nullptr;
  // The user directory reads a text only up to a NUL byte, decoded or sent as
  // %00: the right password followed by one and anything would sign in.
  bool cut = memchr(decoded, 0, length) != nullptr;
  char *colon = strchr(decoded, ':');
  if (colon == nullptr) return nullptr;
  *colon = 0;
  char *user = decoded;
  char *password = colon + 1;
  if (*user == 0) return nullptr;
  cut = URL::unescapeWhole(user).find('\0') != std::string_view::npos || cut;
  cut = URL::unescapeWhole(password).find('\0') != std::string_view::npos || cut;
  // No password is empty, so a cut one is wrong, failed and held as any other.
  if (cut) *password = 0;
  UserDirectory::Login outcome = Authenticator::login(request, response, user, password);
  if (outcome.principal == nullptr) {
    // The client as the throttle holds it: behind a proxy, the one it forwards.
    std::string address = Authenticator::clientAddress(request);
    if (!Authenticator::logUnchecked(outcome, user, address))
      Error::error("Failed login for user '%s' from %s\n", Authenticator::loggedName(user).c_str(),
                   address.c_str());
  }
  return std::move(outcome.principal);
}

}  // namespace

bool authenticate(HttpRequest *request, HttpResponse *response, LoginConfig *loginConfig) {
  if (request->getUserPrincipal()) return true;
  Context *context = request->getContext();
  if (context && context->getSessionManager() && request->getSession(true) == nullptr) {
    response->sendError(500, "%s", "Cannot create a new session");
    return false;
  }
  if (std::shared_ptr<Principal> principal = userOf(request, response)) {
    Authenticator::registerPrincipal(request, response, std::move(principal),
                                     Authenticator::kBasic);
    return true;
  }
  const char *realmName = loginConfig ? loginConfig->getRealmName() : nullptr;
  std::string serverName(request->getServerName().value_or(""));
  if (realmName == nullptr) realmName = serverName.c_str();
  response->setHeader("WWW-Authenticate", std::string("Basic realm=\"") + realmName + "\"");
  response->sendError(401, "%s", "Your are not authorized to access the requested resource");
  return false;
}

}  // namespace yurn::BasicAuthenticator
