// Request heads and chunked bodies come from the network: arbitrary bytes go
// through a socket pair into request-head detection and into chunk decoding.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "io/InputStream.hpp"

namespace {

// Less than a socket pair buffers, so that one send takes it all.
constexpr size_t kMaxInput = 65536;

struct Pair {
  int reader = -1;
  int writer = -1;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
      __builtin_trap();
    reader = fds[0];
    writer = fds[1];
  }
  ~Pair() {
    close(reader);
    if (writer >= 0) close(writer);
  }
  void send(const uint8_t *data, size_t size) {
    if (size > 0 && ::send(writer, data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
      __builtin_trap();
  }
  void hangUp() {
    close(writer);
    writer = -1;
  }
};

void decodeChunks(const uint8_t *data, size_t size) {
  Pair pair;
  pair.send(data, size);
  pair.hangUp();
  yurn::InputStream in(pair.reader);
  in.setTimeout(0);
  in.setChunked(true);
  char buffer[700];
  // Every round consumes input or ends the stream.
  for (size_t round = 0; round <= size + 1 && !in.isClosed() && !in.peerClosed(); round++) {
    int n = in.readBytes(buffer, sizeof buffer);
    if (n > static_cast<int>(sizeof buffer)) __builtin_trap();
    // After a last chunk the rest is read as the next chunked body.
    if (!in.isChunked()) in.setChunked(true);
    if (in.buffered() > yurn::InputStream::kBufferSize) __builtin_trap();
  }
}

void detectHead(const uint8_t *data, size_t size) {
  Pair pair;
  yurn::InputStream in(pair.reader);
  // Two pieces, so that a scan resumes where the previous call stopped.
  size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  char *head = nullptr;
  pair.send(data, cut);
  int result = in.hasRequest(head);
  if (result == 0) {
    pair.send(data + cut, size - cut);
    for (int i = 0; i < 16 && result == 0; i++) result = in.hasRequest(head);
  }
  if (result > yurn::InputStream::kBufferSize || result < -2) __builtin_trap();
  if (result > 0 && head[result - 1] != '\n') __builtin_trap();
  if (result > 0) {
    // The body follows the head in the buffer.
    in.setTimeout(0);
    char line[128];
    in.readLine(line, sizeof line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxInput) return 0;
  decodeChunks(data, size);
  detectHead(data, size);
  return 0;
}
