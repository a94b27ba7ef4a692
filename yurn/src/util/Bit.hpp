#pragma once
// A set of unsigned 64-bit integers kept in a Judy1 bit array: sparse members
// of any size (host ids, name ids, permission bits) without sizing anything in
// advance. Membership, ordered walks and set algebra. No lock: callers guard a
// shared set with their own.

#include <cstdint>

namespace yurn {

class Bit {
 public:
  Bit() noexcept = default;
  ~Bit() { clear(); }
  Bit(const Bit &) = delete;
  Bit &operator=(const Bit &) = delete;
  // The moved-from set is empty and rewound.
  Bit(Bit &&other) noexcept;
  Bit &operator=(Bit &&other) noexcept;

  // Removes every member; the walk's position stays where it was.
  void clear() noexcept;
  // Adds n; true if it was not yet a member. Raises MemoryException "Judy1Set".
  bool put(uint64_t n);
  bool member(uint64_t n) const noexcept;
  // Removes n; true if it was a member. Raises MemoryException "Judy1Unset".
  bool remove(uint64_t n);
  uint64_t length() const noexcept;

  // apply(member) for every member in ascending order.
  template <typename Apply>
  void map(Apply &&apply) const {
    uint64_t n = 0;
    for (bool found = first(n); found; found = after(n)) apply(n);
  }
  // apply(member) for every member in descending order.
  template <typename Apply>
  void rmap(Apply &&apply) const {
    uint64_t n = UINT64_MAX;
    for (bool found = last(n); found; found = before(n)) apply(n);
  }

  // Restarts the walk of next() at the smallest member.
  void rewind() noexcept {
    cursor_ = 0;
    started_ = false;
  }
  // The next member in ascending order, or -1 when there is none (and on every
  // later call until rewind). A member is returned once: members put below the
  // last one returned do not appear. Members above INT64_MAX come back
  // negative, so UINT64_MAX cannot be told from the end.
  int64_t next() noexcept;

  // A null pointer stands for the empty set in the comparisons and the algebra.
  // True if s is a proper subset of t. Raises AssertException "Both bit sets are
  // missing" when both are null.
  static bool lt(const Bit *s, const Bit *t);
  // True if both hold the same members; true for two null pointers.
  static bool eq(const Bit *s, const Bit *t) noexcept;
  // New sets of the members of s or t, of both, of s but not t, and of exactly
  // one of them. Raise AssertException "Both bit sets are missing" when both are
  // null, and MemoryException "Judy1Set".
  static Bit union_(const Bit *s, const Bit *t);
  static Bit inter(const Bit *s, const Bit *t);
  static Bit minus(const Bit *s, const Bit *t);
  static Bit diff(const Bit *s, const Bit *t);

 private:
  // Judy1 steps: the member at or after (or before) n, or strictly after
  // (before) it; they store it in n and say whether there was one.
  bool first(uint64_t &n) const noexcept;
  bool after(uint64_t &n) const noexcept;
  bool last(uint64_t &n) const noexcept;
  bool before(uint64_t &n) const noexcept;
  static Bit copy(const Bit *s);
  // Every member of s is in t.
  static bool within(const Bit &s, const Bit &t) noexcept;

  void *array_ = nullptr;  // the Judy1 array; null while empty
  uint64_t cursor_ = 0;    // the member next() returned last
  bool started_ = false;   // whether next() has returned a member since rewind
};

}  // namespace yurn
