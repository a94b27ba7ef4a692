/*
 * Builds each login message in a scratch buffer by chaining put() calls, encodes it as Base64 and
 * wipes the scratch. plain() works on the stack and fills the caller's buffer; xoauth2() sizes
 * heap memory to its arguments and returns a new string.
 */
#include "system/SASL.hpp"

#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "exceptions/Exception.hpp"
#include "system/Base64.hpp"
#include "util/Mem.hpp"

namespace yurn::SASL {

namespace {

// Its encoding, 256 characters and a NUL, fills kPlainSize.
constexpr size_t kPlainLimit = 192;
static_assert(Base64::encodedSize(kPlainLimit) == kPlainSize);

// Appends n bytes at p and returns the position after them.
char *put(char *p, const void *data, size_t n) {
  memcpy(p, data, n);
  return p + n;
}

}  // namespace

char *plain(const char *uname, const char *password, char *result) {
  ASSERT_MSG(uname, "The user name is missing");
  ASSERT_MSG(password, "The password is missing");
  ASSERT_MSG(result, "The result buffer is missing");
  size_t user = strlen(uname), secret = strlen(password);
  // The 2 counts the NUL before each part. put() checks no bounds, so this must come before any
  // copying.
  if (user + secret + 2 > kPlainLimit)
    THROW(AssertException, "%s",
          "SASL PLAIN authentication failed -- username or password too long");
  char message[kPlainLimit];
  char *p = message;
  *p++ = 0;
  p = put(p, uname, user);
  *p++ = 0;
  p = put(p, password, secret);
  Base64::encode(result, message, static_cast<size_t>(p - message));
  // Unlike a plain memset, this wipe is not optimised away although message is never read again.
  sodium_memzero(message, sizeof message);
  return result;
}

char *xoauth2(const char *user, const char *token) {
  ASSERT_MSG(user, "The user name is missing");
  ASSERT_MSG(token, "The token is missing");
  static constexpr char kUser[] = "user=", kAuth[] = "\001auth=Bearer ", kEnd[] = "\001\001";
  // The 3 takes off the terminators sizeof counts: 6 + 14 + 3 - 3 adds 20 bytes to user and token.
  size_t length = strlen(user) + strlen(token) + sizeof kUser + sizeof kAuth + sizeof kEnd - 3;
  // Also wipes the clear text when the second ALLOC raises.
  struct Wipe {
    size_t size;
    void operator()(char *p) const {
      sodium_memzero(p, size);
      Mem::free(p);
    }
  };
  std::unique_ptr<char, Wipe> message(static_cast<char *>(ALLOC(static_cast<int64_t>(length))),
                                      Wipe{length});
  char *p = message.get();
  p = put(p, kUser, sizeof kUser - 1);
  p = put(p, user, strlen(user));
  p = put(p, kAuth, sizeof kAuth - 1);
  p = put(p, token, strlen(token));
  put(p, kEnd, sizeof kEnd - 1);
  auto *encoded = static_cast<char *>(ALLOC(static_cast<int64_t>(Base64::encodedSize(length))));
  Base64::encode(encoded, message.get(), length);
  return encoded;
}

}  // namespace yurn::SASL
