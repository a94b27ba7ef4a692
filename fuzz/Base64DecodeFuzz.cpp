// The container decodes HTTP Basic credentials, outside input, with
// Base64::decode.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "system/Base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  // Exactly the promised room, so that ASan sees a write past it.
  size_t length = yurn::Base64::decodedLength(text.c_str());
  std::vector<char> out(length + 1);
  if (yurn::Base64::decode(out.data(), text.c_str()) != length || out[length] != 0)
    __builtin_trap();
  std::vector<unsigned char> binary(length);
  if (yurn::Base64::decodeBinary(binary.data(), text.c_str()) != length ||
      memcmp(binary.data(), out.data(), length) != 0)
    __builtin_trap();
  // The bytes encode to text that decodes to them again.
  std::vector<char> encoded(yurn::Base64::encodedSize(length));
  size_t n = yurn::Base64::encode(encoded.data(), out.data(), length);
  if (n + 1 != encoded.size() || yurn::Base64::decodedLength(encoded.data()) != length)
    __builtin_trap();
  std::vector<char> again(length + 1);
  yurn::Base64::decode(again.data(), encoded.data());
  if (memcmp(again.data(), out.data(), length) != 0) __builtin_trap();
  return 0;
}
