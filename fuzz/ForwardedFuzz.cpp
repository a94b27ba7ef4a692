// A proxy's forwarding headers carry what clients wrote before the proxy's
// own entry: arbitrary bytes, split at the first NUL into an X-Forwarded-For
// and a Forwarded value (or the second alone), go through the reading that
// tells clients apart at sign-in. Besides the sanitizers, checks that what it
// gives back is an address a plain connector could have given, or nothing.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "authenticate/Authenticator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 16384) return 0;
  std::string_view input(reinterpret_cast<const char *>(data), size);
  std::optional<std::string_view> list, forwarded;
  size_t split = input.find('\0');
  if (split == std::string_view::npos) {
    forwarded = input;
  } else {
    list = input.substr(0, split);
    forwarded = input.substr(split + 1);
  }
  const std::string address = yurn::Authenticator::forwardedAddress(list, forwarded);
  if (!address.empty()) {
    unsigned char buffer[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, address.c_str(), buffer) != 1 &&
        inet_pton(AF_INET6, address.c_str(), buffer) != 1)
      __builtin_trap();
  }
  return 0;
}
