// Response heads and request header lookups, the per-request work around a
// servlet: committing the head of a typical response (status line, date,
// server, the fixed security headers, a servlet's few headers, keep-alive),
// and looking headers up in a request that carries fifteen, as browsers send.
// CommitHead less ExchangeOnly is the head's own cost.
//
//   head-bench [benchmark options]

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "BenchSupport.hpp"
#include "http/HttpExchange.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "net/InetAddress.hpp"

namespace {

using namespace yurn;

using bench::connection;

// What a browser sends for a page, in its order.
constexpr std::pair<std::string_view, std::string_view> kBrowserHeaders[] = {
    {"Host", "localhost:8080"},
    {"Connection", "keep-alive"},
    {"Cache-Control", "max-age=0"},
    {"Upgrade-Insecure-Requests", "1"},
    {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)"},
    {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
    {"Sec-Fetch-Site", "same-origin"},
    {"Sec-Fetch-Mode", "navigate"},
    {"Sec-Fetch-User", "?1"},
    {"Sec-Fetch-Dest", "document"},
    {"Referer", "http://localhost:8080/index.html"},
    {"Accept-Encoding", "gzip, deflate, br"},
    {"Accept-Language", "en-GB,en;q=0.9"},
    {"Cookie", "ysessionid=0123456789abcdef0123456789abcdef"},
    {"If-None-Match", "\"5f3a-1c2\""},
};

// The names a request's way through filters and servlets asks for: some
// present (in another case than sent), some absent.
constexpr std::string_view kLookups[] = {"host",
                                         "Authorization",
                                         "Content-Type",
                                         "user-agent",
                                         "accept-encoding",
                                         "If-Modified-Since",
                                         "If-None-Match",
                                         "Range"};

struct Fixture {
  int peer = -1;
  std::unique_ptr<InetAddress> connected;
  explicit Fixture(benchmark::State &state) : connected(connection(peer)) {
    if (!connected) state.SkipWithError("socketpair failed");
  }
  ~Fixture() {
    connected.reset();
    if (peer >= 0) close(peer);
  }
};

// A response wired to the exchange's stream as open() wires it, without
// spending the connection's keep-alive budget, so that every iteration's
// head is the same.
HttpResponse *respond(HttpExchange &exchange) {
  HttpRequest *request = exchange.getRequest();
  HttpResponse *response = HttpResponse::alloc(exchange.getArena());
  request->setResponse(response);
  request->setProtocol("HTTP/1.1");
  response->setRequest(request);
  response->setOutputStream(exchange.getOutputStream());
  return response;
}

// A small page's response, not yet committed.
HttpResponse *page(HttpExchange &exchange) {
  HttpResponse *response = respond(exchange);
  response->setContentType("text/html; charset=UTF-8");
  response->setHeader("Cache-Control", "no-cache");
  response->getOutputStream()->write("<p>hello</p>\n", 13);
  return response;
}

void ExchangeOnly(benchmark::State &state) {
  Fixture fixture(state);
  if (!fixture.connected) return;
  for (auto _ : state) {
    std::optional<HttpExchange> exchange(std::in_place, *fixture.connected);
    HttpResponse *response = page(*exchange);
    benchmark::DoNotOptimize(response);
    exchange.reset();
  }
}
BENCHMARK(ExchangeOnly);

void CommitHead(benchmark::State &state) {
  Fixture fixture(state);
  if (!fixture.connected) return;
  for (auto _ : state) {
    std::optional<HttpExchange> exchange(std::in_place, *fixture.connected);
    HttpResponse *response = page(*exchange);
    response->finalize();
    benchmark::DoNotOptimize(response->isCommited());
    exchange.reset();
  }
}
BENCHMARK(CommitHead);

void AddBrowserHeaders(benchmark::State &state) {
  Fixture fixture(state);
  if (!fixture.connected) return;
  for (auto _ : state) {
    std::optional<HttpExchange> exchange(std::in_place, *fixture.connected);
    HttpRequest *request = exchange->getRequest();
    for (const auto &[name, value] : kBrowserHeaders) request->addHeader(name, value);
    benchmark::DoNotOptimize(request);
    exchange.reset();
  }
}
BENCHMARK(AddBrowserHeaders);

void GetHeader(benchmark::State &state) {
  Fixture fixture(state);
  if (!fixture.connected) return;
  HttpExchange exchange(*fixture.connected);
  HttpRequest *request = exchange.getRequest();
  for (const auto &[name, value] : kBrowserHeaders) request->addHeader(name, value);
  for (auto _ : state) {
    for (std::string_view name : kLookups) benchmark::DoNotOptimize(request->getHeader(name));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(std::size(kLookups)));
}
BENCHMARK(GetHeader);

}  // namespace

BENCHMARK_MAIN();
