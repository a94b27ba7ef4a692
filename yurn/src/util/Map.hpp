#pragma once
// Names bound to lists of values, as HTTP wants for header fields and
// parameters, which may repeat. Names compare case-insensitively (ASCII);
// names are kept newest first and so are each name's values, and nothing is
// ever merged: a value put twice is held twice. A name may have no values. The
// map holds pointers only and never copies or frees names or values, so they
// must live at least as long as the map (as a rule, in the same arena). A map
// lives on the heap or in an Arena, with its nodes and arrays. No lock: a
// request's maps belong to the thread running the request.
//
// Cost: a map of more than a few names finds them through a hash index of
// their case-folded bytes, so that put, set, get and remove take constant time
// on average however many names a client sends, and a lookup among a
// request's headers compares one name, not every name; the few names of a
// small map are compared faster than one is hashed. Up to kScanLimit names
// the hash is a quick one of a few multiplications: a client who makes them
// all collide gets no more than a scan of kScanLimit names. A larger map is
// hashed again with a key drawn once per process, so that a client cannot
// choose names that fall into one bucket.

#include <concepts>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <forward_list>
#include <functional>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "exceptions/Exception.hpp"
#include "util/Arena.hpp"
#include "util/Str.hpp"
#include "util/VaCall.hpp"

namespace yurn {

namespace detail {

// The keyed hash of name with ASCII letters folded to lower case: names that
// compare equal hash alike.
uint64_t mapNameHash(std::string_view name) noexcept;

// A quick unkeyed hash of name in which names that compare equal hash alike
// (every byte is read with bit 5 set, which folds the ASCII letters and some
// other pairs of bytes together).
inline uint64_t quickMapNameHash(std::string_view name) noexcept {
  constexpr uint64_t kFold = 0x2020202020202020u;
  constexpr uint64_t kOdd = 0x9e3779b97f4a7c15u;
  const char *p = name.data();
  size_t n = name.size();
  uint64_t h = (n + 1) * kOdd;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    memcpy(&word, p, 8);
    h = (h ^ (word | kFold)) * kOdd;
    h ^= h >> 32;
  }
  if (n > 0) {
    uint64_t word = 0;
    for (size_t i = 0; i < n; i++) word |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    h = (h ^ (word | kFold)) * kOdd;
  }
  h ^= h >> 29;
  h *= kOdd;
  return h ^ (h >> 32);
}

// Whether a and b are the same name, ignoring ASCII case.
inline bool sameMapName(const char *a, const char *b) noexcept {
  for (;; a++, b++) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x != y) {
      if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
      if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
      if (x != y) return false;
    }
    if (x == 0) return true;
  }
}

// The same for a name given as a view.
inline bool sameMapName(const char *a, std::string_view b) noexcept {
  for (char c : b) {
    unsigned char x = static_cast<unsigned char>(*a++), y = static_cast<unsigned char>(c);
    if (x == 0) return false;
    if (x != y) {
      if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
      if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
      if (x != y) return false;
    }
  }
  return *a == 0;
}

}  // namespace detail

template <typename V = const char *>
class Map {
  static_assert(std::is_pointer_v<V>, "map values are pointers");

 public:
  // Names a map holds under the quick hash; beyond, it keys its hash.
  static constexpr int kScanLimit = 16;

  // An empty map whose nodes come from arena, or from the heap when null.
  explicit Map(Arena *arena = nullptr)
      : memory_(arena ? static_cast<std::pmr::memory_resource *>(arena)
                      : std::pmr::get_default_resource()),
        buckets_(memory_) {}
  ~Map() { dropNames(); }
  Map(const Map &) = delete;
  Map &operator=(const Map &) = delete;

