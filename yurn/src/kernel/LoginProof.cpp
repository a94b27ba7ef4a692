/*
 * Issues and checks keyed proofs that tie a session id to the time its login form was sent.
 * Nothing is stored per proof: checking computes the MAC again from the id and the time in the
 * proof. Only ids whose login succeeded are remembered, in a set for lookup and a queue for expiry
 * that must hold the same ids.
 */
#include "kernel/LoginProof.hpp"

#include "exceptions/Exception.hpp"
#include "log/Error.hpp"

namespace yurn {

namespace {

// kMacSize counts the terminating zero, which a proof does not carry.
constexpr size_t kMacChars = Crypto::kMacSize - 1;
// Digits of an issue time: up to 18 fit an int64_t whatever they are.
constexpr size_t kMaxTimeDigits = 18;

// The issue time of a proof's text, or -1 when it is not 1 to 18 digits.
int64_t issuedOf(std::string_view digits) {
  if (digits.empty() || digits.size() > kMaxTimeDigits) return -1;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

LoginProof::~LoginProof() { Crypto::wipe(key_, sizeof key_); }

bool LoginProof::keyed() {
  // A failed draw leaves keyed_ false, so the next issue() tries again.
  if (keyed_) return true;
  try {
    Crypto::macKey(key_);
    keyed_ = true;
  } catch (const IOException &e) {
    Error::error("Cannot draw a key for login proofs -- %s\n", e.message());
  }
  return keyed_;
}

std::string LoginProof::macOf(std::string_view id, std::string_view issued) {
  std::string text;
  text.reserve(id.size() + 1 + issued.size());
  text.append(id).append(".").append(issued);
  char mac[Crypto::kMacSize];
  Crypto::mac(key_, sizeof key_, text.data(), text.size(), mac);
  return mac;
}

std::string LoginProof::issue(std::string_view id, int64_t now) {
  std::string issued = std::to_string(now);
  std::lock_guard lock(mutex_);
  if (!keyed()) return "";
  return issued + "." + macOf(id, issued);
}

bool LoginProof::vouchesLocked(std::string_view id, std::string_view proof, int64_t maxAge,
                               int64_t now) {
  // Tests the flag without drawing a key: before the first key no proof can have been issued.
  if (!keyed_ || proof.size() > kMaxProofSize) return false;
  size_t dot = proof.find('.');
  if (dot == std::string_view::npos || proof.size() - dot - 1 != kMacChars) return false;
  std::string_view issuedText = proof.substr(0, dot);
  int64_t issued = issuedOf(issuedText);
  // With maxAge 1800, a proof issued at 1000 holds up to 2799 and fails at 2800.
  if (issued < 0 || issued > now || now - issued >= maxAge) return false;
  // The MAC covers the time as it was sent, not the parsed number, so "0100" does not pass for
  // "100".
  std::string expected = macOf(id, issuedText);
  if (Crypto::compare(expected.data(), proof.data() + dot + 1, kMacChars) != 0) return false;
  return retired_.find(std::string(id)) == retired_.end();
}

void LoginProof::retireLocked(std::string_view id, int64_t until, int64_t now) {
  // Drops expired ids from the front, and at 4096 entries also the oldest unexpired one, so the
  // insert below never exceeds the limit.
  while (!retiredOrder_.empty() &&
         (retiredOrder_.front().first <= now || retiredOrder_.size() >= kRetiredLimit)) {
    retired_.erase(*retiredOrder_.front().second);
    retiredOrder_.pop_front();
  }
  auto [entry, made] = retired_.emplace(id);
  if (!made) return;
  try {
    // The queue points at the string inside the set. Elements of an unordered_set keep their
    // address when it rehashes, so the pointer holds until the entry is erased.
    retiredOrder_.emplace_back(until, &*entry);
  } catch (...) {
    // Without its queue entry the id would never expire, so the insert is undone.
    retired_.erase(entry);
    throw;
  }
}

bool LoginProof::vouches(std::string_view id, std::string_view proof, int64_t maxAge, int64_t now) {
  std::lock_guard lock(mutex_);
  return vouchesLocked(id, proof, maxAge, now);
}

void LoginProof::retire(std::string_view id, int64_t maxAge, int64_t now) {
  std::lock_guard lock(mutex_);
  retireLocked(id, now + maxAge, now);
}

// Check and retirement share one hold of mutex_; with two, both of two simultaneous posts could
// pass the check first.
bool LoginProof::redeem(std::string_view id, std::string_view proof, int64_t maxAge, int64_t now) {
  std::lock_guard lock(mutex_);
  if (!vouchesLocked(id, proof, maxAge, now)) return false;
  retireLocked(id, now + maxAge, now);
  return true;
}

}  // namespace yurn
