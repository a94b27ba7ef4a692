#pragma once
// The port a test server listens on: 0 (any free port) unless
// OSTRANE_TEST_PORTS names a range "FIRST-LAST" that the machine set aside
// for this run, when it is a free port of that range.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

namespace yurn::test {

inline int listenPort() {
  const char *range = getenv("OSTRANE_TEST_PORTS");
  int first = 0, last = 0;
  if (!range || sscanf(range, "%d-%d", &first, &last) != 2 || first < 1 || last < first ||
      last > 65535)
    return 0;
  // From a random place, so that tests running side by side seldom try the
  // same port first.
  const int span = last - first + 1;
  const int start = static_cast<int>(std::random_device{}() % static_cast<unsigned>(span));
  for (int i = 0; i < span; i++) {
    const int port = first + (start + i) % span;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

}  // namespace yurn::test
