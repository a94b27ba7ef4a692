#pragma once
// Digests, the stored password forms of the database realm, random
// identifiers and a constant-time comparison, in one place for the system.
//
// Digests and random values come back as lower-case hex text (two characters
// per byte, high nibble first, then a NUL) in the caller's buffer, which must
// hold the size named below; nothing here allocates. Functions returning text
// return that buffer, or NULL on the failures named. Preconditions raise
// AssertException with the condition's text. All functions may be called from
// any thread once start() has run.
//
// Stored password forms, told apart by their first character:
//   '#'  "#<salt>#<hash>": 32 hex characters of random salt, then the hex
//        SHA-256 of the salt text followed by the password, that joined text
//        cut after 256 characters (so a password counts up to 224 characters).
//   '$'  a libsodium password-hash string, which carries its own parameters.
//   else the hex MD5 of the password, accepted for old rows (checked by the
//        realm with md5() and Str::authcompare); nothing writes it any more.

#include <cstddef>

namespace yurn::Crypto {

inline constexpr int kMd5Size = 33;
inline constexpr int kSha1Size = 41;
inline constexpr int kSha256Size = 65;
// For digest() and digestStream(); digests longer than 63 bytes are refused.
inline constexpr int kDigestSize = 128;
// For sessionId() and random().
inline constexpr int kIdSize = 33;
inline constexpr int kUuidSize = 37;
// For shaPassword() (98 characters written) and sodiumPassword().
inline constexpr int kPasswordSize = 128;
// For macKey() (random bytes) and mac() (64 hex characters and the NUL).
inline constexpr int kMacKeySize = 32;
inline constexpr int kMacSize = 65;

// Seeds the TLS library's random generator (Entropy::start, which raises
// IOException without a random device) and initialises libsodium; called once
// at start-up before any other function. Raises AssertException "Could not
// initialise libsodium\n".
void start();
// Nothing to release.
void stop();

// Hex digests of the strlen bytes of s. Raise AssertException for a NULL argument;
// NULL when the digest fails.
char *md5(const char *s, char *result);
char *sha1(const char *s, char *result);
char *sha256(const char *s, char *result);
// Hex digest of s by a digest name the TLS library knows ("md5", "sha256").
// Raises AssertException for a NULL argument and for a digest over 63 bytes; NULL (with a debug
// message) for an unknown name or a failure.
char *digest(const char *algorithm, const char *s, char *result);
// The same over everything read from descriptor in until its end, waiting for
// input when the descriptor would block; in stays open. Raises
// AssertException for a NULL argument, a negative in and the digest size as
// above; NULL for an unknown name,
// a failing read or a failing digest.
char *digestStream(const char *algorithm, int in, char *result);

// Writes a new '#' form of password into result (kPasswordSize bytes). Raises
// AssertException for a NULL or empty password or a NULL result, and IOException when no
// random bytes can be had; NULL when hashing or formatting fails.
char *shaPassword(const char *password, char *result);
// Writes a '$' form (operations limit 3, memory limit 1 MiB) into result
// (kPasswordSize bytes). Raises AssertException for a NULL or empty
// password or a NULL result; NULL when the library fails.
char *sodiumPassword(const char *password, char *result);
// Whether password matches the '#' form in credentials; the leading character
// itself is not tested. A form over 256 characters or without its second '#'
// is refused with a debug message. Raises AssertException for a NULL or
// empty argument.
bool shaAuth(const char *password, const char *credentials);
// Whether password matches the '$' form in credentials. Raises as shaAuth.
bool sodiumAuth(const char *password, const char *credentials);

// Compares len bytes in constant time: 0 when equal, -1 when different, and
// -1 at once for a NULL argument or len 0.
int compare(const void *a, const void *b, size_t len);

// 16 random bytes as 32 hex characters: session ids, CSRF tokens, names of
// temporary files. Raise AssertException for a NULL
// id, and IOException when the random source fails.
char *sessionId(char *id);
char *random(char *id);
// A random version 4 UUID (36 characters). Raises as sessionId.
char *uuid(char *id);

// Fills key with kMacKeySize random bytes, a key for mac(). Raises
// AssertException for a NULL key and IOException when the random source
// fails.
void macKey(unsigned char *key);
// The hex HMAC-SHA-256 of the length bytes at text under the keyLength bytes
// of key, into result (kMacSize bytes). Raises AssertException for a NULL
// key, text or result.
char *mac(const unsigned char *key, size_t keyLength, const char *text, size_t length,
          char *result);
// Overwrites length bytes at buffer with zeros, in a way the compiler keeps:
// for keys and secrets that go.
void wipe(void *buffer, size_t length) noexcept;

}  // namespace yurn::Crypto
