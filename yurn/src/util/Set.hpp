#pragma once
// A set of members in a hash table whose compare and hash functions come from
// the caller, sized once from a hint like a Table, with set algebra producing
// new sets. Members are pointers the set never copies or frees. A set lives on
// the heap or in an Arena. Walks (map, next, members) share one order, the
// set's own. No lock: modules sharing a set guard it.

#include <algorithm>
#include <functional>
#include <ranges>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/Table.hpp"

namespace yurn {

template <typename T>
class Set {
  static_assert(std::is_pointer_v<T>, "set members are pointers");

 public:
  using Compare = int (*)(T, T);  // 0 when equal
  using Hash = unsigned (*)(T);

  // An empty set with the bucket count the hint gives, on the heap or in
  // arena. Raises AssertException for a negative hint or a missing function.
  Set(int hint, Compare cmp, Hash hash, Arena *arena = nullptr)
      : arena_(arena),
        cmp_(cmp),
        hash_(hash),
        buckets_(detail::setBuckets(hint)),
        slots_(buckets_, SlotHash{hash}, SlotEqual{cmp}, detail::memory(arena)),
        spare_(arena) {
    ASSERT_MSG(hint >= 0, "The size hint %d is negative", hint);
    ASSERT_MSG(cmp, "The compare function is missing");
    ASSERT_MSG(hash, "The hash function is missing");
    slots_.max_load_factor(detail::kNoRehash);
  }
  // The moved-from set is empty; the new set's walk starts afresh.
  Set(Set &&other) noexcept
      : arena_(other.arena_),
        cmp_(other.cmp_),
        hash_(other.hash_),
        buckets_(other.buckets_),
        slots_(std::move(other.slots_)),
        spare_(std::move(other.spare_)) {
    other.walk_.rewind();
  }
  Set(const Set &) = delete;
  Set &operator=(const Set &) = delete;

  // True if a member equal to member is present. Raises AssertException
  // for a null member.
  bool member(T member) const {
    ASSERT_MSG(member, "The member is missing");
    return slots_.contains(Slot{member});
  }
  // Adds member; an equal member already present is replaced by it. Raises
  // AssertException for a null member.
  void put(T member) {
    ASSERT_MSG(member, "The member is missing");
    stamp_++;
    if (auto slot = slots_.find(Slot{member}); slot != slots_.end()) {
      slot->member = member;
      return;
    }
    if (auto node = spare_.take()) {
      node.value().member = member;
      slots_.insert(std::move(node));
    } else {
      slots_.insert(Slot{member});
    }
  }
  // Removes the member equal to member and returns the one that was stored,
  // or nullptr. Counts as a change either way. A walk by next() goes on with
  // the member after the removed one. Raises AssertException for a null
  // member.
  T remove(T member) {
    ASSERT_MSG(member, "The member is missing");
    stamp_++;
    auto slot = slots_.find(Slot{member});
    if (slot == slots_.end()) return nullptr;
    T stored = slot->member;
    walk_.erasing(slot);
    spare_.keep(slots_.extract(slot));
    return stored;
  }
  int length() const { return static_cast<int>(slots_.size()); }

  // apply(member) for every member. Raises AssertException without apply,
  // and "The set changed while it was walked" as soon as a call has put or
  // removed.
  void map(const std::function<void(T)> &apply) const {
    ASSERT_MSG(apply, "The function to apply is missing");
    unsigned stamp = stamp_;
    for (const Slot &slot : slots_) {
      apply(slot.member);
      if (stamp_ != stamp) THROW(AssertException, "The set changed while it was walked");
    }
  }
  // The next member of the walk; nullptr after the last (until rewind) and
  // for an empty set.
  T next() {
    auto slot = walk_.next(slots_);
    return slot == slots_.end() ? nullptr : slot->member;
  }
  // Restarts the walk of next() at the first member.
  void rewind() { walk_.rewind(); }
  // The members, for range-for.
  auto members() const {
    return slots_ | std::views::transform([](const Slot &slot) { return slot.member; });
  }

  // The bucket count chosen from the hint.
  int buckets() const { return buckets_; }
  // Removed members' nodes kept for reuse.
  int spare() const { return spare_.size(); }

