#pragma once
// A small sort index: pointers to objects it does not own, kept in the order
// they were put in and sorted in place, by one of its two comparators, only
// when it is mapped. Keeping it current costs one append or one shift per
// change. No lock: its users guard it (the host list, each host's services,
// the system notices).

#include <algorithm>
#include <functional>
#include <vector>

#include "exceptions/Exception.hpp"

namespace ostrane {

enum class SortDirection : int { Ascending = 0, Descending = 1 };

namespace detail {
// Raises AssertException for a direction that is neither of the two.
[[noreturn]] void badSortDirection(SortDirection direction);
}  // namespace detail

template <typename T>
class Index {
 public:
  // Negative, zero or positive as a sorts before, with or after b.
  using Compare = std::function<int(const T &a, const T &b)>;
  static constexpr int kGrowth = 100;

  // An empty index with room for capacity objects. Raises AssertException
  // for a missing comparator or a negative capacity.
  Index(Compare ascending, Compare descending, int capacity = kGrowth)
      : ascending_(std::move(ascending)), descending_(std::move(descending)), capacity_(capacity) {
    ASSERT_MSG(ascending_ && descending_, "A comparator of the index is missing");
    ASSERT_MSG(capacity >= 0, "The capacity %d of the index is negative", capacity);
    slots_.reserve(capacity_);
  }
  Index(const Index &) = delete;
  Index &operator=(const Index &) = delete;

  // Appends object, growing the room by kGrowth slots when it is full. The
  // same object put twice is held twice. Raises AssertException for a null
  // object.
  void put(T *object) {
    ASSERT_MSG(object, "The object to index is missing");
    if (static_cast<int>(slots_.size()) == capacity_) {
      capacity_ += kGrowth;
      slots_.reserve(capacity_);
    }
    slots_.push_back(object);
  }
  // Removes the first slot holding this very object, keeping the order of
  // the rest; nothing when it is not held.
  void remove(const T *object) {
    auto slot = std::find(slots_.begin(), slots_.end(), object);
    if (slot != slots_.end()) slots_.erase(slot);
  }
  // Sorts the objects by the direction's comparator, then calls apply for
  // each from the first. Objects that compare equal come in no fixed order.
  // apply may put or remove; the walk re-reads the count after each call.
  // Raises AssertException for another direction or without apply.
  void map(SortDirection direction, const std::function<void(T &)> &apply) {
    if (direction != SortDirection::Ascending && direction != SortDirection::Descending)
      detail::badSortDirection(direction);
    ASSERT_MSG(apply, "The function to apply is missing");
    const Compare &compare = direction == SortDirection::Ascending ? ascending_ : descending_;
    sort([&](const T *a, const T *b) { return compare(*a, *b) < 0; });
    for (size_t i = 0; i < slots_.size(); i++) apply(*slots_[i]);
  }

  int size() const { return static_cast<int>(slots_.size()); }
  // The slots allocated: the initial capacity plus kGrowth per growth.
  int capacity() const { return capacity_; }

 private:
  // The slots mostly stand in the order of the last walk, with a few objects
  // changed since: one pass keeps the objects already in order, and only the
  // others are sorted and merged back in. Worst case as a plain sort.
  template <typename Less>
  void sort(const Less &less) {
    std::vector<T *> kept;
    std::vector<T *> moved;
    kept.reserve(slots_.size());
    for (T *slot : slots_) {
      if (kept.empty() || !less(slot, kept.back())) {
        kept.push_back(slot);
      } else if (kept.size() >= 2 && !less(slot, kept[kept.size() - 2])) {
        // The one before slot is the object that moved, not slot.
        moved.push_back(kept.back());
        kept.back() = slot;
      } else {
        moved.push_back(slot);
      }
    }
    if (moved.empty()) return;
    std::sort(moved.begin(), moved.end(), less);
    std::merge(kept.begin(), kept.end(), moved.begin(), moved.end(), slots_.begin(), less);
  }

  Compare ascending_;
  Compare descending_;
  int capacity_;
  std::vector<T *> slots_;
};

}  // namespace ostrane
