/*
 * Scans the text once from left to right, storing each version through a pointer that moves from
 * the lower to the upper bound at the first ':'. The caller's values are assigned only after the
 * checks at the end.
 */
#include "ssl/TLSVersion.hpp"

#include "exceptions/Exception.hpp"

namespace yurn::TLSVersion {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The version that p's three characters "1.<digit>" name.
int versionAt(const char *p) {
  switch (p[2]) {
    case '0':
    case '1':
      THROW(AssertException, "Unsupported tls version '%.3s'", p);
    case '2':
      return kTLS12;
    case '3':
      return kTLS13;
    default:
      THROW(AssertException, "Unknown tls version '%.3s'. See tls format string", p);
  }
}

}  // namespace

void parse(const char *version, int &min, int &max) {
  ASSERT_MSG(version, "The TLS version text is missing");
  int low = 0;
  int high = 0;
  int *bound = &low;
  bool found = false;
  bool range = false;
  for (const char *p = version; *p; p++) {
    if (*p == ':' && !range) {
      range = true;
      bound = &high;
    } else if (p[0] == '1' && p[1] == '.' && isDigit(p[2])) {
      *bound = versionAt(p);
      found = true;
      p += 2;
    }
  }
  if (range) {
    // An upper bound of 0 is open, not low: "1.3:" passes with 0x0304 and 0, while "1.3:1.2"
    // raises.
    if (high != 0 && high < low) THROW(AssertException, "%s", "TLS min > TLS max");
  } else {
    if (!found) THROW(AssertException, "%s", "Invalid tls format string");
    high = low;
  }
  min = low;
  max = high;
}

}  // namespace yurn::TLSVersion
