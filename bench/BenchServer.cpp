// The benchmark's server: one HTTP connector on a loopback port whose only
// servlet answers every GET with the same short text. Runs until SIGINT or
// SIGTERM.
//
//   bench-server <port> <body bytes> [processors]

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "event/Reactor.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpConnector.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Context.hpp"
#include "kernel/Engine.hpp"
#include "kernel/Host.hpp"
#include "kernel/Service.hpp"
#include "kernel/Servlet.hpp"
#include "server/Builtins.hpp"
#include "system/OS.hpp"

namespace {

// Answers every GET with the body it was made with.
class Hello : public yurn::Servlet {
 public:
  explicit Hello(std::string body) : body_(std::move(body)) {}
  void doGet(yurn::HttpRequest &, yurn::HttpResponse &response) override {
    response.setContentType("text/plain");
    response.getOutputStream()->write(body_.data(), static_cast<int64_t>(body_.size()));
  }

 private:
  const std::string body_;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <port> <body bytes> [processors]\n", argv[0]);
    return 2;
  }
  using namespace yurn;
  try {
    Engine engine;
    engine.setService(std::make_unique<Service>());
    auto made = std::make_unique<Host>();
    made->setName("localhost");
    made->setAppBase("/tmp");
    Host *host = engine.addHost(std::move(made));
    engine.setDefaultHost(host);
    auto context = std::make_unique<Context>();
    Builtins::install(*context);
    context->setDocBase("/tmp");
    context->addServlet(
        "Hello", "/hello",
        std::make_unique<Hello>(std::string(static_cast<size_t>(atoi(argv[2])), 'x')));
    host->setDefaultContext(std::move(context));
    auto connector = std::make_unique<HttpConnector>();
    connector->setPort(atoi(argv[1]));
    connector->setBindAddress("127.0.0.1");
    if (argc > 3) connector->setProcessorThreads(atoi(argv[3]));
    engine.getService()->addConnector(std::move(connector));
    engine.start();
    OS::signal([] { Reactor::getInstance()->stop(); });
    Reactor::getInstance()->start();
    // The loop has returned: the connector may now wait for its workers.
    engine.stop();
  } catch (const Exception &e) {
    fprintf(stderr, "%s: %s\n", e.name(), e.message());
    return 1;
  }
  Reactor::free();
  return 0;
}
