/*
 * Compares whole 64-bit keys but hashes the low half: 1 and 4294967297 both hash to 1, and cmp
 * separates them.
 */
#include "core/LLong.hpp"

namespace ostrane::LLong {

int cmp(const int64_t *a, const int64_t *b) noexcept { return *a != *b; }

unsigned hash(const int64_t *key) noexcept { return static_cast<unsigned>(*key); }

}  // namespace ostrane::LLong
