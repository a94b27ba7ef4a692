/*
 * Sets up one virtual host and routes URIs to its contexts. Names and paths given to the setters
 * are copied into the host's arena. ownedContexts_ keeps contexts alive, while contexts_ files
 * them by path for map(), start() and stop(), so contexts must be added before start() to be
 * started by it. The client TLS configuration is instead built on first demand, behind a mutex and
 * an atomic pointer.
 */
#include "kernel/Host.hpp"

#include <cstring>

#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "kernel/Context.hpp"
#include "kernel/ServletContext.hpp"
#include "log/Error.hpp"
#include "log/Logger.hpp"
#include "ssl/SSL.hpp"
#include "ssl/SSLClientConfig.hpp"
#include "util/Str.hpp"

namespace yurn {

Host::Host() : aliases_(&arena_), contexts_(5, Str::cmp, Str::hash, &arena_) {}

Host::~Host() {
  // The contexts first: their servlets may still log through this host.
  defaultContext_ = nullptr;
  ownedContexts_.clear();
}

// Lower case matters because Engine compares names exactly. Engine::addHost files the host under
// the name it has then, so a later change does not move it.
void Host::setName(const char *name) {
  if (name == nullptr) THROW(AssertException, "%s", "Host name is missing");
  name_ = Str::toLower(Str::dup(&arena_, name));
}

void Host::setAppBase(const char *appBase) {
  if (appBase == nullptr) THROW(AssertException, "%s", "Application base is missing");
  if (!File::isDirectory(appBase))
    THROW(AssertException, "Host appbase '%s' is not a directory", appBase);
  appBase_ = Str::dup(&arena_, appBase);
}

void Host::setAddress(const char *address) {
  // Null clears the address, and Engine::addHost then files the host under no address.
  address_ = address ? Str::toLower(Str::dup(&arena_, address)) : nullptr;
}

void Host::addAlias(const char *alias) {
  if (alias == nullptr) THROW(AssertException, "%s", "Host alias is missing");
  // Repeats are accepted here; Engine::addHost is what refuses them.
  aliases_.append(Str::toLower(Str::dup(&arena_, alias)));
}

void Host::setCertificate(const char *certificate) {
  if (certificate == nullptr) THROW(AssertException, "%s", "Certificate path is missing");
  certificate_ = Str::dup(&arena_, certificate);
}

void Host::setCertificateKey(const char *certificateKey) {
  if (certificateKey == nullptr) THROW(AssertException, "%s", "Certificate key path is missing");
  certificateKey_ = Str::dup(&arena_, certificateKey);
}

void Host::setLogger(std::unique_ptr<Logger> logger) {
  logger_ = std::move(logger);
  if (logger_) logger_->setUnbuffered();
}

void Host::setAccessLogger(std::unique_ptr<Logger> logger) {
  accessLogger_ = std::move(logger);
  if (accessLogger_) accessLogger_->setTimestamp(false);
}

void Host::setParameter(std::string_view name, std::string_view value) {
  ASSERT_MSG(!name.empty(), "Parameter name is missing");
  parameters_.insert_or_assign(std::string(name), std::string(value));
}

std::optional<std::string> Host::getParameter(std::string_view name) const {
  // A parameter set to an empty value is still found, and so differs from one never set.
  auto found = parameters_.find(name);
  if (found == parameters_.end()) return std::nullopt;
  return found->second;
}

void Host::setSSLClientConfig(std::unique_ptr<SSLClientConfig> config) {
  std::lock_guard guard(sslClientMutex_);
  sslClientConfig_ = std::move(config);
  sslClient_.store(sslClientConfig_.get(), std::memory_order_release);
}

// The acquire load pairs with the release stores, so a caller that sees the pointer also sees the
// finished object without locking. The second test, under the mutex, keeps two first callers from
// both creating one. The host keeps ownership.
SSLClientConfig *Host::getSSLClientConfig() {
  if (SSLClientConfig *config = sslClient_.load(std::memory_order_acquire)) return config;
  std::lock_guard guard(sslClientMutex_);
  if (!sslClientConfig_) {
    sslClientConfig_ = std::make_unique<SSLClientConfig>();
    sslClient_.store(sslClientConfig_.get(), std::memory_order_release);
  }
  return sslClientConfig_.get();
}

bool Host::owns(const Context *context) const {
  // Compares addresses only, so a foreign pointer is never dereferenced.
  for (const std::unique_ptr<Context> &owned : ownedContexts_)
    if (owned.get() == context) return true;
  return false;
}

void Host::registerContext(Context *context) {
  const char *path = context->getContextPath();
  // Bound anew, so that the key is the new context's own copy of the path.
  Context *replaced = contexts_.remove(path);
  contexts_.put(path, context);
  // The default role passes to the replacement. The replaced context stays in ownedContexts_ until
  // the host is destroyed, but is no longer mapped, started or stopped.
  if (replaced && replaced != context && replaced == defaultContext_) defaultContext_ = context;
  context->setHost(this);
}

Context *Host::addContext(std::unique_ptr<Context> context) {
  if (context == nullptr) THROW(AssertException, "%s", "The context object is missing");
  Context *added = context.get();
  ownedContexts_.push_back(std::move(context));
  registerContext(added);
  return added;
}

Context *Host::setDefaultContext(std::unique_ptr<Context> context) {
  if (context == nullptr) THROW(AssertException, "%s", "The context object is missing");
  Context *added = addContext(std::move(context));
  defaultContext_ = added;
  return added;
}

void Host::setDefaultContext(Context *context) {
  if (context == nullptr) THROW(AssertException, "%s", "The context object is missing");
  if (!owns(context)) THROW(AssertException, "%s", "The context is not one of this host");
  defaultContext_ = context;
  // Files the context again, which brings back one that another context had replaced under the
  // same path.
  registerContext(context);
}

Context *Host::getContext(const char *path) const {
  if (path == nullptr) THROW(AssertException, "%s", "Context path is missing");
  return contexts_.get(path);
}

// Finds the longest context path that matches whole segments: "/shop/cart/view" is tried first,
// then "/shop/cart", then "/shop", and then the default context is returned. "/shopping" therefore
// never reaches "/shop". Only the first kMaxURI bytes are looked at.
Context *Host::map(const char *uri) const {
  if (uri == nullptr || *uri == '\0') return defaultContext_;
  char work[kMaxURI + 1];
  size_t length = strnlen(uri, kMaxURI);
  memcpy(work, uri, length);
  work[length] = '\0';
  for (;;) {
    if (Context *context = contexts_.get(work)) return context;
    char *slash = strrchr(work, '/');
    if (slash == nullptr || slash == work) return defaultContext_;
    *slash = '\0';
  }
}

void Host::start() {
  // The TLS context comes first, so if building it raises, no context has been started.
  if (certificate_) ssl_ = SSL::newHost(certificate_, certificateKey_);
  Error::debug("Host '%s' started\n", name_ ? name_ : "");
  for (const auto &[path, context] : contexts_) context->start();
}

void Host::readDescriptors() {
  for (const auto &[path, context] : contexts_) context->getServletContext()->parseConf();
}

void Host::checkCertificate() const {
  // Builds what start() would build and drops it, leaving ssl_ untouched.
  if (certificate_) SSL::newHost(certificate_, certificateKey_);
}

void Host::stop() {
  for (const auto &[path, context] : contexts_) context->stop();
  // Released last; Engine::stop has stopped the connectors before it calls this.
  ssl_.reset();
  Error::debug("Host '%s' stopped\n", name_ ? name_ : "");
}

}  // namespace yurn
