#pragma once
// The text form of a TLS protocol version range, as TLS connectors and the
// outgoing TLS settings take it: "1.2" (exactly 1.2), "1.2:" (1.2 or newer),
// ":1.3" (up to 1.3), "1.2:1.3", ":" (no bounds).

namespace yurn::TLSVersion {

// OpenSSL's version numbers; 0 means no bound.
inline constexpr int kTLS12 = 0x0303;
inline constexpr int kTLS13 = 0x0304;

// Parses version into min and max (0 for an open side). Versions before the
// first ':' set min, versions after it set max, the last one of a side winning;
// other characters are skipped. Without a ':' the one version is both bounds.
// min and max change only on success. Raises AssertException for a NULL version,
// "Unsupported tls version '%.3s'" (1.0, 1.1), "Unknown tls version '%.3s'.
// See tls format string" (1.4 to 1.9), "TLS min > TLS max" and "Invalid tls
// format string" (no version and no ':').
void parse(const char *version, int &min, int &max);

}  // namespace yurn::TLSVersion
