// Request heads come from anyone who can connect: arbitrary bytes go through
// the request lexer in an exchange on a real connection, as the connector
// hands them over. Besides the sanitizers (which see any access outside the
// head), checks that the lexer answers with one of its statuses and that an
// accepted head is wired to a response.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "http/HttpConnector.hpp"
#include "http/HttpExchange.hpp"
#include "http/HttpLexer.hpp"
#include "http/HttpRequest.hpp"
#include "net/InetAddress.hpp"

namespace {

// The request head buffer holds at most this much.
constexpr size_t kMaxHead = 8192;

yurn::InetAddress *connection() {
  static yurn::InetAddress *kept = [] {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
      __builtin_trap();
    struct sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(40000);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Kept for the whole run; its peer end stays open too.
    return new yurn::InetAddress(8080, fds[1], reinterpret_cast<struct sockaddr *>(&peer),
                                 sizeof peer, false);
  }();
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxHead) return 0;
  yurn::InetAddress *C = connection();
  // Exactly the head, so that any access past its end shows.
  auto head = std::make_unique<char[]>(size ? size : 1);
  memcpy(head.get(), data, size);
  {
    yurn::HttpExchange exchange(*C);
    yurn::HttpLexerState state{};
    state.status = 200;
    state.request = exchange.getRequest();
    state.contentLengthLimit = yurn::HttpConnector::kDefaultContentLengthLimit;
    state.maxHeaders = yurn::HttpConnector::kDefaultMaxHeaders;
    state.cursor = head.get();
    state.limit = head.get() + size;
    int status = yurn::HttpLexer::parse(&state);
    switch (status) {
      case 200:
        exchange.open(state, nullptr);
        if (exchange.getResponse() == nullptr) __builtin_trap();
        break;
      case 400:
      case 413:
      case 414:
      case 501:
      case 505:
        break;
      default:
        __builtin_trap();
    }
  }
  C->release();
  return 0;
}
