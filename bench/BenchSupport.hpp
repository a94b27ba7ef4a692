#pragma once
// What the micro benchmarks share.

#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "net/InetAddress.hpp"

namespace bench {

// A connection over one end of a socket pair; peer gets the other end.
// Nothing is ever sent on it.
inline std::unique_ptr<yurn::InetAddress> connection(int &peer) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  peer = fds[0];
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(40000);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return std::make_unique<yurn::InetAddress>(8080, fds[1],
                                             reinterpret_cast<struct sockaddr *>(&address),
                                             static_cast<socklen_t>(sizeof address), false);
}

}  // namespace bench
