#include "authenticate/Realm.hpp"

#include <strings.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "ResultSet.hpp"
#include "SQLException.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpConnector.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/Principal.hpp"
#include "kernel/SecurityConstraint.hpp"
#include "log/Error.hpp"
#include "runtime/Runtime.hpp"
#include "util/Str.hpp"

namespace yurn {

namespace {

// The name is read back: MariaDB's collation ignores trailing spaces, and a
// name that matched only so is not the user's.
constexpr const char *kUserQuery = "SELECT id, password, uname FROM users WHERE uname=?;";
// The id is bound, never formatted into the text.
constexpr const char *kRolesQuery =
    "SELECT r.role FROM roles r, userroles ur WHERE r.id=ur.roleid AND ur.userid=?;";

// Whether the connection is secure for the client: TLS, or TLS ended by a
// proxy in front of the connector.
bool isSecureForClient(HttpRequest *request) {
  if (request->isSecure()) return true;
  HttpConnector *connector = request->getConnector();
  return connector && Str::isEqual(connector->getProxyScheme(), "https");
}

// The query string to repeat in a URL: only that of a request without a
// body, whose parameters all came from its URL; a body's parameters (a
// password among them) must not end up in a URL.
std::optional<std::string_view> urlQueryOf(HttpRequest *request) {
  int method = request->method();
  if (method == HttpRequest::kPost || method == HttpRequest::kPut) return std::nullopt;
  return request->getQueryString();
}

}  // namespace

std::mutex Realm::mutex_;
std::unique_ptr<Realm> Realm::instance_;

Realm *Realm::getInstance() {
  std::lock_guard guard(mutex_);
  if (!instance_) instance_ = std::make_unique<Realm>(Key{});
  return instance_.get();
}

void Realm::free() {
  std::unique_ptr<Realm> realm;
  {
    std::lock_guard guard(mutex_);
    realm = std::move(instance_);
  }
}

Realm::Realm(Key) : cache_(kCacheSize) {}

// The cache goes before the pool; principals still held elsewhere live on.
Realm::~Realm() = default;

void Realm::setDatabase(std::unique_ptr<dunnel::ConnectionPool> database) {
  if (database == nullptr) THROW(AssertException, "%s", "The realm is given no database");
  // The earlier pool goes first: both may hold sessions to the same file.
  database_.reset();
  if (Runtime::Debug) dunnel::ConnectionPool::Debug = true;
  database_ = std::move(database);
  database_->setAbortHandler([](std::string_view error) {
    THROW(dunnel::SQLException, "%.*s", static_cast<int>(error.size()), error.data());
  });
  database_->start();
}

std::shared_ptr<Principal> Realm::load(const char *name, bool &unread) {
  if (!database_) {
    Error::debug("Cannot load Principal - no Realm database defined\n");
    return nullptr;
  }
  dunnel::PooledConnection connection = database_->getConnection();
  if (!connection) {
    Error::error("Realm: Cannot load Principal (%s) -- Realm Connection not available\n", name);
    unread = true;
    return nullptr;
  }
  try {
    dunnel::ResultSet &row = connection->executeQuery(kUserQuery, name);
    if (!row.next()) return nullptr;
    if (row.getString(3) != std::string_view(name)) return nullptr;
    long long id = row.getLLong(1);
    std::optional<std::string> password;
    if (std::optional<std::string_view> text = row.getString(2)) password.emplace(*text);
    // A user without a password could never log in: not loaded.
    if (!password) {
      Error::error("Realm: Cannot load Principal, %s -- %s\n", AssertException::Name,
                   "credentials");
      return nullptr;
    }
    auto principal = std::make_shared<Principal>(name, *password);
    dunnel::ResultSet &role = connection->executeQuery(kRolesQuery, id);
    while (role.next())
      if (std::optional<std::string_view> text = role.getString(1)) principal->addRole(*text);
    return principal;
  } catch (const Exception &e) {
    Error::error("Realm: Cannot load Principal, %s -- %s\n", e.name(), e.message());
  } catch (const std::bad_alloc &) {
    Error::error("Realm: Cannot load Principal, %s -- %s\n", MemoryException::Name,
                 "out of memory");
  }
  unread = true;
  return nullptr;
}

void Realm::evict() {
  if (cache_.length() < kCacheSize) return;
  cache_.rewind();
  while (Principal *principal = cache_.next()) {
    if (principal->refcount() <= 0) {
      cache_.remove(principal->getName().c_str());
      owned_.erase(principal);
      return;
    }
  }
  // Every cached principal is in use: the cache grows past its size.
}

std::shared_ptr<Principal> Realm::lookup(const char *name, bool &unread) {
  if (Principal *cached = cache_.get(name)) return owned_.at(cached);
  std::shared_ptr<Principal> loaded = load(name, unread);
  if (!loaded) return nullptr;
  evict();
  owned_.emplace(loaded.get(), loaded);
  // Keyed by the principal's own copy of the name, which lives as long as
  // the cache holds it.
  try {
    cache_.put(loaded->getName().c_str(), loaded.get());
  } catch (...) {
    owned_.erase(loaded.get());
    throw;
  }
  return loaded;
}

std::shared_ptr<Principal> Realm::getPrincipal(const char *name) {
  if (name == nullptr) THROW(AssertException, "%s", "User name is missing");
  std::lock_guard lock(cacheMutex_);
  bool unread = false;
  std::shared_ptr<Principal> principal = lookup(name, unread);
  if (principal) principal->increment();
  return principal;
}

std::shared_ptr<Principal> Realm::authenticate(const char *user, const char *password) {
  bool unread = false;
  return check(user, password, unread);
}

std::shared_ptr<Principal> Realm::check(const char *user, const char *password, bool &unread) {
  if (user == nullptr || *user == 0 || password == nullptr || *password == 0) return nullptr;
  std::shared_ptr<Principal> principal;
  {
    std::lock_guard lock(cacheMutex_);
    principal = lookup(user, unread);
    if (!principal) return nullptr;
    principal->increment();
  }
  // The slow hash runs without the mutex; the count keeps the principal
  // from eviction meanwhile.
  bool right = false;
  try {
    right = principal->authenticate(password);
  } catch (...) {
    principal->decrement();
    throw;
  }
  if (!right) {
    principal->decrement();
    return nullptr;
  }
  return principal;
}

UserDirectory::Login Realm::login(const char *address, const char *user, const char *password) {
  const char *client = address ? address : "";
  bool named = user && *user;
  LoginThrottle::Admission admission;
  if (named) {
    admission = throttle_.admit(client, user);
    if (!admission.check) return {nullptr, admission.hold};
  }
  Login outcome;
  try {
    outcome.principal = check(user, password, outcome.unchecked);
  } catch (...) {
    if (named) throttle_.abandon(client, user, admission);
    throw;
  }
  if (outcome.principal) {
    throttle_.succeeded(client, user, admission, LoginThrottle::Clock::now());
    outcome.hold = admission.hold;
  } else if (named && outcome.unchecked) {
    throttle_.abandon(client, user, admission);
  } else if (named) {
    outcome.hold = std::max(throttle_.failed(client, user, &outcome.place), admission.hold);
  }
  return outcome;
}

void Realm::invalidate(const char *name) {
  if (name == nullptr) THROW(AssertException, "%s", "User name is missing");
  std::lock_guard lock(cacheMutex_);
  Principal *principal = cache_.remove(name);
  if (principal == nullptr) return;
  // One still counted is marked so that its sessions log out; it goes with
  // its last holder, one nobody counts goes now.
  if (principal->refcount() > 0) principal->purge();
  owned_.erase(principal);
}

int Realm::cached() {
  std::lock_guard lock(cacheMutex_);
  return cache_.length();
}

bool Realm::hasUserDataPermission(HttpRequest *request, HttpResponse *response,
                                  std::span<SecurityConstraint *const> selected) {
  for (const SecurityConstraint *constraint : selected) {
    const char *guarantee = constraint->getUserConstraint();
    if (guarantee == nullptr || strcasecmp(guarantee, "NONE") == 0) return true;
  }
  if (isSecureForClient(request)) return true;
  HttpConnector *connector = request->getConnector();
  int port = connector ? connector->getRedirectPort() : 0;
  if (port < 1) {
    response->sendError(403, "%s", std::string(request->getRequestURI()).c_str());
    return false;
  }
  std::string session;
  if (request->isRequestedSessionIdFromURL()) {
    char parameter[256];
    std::string id(request->getRequestSessionId().value_or(""));
    snprintf(parameter, sizeof parameter, ";%s=%s", HttpResponse::kSessionCookie, id.c_str());
    session = parameter;
  }
  std::optional<std::string_view> query = urlQueryOf(request);
  std::string location = "https://" + std::string(request->getServerName().value_or("")) + ":" +
                         std::to_string(port) + std::string(request->getRequestURI()) + session;
  if (query) location.append("?").append(*query);
  response->sendRedirect(location);
  return false;
}

bool Realm::hasIpAddressPermission(HttpRequest *request, HttpResponse *response,
                                   std::span<SecurityConstraint *const> selected) {
  std::string address(request->getRemoteAddr());
  for (const SecurityConstraint *constraint : selected)
    if (constraint->findIpAddress(address.c_str())) return true;
  response->sendError(403, "%s", kForbidden);
  return false;
}

bool Realm::hasResourcePermission(HttpRequest *request, HttpResponse *response,
                                  std::span<SecurityConstraint *const> selected) {
  if (const Principal *principal = request->getUserPrincipal()) {
    for (const SecurityConstraint *constraint : selected)
      if (constraint->findAuthRoles(principal)) return true;
  }
  response->sendError(403, "%s", kForbidden);
  return false;
}

}  // namespace yurn
