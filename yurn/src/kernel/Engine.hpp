#pragma once
// The root of the container tree: the virtual hosts by name, by alias and by
// address, the default host, and the kernel Service with the connectors. It
// maps each parsed request to a host and, through the host, to a context, and
// it is the host registry the TLS layer consults during handshakes (SNI).
//
// Hosts are added on the main thread before the connectors start and are only
// read afterwards (by the reactor thread and the workers), without a lock.

#include <memory>
#include <string>
#include <vector>

#include "ssl/SSL.hpp"
#include "util/Arena.hpp"
#include "util/Table.hpp"

namespace yurn {

class Context;
class Host;
class HttpRequest;
class Service;

// Inside the class, Host alone names SSLHosts::Host: the virtual host is
// yurn::Host.
class Engine final : public SSLHosts {
 public:
  // Room for a host name looked up for the TLS layer, terminator included.
  static constexpr int kHostNameSize = 256;

  Engine();
  // Frees the hosts, then the Service with its connectors.
  ~Engine();
  Engine(const Engine &) = delete;
  Engine &operator=(const Engine &) = delete;

  // Takes the kernel Service and gives it this engine. Raises
  // AssertException "The service object is missing".
  void setService(std::unique_ptr<Service> service);
  // NULL until set.
  Service *getService() const noexcept { return service_.get(); }

  // Takes the host and registers it under its name, its address (if any) and
  // every alias; returns it. Raises AssertException "The host object is
  // missing", "The host has no name", "A host with the name '%s' has already
  // been added", "A host with the address '%s' has already been added" and
  // "A host with the alias '%s' has already been added"; the engine is then
  // unchanged and the host freed.
  yurn::Host *addHost(std::unique_ptr<yurn::Host> host);
  // The default host (one of this engine's) and its name.
  void setDefaultHost(yurn::Host *host);
  yurn::Host *getDefaultHost() const noexcept { return defaultHost_; }
  const char *getDefaultHostName() const noexcept { return defaultHostName_; }
  // The host named name, else the one with that alias, else NULL; exact
  // comparison, so name must be in lower case.
  yurn::Host *findHost(const char *name) const;
  // The host registered under address, or NULL.
  yurn::Host *findHostWithAddress(const char *address) const;
  int hostCount() const noexcept { return hosts_.length(); }
  // Whether some host has a certificate to serve TLS with.
  bool anyCertificate() const;

  // The context for a request: a request without a server name gets the
  // default host's; the host is the one named, else the one with that alias,
  // else the default host; then Host::map on the request URI. NULL when
  // nothing matches. Allocates nothing besides that name.
  Context *map(HttpRequest *request) const;

  // Starts every host (TLS contexts, contexts), then the Service's
  // connectors. Raises AssertException "Default host not defined".
  void start();
  // Stops the connectors (which waits for the requests in progress), then
  // every host; the hosts stay up when a connector gave up waiting for a
  // request (Service::getAbandonedRequests), which may still run in any of
  // them, and only their logs are flushed.
  void stop();
  // Reads every host's deployment descriptors (Host::readDescriptors).
  void readDescriptors();
  // Loads every host's certificate and key (Host::checkCertificate).
  void checkCertificates() const;

  // SSLHosts: the presented server name, compared in lower case.
  SSLHosts::Host find(const char *name) override;
  SSLHosts::Host defaultHost() override;

 private:
  Arena arena_;  // tables and alias copies
  Table<const char *, yurn::Host *> hosts_;
  Table<const char *, yurn::Host *> aliases_;
  Table<const char *, yurn::Host *> addresses_;
  std::vector<std::unique_ptr<yurn::Host>> ownedHosts_;
  yurn::Host *defaultHost_ = nullptr;
  const char *defaultHostName_ = nullptr;
  std::unique_ptr<Service> service_;
};

}  // namespace yurn
