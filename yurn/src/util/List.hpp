#pragma once
// A sequence of values: queue (append, then pop from the front), stack (push
// and pop at the front) and plain collection. A list lives on the heap or in an
// Arena, its nodes and arrays too. Nodes taken out (pop, remove, clear) stay
// with the list and serve later insertions, so a churning queue allocates only
// to grow. The list never copies or frees what its values point to. No lock:
// the owner serialises access.

#include <algorithm>
#include <functional>
#include <list>
#include <memory_resource>
#include <optional>
#include <type_traits>
#include <vector>

#include "exceptions/Exception.hpp"
#include "util/Arena.hpp"

namespace yurn {

template <typename T>
class List {
 public:
  // What pop, find and remove give back: the value, or nullptr (for pointer
  // values) or an empty optional when there is none.
  using Result = std::conditional_t<std::is_pointer_v<T>, T, std::optional<T>>;
  using const_iterator = typename std::pmr::list<T>::const_iterator;

  // An empty list whose nodes come from arena, or from the heap when null.
  explicit List(Arena *arena = nullptr) : values_(memory(arena)), spare_(memory(arena)) {}
  List(const List &) = delete;
  List &operator=(const List &) = delete;

  // Inserts value at the front.
  void push(T value) { insert(values_.begin(), value); }
  // Inserts value at the back.
  void append(T value) { insert(values_.end(), value); }
  // Removes the front value and returns it; none, and no change, when empty.
  Result pop() {
    if (values_.empty()) return Result{};
    Result value = values_.front();
    release(values_.begin());
    return value;
  }
  // The first value from the front for which predicate is true, or none.
  // Raises AssertException without a predicate.
  Result find(const std::function<bool(T)> &predicate) const {
    ASSERT_MSG(predicate, "The predicate is missing");
    for (const T &value : values_)
      if (predicate(value)) return value;
    return Result{};
  }
  // Removes the first occurrence of value (the same pointer) and returns it;
  // none when absent, and for a null pointer.
  Result remove(T value) {
    if constexpr (std::is_pointer_v<T>) {
      if (value == nullptr) return nullptr;
    }
    auto at = std::find(values_.begin(), values_.end(), value);
    if (at == values_.end()) return Result{};
    release(at);
    return value;
  }
  // Appends every value of other in order; other does not change. A list
  // added to itself does not change either.
  void cat(const List &other) {
    if (&other == this) return;
    for (const T &value : other.values_) append(value);
  }
  // Reverses the order in place.
  void reverse() {
    values_.reverse();
    stamp_++;  // a walk over the old order would go astray
  }
  // Empties the list, keeping its nodes for reuse.
  void clear() {
    spare_.splice(spare_.begin(), values_);
    stamp_++;  // a walk in progress would continue over the kept nodes
  }
  int length() const { return static_cast<int>(values_.size()); }

  // apply(value) for every value from the front. Raises AssertException
  // without apply, and "The list changed while it was walked" as soon as a
  // call has changed the list.
  void map(const std::function<void(T)> &apply) const {
    ASSERT_MSG(apply, "The function to apply is missing");
    unsigned stamp = stamp_;
    for (const T &value : values_) {
      apply(value);
      if (stamp_ != stamp) THROW(AssertException, "The list changed while it was walked");
    }
  }
  // The values in order, in the list's arena or on the heap.
  std::pmr::vector<T> toArray() const {
    return std::pmr::vector<T>(values_.begin(), values_.end(), values_.get_allocator());
  }

  const_iterator begin() const { return values_.begin(); }
  const_iterator end() const { return values_.end(); }

 private:
  using iterator = typename std::pmr::list<T>::iterator;

  static std::pmr::memory_resource *memory(Arena *arena) {
    return arena ? static_cast<std::pmr::memory_resource *>(arena)
                 : std::pmr::get_default_resource();
  }
  void insert(const_iterator at, T value) {
    if (spare_.empty()) {
      values_.insert(at, value);
    } else {
      spare_.front() = value;
      values_.splice(at, spare_, spare_.begin());
    }
    stamp_++;
  }
  void release(iterator at) {
    spare_.splice(spare_.begin(), values_, at);
    stamp_++;
  }

  std::pmr::list<T> values_;
  std::pmr::list<T> spare_;  // nodes kept for reuse, without limit
  // Raised by every change so that map() notices changes made by its callback.
  unsigned stamp_ = 0;
};

}  // namespace yurn
