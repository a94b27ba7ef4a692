#pragma once
// Base64 initial responses of the SASL mechanisms PLAIN (RFC 4616) and
// XOAUTH2, for logging in to mail and instant-message servers. The messages
// hold secrets: their clear text is wiped once encoded.

namespace yurn::SASL {

// Bytes result must hold for plain().
inline constexpr int kPlainSize = 257;

// Encodes NUL, uname, NUL, password (an empty authorisation identity) into
// result and returns it. Raises AssertException for a NULL argument, and
// "SASL PLAIN authentication failed -- username or password too long" when
// the message would exceed 192 bytes (the two lengths add up to over 190).
char *plain(const char *uname, const char *password, char *result);
// The encoding of "user=", user, 0x01, "auth=Bearer ", token, 0x01, 0x01 in a
// new heap string, freed with FREE. Raises AssertException for a NULL
// argument, and MemoryException.
char *xoauth2(const char *user, const char *token);

}  // namespace yurn::SASL
