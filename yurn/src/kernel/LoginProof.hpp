#pragma once
// Proofs that this server showed its login form to the browser holding a
// session id. A login form's session may give way to other sessions before
// the form is posted (every anonymous session can: a flood of clients that
// each come back once displaces the oldest, and behind a proxy all clients
// are one), and a post without its session cannot be a login. The proof stands
// for the session then: the form login hands it to the browser with the form
// and takes a post whose session has gone, but whose browser shows the proof
// of the id it sends, as a login like any other.
//
// A proof is the text "<issued>.<mac>": the time the form was issued, in
// decimal seconds, and the hex HMAC-SHA-256 of the id, a dot and that time
// under a key drawn at random on first use, which is never written anywhere
// and goes with the object. A proof holds while it is younger than the age
// its caller gives (the sessions' time-out) and serves one login: the id of
// every form login that succeeded is retired, and its proofs hold no more.
//
// Locking: mutex_ guards the key and the retired ids; every operation takes
// it and calls nothing outside while holding it, but for the error log.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "system/Crypto.hpp"
#include "system/Time.hpp"

namespace yurn {

class LoginProof {
 public:
  // Retired ids kept at most: beyond, the oldest is forgotten before its
  // time (its proofs would hold again, but only with its login's password).
  static constexpr size_t kRetiredLimit = 4096;
  // The longest proof read: 18 digits of time, the dot and the MAC.
  static constexpr size_t kMaxProofSize = 18 + 1 + 2 * 32;

  LoginProof() = default;
  // Wipes the key.
  ~LoginProof();
  LoginProof(const LoginProof &) = delete;
  LoginProof &operator=(const LoginProof &) = delete;

  // The proof for id issued at now; "" when no key can be drawn (logged
  // "Cannot draw a key for login proofs -- %s\n").
  std::string issue(std::string_view id, int64_t now = Time::now());
  // Whether proof is one that issue() made for id less than maxAge seconds
  // before now (and not after it), and id is not retired.
  bool vouches(std::string_view id, std::string_view proof, int64_t maxAge,
               int64_t now = Time::now());
  // Retires id, whose login succeeded at now: proofs for it, all issued by
  // now, hold no more. It is forgotten maxAge seconds later, when they
  // would have run out anyway.
  void retire(std::string_view id, int64_t maxAge, int64_t now = Time::now());
  // vouches() and retire() in one step: of posts showing one proof at once,
  // only one is vouched for.
  bool redeem(std::string_view id, std::string_view proof, int64_t maxAge,
              int64_t now = Time::now());

 private:
  // With mutex_ held.
  bool keyed();
  std::string macOf(std::string_view id, std::string_view issued);
  bool vouchesLocked(std::string_view id, std::string_view proof, int64_t maxAge, int64_t now);
  void retireLocked(std::string_view id, int64_t until, int64_t now);

  std::mutex mutex_;
  // Guarded by mutex_.
  bool keyed_ = false;
  unsigned char key_[Crypto::kMacKeySize] = {};
  std::unordered_set<std::string> retired_;
  // Retired ids by the time they are forgotten, in the order retired.
  std::deque<std::pair<int64_t, const std::string *>> retiredOrder_;
};

}  // namespace yurn
