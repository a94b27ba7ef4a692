#pragma once
// Names bound to lists of values, as HTTP wants for header fields and
// parameters, which may repeat. Names compare case-insensitively (ASCII);
// names are kept newest first and so are each name's values, and nothing is
// ever merged: a value put twice is held twice. A name may have no values. The
// map holds pointers only and never copies or frees names or values, so they
// must live at least as long as the map (as a rule, in the same arena). A map
// lives on the heap or in an Arena, with its nodes and arrays. No lock: a
// request's maps belong to the thread running the request.

#include <strings.h>

#include <concepts>
#include <cstdarg>
#include <cstdio>
#include <forward_list>
#include <functional>
#include <memory_resource>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "exceptions/Exception.hpp"
#include "util/Arena.hpp"
#include "util/Str.hpp"
#include "util/VaCall.hpp"

namespace yurn {

template <typename V = const char *>
class Map {
  static_assert(std::is_pointer_v<V>, "map values are pointers");

 public:
  // An empty map whose nodes come from arena, or from the heap when null.
  explicit Map(Arena *arena = nullptr)
      : names_(arena ? static_cast<std::pmr::memory_resource *>(arena)
                     : std::pmr::get_default_resource()) {}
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
    return std::pmr::vector<V>(entry->values.begin(), entry->values.end(), names_.get_allocator());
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
    std::pmr::vector<V> values(names_.get_allocator());
    for (const Name &entry : names_)
      values.insert(values.end(), entry.values.begin(), entry.values.end());
    return values;
  }
  // The names from the front, newest first.
  std::pmr::vector<const char *> keys() const {
    std::pmr::vector<const char *> keys(names_.get_allocator());
    keys.reserve(length_);
    for (const Name &entry : names_) keys.push_back(entry.name);
    return keys;
  }
  // True if name is present; false for null.
  bool has(const char *name) const { return find(name) != nullptr; }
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
  // Removes name with its values; nothing happens when it is null or absent.
  void remove(const char *name) {
    if (name == nullptr) return;
    for (auto before = names_.before_begin(), at = names_.begin(); at != names_.end();
         before = at++) {
      if (strcasecmp(at->name, name) == 0) {
        names_.erase_after(before);
        length_--;
        stamp_++;
        return;
      }
    }
  }
  // The number of names.
  int length() const { return length_; }
  void clear() {
    names_.clear();
    length_ = 0;
    stamp_++;
  }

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
    for (const Name &entry : names_) {
      if (entry.values.empty()) {
        apply(entry.name, nullptr);
        check();
      }
      for (V value : entry.values) {
        apply(entry.name, value);
        check();
      }
    }
  }
  // Writes the map for debugging, as {name={0x1, 0x2}, other={null}}, with
  // the values' addresses.
  void list(FILE *out = stdout) const {
    fputc('{', out);
    for (auto entry = names_.begin(); entry != names_.end(); ++entry) {
      if (entry != names_.begin()) fputs(", ", out);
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
  // Formatted names are cut to this many characters.
  static constexpr int kNameLimit = 255;

  struct Name {
    const char *name;
    std::pmr::forward_list<V> values;  // newest first
  };

  const Name *find(const char *name) const {
    if (name == nullptr) return nullptr;
    for (const Name &entry : names_)
      if (strcasecmp(entry.name, name) == 0) return &entry;
    return nullptr;
  }
  // The entry of name, created in front when absent.
  Name &lookup(const char *name) {
    if (const Name *entry = find(name)) return const_cast<Name &>(*entry);
    names_.push_front(Name{name, std::pmr::forward_list<V>(names_.get_allocator())});
    length_++;
    return names_.front();
  }

  std::pmr::forward_list<Name> names_;  // newest first
  int length_ = 0;
  // Raised by every change so that map() notices changes made by its callback.
  unsigned stamp_ = 0;
};

extern template class Map<const char *>;

}  // namespace yurn
