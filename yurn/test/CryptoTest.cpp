/*
 * Checks the Crypto functions by the kind of answer each can give: published vectors for digests
 * and MACs, write-then-verify for stored passwords, and shape plus uniqueness for random output.
 * The helpers rebuild a stored password form from a chosen salt, which lets tests craft valid,
 * damaged and oversized credentials that shaPassword itself would not produce. They rest on
 * Crypto::sha256, which the digest vectors pin down. Two tests change process-wide state, the
 * SIGUSR1 handler and OpenSSL's random source, and put it back before they end.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "TestSupport.hpp"
#include "exceptions/Exception.hpp"
#include "system/Crypto.hpp"
#include "util/Str.hpp"

// RAND_set_rand_method is the one way to make the generator fail on purpose.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

using namespace yurn;
using namespace yurn::test;
using ::testing::HasSubstr;

namespace {

// Initialized before main, so Crypto::start is handed over before any test can run. The pointer is
// not read; it exists to give the call a place at namespace scope.
const auto *started = beforeAllTests(Crypto::start);

std::string sha256Of(const std::string &s) {
  char hex[Crypto::kSha256Size];
  // Converting to std::string copies the digest before the local buffer goes out of scope.
  return Crypto::sha256(s.c_str(), hex);
}

// A '#' form over a chosen salt, made the way the realm stores it.
std::string saltedForm(const std::string &salt, const std::string &password) {
  // Salt and password are joined first and cut to 256 characters afterwards, so a longer salt
  // leaves less room for the password: a salt of 32 leaves 224.
  return "#" + salt + "#" + sha256Of((salt + password).substr(0, 256));
}

// Whether s has the shape: 'x' stands for a lower-case hex digit, 'v' for one
// of the UUID variant digits "89ab", anything else for itself.
bool hasShape(const std::string &s, const std::string &shape) {
  // Equal sizes are required before the loop, which indexes both strings with the same i.
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    bool fits = shape[i] == 'x'   ? strchr("0123456789abcdef", s[i]) != nullptr
                : shape[i] == 'v' ? strchr("89ab", s[i]) != nullptr
                                  : s[i] == shape[i];
    // strchr also finds the terminating zero of its search string, so a zero byte in s would pass
    // as a hex digit without the second test.
    if (!fits || s[i] == 0) return false;
  }
  return true;
}

// 32 characters, the salt length shaPassword writes. In a form built on it the hash starts at
// index 1 + 32 + 1 = 34 and the whole is 98 characters long.
const std::string kSalt = "00112233445566778899aabbccddeeff";

}  // namespace

TEST(Crypto, DigestsGiveThePublishedVectorsInLowerCase) {
  struct Case {
    const char *algorithm;
    char *(*function)(const char *, char *);
    const char *input;
    const char *expected;
  } cases[] = {
      {"md5", Crypto::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"md5", Crypto::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"md5", Crypto::md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"sha1", Crypto::sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"sha1", Crypto::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha256", Crypto::sha256, "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256", Crypto::sha256, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256", Crypto::sha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.algorithm) + " of '" + c.input + "'");
    // The exact buffer size: ASan reports a write past its end.
    std::string fixed(strlen(c.expected) + 1, 'X');
    EXPECT_STREQ(c.function(c.input, fixed.data()), c.expected);
    // The lookup by name must give the same text as the direct function, so kDigestSize has to
    // hold at least the 64 digits of sha256 and the terminator.
    char named[Crypto::kDigestSize];
    EXPECT_STREQ(Crypto::digest(c.algorithm, c.input, named), c.expected);
  }
}

TEST(Crypto, DigestByNameRefusesLongAndUnknownDigests) {
  char out[Crypto::kDigestSize];
  // Two kinds of refusal are kept apart: a digest that exists but does not fit the result raises
  // an exception, while an unknown name prints a debug line and returns null.
  EXPECT_THAT(messageOf([&] { Crypto::digest("sha512", "abc", out); }), HasSubstr("too long"));
  EXPECT_THAT(messageOf([&] { Crypto::digestStream("sha512", 0, out); }), HasSubstr("too long"));
  // Starts non-null, so the null seen below can only come from the call.
  char *result = out;
  std::string printed = debugOutputOf([&] { result = Crypto::digest("nosuch", "abc", out); });
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(printed, "Crypto: digest algorithm nosuch not supported\n");
  EXPECT_EQ(Crypto::digestStream("nosuch", 0, out), nullptr);
}

TEST(Crypto, PreconditionsNameWhatIsMissing) {
  char out[Crypto::kDigestSize];
  struct Case {
    // Each row wraps its call in a closure, since the functions differ in their parameters. Empty
    // counts as missing for passwords and credentials, but an empty text is valid input for a
    // digest.
    std::function<void()> call;
    const char *message;
  } cases[] = {
      {[&] { Crypto::md5(nullptr, out); }, "text to digest"},
      {[&] { Crypto::sha1("a", nullptr); }, "result"},
      {[&] { Crypto::sha256(nullptr, out); }, "text to digest"},
      {[&] { Crypto::digest(nullptr, "a", out); }, "algorithm"},
      {[&] { Crypto::digest("md5", nullptr, out); }, "text to digest"},
      {[&] { Crypto::digestStream(nullptr, 0, out); }, "algorithm"},
      {[&] { Crypto::digestStream("md5", -1, out); }, "descriptor -1"},
      {[&] { Crypto::digestStream("md5", 0, nullptr); }, "result"},
      {[&] { Crypto::shaPassword("", out); }, "password"},
      {[&] { Crypto::shaPassword(nullptr, out); }, "password"},
      {[&] { Crypto::shaPassword("a", nullptr); }, "result"},
      {[&] { Crypto::sodiumPassword("", out); }, "password"},
      {[&] { Crypto::shaAuth("", "#a#b"); }, "password"},
      {[&] { Crypto::shaAuth("a", ""); }, "credentials"},
      {[&] { Crypto::sodiumAuth("a", nullptr); }, "credentials"},
      {[&] { Crypto::sessionId(nullptr); }, "result"},
      {[&] { Crypto::random(nullptr); }, "result"},
      {[&] { Crypto::uuid(nullptr); }, "result"},
  };
  for (const Case &c : cases) EXPECT_THAT(messageOf(c.call), HasSubstr(c.message));
}

TEST(Crypto, DigestStreamReadsAFileToItsEndAndLeavesItOpen) {
  std::string data;
  // Stops at exactly 12305 bytes, three blocks of 4096 and 17 more, so the data does not end on a
  // block boundary. The running numbers make every stretch different; a block lost, repeated or
  // swapped would change the digest.
  for (int i = 0; data.size() < 3 * 4096 + 17; i++) data += std::to_string(i) + ",";
  FILE *file = tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(fwrite(data.data(), 1, data.size(), file), data.size());
  // digestStream reads the descriptor beneath stdio, so the buffered bytes must reach the file
  // first and the shared offset must go back to the start.
  fflush(file);
  rewind(file);
  char out[Crypto::kDigestSize];
  EXPECT_STREQ(Crypto::digestStream("sha256", fileno(file), out), sha256Of(data).c_str());
  // F_GETFD fails with -1 on a closed descriptor, which shows that the caller still owns it.
  EXPECT_NE(fcntl(fileno(file), F_GETFD), -1);
  fclose(file);
}

TEST(Crypto, DigestStreamRefusesADescriptorThatCannotBeRead) {
  // A directory can be opened for reading, but read on it fails, which gives a valid descriptor
  // with a certain read error.
  int directory = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  char out[Crypto::kDigestSize];
  EXPECT_EQ(Crypto::digestStream("md5", directory, out), nullptr);
  close(directory);
}

// Input that arrives in parts on a pipe, after the reader has found it empty
// (non-blocking) or been interrupted by signals (blocking), is digested whole.
class DigestStreamOfPipe : public testing::TestWithParam<bool> {};

TEST_P(DigestStreamOfPipe, WaitsForEveryPartUntilTheEnd) {
  bool nonBlocking = GetParam();
  struct sigaction interrupt {
  }, saved{};
  interrupt.sa_handler = [](int) {};  // without SA_RESTART: read fails with EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &interrupt, &saved), 0);
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  if (nonBlocking) {
    ASSERT_EQ(fcntl(pipe[0], F_SETFL, O_NONBLOCK), 0);
  }
  const std::string parts[] = {"first part,", std::string(5000, 'x'), "last part"};
  // Taken here, in the thread that will sit in digestStream, because a signal must hit that very
  // thread to interrupt its read.
  pthread_t reader = pthread_self();
  std::thread writer([&] {
    for (const std::string &part : parts) {
      // Keeps the pipe empty for about 60 ms before each part, with a signal every 20 ms. The
      // blocking reader is interrupted in its read, and the non-blocking one finds no data.
      for (int i = 0; i < 3; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pthread_kill(reader, SIGUSR1);
      }
      ASSERT_EQ(write(pipe[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
    }
    // Closing the write end is what gives the reader its end of file; until then digestStream has
    // to keep waiting.
    close(pipe[1]);
  });
  char out[Crypto::kDigestSize];
  char *result = Crypto::digestStream("sha256", pipe[0], out);
  // The writer must be finished before the old handler returns, as a late SIGUSR1 under the
  // default action would kill the process. The fatal check on result waits until after this
  // cleanup for the same reason.
  writer.join();
  close(pipe[0]);
  sigaction(SIGUSR1, &saved, nullptr);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(std::string(result), sha256Of(parts[0] + parts[1] + parts[2]));
}

INSTANTIATE_TEST_SUITE_P(Crypto, DigestStreamOfPipe, testing::Values(false, true),
                         [](const auto &info) { return info.param ? "NonBlocking" : "Blocking"; });

TEST(Crypto, ShaPasswordWritesASaltedFormThatOnlyItsPasswordMatches) {
  char first[Crypto::kPasswordSize], second[Crypto::kPasswordSize];
  ASSERT_EQ(Crypto::shaPassword("s3cret", first), first);
  ASSERT_EQ(Crypto::shaPassword("s3cret", second), second);
  std::string form(first);
  EXPECT_TRUE(hasShape(form, "#" + std::string(32, 'x') + "#" + std::string(64, 'x'))) << form;
  // Recomputes the form from the salt found at characters 1 to 32, proving that the hash covers
  // salt and password in that order.
  EXPECT_EQ(form, saltedForm(form.substr(1, 32), "s3cret"));
  EXPECT_STRNE(first, second) << "the salt must differ from one form to the next";
  for (const char *stored : {first, second}) {
    EXPECT_TRUE(Crypto::shaAuth("s3cret", stored));
    for (const char *wrong : {"s3cre", "s3cret ", "S3cret", "x"})
      EXPECT_FALSE(Crypto::shaAuth(wrong, stored)) << wrong;
  }
}

TEST(Crypto, ShaAuthJudgesStoredForms) {
  // Index 34 skips "#", the 32 salt characters and the second "#", leaving the 64 digits of the
  // hash.
  const std::string hash = saltedForm(kSalt, "pw").substr(34);
  std::string upper = hash;
  for (char &c : upper) c = static_cast<char>(toupper(c));
  // With this salt the form is 1 + 250 + 1 + 4 = 256 characters, the longest accepted, so only
  // four hash digits fit where a full comparison would want 64.
  std::string longSalt(250, 's');
  struct Case {
    const char *name;
    std::string stored;
    bool accepted;
  } cases[] = {
      {"written form", "#" + kSalt + "#" + hash, true},
      {"empty salt", saltedForm("", "pw"), true},
      {"trailing characters ignored", "#" + kSalt + "#" + hash + "trailing", true},
      {"upper-case hash", "#" + kSalt + "#" + upper, false},
      {"hash cut short", "#" + kSalt + "#" + hash.substr(0, 63), false},
      {"other salt", "#" + std::string(32, '0') + "#" + hash, false},
      // The stored hash then lies at the end of the copy; the comparison must
      // stay inside its buffer.
      {"hash at the end of 256 characters", "#" + longSalt + "#" + hash.substr(0, 4), false},
      {"exactly 256 characters", "#" + kSalt + "#" + hash + std::string(256 - 98, 'z'), true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Crypto::shaAuth("pw", c.stored.c_str()), c.accepted) << c.name;
}

TEST(Crypto, ShaAuthRefusesMalformedFormsWithADebugMessage) {
  // 98 + 159 = 257 characters, one more than the longest form the previous test accepts. The hash
  // itself is right, so the length alone causes the refusal.
  const std::string tooLong = saltedForm(kSalt, "pw") + std::string(257 - 98, 'z');
  struct Case {
    std::string stored;
    const char *message;
  } cases[] = {
      {tooLong, "Crypto_shaAuth: invalid credentials, longer than 256\n"},
      {"#" + kSalt + sha256Of(kSalt + "pw"), "Crypto_shaAuth: invalid formated credentials\n"},
  };
  for (const Case &c : cases) {
    // Starts true, so a false afterwards must have come from shaAuth.
    bool accepted = true;
    EXPECT_EQ(debugOutputOf([&] { accepted = Crypto::shaAuth("pw", c.stored.c_str()); }),
              c.message);
    EXPECT_FALSE(accepted);
  }
}

TEST(Crypto, ShaFormHashesOnlyTheFirst224CharactersOfAPassword) {
  // 224 characters and the 32 of the salt fill the 256 that are hashed, so any tail is ignored.
  // Dropping one character changes the hashed text and must fail.
  std::string base(224, 'p');
  char stored[Crypto::kPasswordSize];
  ASSERT_NE(Crypto::shaPassword((base + "tail one").c_str(), stored), nullptr);
  EXPECT_TRUE(Crypto::shaAuth((base + "other tail").c_str(), stored));
  EXPECT_TRUE(Crypto::shaAuth(base.c_str(), stored));
  EXPECT_FALSE(Crypto::shaAuth(base.substr(1).c_str(), stored));
}

TEST(Crypto, SodiumFormIsCheckedByItsOwnParameters) {
  char stored[Crypto::kPasswordSize];
  ASSERT_EQ(Crypto::sodiumPassword("s3cret", stored), stored);
  EXPECT_EQ(stored[0], '$');
  EXPECT_TRUE(Crypto::sodiumAuth("s3cret", stored));
  EXPECT_FALSE(Crypto::sodiumAuth("s3creT", stored));
  // Text that is no sodium hash string, a '#' form included, is answered with false and not with
  // an exception.
  EXPECT_FALSE(Crypto::sodiumAuth("s3cret", "$not a hash string"));
  EXPECT_FALSE(Crypto::sodiumAuth("s3cret", "#00#00"));
}

TEST(Crypto, CompareIsZeroOnlyForEqualBytes) {
  struct Case {
    const void *a;
    const void *b;
    size_t len;
    // -1 means unequal and says nothing about order. A null pointer or a length of zero also gives
    // -1, even for identical arguments, so an empty comparison cannot pass as a match. Bytes
    // behind a zero still count, as "a\0x" against "a\0y" shows.
    int expected;
  } cases[] = {
      {"abc", "abc", 3, 0},    {"abc", "abd", 3, -1},     {"a\0x", "a\0y", 3, -1},
      {"abc", "abd", 2, 0},    {"abc", "abc", 0, -1},     {nullptr, "abc", 3, -1},
      {"abc", nullptr, 3, -1}, {nullptr, nullptr, 0, -1},
  };
  for (const Case &c : cases) EXPECT_EQ(Crypto::compare(c.a, c.b, c.len), c.expected);
  // The string comparison for secrets goes through it.
  EXPECT_EQ(Str::authcompare("secret", "secret"), 0);
  EXPECT_EQ(Str::authcompare("secret", "secreT"), -1);
}

TEST(Crypto, RandomIdentifiersAreFreshLowerCaseHex) {
  std::set<std::string> seen;
  for (auto draw : {Crypto::sessionId, Crypto::random}) {
    for (int i = 0; i < 50; i++) {
      // Exactly kIdSize bytes of filler; the resize below then cuts at the terminator that the
      // call must have written itself.
      std::string id(Crypto::kIdSize, 'X');
      ASSERT_EQ(draw(id.data()), id.data());
      id.resize(strlen(id.c_str()));
      EXPECT_TRUE(hasShape(id, std::string(32, 'x'))) << id;
      // One set serves both functions, so an id repeated between them is caught as well.
      EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
    }
  }
}

TEST(Crypto, MacGivesThePublishedHmacSha256Vectors) {
  const std::string twenty(20, '\x0b'), jefe = "Jefe", wide(131, '\xaa');
  struct Case {
    // Key and text are passed with their lengths, as raw bytes need not be printable. The wide key
    // has 131 bytes against the 64-byte block of SHA-256.
    const std::string &key;
    std::string text;
    const char *expected;
  } cases[] = {
      {twenty, "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {jefe, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the hash's block is hashed first.
      {wide, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // The exact buffer size: ASan reports a write past its end.
    std::string out(Crypto::kMacSize, 'X');
    const auto *key = reinterpret_cast<const unsigned char *>(c.key.data());
    EXPECT_STREQ(Crypto::mac(key, c.key.size(), c.text.data(), c.text.size(), out.data()),
                 c.expected);
  }
}

TEST(Crypto, MacKeysAreFreshRandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    unsigned char key[Crypto::kMacKeySize];
    Crypto::macKey(key);
    // Built with an explicit size because a random key may contain zero bytes, at which a C string
    // would end early.
    EXPECT_TRUE(seen.insert(std::string(reinterpret_cast<char *>(key), sizeof key)).second);
  }
  unsigned char secret[4] = {1, 2, 3, 4};
  Crypto::wipe(secret, sizeof secret);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(secret), 4), std::string(4, '\0'));
}

TEST(Crypto, UuidIsRandomVersion4) {
  std::set<std::string> seen;
  // Were the variant digit left fully random, a single draw would still fit one time in four; two
  // hundred draws leave such a slip practically no chance.
  for (int i = 0; i < 200; i++) {
    std::string id(Crypto::kUuidSize, 'X');
    ASSERT_EQ(Crypto::uuid(id.data()), id.data());
    id.resize(strlen(id.c_str()));
    EXPECT_TRUE(hasShape(id, "xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx")) << id;
    EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

TEST(Crypto, AFailingRandomSourceRaisesInsteadOfAnswering) {
  // Static, because OpenSSL keeps the pointer to this table rather than a copy. A return of 0 from
  // bytes reports failure.
  static RAND_METHOD failing{};
  failing.bytes = [](unsigned char *, int) { return 0; };
  failing.status = [] { return 0; };
  const RAND_METHOD *saved = RAND_get_rand_method();
  ASSERT_EQ(RAND_set_rand_method(&failing), 1);
  char out[Crypto::kPasswordSize];
  struct Case {
    const char *name;
    std::function<void()> call;
  } cases[] = {
      {"sessionId", [&] { Crypto::sessionId(out); }},
      {"random", [&] { Crypto::random(out); }},
      {"uuid", [&] { Crypto::uuid(out); }},
      {"shaPassword", [&] { Crypto::shaPassword("pw", out); }},
      {"macKey", [&] { Crypto::macKey(reinterpret_cast<unsigned char *>(out)); }},
  };
  for (const Case &c : cases) {
    // Refilled before each call, so the check below shows that a failed draw leaves the caller's
    // buffer as it was.
    strcpy(out, "untouched");
    EXPECT_TRUE(messageOf<IOException>(c.call).starts_with("Cannot draw random bytes -- "))
        << c.name;
    EXPECT_STREQ(out, "untouched") << c.name;
  }
  // The random source is shared by the whole process, so later tests would fail without this. The
  // draw that follows confirms that it works again.
  RAND_set_rand_method(saved);
  EXPECT_NE(Crypto::sessionId(out), nullptr);
}
