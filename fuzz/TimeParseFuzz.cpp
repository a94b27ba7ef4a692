// Dates from request headers, and cron texts from the configuration, through
// the lenient date parser and the cron matcher.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "exceptions/Exception.hpp"
#include "system/Time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Exactly the input and its terminating NUL, so that any read past the end
  // shows.
  auto text = std::make_unique<char[]>(size + 1);
  memcpy(text.get(), data, size);
  text[size] = 0;
  yurn::Time::parse(text.get());
  try {
    yurn::Time::incron(text.get(), 784111777);
  } catch (const yurn::AssertException &) {
    // A list that starts before the first field.
  }
  return 0;
}
