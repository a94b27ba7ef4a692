#include "authenticate/Authenticator.hpp"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory_resource>
#include <string>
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

UserDirectory::Login login(HttpRequest *request, HttpResponse *response, const char *user,
                           const char *password) {
  Context *context = request->getContext();
  UserDirectory *users = context ? context->getUserDirectory() : nullptr;
  if (users == nullptr) THROW(AssertException, "%s", "The request has no user directory");
  // Behind a proxy every client comes from the proxy's address, which
  // tells none apart: the directory then counts by name only.
  HttpConnector *connector = request->getConnector();
  bool proxied = connector && connector->getProxyScheme() != nullptr;
  std::string address(proxied ? std::string_view() : request->getRemoteAddr());
  UserDirectory::Login outcome = users->login(address.c_str(), user, password);
  if (outcome.principal == nullptr && outcome.hold > std::chrono::milliseconds::zero())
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
