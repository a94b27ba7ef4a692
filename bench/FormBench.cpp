// Parsing a form body (application/x-www-form-urlencoded) into a request's
// parameters, as a worker does on the first getParameter(): the body is
// stored, then parsed into the parameter map and the body-parameter map.
// Each parameter has a name of its own, which is what makes a map that scans
// its names grow with the square of the body.
//
//   form-bench [benchmark options]

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "BenchSupport.hpp"
#include "http/HttpExchange.hpp"
#include "http/HttpLexer.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpStore.hpp"
#include "net/InetAddress.hpp"

namespace {

using namespace yurn;

// "field0=value0&field1=value1&..." with count distinct names.
std::string formBody(int count) {
  std::string body;
  for (int i = 0; i < count; i++) {
    if (i > 0) body += '&';
    body += "field" + std::to_string(i) + "=value" + std::to_string(i);
  }
  return body;
}

using bench::connection;

void ParseFormBody(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  const std::string body = formBody(count);
  const auto length = static_cast<int64_t>(body.size());
  int peer = -1;
  std::unique_ptr<InetAddress> connected = connection(peer);
  if (!connected) {
    state.SkipWithError("socketpair failed");
    return;
  }
  for (auto _ : state) {
    std::optional<HttpExchange> exchange(std::in_place, *connected);
    HttpRequest *request = exchange->getRequest();
    HttpStore *store =
        HttpStore::alloc(*exchange, kBodyForm, length, static_cast<int>(length) + 1, 0, length + 1);
    if (store == nullptr || !store->write(body.data(), length) || !store->close()) {
      state.SkipWithError("the body could not be stored");
      break;
    }
    request->setStore(store);
    request->parseStore();
    if (request->getParameterMap().length() != count) {
      state.SkipWithError("wrong parameter count");
      break;
    }
    benchmark::DoNotOptimize(request->getParameter("field0"));
    exchange.reset();
    connected->release();
  }
  state.SetItemsProcessed(state.iterations() * count);
  connected.reset();
  close(peer);
}
BENCHMARK(ParseFormBody)->Arg(10)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
