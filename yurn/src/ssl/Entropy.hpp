#pragma once
// The random-device check at start-up: session identifiers and keys come from
// OpenSSL's generator, which is seeded here from the system's random device.

namespace yurn::Entropy {

// Feeds 1024 bytes of /dev/urandom (or else /dev/random) to OpenSSL's random
// generator. Raises IOException "Cannot find /dev/random nor /dev/urandom on
// the system.\nThe Container needs either one device to create universal
// unique\nSession Identifiers. Please install the device on your system" when
// neither exists.
void start();
// Nothing to release.
void stop();

}  // namespace yurn::Entropy