  // Adds value in front of name's values, creating name in front of the
  // names if absent; a null value only makes sure that name exists. Nothing
  // happens for a null name.
  void put(const char *name, V value) {
    if (name == nullptr) return;
    Name &entry = lookup(name);
    if (value) entry.values.push_front(value);
    stamp_++;
  }
  // Makes value the only value of name (none for a null value), creating name
  // in front of the names if absent. Nothing happens for a null name.
  void set(const char *name, V value) {
    if (name == nullptr) return;
    Name &entry = lookup(name);
    entry.values.clear();
    if (value) entry.values.push_front(value);
    stamp_++;
  }
  // The newest value of name; nullptr when name is null, absent or has no
  // values.
  V get(const char *name) const {
    const Name *entry = find(name);
    return entry && !entry->values.empty() ? entry->values.front() : nullptr;
  }
  V get(std::string_view name) const {
    const Name *entry = find(name);
    return entry && !entry->values.empty() ? entry->values.front() : nullptr;
  }
  // get() of the name formatted printf-style, cut at 255 characters.
  V vget(const char *format, ...) const __attribute__((format(printf, 2, 3))) {
    char name[kNameLimit + 1];
    VA_CALL(ap, format, vsnprintf(name, sizeof name, format, ap));
    return get(name);
  }
  // All values of name, newest first, in the map's arena or on the heap;
  // empty when name has no values, nullopt when name is null or absent.
  std::optional<std::pmr::vector<V>> gets(const char *name) const {
    const Name *entry = find(name);
    if (entry == nullptr) return std::nullopt;
    return std::pmr::vector<V>(entry->values.begin(), entry->values.end(), memory_);
  }
  std::optional<std::pmr::vector<V>> gets(std::string_view name) const {
    const Name *entry = find(name);
    if (entry == nullptr) return std::nullopt;
    return std::pmr::vector<V>(entry->values.begin(), entry->values.end(), memory_);
  }
  // gets() of the name formatted printf-style, cut at 255 characters.
  std::optional<std::pmr::vector<V>> vgets(const char *format, ...) const
      __attribute__((format(printf, 2, 3))) {
    char name[kNameLimit + 1];
    VA_CALL(ap, format, vsnprintf(name, sizeof name, format, ap));
    return gets(name);
  }
  // Every value of every name: names from the front, values newest first.
  std::pmr::vector<V> values() const {
    std::pmr::vector<V> values(memory_);
    for (const Name *entry = front_; entry; entry = entry->older)
      values.insert(values.end(), entry->values.begin(), entry->values.end());
    return values;
  }
  // The names from the front, newest first.
  std::pmr::vector<const char *> keys() const {
    std::pmr::vector<const char *> keys(memory_);
    keys.reserve(static_cast<size_t>(length_));
    for (const Name *entry = front_; entry; entry = entry->older) keys.push_back(entry->name);
    return keys;
  }
  // True if name is present; false for null.
  bool has(const char *name) const { return find(name) != nullptr; }
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // True if some value of name contains text, case-insensitively; false when
  // name or text is null or name is absent.
  bool hasValue(const char *name,
                const char *text) const requires std::convertible_to<V, const char *> {
    const Name *entry = find(name);
    if (entry == nullptr || text == nullptr) return false;
    for (const char *value : entry->values)
      if (Str::sub(value, text)) return true;
    return false;
  }
  bool hasValue(std::string_view name,
                std::string_view text) const requires std::convertible_to<V, const char *> {
    const Name *entry = find(name);
    if (entry == nullptr) return false;
    for (const char *value : entry->values)
      if (caseContains(value, text)) return true;
    return false;
  }
  // Removes name with its values; nothing happens when it is null or absent.
  void remove(const char *name) {
    if (name != nullptr) remove(std::string_view(name));
  }
  void remove(std::string_view name) {
    Name *entry = find(name, &comparisons_);
    if (entry == nullptr) return;
    (entry->newer ? entry->newer->older : front_) = entry->older;
    if (entry->older) entry->older->newer = entry->newer;
    if (!buckets_.empty()) {
      Name **link = &buckets_[bucketOf(entry->hash)];
      while (*link != entry) link = &(*link)->chain;
      *link = entry->chain;
    }
    std::pmr::polymorphic_allocator<Name>(memory_).delete_object(entry);
    length_--;
    stamp_++;
  }
  // The number of names.
  int length() const { return length_; }
  void clear() {
    dropNames();
    buckets_.clear();
    keyed_ = false;
    stamp_++;
  }
  // How many names put, set and remove have looked at so far, by hash or by
  // text: a bound on the map's work that tests can check without timing it.
  // Lookups do not count, so that threads may read a shared map.
  uint64_t comparisons() const { return comparisons_; }

  // For each name from the front: apply(name, nullptr) when it has no values,
  // else apply(name, value) for each value, newest first. Raises
  // AssertException without apply, and "The map changed while it was walked"
  // as soon as a call has changed the map.
  void map(const std::function<void(const char *, V)> &apply) const {
    ASSERT_MSG(apply, "The function to apply is missing");
    unsigned stamp = stamp_;
    auto check = [&] {
      if (stamp_ != stamp) THROW(AssertException, "The map changed while it was walked");
    };
    for (const Name *entry = front_; entry; entry = entry->older) {
      if (entry->values.empty()) {
        apply(entry->name, nullptr);
        check();
      }
      for (V value : entry->values) {
        apply(entry->name, value);
        check();
      }
    }
  }
  // Writes the map for debugging, as {name={0x1, 0x2}, other={null}}, with
  // the values' addresses.
  void list(FILE *out = stdout) const {
    fputc('{', out);
    for (const Name *entry = front_; entry; entry = entry->older) {
      if (entry != front_) fputs(", ", out);
      fprintf(out, "%s={", entry->name);
      if (entry->values.empty()) fputs("null}", out);
      for (auto value = entry->values.begin(); value != entry->values.end();) {
        fprintf(out, "%p", static_cast<const void *>(*value));
        fputs(++value == entry->values.end() ? "}" : ", ", out);
      }
    }
    fputs("}\n", out);
  }

