#include "util/Map.hpp"

#include <time.h>
#include <unistd.h>

#include "system/Random.hpp"

namespace yurn {

namespace detail {

namespace {

struct HashKey {
  uint64_t k0, k1;
};

// Drawn once: a secret the names a client sends cannot be chosen against.
// Should the kernel refuse random bytes, the clock and the process give a key
// that is at least not known in advance.
HashKey drawKey() noexcept {
  HashKey key{};
  if (Random::bytes(&key, sizeof key)) return key;
  struct timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  key.k0 =
      static_cast<uint64_t>(now.tv_nsec) * 0x9e3779b97f4a7c15u ^ static_cast<uint64_t>(now.tv_sec);
  key.k1 =
      static_cast<uint64_t>(getpid()) * 0xbf58476d1ce4e5b9u ^ reinterpret_cast<uintptr_t>(&now);
  return key;
}

inline uint64_t rotate(uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotate(v1, 13);
    v1 ^= v0;
    v0 = rotate(v0, 32);
    v2 += v3;
    v3 = rotate(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotate(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotate(v1, 17);
    v1 ^= v2;
    v2 = rotate(v2, 32);
  }
  void absorb(uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

}  // namespace

// SipHash-1-3, a keyed hash made for tables that hold what others send, over
// the name's bytes with A-Z read as a-z.
uint64_t mapNameHash(std::string_view name) noexcept {
  static const HashKey key = drawKey();
  SipState s{key.k0 ^ 0x736f6d6570736575u, key.k1 ^ 0x646f72616e646f6du,
             key.k0 ^ 0x6c7967656e657261u, key.k1 ^ 0x7465646279746573u};
  uint64_t word = 0;
  uint64_t length = 0;
  for (unsigned char byte : name) {
    uint64_t c = byte;
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    word |= c << (8 * (length & 7));
    if ((length & 7) == 7) {
      s.absorb(word);
      word = 0;
    }
    length++;
  }
  s.absorb(word | length << 56);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace detail

// Texts are what maps hold in practice; compile them once, here.
template class Map<const char *>;

}  // namespace yurn
