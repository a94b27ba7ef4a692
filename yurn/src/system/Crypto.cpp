/*
 * Turns text, streams and passwords into hex digests through OpenSSL, makes and checks the two
 * salted password forms, and draws random identifiers and keys. Digest and random bytes pass
 * through one hex writer on their way to the caller's buffer, and the password functions build on
 * the same digest helpers. The code keeps no state of its own between calls; what persists lives
 * in OpenSSL and libsodium, which start() prepares and which therefore has to run first.
 */
#include "system/Crypto.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "exceptions/Exception.hpp"
#include "log/Error.hpp"
#include "ssl/Entropy.hpp"
#include "util/Str.hpp"

// The condition's text is the precondition's message.
#define STR_DEF(s) ((s) && *(s))

namespace yurn::Crypto {

namespace {

// The salt and the password are joined and cut at this many characters; a
// stored '#' form longer than this is refused.
constexpr int kJoinLimit = 256;
constexpr int kSaltBytes = 16;
// Two hex characters for each of the 32 bytes of a SHA-256, so kSha256Size without its NUL.
constexpr int kHashChars = 64;
constexpr int kReadBlock = 4096;
// A descriptor that keeps failing while it polls readable is given up on.
constexpr int kFailedReadLimit = 8;

// Lets digestStream() leave at any of its returns without leaking the context.
struct ContextFree {
  void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

// Needs room for 2 * n + 1 characters in out, which it cannot check. The byte 0xaf gives index 10
// and then 15, so "af"; the bytes are unsigned, which keeps both indexes within 0 to 15.
char *toHex(const unsigned char *bytes, int n, char *out) {
  static constexpr char kAlphabet[] = "0123456789abcdef";
  char *p = out;
  for (int i = 0; i < n; i++) {
    *p++ = kAlphabet[bytes[i] >> 4];
    *p++ = kAlphabet[bytes[i] & 0x0f];
  }
  *p = 0;
  return out;
}

// Result has to hold twice the digest's size and a NUL: md5(), sha1() and sha256() rely on their
// fixed sizes, digest() calls checkDigestSize() first. On a failure result stays unwritten.
char *hexDigest(const EVP_MD *md, const char *s, char *result) {
  ASSERT_MSG(s, "The text to digest is missing");
  ASSERT_MSG(result, "The result buffer is missing");
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(s, strlen(s), value, &length, md, nullptr)) return nullptr;
  return toHex(value, static_cast<int>(length), result);
}

// Unknown names are a debug message, not an error: the name is configuration.
const EVP_MD *digestNamed(const char *algorithm) {
  const EVP_MD *md = EVP_get_digestbyname(algorithm);
  if (!md) Error::debug("Crypto: digest algorithm %s not supported\n", algorithm);
  return md;
}

// The comparison is strict to leave a place for the NUL: SHA-384 has 48 bytes and shows as 96
// characters, which fits, while the 64 bytes of SHA-512 would need 128 characters and the NUL, one
// more than kDigestSize.
void checkDigestSize(const EVP_MD *md) {
  int mdlen = EVP_MD_get_size(md);
  if (!((mdlen * 2) < kDigestSize))
    THROW(AssertException, "A digest of %d bytes is too long to show", mdlen);
}

// Ends the running digest, after which the context takes no more data. As in hexDigest(), result
// is written only on success.
char *finish(EVP_MD_CTX *context, char *result) {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_DigestFinal_ex(context, value, &length)) return nullptr;
  return toHex(value, static_cast<int>(length), result);
}

// Waits without limit until in has input or an end; false if it cannot poll.
bool waitReadable(int in) {
  pollfd p{in, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, -1);
    // An error or hang-up on the descriptor counts as well, since the caller's next read reports
    // it.
    if (r >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Looks without waiting. A hang-up or error without POLLIN gives false, which makes digestStream()
// give up instead of reading again.
bool pollsReadable(int in) {
  pollfd p{in, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

void randomBytes(unsigned char *buffer, int n) {
  if (RAND_bytes(buffer, n) != 1) {
    // The oldest error gives the message; the rest of this thread's queue is dropped so that a
    // later OpenSSL call is not blamed for it.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    THROW(IOException, "Cannot draw random bytes -- %s",
          code ? ERR_reason_error_string(code) : "random generator failed");
  }
}

// The joined text of salt and password as the '#' form hashes it. The buffer
// has room for the cut text and its NUL.
char *saltedHash(const char *salt, const char *password, char *hash) {
  char joined[kJoinLimit + 1] = {};
  Str::join(joined, kJoinLimit, {salt, password});
  char *r = sha256(joined, hash);
  // The buffer held the password in clear text. The digest is already in hash by now, so wiping
  // cannot affect the result.
  sodium_memzero(joined, sizeof joined);
  return r;
}

}  // namespace

void start() {
  Entropy::start();
  // sodium_init() returns 1 when the library is already initialised, so only a negative value is a
  // failure.
  if (sodium_init() < 0) THROW(AssertException, "%s", "Could not initialise libsodium\n");
}

void stop() {}

char *md5(const char *s, char *result) { return hexDigest(EVP_md5(), s, result); }

char *sha1(const char *s, char *result) { return hexDigest(EVP_sha1(), s, result); }

char *sha256(const char *s, char *result) { return hexDigest(EVP_sha256(), s, result); }

char *digest(const char *algorithm, const char *s, char *result) {
  ASSERT_MSG(algorithm, "The digest algorithm is missing");
  ASSERT_MSG(s, "The text to digest is missing");
  ASSERT_MSG(result, "The result buffer is missing");
  const EVP_MD *md = digestNamed(algorithm);
  if (!md) return nullptr;
  // Has to come before hexDigest(), which writes without knowing the size of result.
  checkDigestSize(md);
  return hexDigest(md, s, result);
}

// Feeds the digest block by block, so memory use does not grow with the input. An interrupted read
// is repeated, one that would block waits in waitReadable(), and other errors are retried only
// while the descriptor still polls readable. A NULL return may come after part of the input has
// been consumed.
char *digestStream(const char *algorithm, int in, char *result) {
  ASSERT_MSG(algorithm, "The digest algorithm is missing");
  ASSERT_MSG(in >= 0, "The descriptor %d is invalid", in);
  ASSERT_MSG(result, "The result buffer is missing");
  const EVP_MD *md = digestNamed(algorithm);
  if (!md) return nullptr;
  checkDigestSize(md);
  Context context(EVP_MD_CTX_new());
  if (!context || !EVP_DigestInit_ex(context.get(), md, nullptr)) return nullptr;
  unsigned char buffer[kReadBlock];
  int failures = 0;
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n > 0) {
      // Only data resets the count, so the limit applies to failures with no successful read
      // between them: the eighth gives up.
      failures = 0;
      if (!EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(n))) return nullptr;
    } else if (n == 0) {
      return finish(context.get(), result);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Finishing here would report the digest of a part as that of the whole.
      if (!waitReadable(in)) return nullptr;
    } else if (++failures >= kFailedReadLimit || !pollsReadable(in)) {
      return nullptr;
    }
  }
}

