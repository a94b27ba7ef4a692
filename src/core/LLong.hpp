#pragma once
// Compare and hash functions for tables and caches keyed by a pointer to a
// 64-bit integer: the ids of hosts, services, groups, users, formats and
// names (yurn::Table, yurn::Cache). Pure; any thread.

#include <cstdint>

namespace ostrane::LLong {

// 0 when *a equals *b, 1 otherwise: equality only, no order.
int cmp(const int64_t *a, const int64_t *b) noexcept;
// The low 32 bits of *key.
unsigned hash(const int64_t *key) noexcept;

}  // namespace ostrane::LLong
