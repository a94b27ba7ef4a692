#pragma once
// Random bytes and numbers from the kernel's random source.

#include <cstddef>
#include <cstdint>

namespace yurn::Random {

// Fills buffer with n random bytes; false when they could not be drawn.
bool bytes(void *buffer, size_t n);
// A random 64-bit number.
uint64_t number();

}  // namespace yurn::Random
