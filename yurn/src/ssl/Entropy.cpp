/*
 * Mixes bytes from the first random device present into OpenSSL's own generator state, so nothing
 * is held here between start and stop.
 */
#include "ssl/Entropy.hpp"

#include <openssl/rand.h>
#include <unistd.h>

#include <initializer_list>

#include "exceptions/Exception.hpp"

namespace yurn::Entropy {

namespace {

// A device has no end of file, so the read needs a limit.
constexpr long kSeedBytes = 1024;

}  // namespace

void start() {
  // The order matters: reading /dev/random may block while the kernel gathers entropy.
  for (const char *device : {"/dev/urandom", "/dev/random"}) {
    if (access(device, F_OK) == 0) {
      RAND_load_file(device, kSeedBytes);
      return;
    }
  }
  THROW(IOException, "%s",
        "Cannot find /dev/random nor /dev/urandom on the system.\nThe Container needs either one "
        "device to create universal unique\nSession Identifiers. Please install the device on "
        "your system");
}

void stop() {}

}  // namespace yurn::Entropy
