// Proofs of login forms: which texts hold for which id and when, that a
// proof serves one login, and that the record of logins stays bounded.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.hpp"
#include "kernel/LoginProof.hpp"
#include "system/Crypto.hpp"

using namespace yurn;
using namespace yurn::test;

namespace {

const auto *started = beforeAllTests(Crypto::start);

constexpr const char *kId = "0123456789abcdef0123456789abcdef";
constexpr const char *kOtherId = "fedcba9876543210fedcba9876543210";
constexpr int64_t kIssued = 1'800'000'000;
constexpr int64_t kMaxAge = 900;

// text with its character at from the end (1: the last) changed.
std::string altered(std::string text, size_t from) {
  char &c = text[text.size() - from];
  c = c == '0' ? '1' : '0';
  return text;
}

TEST(LoginProof, AProofHoldsForItsIdOnlyWhileYoungerThanTheAgeGiven) {
  LoginProof proofs;
  const std::string proof = proofs.issue(kId, kIssued);
  ASSERT_EQ(proof.rfind(std::to_string(kIssued) + ".", 0), 0u) << proof;
  ASSERT_EQ(proof.size(), std::to_string(kIssued).size() + 1 + 64) << proof;
  const std::string mac = proof.substr(proof.find('.') + 1);
  std::string upper = mac;
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, mac);
  struct Case {
    const char *name;
    std::string id;
    std::string proof;
    int64_t now;
    bool holds;
  } cases[] = {
      {"at once", kId, proof, kIssued, true},
      {"a second before its age", kId, proof, kIssued + kMaxAge - 1, true},
      {"at its age", kId, proof, kIssued + kMaxAge, false},
      {"long after", kId, proof, kIssued + 100 * kMaxAge, false},
      {"before it was issued", kId, proof, kIssued - 1, false},
      {"for another id", kOtherId, proof, kIssued, false},
      {"for an empty id", "", proof, kIssued, false},
      {"its MAC altered", kId, altered(proof, 1), kIssued, false},
      {"its MAC in capitals", kId, std::to_string(kIssued) + "." + upper, kIssued, false},
      // A later issue time under the same MAC would stretch its life.
      {"its time altered", kId, std::to_string(kIssued + 1) + "." + mac, kIssued + 1, false},
      {"its time with a leading zero", kId, "0" + proof, kIssued, false},
      {"its time signed", kId, "+" + proof, kIssued, false},
      {"without its time", kId, "." + mac, kIssued, false},
      {"without its MAC", kId, std::to_string(kIssued) + ".", kIssued, false},
      {"its MAC cut", kId, proof.substr(0, proof.size() - 1), kIssued, false},
      {"its MAC longer", kId, proof + "0", kIssued, false},
      {"the MAC alone", kId, mac, kIssued, false},
      {"empty", kId, "", kIssued, false},
      {"a dot", kId, ".", kIssued, false},
      {"a time of 19 digits", kId, std::string(19, '9') + "." + mac, kIssued, false},
      {"a long text", kId, std::string(4096, '1') + "." + mac, kIssued, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(proofs.vouches(c.id, c.proof, kMaxAge, c.now), c.holds) << c.name;
  // Nothing above used it up.
  EXPECT_TRUE(proofs.vouches(kId, proof, kMaxAge, kIssued + 1));
}

TEST(LoginProof, ProofsHoldOnlyWithTheKeyThatMadeThem) {
  LoginProof one, other;
  const std::string proof = one.issue(kId, kIssued);
  EXPECT_NE(other.issue(kId, kIssued), proof);
  EXPECT_FALSE(other.vouches(kId, proof, kMaxAge, kIssued));
  // One that never issued a proof has no key to check one with.
  LoginProof unused;
  EXPECT_FALSE(unused.vouches(kId, proof, kMaxAge, kIssued));
  EXPECT_TRUE(one.vouches(kId, proof, kMaxAge, kIssued));
}

TEST(LoginProof, AProofServesOneLogin) {
  LoginProof proofs;
  const std::string early = proofs.issue(kId, kIssued);
  const std::string late = proofs.issue(kId, kIssued + 10);
  const std::string other = proofs.issue(kOtherId, kIssued);
  EXPECT_TRUE(proofs.redeem(kId, late, kMaxAge, kIssued + 20));
  // Every proof of the id, issued before, holds no more.
  EXPECT_FALSE(proofs.redeem(kId, late, kMaxAge, kIssued + 21));
  EXPECT_FALSE(proofs.vouches(kId, early, kMaxAge, kIssued + 21));
  EXPECT_TRUE(proofs.vouches(kOtherId, other, kMaxAge, kIssued + 21));
  // A login through the session itself retires its id as well.
  proofs.retire(kOtherId, kMaxAge, kIssued + 30);
  EXPECT_FALSE(proofs.vouches(kOtherId, other, kMaxAge, kIssued + 31));
  // A refused proof uses nothing up.
  const std::string third = proofs.issue("aaaabbbbccccddddaaaabbbbccccdddd", kIssued);
  EXPECT_FALSE(
      proofs.redeem("aaaabbbbccccddddaaaabbbbccccdddd", altered(third, 2), kMaxAge, kIssued + 1));
  EXPECT_TRUE(proofs.redeem("aaaabbbbccccddddaaaabbbbccccdddd", third, kMaxAge, kIssued + 1));
}

// The record of logins holds an id while its proofs could hold, and at most
// kRetiredLimit of them, whatever the number of logins.
TEST(LoginProof, TheRecordOfLoginsStaysBounded) {
  LoginProof proofs;
  auto idOf = [](size_t n) {
    std::string id = std::to_string(n);
    return std::string(32 - id.size(), 'a') + id;
  };
  const std::string first = proofs.issue(idOf(0), kIssued);
  proofs.retire(idOf(0), kMaxAge, kIssued);
  for (size_t n = 1; n < LoginProof::kRetiredLimit; n++) proofs.retire(idOf(n), kMaxAge, kIssued);
  EXPECT_FALSE(proofs.vouches(idOf(0), first, kMaxAge, kIssued + 1));
  // One more forgets the oldest, early.
  proofs.retire(idOf(LoginProof::kRetiredLimit), kMaxAge, kIssued);
  EXPECT_TRUE(proofs.vouches(idOf(0), first, kMaxAge, kIssued + 1));
}

// Posts showing one proof at once: exactly one of them signs in.
TEST(LoginProof, OfPostsShowingOneProofAtOnceOneIsVouchedFor) {
  LoginProof proofs;
  const std::string proof = proofs.issue(kId, kIssued);
  std::atomic<int> vouched{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> posts;
  for (int i = 0; i < 8; i++)
    posts.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (proofs.redeem(kId, proof, kMaxAge, kIssued + 1)) vouched++;
    });
  go = true;
  for (std::thread &post : posts) post.join();
  EXPECT_EQ(vouched.load(), 1);
}

}  // namespace
