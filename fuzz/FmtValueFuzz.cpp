// Size and time attributes of the configuration go through Fmt::value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "exceptions/Exception.hpp"
#include "util/Fmt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  try {
    // Signs are skipped, so a negative value means the range check failed.
    if (yurn::Fmt::value(text.c_str()).value < 0) __builtin_trap();
  } catch (const yurn::NumberFormatException &) {
  }
  return 0;
}
