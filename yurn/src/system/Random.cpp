#include "system/Random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "exceptions/Exception.hpp"
#include "system/System.hpp"

namespace yurn::Random {

bool bytes(void *buffer, size_t n) {
  auto *p = static_cast<unsigned char *>(buffer);
  // Large requests come back in parts, and a signal may cut a read short.
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

uint64_t number() {
  uint64_t value;
  if (!bytes(&value, sizeof value)) THROW(IOException, "%s", System::getLastError());
  return value;
}

}  // namespace yurn::Random
