#pragma once
// Compare and hash functions for tables keyed by a pointer to a 32-bit int,
// such as the statistic types of a service (yurn::Table). Pure; any thread.

namespace ostrane::Int {

// 0 when *a equals *b, 1 otherwise: equality only, no order.
int cmp(const int *a, const int *b) noexcept;
// *key's value.
unsigned hash(const int *key) noexcept;

}  // namespace ostrane::Int