 private:
  // Whether text occurs in value, ignoring ASCII case; never for an empty
  // text, as hasValue() with a text.
  static bool caseContains(std::string_view value, std::string_view text) noexcept {
    if (text.empty() || text.size() > value.size()) return false;
    for (size_t at = 0; at + text.size() <= value.size(); at++) {
      size_t i = 0;
      while (i < text.size() && lower(value[at + i]) == lower(text[i])) i++;
      if (i == text.size()) return true;
    }
    return false;
  }
  static char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
  // Formatted names are cut to this many characters.
  static constexpr int kNameLimit = 255;

  // Names a map scans before it indexes them.
  static constexpr int kFewNames = 4;
  // Buckets of a map under the quick hash: at most half of them in use.
  static constexpr size_t kQuickBuckets = 2 * kScanLimit;

  // One name in two lists: the order of the names, and its bucket's chain.
  struct Name {
    Name(const char *name, std::pmr::memory_resource *memory) : name(name), values(memory) {}
    const char *name;
    std::pmr::forward_list<V> values;  // newest first
    Name *newer = nullptr;
    Name *older = nullptr;
    Name *chain = nullptr;  // the next name in the same bucket
    uint64_t hash = 0;      // under the map's current hash, once indexed
  };

  size_t bucketOf(uint64_t hash) const { return hash & (buckets_.size() - 1); }
  uint64_t hashOf(std::string_view name) const {
    return keyed_ ? detail::mapNameHash(name) : detail::quickMapNameHash(name);
  }

  // The entry of name or null; the names looked at are added to *compared
  // when given.
  Name *find(const char *name, uint64_t *compared = nullptr) const {
    if (name == nullptr) return nullptr;
    return find(std::string_view(name), compared);
  }
  Name *find(std::string_view name, uint64_t *compared = nullptr) const {
    if (buckets_.empty()) {
      for (Name *entry = front_; entry; entry = entry->older) {
        if (compared) ++*compared;
        if (detail::sameMapName(entry->name, name)) return entry;
      }
      return nullptr;
    }
    return findIn(name, hashOf(name), compared);
  }
  Name *findIn(std::string_view name, uint64_t hash, uint64_t *compared) const {
    for (Name *entry = buckets_[bucketOf(hash)]; entry; entry = entry->chain) {
      if (compared) ++*compared;
      if (entry->hash == hash && detail::sameMapName(entry->name, name)) return entry;
    }
    return nullptr;
  }
  // The entry of name, created in front when absent.
  Name &lookup(const char *name) {
    uint64_t hash = 0;
    if (buckets_.empty()) {
      if (Name *entry = find(name, &comparisons_)) return *entry;
    } else {
      hash = hashOf(name);
      if (Name *entry = findIn(name, hash, &comparisons_)) return *entry;
    }
    Name *entry =
        std::pmr::polymorphic_allocator<Name>(memory_).template new_object<Name>(name, memory_);
    entry->older = front_;
    if (front_) front_->newer = entry;
    front_ = entry;
    length_++;
    if (buckets_.empty()) {
      if (length_ > kFewNames) {
        for (Name *each = front_; each; each = each->older)
          each->hash = detail::quickMapNameHash(each->name);
        index(kQuickBuckets);
      }
    } else if (keyed_) {
      entry->hash = hash;
      link(entry);
      if (static_cast<size_t>(length_) > buckets_.size()) index(buckets_.size() * 2);
    } else if (length_ > kScanLimit) {
      keyed_ = true;
      for (Name *each = front_; each; each = each->older)
        each->hash = detail::mapNameHash(each->name);
      index(4 * kScanLimit);
    } else {
      entry->hash = hash;
      link(entry);
    }
    return *entry;
  }
  void link(Name *entry) {
    Name *&head = buckets_[bucketOf(entry->hash)];
    entry->chain = head;
    head = entry;
  }
  // Spreads the names, whose hashes are set, over count buckets (a power of
  // two).
  void index(size_t count) {
    std::pmr::vector<Name *>(count, nullptr, memory_).swap(buckets_);
    for (Name *entry = front_; entry; entry = entry->older) link(entry);
  }
  void dropNames() {
    std::pmr::polymorphic_allocator<Name> allocator(memory_);
    while (Name *entry = front_) {
      front_ = entry->older;
      allocator.delete_object(entry);
    }
    length_ = 0;
  }

  std::pmr::memory_resource *memory_;
  Name *front_ = nullptr;  // the newest name
  // Empty while the map scans its names.
  std::pmr::vector<Name *> buckets_;
  // Whether the names are hashed with the key (past kScanLimit names).
  bool keyed_ = false;
  int length_ = 0;
  // Raised by every change so that map() notices changes made by its callback.
  unsigned stamp_ = 0;
  uint64_t comparisons_ = 0;
};

extern template class Map<const char *>;

}  // namespace yurn
