// The head of an HTTP response comes from the server the client asked:
// arbitrary bytes go through a socket pair into the response-head reader, and
// the body after an accepted head is read as the caller would.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "exceptions/Exception.hpp"
#include "io/InputStream.hpp"
#include "net/URLConnection.hpp"

namespace {

// Less than a socket pair buffers, so that one send takes it all.
constexpr size_t kMaxInput = 65536;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxInput) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
    __builtin_trap();
  if (size > 0 && send(fds[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
    __builtin_trap();
  close(fds[1]);
  {
    yurn::InputStream in(fds[0]);
    in.setTimeout(0);
    try {
      yurn::URLConnection::ResponseHead head = yurn::URLConnection::readResponseHead(in, "fuzz");
      if (head.status < 0) __builtin_trap();
      in.setChunked(head.chunked);
      char body[1024];
      // Every round consumes input or ends the stream.
      for (size_t round = 0; round <= size && in.readBytes(body, sizeof body) > 0; round++) {
      }
    } catch (const yurn::IOException &) {
    }
  }
  close(fds[0]);
  return 0;
}
