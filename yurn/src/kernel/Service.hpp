#pragma once
// The kernel Service: the engine's list of HTTP connectors, newest first. It
// starts and stops them together and frees them with itself. Filled and used
// on the main thread.

#include <memory>
#include <string>
#include <vector>

#include "util/List.hpp"

namespace yurn {

class Engine;
class HttpConnector;

class Service {
 public:
  Service();
  // Frees every connector (stop them first).
  ~Service();
  Service(const Service &) = delete;
  Service &operator=(const Service &) = delete;

  // The engine the connectors hand their requests to. Raises
  // AssertException "The service is given no engine".
  void setEngine(Engine *engine);
  Engine *getEngine() const noexcept { return engine_; }
  // A copy of the name; nothing else reads it.
  void setName(const char *name);
  const char *getName() const noexcept { return name_.empty() ? nullptr : name_.c_str(); }
  // Takes the connector, gives it the engine and puts it in front of the
  // list; returns it. Raises AssertException "The connector object is
  // missing".
  HttpConnector *addConnector(std::unique_ptr<HttpConnector> connector);
  const List<HttpConnector *> &getConnectors() const noexcept { return connectors_; }

  // Starts every connector in list order; raises what a connector raises.
  void start();
  // Stops every connector in list order.
  void stop();
  // Requests the connectors' last stop gave up waiting for (see
  // HttpConnector::stop()).
  int getAbandonedRequests() const;

 private:
  std::string name_;
  Engine *engine_ = nullptr;
  List<HttpConnector *> connectors_;
  std::vector<std::unique_ptr<HttpConnector>> owned_;
};

}  // namespace yurn
