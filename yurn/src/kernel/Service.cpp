/*
 * Owns the HTTP connectors and starts, stops and counts over them as a group. owned_ holds their
 * lifetime while connectors_ holds plain pointers in working order. The engine must be set before
 * connectors are added, since addConnector hands over the current one and setEngine does not
 * update earlier connectors.
 */
#include "kernel/Service.hpp"

#include "exceptions/Exception.hpp"
#include "http/HttpConnector.hpp"
#include "log/Error.hpp"

namespace yurn {

Service::Service() = default;

Service::~Service() = default;

void Service::setEngine(Engine *engine) {
  if (engine == nullptr) THROW(AssertException, "%s", "The service is given no engine");
  engine_ = engine;
}

void Service::setName(const char *name) { name_ = name ? name : ""; }

HttpConnector *Service::addConnector(std::unique_ptr<HttpConnector> connector) {
  if (connector == nullptr) THROW(AssertException, "%s", "The connector object is missing");
  HttpConnector *added = connector.get();
  added->setEngine(engine_);
  owned_.push_back(std::move(connector));
  connectors_.push(added);
  return added;
}

void Service::start() {
  Error::debug("Service started\n");
  // An exception from one connector leaves those after it unstarted.
  for (HttpConnector *connector : connectors_) connector->start();
}

void Service::stop() {
  for (HttpConnector *connector : connectors_) connector->stop();
  Error::debug("Service stopped\n");
}

int Service::getAbandonedRequests() const {
  int abandoned = 0;
  for (HttpConnector *connector : connectors_) abandoned += connector->getAbandonedRequests();
  return abandoned;
}

}  // namespace yurn
