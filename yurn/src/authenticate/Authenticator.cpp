#include "authenticate/Authenticator.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authenticate/BasicAuthenticator.hpp"
#include "authenticate/FormAuthenticator.hpp"
#include "authenticate/Realm.hpp"
#include "authenticate/SSLAuthenticator.hpp"
#include "exceptions/Exception.hpp"
#include "http/Cookie.hpp"
#include "http/HttpConnector.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpSession.hpp"
#include "http/Principal.hpp"
#include "kernel/Context.hpp"
#include "kernel/LoginConfig.hpp"
#include "kernel/SecurityCollection.hpp"
#include "kernel/SecurityConstraint.hpp"
#include "kernel/SessionManager.hpp"
#include "kernel/UserDirectory.hpp"
#include "log/Error.hpp"
#include "util/Str.hpp"

namespace yurn::Authenticator {

namespace {

constexpr const char *kMissingToken = "Missing required CSRF Token";
constexpr const char *kInvalidToken = "Invalid CSRF Token";

// Whether the request's path within its context is exactly page (a context
// path starting with "/"; a query it carries is not part of it). A
// protected path that merely ends with the page's name is not the page.
bool isPage(HttpRequest *request, const char *page) {
  if (page == nullptr) return false;
  std::string_view uri = request->getRequestURI();
  std::string_view contextPath = request->getContextPath();
  size_t prefix = contextPath.size();
  if (prefix && uri.size() >= prefix && strncasecmp(uri.data(), contextPath.data(), prefix) == 0)
    uri.remove_prefix(prefix);
  return uri == std::string_view(page, strcspn(page, "?"));
}

// The CSRF check of a request to a CSRF-protected path: true when it has
// answered the request.
bool refusedByCSRFCheck(HttpRequest *request, HttpResponse *response, const Context *context) {
  std::string uri(request->getRequestURI());
  SecurityCollection *collection = nullptr;
  for (const SecurityConstraint *constraint : context->getSecurityConstraintsWithCSRFProtection())
    if ((collection = constraint->getCSRFProtectedCollection(uri.c_str()))) break;
  if (collection == nullptr) return false;
  if (collection->hasMethods() &&
      !collection->findMethod(std::string(request->getMethod()).c_str()))
    return false;
  HttpSession *session = request->getSession(false);
  if (session == nullptr) {
    response->sendError(403, "%s", kMissingToken);
    return true;
  }
  if (session->hasAttribute(kCSRFProtection)) return false;
  std::optional<std::string_view> token = request->getParameter(kCSRFToken);
  if (!token || token->empty()) token = request->getHeader(kCSRFToken);
  if (!token) {
    response->sendError(403, "%s", kMissingToken);
    return true;
  }
  // Compared where the request keeps it, NUL-terminated: a copy of a large
  // one on the heap would stay with the thread after the request.
  if (Str::authcompare(token->data(), std::string(session->getId()).c_str()) == 0) return false;
  response->sendError(403, "%s", kInvalidToken);
  Error::error("CSRF Token does not match for [%s] at %s\n",
               std::string(request->getRemoteAddr()).c_str(),
               std::string(request->getRequestURL()).c_str());
  return true;
}

// Directory log-in is not offered: only a user already logged in passes.
bool directoryLogin(HttpRequest *request, HttpResponse *response) {
  if (request->getUserPrincipal()) return true;
  response->sendError(403, "%s", Realm::kForbidden);
  return false;
}

// Whether the connection is secure for the client: TLS, or TLS ended by a
// proxy in front of the connector.
bool isSecureForClient(HttpRequest *request) {
  if (request->isSecure()) return true;
  HttpConnector *connector = request->getConnector();
  return connector && Str::isEqual(connector->getProxyScheme(), "https");
}

}  // namespace

bool invoke(HttpRequest *request, HttpResponse *response) {
  Context *context = request->getContext();
  UserDirectory *users = context ? context->getUserDirectory() : nullptr;
  if (users == nullptr || !users->hasUsers()) return false;
  LoginConfig *loginConfig = context->getLoginConfig();

  if (context->containsCSRFProtection() && refusedByCSRFCheck(request, response, context))
    return true;

  if (context->getSecurityConstraints().length() == 0) return false;
  // A login post falls under every constraint; the selection keeps the
  // order in which the constraints were added.
  std::string uri(request->getRequestURI());
  std::string method(request->getMethod());
  bool loginPost = Str::endsWith(uri.c_str(), kSecurityCheck);
  std::pmr::vector<SecurityConstraint *> selected(request->getArena());
  for (SecurityConstraint *constraint : context->getSecurityConstraints())
    if (loginPost || constraint->included(uri.c_str(), method.c_str()))
      selected.push_back(constraint);
  if (selected.empty()) return false;
  std::reverse(selected.begin(), selected.end());

  response->setHeader("Pragma", "no-cache");
  response->setHeader("Cache-Control", "no-store, no-cache");
  response->setHeader("Expires", "0");

  const char *authMethod = loginConfig ? loginConfig->getAuthMethod() : nullptr;
  if (authMethod && authMethod[0] == 'F' &&
      (isPage(request, loginConfig->getLoginPage()) ||
       isPage(request, loginConfig->getErrorPage())))
    return false;

  if (!Realm::hasUserDataPermission(request, response, selected)) return true;
  if (!Realm::hasIpAddressPermission(request, response, selected)) return true;

  if (loginConfig == nullptr) {
    if (!selected.front()->getAuthConstraint()) return false;
    response->sendError(403, "%s", Realm::kForbidden);
    return true;
  }
  for (const SecurityConstraint *constraint : selected) {
    if (!constraint->getAuthConstraint()) return false;
    bool authenticated;
    switch (authMethod ? authMethod[0] : 0) {
      case 'B':
        authenticated = BasicAuthenticator::authenticate(request, response, loginConfig);
        break;
      case 'F':
        authenticated = FormAuthenticator::authenticate(request, response, loginConfig);
        break;
      case 'C':
        authenticated = SSLAuthenticator::authenticate(request, response, loginConfig);
        break;
      case 'L':
        authenticated = directoryLogin(request, response);
        break;
      default:
        response->sendError(403, "%s", Realm::kForbidden);
        return true;
    }
    if (!authenticated) return true;
  }
  return !Realm::hasResourcePermission(request, response, selected);
}

namespace {

std::string_view trimmed(std::string_view text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// The numeric text of node, a client as a proxy forwards it: an IPv4
// address, an IPv6 address alone or in brackets, either with a port after a
// colon. "" for anything else: a name, "unknown", an obfuscated identifier.
std::string nodeAddress(std::string_view node) {
  node = trimmed(node);
  std::string_view host = node;
  if (!node.empty() && node.front() == '[') {
    size_t end = node.find(']');
    if (end == std::string_view::npos || (end + 1 < node.size() && node[end + 1] != ':')) return "";
    host = node.substr(1, end - 1);
  } else if (std::count(node.begin(), node.end(), ':') == 1) {
    host = node.substr(0, node.find(':'));
  }
  std::string text(host);
  char numeric[INET6_ADDRSTRLEN];
  struct in_addr ip4;
  if (inet_pton(AF_INET, text.c_str(), &ip4) == 1)
    return inet_ntop(AF_INET, &ip4, numeric, sizeof numeric) ? numeric : "";
  struct in6_addr ip6;
  if (inet_pton(AF_INET6, text.c_str(), &ip6) != 1) return "";
  // One client, however its proxy writes it.
  if (IN6_IS_ADDR_V4MAPPED(&ip6)) {
    memcpy(&ip4, ip6.s6_addr + 12, sizeof ip4);
    return inet_ntop(AF_INET, &ip4, numeric, sizeof numeric) ? numeric : "";
  }
  return inet_ntop(AF_INET6, &ip6, numeric, sizeof numeric) ? numeric : "";
}

// The position of the quote that opens the quoted string closed at close,
// found backwards: the nearest quote not escaped by an odd run of
// backslashes. nullopt when there is none.
std::optional<size_t> openingQuote(std::string_view value, size_t close) {
  for (size_t quote = close; quote > 0;) {
    quote = value.rfind('"', quote - 1);
    if (quote == std::string_view::npos) return std::nullopt;
    size_t slashes = 0;
    while (slashes < quote && value[quote - 1 - slashes] == '\\') slashes++;
    if (slashes % 2 == 0) return quote;
  }
  return std::nullopt;
}

// The for= of the last element of a Forwarded value, unquoted; nullopt when
// that element has none or is malformed. The element is read from the end
// of the line: a proxy appends its own, well-formed whatever the client
// wrote before it, so nothing before its comma may decide how it is read.
std::optional<std::string> lastForwardedFor(std::string_view value) {
  std::vector<std::string_view> pairs;  // last first
  size_t end = value.size();
  for (size_t i = value.size(); i-- > 0;) {
    char c = value[i];
    if (c == '"') {
      std::optional<size_t> open = openingQuote(value, i);
      if (!open) return std::nullopt;
      i = *open;
    } else if (c == ';' || c == ',') {
      pairs.push_back(value.substr(i + 1, end - i - 1));
      end = c == ',' ? std::string_view::npos : i;
      if (c == ',') break;
    }
  }
  if (end != std::string_view::npos) pairs.push_back(value.substr(0, end));
  for (auto pair = pairs.rbegin(); pair != pairs.rend(); ++pair) {
    size_t equals = pair->find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = trimmed(pair->substr(0, equals));
    if (name.size() != 3 || strncasecmp(name.data(), "for", 3) != 0) continue;
    std::string_view given = trimmed(pair->substr(equals + 1));
    if (given.empty() || given.front() != '"') return std::string(given);
    std::string node;
    for (size_t i = 1; i < given.size() && given[i] != '"'; i++) {
      if (given[i] == '\\' && i + 1 < given.size()) i++;
      node += given[i];
    }
    return node;
  }
  return std::nullopt;
}

}  // namespace

std::string forwardedAddress(std::optional<std::string_view> list,
                             std::optional<std::string_view> forwarded) {
  // The last entry is the one the proxy wrote; what comes before it came
  // with the client's request.
  if (list) {
    size_t comma = list->rfind(',');
    return nodeAddress(comma == std::string_view::npos ? *list : list->substr(comma + 1));
  }
  if (forwarded)
    if (std::optional<std::string> node = lastForwardedFor(*forwarded)) return nodeAddress(*node);
  return "";
}

std::string clientAddress(HttpRequest *request) {
  HttpConnector *connector = request->getConnector();
  if (connector == nullptr || connector->getProxyScheme() == nullptr)
    return std::string(request->getRemoteAddr());
  std::string forwarded =
      forwardedAddress(request->getHeader("X-Forwarded-For"), request->getHeader("Forwarded"));
  // Clients the proxy does not tell apart share its address, as behind a
  // NAT: held by a name alone, a guesser who stops waiting for the held
  // answers would still hear a right password at once.
  return forwarded.empty() ? std::string(request->getRemoteAddr()) : forwarded;
}

UserDirectory::Login login(HttpRequest *request, HttpResponse *response, const char *user,
                           const char *password) {
  Context *context = request->getContext();
  UserDirectory *users = context ? context->getUserDirectory() : nullptr;
  if (users == nullptr) THROW(AssertException, "%s", "The request has no user directory");
  std::string address = clientAddress(request);
  UserDirectory::Login outcome = users->login(address.c_str(), user, password);
  if (outcome.hold > std::chrono::milliseconds::zero())
    response->holdUntil(std::chrono::steady_clock::now() + outcome.hold, std::move(outcome.place));
  return outcome;
}

bool logUnchecked(const UserDirectory::Login &outcome, const char *user, std::string_view address) {
  if (outcome.principal != nullptr || !outcome.unchecked) return false;
  Error::error(
      "Cannot check the login of user '%s' from %s -- the user database is not available\n",
      loggedName(user).c_str(), std::string(address).c_str());
  return true;
}

std::string loggedName(const char *user) {
  std::string shown;
  if (user == nullptr) return shown;
  size_t length = strlen(user);
  for (size_t i = 0; i < length && i < kLoggedName; i++) {
    auto c = static_cast<unsigned char>(user[i]);
    if (c < 0x20 || c > 0x7e || c == '\\' || c == '\'') {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += escaped;
    } else {
      shown += static_cast<char>(c);
    }
  }
  if (length > kLoggedName) shown += "...";
  return shown;
}

bool registerPrincipal(HttpRequest *request, HttpResponse *response,
                       std::shared_ptr<Principal> principal, const char *authType, bool announce) {
  if (principal == nullptr) THROW(AssertException, "%s", "The principal is missing");
  if (authType == nullptr) THROW(AssertException, "%s", "Auth type is missing");
  std::shared_ptr<Principal> user = principal;
  request->setAuthType(authType);
  request->setUserPrincipal(std::move(principal));
  HttpSession *session = request->getSession(false);
  if (session == nullptr) return false;
  // A session made by this very request has an id nobody knew before.
  bool renew = !session->isNew();
  if (renew) {
    Context *context = request->getContext();
    SessionManager *manager = context ? context->getSessionManager() : nullptr;
    if (manager == nullptr || !manager->changeSessionId(session)) {
      Error::error("Cannot give the session of %s a new id -- the login holds for one request\n",
                   user->getName().c_str());
      return false;
    }
    request->setRequestSessionId(session->getId());
    if (announce) addSessionCookie(request, response, Cookie::kSessionAge);
  }
  session->setAuthType(authType);
  session->setPrincipal(std::move(user));
  return renew;
}

void addSessionCookie(HttpRequest *request, HttpResponse *response, int64_t maxAge) {
  HttpSession *session = request->getSession(false);
  if (session == nullptr) return;
  addCookie(request, response, HttpResponse::kSessionCookie, session->getId(), maxAge);
}

void addCookie(HttpRequest *request, HttpResponse *response, std::string_view name,
               std::string_view value, int64_t maxAge) {
  Cookie *cookie = Cookie::alloc(response->getArena(), name, value);
  cookie->setPath(request->getContextPath());
  cookie->setMaxAge(maxAge);
  cookie->setHttpOnly(true);
  cookie->setSameSite(Cookie::kSameSiteStrict);
  cookie->setSecure(isSecureForClient(request));
  response->addCookie(cookie);
}

}  // namespace yurn::Authenticator
