#include "kernel/Engine.hpp"

#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "kernel/Host.hpp"
#include "kernel/Service.hpp"
#include "log/Error.hpp"
#include "log/Logger.hpp"
#include "util/Str.hpp"

namespace yurn {

Engine::Engine()
    : hosts_(10, Str::cmp, Str::hash, &arena_),
      aliases_(20, Str::cmp, Str::hash, &arena_),
      addresses_(20, Str::cmp, Str::hash, &arena_) {}

Engine::~Engine() {
  // The connectors first: until they are gone one could still map a request
  // into the hosts.
  service_.reset();
  defaultHost_ = nullptr;
  ownedHosts_.clear();
}

void Engine::setService(std::unique_ptr<Service> service) {
  if (service == nullptr) THROW(AssertException, "%s", "The service object is missing");
  service_ = std::move(service);
  service_->setEngine(this);
}

yurn::Host *Engine::addHost(std::unique_ptr<yurn::Host> host) {
  if (host == nullptr) THROW(AssertException, "%s", "The host object is missing");
  const char *name = host->getName();
  if (name == nullptr) THROW(AssertException, "%s", "The host has no name");
  // Everything is checked before anything is registered, so that a refused
  // host leaves the engine as it was.
  if (hosts_.has(name))
    THROW(AssertException, "A host with the name '%s' has already been added", name);
  const char *address = host->getAddress();
  if (address && addresses_.has(address))
    THROW(AssertException, "A host with the address '%s' has already been added", address);
  const List<const char *> &aliases = host->getAliases();
  for (auto alias = aliases.begin(); alias != aliases.end(); ++alias) {
    bool repeated = aliases_.has(*alias);
    for (auto earlier = aliases.begin(); !repeated && earlier != alias; ++earlier)
      repeated = strcmp(*earlier, *alias) == 0;
    if (repeated)
      THROW(AssertException, "A host with the alias '%s' has already been added", *alias);
  }
  yurn::Host *added = host.get();
  ownedHosts_.push_back(std::move(host));
  hosts_.put(name, added);
  if (address) addresses_.put(address, added);
  for (const char *alias : aliases) aliases_.put(Str::toLower(Str::dup(&arena_, alias)), added);
  return added;
}

void Engine::setDefaultHost(yurn::Host *host) {
  defaultHost_ = host;
  defaultHostName_ = host ? host->getName() : nullptr;
}

yurn::Host *Engine::findHost(const char *name) const {
  if (name == nullptr) return nullptr;
  if (yurn::Host *host = hosts_.get(name)) return host;
  return aliases_.get(name);
}

yurn::Host *Engine::findHostWithAddress(const char *address) const {
  return address ? addresses_.get(address) : nullptr;
}

Context *Engine::map(HttpRequest *request) const {
  if (!request->getServerName() && defaultHostName_) request->setServerName(defaultHostName_);
  std::optional<std::string_view> serverName = request->getServerName();
  yurn::Host *host = serverName ? findHost(std::string(*serverName).c_str()) : nullptr;
  if (host == nullptr) host = defaultHost_;
  if (host == nullptr) return nullptr;
  return host->map(std::string(request->getRequestURI()).c_str());
}

void Engine::start() {
  if (defaultHost_ == nullptr) THROW(AssertException, "Default host not defined");
  Error::debug("Engine started\n");
  for (const auto &[name, host] : hosts_) host->start();
  if (service_) service_->start();
}

bool Engine::anyCertificate() const {
  for (const auto &[name, host] : hosts_)
    if (const char *certificate = host->getCertificate(); certificate && *certificate) return true;
  return false;
}

void Engine::readDescriptors() {
  for (const auto &[name, host] : hosts_) host->readDescriptors();
}

void Engine::checkCertificates() const {
  for (const auto &[name, host] : hosts_) host->checkCertificate();
}

void Engine::stop() {
  // The connectors first: stopping them waits for the requests in progress,
  // so no servlet is destroyed and no TLS context freed under a running
  // request or handshake.
  if (service_) service_->stop();
  if (service_ && service_->getAbandonedRequests() > 0) {
    // The process may end without freeing the hosts: what their logs hold
    // goes out now.
    for (const auto &[name, host] : hosts_) {
      if (Logger *logger = host->getLogger()) logger->flush();
      if (Logger *logger = host->getAccessLogger()) logger->flush();
    }
    return;
  }
  for (const auto &[name, host] : hosts_) host->stop();
  Error::debug("Engine stopped\n");
}

SSLHosts::Host Engine::find(const char *name) {
  if (name == nullptr) return {};
  // Host names compare in lower case, as the request's own server name does.
  char lower[kHostNameSize];
  size_t length = strnlen(name, kHostNameSize);
  if (length == kHostNameSize) return {};
  for (size_t i = 0; i <= length; i++)
    lower[i] = static_cast<char>(tolower(static_cast<unsigned char>(name[i])));
  yurn::Host *host = findHost(lower);
  if (host == nullptr) return {};
  return {host->getName(), host->getSSL()};
}

SSLHosts::Host Engine::defaultHost() {
  if (defaultHost_ == nullptr) return {};
  return {defaultHost_->getName(), defaultHost_->getSSL()};
}

}  // namespace yurn