char *shaPassword(const char *password, char *result) {
  ASSERT_MSG(STR_DEF(password), "The password is missing or empty");
  ASSERT_MSG(result, "The result buffer is missing");
  unsigned char bytes[kSaltBytes];
  randomBytes(bytes, sizeof bytes);
  char salt[kSaltBytes * 2 + 1];
  // The salt is hashed as these 32 characters, not as the raw bytes, so shaAuth() can pass on the
  // stored text just as it finds it.
  toHex(bytes, kSaltBytes, salt);
  char hash[kSha256Size];
  if (!saltedHash(salt, password, hash)) return nullptr;
  int n = snprintf(result, kPasswordSize, "%c%s%c%s", '#', salt, '#', hash);
  if (n < 0 || n >= kPasswordSize) return nullptr;
  return result;
}

char *sodiumPassword(const char *password, char *result) {
  ASSERT_MSG(STR_DEF(password), "The password is missing or empty");
  ASSERT_MSG(result, "The result buffer is missing");
  static_assert(crypto_pwhash_STRBYTES <= kPasswordSize);
  // The library draws its own salt and writes it, with the limits, into the string, so
  // sodiumAuth() needs nothing but that string. The limits can be changed without making stored
  // strings unreadable.
  if (crypto_pwhash_str(result, password, strlen(password), 3, 1048576) != 0) return nullptr;
  return result;
}