  // Set algebra. A null pointer stands for the empty set; two null pointers
  // raise AssertException "Both sets are missing". Two sets must share
  // compare function, hash function and arena, else AssertException "The sets
  // differ in their compare function, hash function or arena". The
  // result lives where the first set present lives and uses its functions.

  // The members of both (s's replaced by equal members of t).
  static Set unite(const Set *s, const Set *t) {
    if (s == nullptr || t == nullptr) return copyOfPresent(s, t);
    requireShared(*s, *t);
    Set set = copy(*s, std::max(s->buckets_, t->buckets_));
    for (const Slot &slot : t->slots_) set.put(slot.member);
    return set;
  }
  // The members present in both (those of the smaller set).
  static Set inter(const Set *s, const Set *t) {
    if (s == nullptr) {
      ASSERT_MSG(t, "Both sets are missing");
      return Set(t->buckets_, t->cmp_, t->hash_, t->arena_);
    }
    if (t == nullptr) return Set(s->buckets_, s->cmp_, s->hash_, s->arena_);
    requireShared(*s, *t);
    Set set(std::min(s->buckets_, t->buckets_), s->cmp_, s->hash_, s->arena_);
    // The larger set is searched for each member of the smaller.
    if (s->length() < t->length()) std::swap(s, t);
    for (const Slot &slot : t->slots_)
      if (s->member(slot.member)) set.put(slot.member);
    return set;
  }
  // The members of t that are not in s.
  static Set minus(const Set *t, const Set *s) {
    if (t == nullptr) {
      ASSERT_MSG(s, "Both sets are missing");
      return Set(s->buckets_, s->cmp_, s->hash_, s->arena_);
    }
    if (s == nullptr) return copy(*t, t->buckets_);
    requireShared(*s, *t);
    Set set(std::min(s->buckets_, t->buckets_), t->cmp_, t->hash_, t->arena_);
    addMissing(set, *t, *s);
    return set;
  }
  // The members present in exactly one of the two.
  static Set diff(const Set *s, const Set *t) {
    if (s == nullptr || t == nullptr) return copyOfPresent(s, t);
    requireShared(*s, *t);
    Set set(std::min(s->buckets_, t->buckets_), s->cmp_, s->hash_, s->arena_);
    addMissing(set, *t, *s);
    addMissing(set, *s, *t);
    return set;
  }

 private:
  // The member may change to an equal one in place (put), which leaves its
  // hash and its place in the table as they are.
  struct Slot {
    mutable T member;
  };
  struct SlotHash {
    Hash hash;
    size_t operator()(const Slot &slot) const { return hash(slot.member); }
  };
  struct SlotEqual {
    Compare cmp;
    bool operator()(const Slot &a, const Slot &b) const { return cmp(a.member, b.member) == 0; }
  };
  using Slots = std::pmr::unordered_set<Slot, SlotHash, SlotEqual>;

  static Set copy(const Set &source, int hint) {
    Set set(hint, source.cmp_, source.hash_, source.arena_);
    for (const Slot &slot : source.slots_) set.put(slot.member);
    return set;
  }
  // With one of s and t null (the empty set), a copy of the other: what their
  // union and their difference then are. Raises AssertException when both are
  // null.
  static Set copyOfPresent(const Set *s, const Set *t) {
    if (s == nullptr) {
      ASSERT_MSG(t, "Both sets are missing");
      return copy(*t, t->buckets_);
    }
    return copy(*s, s->buckets_);
  }
  // Puts into set the members of from that are not in other.
  static void addMissing(Set &set, const Set &from, const Set &other) {
    for (const Slot &slot : from.slots_)
      if (!other.member(slot.member)) set.put(slot.member);
  }
  static void requireShared(const Set &s, const Set &t) {
    if (!(s.cmp_ == t.cmp_ && s.hash_ == t.hash_ && s.arena_ == t.arena_))
      THROW(AssertException, "The sets differ in their compare function, hash function or arena");
  }

  Arena *arena_;
  Compare cmp_;
  Hash hash_;
  int buckets_;
  Slots slots_;
  detail::SpareNodes<Slots> spare_;
  // Raised by every put and remove so that map() notices its callback's.
  unsigned stamp_ = 0;
  detail::Walk<Slots> walk_;
};

}  // namespace yurn
