// A login post's proof cookie comes from the client: whatever its bytes, a
// text that no proof of this object's was vouches for nothing, and checking
// it uses nothing up (the proof that was issued still holds once).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/LoginProof.hpp"
#include "system/Crypto.hpp"

namespace {

constexpr const char *kId = "0123456789abcdef0123456789abcdef";
constexpr int64_t kIssued = 1'800'000'000;
constexpr int64_t kMaxAge = 900;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool started = (yurn::Crypto::start(), true);
  (void)started;
  if (size > 8192) return 0;
  std::string_view text(reinterpret_cast<const char *>(data), size);
  yurn::LoginProof proofs;
  const std::string issued = proofs.issue(kId, kIssued);
  const bool same = text == issued;
  if (proofs.vouches(kId, text, kMaxAge, kIssued + 1) != same) __builtin_trap();
  if (proofs.redeem(kId, text, kMaxAge, kIssued + 1) != same) __builtin_trap();
  if (proofs.redeem(kId, issued, kMaxAge, kIssued + 1) == same) __builtin_trap();
  return 0;
}
