/*
 * Prints JSON fragments piece by piece into a caller's stream and matches request parameters
 * against fixed words; the functions share no state.
 */
#include "core/JSON.hpp"

#include <strings.h>

#include <cmath>

#include "exceptions/Exception.hpp"
#include "io/OutputStream.hpp"
#include "util/Bit.hpp"

namespace ostrane::JSON {

void printArray(yurn::OutputStream &out, const char *name, const yurn::Bit &set) {
  out.print("\"%s\":[", name ? name : "");
  // Empty before the first member and a comma after it, so 3 and 7 print as "3","7" with no comma
  // trailing.
  const char *separator = "";
  set.map([&](uint64_t member) {
    out.print("%s\"%lld\"", separator, static_cast<long long>(member));
    separator = ",";
  });
  out.print("]");
}

void printReal(yurn::OutputStream &out, double value, int decimals) {
  ASSERT_MSG(decimals >= 0 && decimals <= 17, "The number of decimals %d is outside 0 to 17",
             decimals);
  if (std::isfinite(value))
    out.print("%.*f", decimals, value);
  else
    out.print("null");
}

bool parseBoolParameterValue(const char *value) noexcept {
  // Must come before the loop, as strcasecmp needs a real string.
  if (!value) return false;
  for (const char *word : {"true", "on", "1"})
    if (strcasecmp(value, word) == 0) return true;
  return false;
}

}  // namespace ostrane::JSON