bool shaAuth(const char *password, const char *credentials) {
  ASSERT_MSG(STR_DEF(password), "The password is missing or empty");
  ASSERT_MSG(STR_DEF(credentials), "The stored credentials are missing or empty");
  // Counts no further than 257 characters, enough to tell that the form is too long.
  if (strnlen(credentials, kJoinLimit + 1) > kJoinLimit) {
    Error::debug("Crypto_shaAuth: invalid credentials, longer than %d\n", kJoinLimit);
    return false;
  }
  // Zeroed past the copy for a whole hash's length, so that a hash cut short
  // compares against NULs rather than against whatever follows the buffer.
  char stored[kJoinLimit + kHashChars + 1] = {};
  // The credentials are not empty, so skipping the first character reaches at most their NUL. Up
  // to 255 characters are copied; a '#' in the last place puts the hash at index 255, and
  // comparing 64 characters from there ends at 318, inside the 321 bytes.
  memcpy(stored, credentials + 1, strlen(credentials + 1));
  char *separator = strchr(stored, '#');
  if (!separator) {
    Error::debug("Crypto_shaAuth: invalid formated credentials\n");
    return false;
  }
  *separator = 0;
  const char *storedHash = separator + 1;
  char hash[kSha256Size];
  // A failed hash skips the comparison and counts as no match.
  bool match = saltedHash(stored, password, hash) && compare(hash, storedHash, kHashChars) == 0;
  sodium_memzero(hash, sizeof hash);
  return match;
}

bool sodiumAuth(const char *password, const char *credentials) {
  ASSERT_MSG(STR_DEF(password), "The password is missing or empty");
  ASSERT_MSG(STR_DEF(credentials), "The stored credentials are missing or empty");
  // Repeats the hash with the salt and limits found in the string; a malformed string fails like a
  // wrong password.
  return crypto_pwhash_str_verify(credentials, password, strlen(password)) == 0;
}

int compare(const void *a, const void *b, size_t len) {
  // Without this test a length of 0 would compare as equal.
  if (!a || !b || len == 0) return -1;
  return sodium_memcmp(a, b, len) == 0 ? 0 : -1;
}

char *sessionId(char *id) {
  ASSERT_MSG(id, "The result buffer is missing");
  unsigned char bytes[16];
  randomBytes(bytes, sizeof bytes);
  return toHex(bytes, sizeof bytes, id);
}

char *random(char *id) { return sessionId(id); }

char *uuid(char *id) {
  ASSERT_MSG(id, "The result buffer is missing");
  unsigned char bytes[16];
  randomBytes(bytes, sizeof bytes);
  // Keeps six random bits and sets the top two to 10, the UUID variant: 0xff becomes 0xbf and 0x00
  // becomes 0x80, so the fourth group starts with 8, 9, a or b.
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  uint32_t first;
  uint16_t second, third;
  memcpy(&first, bytes, 4);
  memcpy(&second, bytes + 4, 2);
  memcpy(&third, bytes + 6, 2);
  // The version is set in the number, not in its bytes, so the 4 is printed first whatever the
  // machine's byte order: 0xabcd becomes 0x4bcd.
  third = static_cast<uint16_t>((third & 0x0fff) | 0x4000);
  snprintf(id, kUuidSize, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", first, second, third,
           bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return id;
}

void macKey(unsigned char *key) {
  ASSERT_MSG(key, "The key buffer is missing");
  randomBytes(key, kMacKeySize);
}

char *mac(const unsigned char *key, size_t keyLength, const char *text, size_t length,
          char *result) {
  ASSERT_MSG(key, "The key is missing");
  ASSERT_MSG(text, "The text to sign is missing");
  ASSERT_MSG(result, "The result buffer is missing");
  crypto_auth_hmacsha256_state state;
  unsigned char value[crypto_auth_hmacsha256_BYTES];
  static_assert(2 * crypto_auth_hmacsha256_BYTES < kMacSize);
  // The key may have any length, and the text may hold NULs because its length is given.
  crypto_auth_hmacsha256_init(&state, key, keyLength);
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char *>(text), length);
  crypto_auth_hmacsha256_final(&state, value);
  // The state is derived from the key, so it is wiped like one.
  sodium_memzero(&state, sizeof state);
  return toHex(value, sizeof value, result);
}

void wipe(void *buffer, size_t length) noexcept {
  if (buffer) sodium_memzero(buffer, length);
}

}  // namespace yurn::Crypto
