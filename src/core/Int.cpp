/*
 * Equal ints hash alike, since both functions read just the value pointed to.
 */
#include "core/Int.hpp"

namespace ostrane::Int {

int cmp(const int *a, const int *b) noexcept { return *a != *b; }

unsigned hash(const int *key) noexcept { return static_cast<unsigned>(*key); }

}  // namespace ostrane::Int
