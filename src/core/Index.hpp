#pragma once
// A small sort index: pointers to objects it does not own, kept in the order
// they were put in and sorted in place, by one of its two comparators, only
// when it is mapped. Keeping it current costs one append or one shift per
// change. No lock: its users guard it (the host list, each host's services,
// the system notices).
//
// An owner that tells the index of every object it may change (touch(), or
// touchAll() for many) spares each walk a pass over every object: a walk in
// the direction of the one before re-sorts only the objects touched since.
// Without touches every walk compares each object with its neighbour.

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
  // Whether the owner tells of every change (touch) or the walk finds them.
  enum class Changes { Found, Told };

  // An empty index with room for capacity objects. Raises AssertException
  // for a missing comparator or a negative capacity.
  Index(Compare ascending, Compare descending, int capacity = kGrowth,
        Changes changes = Changes::Found)
      : ascending_(std::move(ascending)),
        descending_(std::move(descending)),
        capacity_(capacity),
        told_(changes == Changes::Told) {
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
    touch(object);  // appended out of its place
  }
  // Removes the first slot holding this very object, keeping the order of
  // the rest; nothing when it is not held.
  void remove(const T *object) {
    auto slot = std::find(slots_.begin(), slots_.end(), object);
    // The rest keep their order; a touch left behind only names no slot.
    if (slot != slots_.end()) slots_.erase(slot);
  }
  // For an index whose changes are told: object, held by the index, may
  // have changed its place since the last walk. One touch before the change
  // is enough until the next walk.
  void touch(const T *object) {
    if (!sorted_) return;
    // Past a share of the objects a whole sort is as quick.
    if (touched_.size() >= slots_.size() / 8 + 16) return touchAll();
    touched_.push_back(object);
  }
  // Every object may have changed its place.
  void touchAll() {
    sorted_ = false;
    touched_.clear();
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
    auto less = [&](const T *a, const T *b) { return compare(*a, *b) < 0; };
    if (told_ && sorted_ && direction_ == direction)
      place(less);
    else
      sort(less);
    touched_.clear();
    sorted_ = told_;
    direction_ = direction;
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

  // The slots stand in the order of the last walk but for the touched
  // objects: those alone are taken out, sorted and put back each in its
  // place, found by a binary search among the others.
  template <typename Less>
  void place(const Less &less) {
    if (touched_.empty()) return;
    std::less<const T *> address;
    std::sort(touched_.begin(), touched_.end(), address);
    std::vector<T *> kept;
    std::vector<T *> moved;
    kept.reserve(slots_.size());
    for (T *slot : slots_)
      (std::binary_search(touched_.begin(), touched_.end(), slot, address) ? moved : kept)
          .push_back(slot);
    std::sort(moved.begin(), moved.end(), less);
    // Built aside: a comparator that throws leaves the slots and the touches
    // as they were.
    std::vector<T *> placed;
    placed.reserve(capacity_);
    auto from = kept.begin();
    for (T *object : moved) {
      auto at = std::upper_bound(from, kept.end(), object, less);
      placed.insert(placed.end(), from, at);
      placed.push_back(object);
      from = at;
    }
    placed.insert(placed.end(), from, kept.end());
    slots_.swap(placed);
  }

  Compare ascending_;
  Compare descending_;
  int capacity_;
  std::vector<T *> slots_;
  const bool told_;
  // For a told index: the slots stand sorted in direction_ but for the
  // objects in touched_.
  bool sorted_ = false;
  SortDirection direction_ = SortDirection::Ascending;
  std::vector<const T *> touched_;
};

}  // namespace ostrane
