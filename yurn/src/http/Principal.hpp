#pragma once
// An authenticated user: login name and role names, shared by the realm's
// cache and by every session and request that uses it, on any thread.
//
// Lifetime: every holder keeps a std::shared_ptr, so a principal lives while
// anyone holds it; the realm's cache is one such holder. Besides, the
// principal counts the sessions and requests that use it (increment and
// decrement, atomic): the realm evicts from its cache only principals nobody
// counts, and marks purged those it drops while they are still counted. A
// holder takes its count when it takes the pointer and gives it back with
// decrement() before it drops the pointer; the memory goes with the last
// pointer, so a purged principal is freed by its last holder.
//
// Name and roles are written only before the principal is shared (the realm
// loads the roles, then publishes it), so reading them needs no lock. The
// stored password may be replaced while other threads check passwords
// against it: passwordMutex_ guards it, and a check works on a copy.
//
// Stored password forms (system/Crypto.hpp), told apart by their first
// character: '#' salted SHA-256, '$' a libsodium password hash, anything else
// the hex MD5 of the password, kept in lower case.

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace yurn {

class Principal : public std::enable_shared_from_this<Principal> {
 public:
  // A principal without roles, counted by nobody and not purged; made with
  // std::make_shared so that raw pointers can be promoted again with
  // shared_from_this().
  explicit Principal(std::string_view name);
  // The same with a stored password value (the password column of the
  // realm's users table).
  Principal(std::string_view name, std::string_view credentials);
  Principal(const Principal &) = delete;
  Principal &operator=(const Principal &) = delete;

  // The login name, owned by the principal.
  const std::string &getName() const noexcept { return name_; }

  // Adds a role name; one it has already is ignored. Only before sharing.
  void addRole(std::string_view role);
  // Whether it has exactly this role (case-sensitive).
  bool hasRole(std::string_view role) const;

  // One more holder.
  void increment() noexcept { references_.fetch_add(1, std::memory_order_relaxed); }
  // One holder less; the holder drops its pointer afterwards.
  void decrement() noexcept { references_.fetch_sub(1, std::memory_order_acq_rel); }
  // The number of holders that count it.
  long refcount() const noexcept { return references_.load(std::memory_order_acquire); }

  // Marks the principal dropped from the realm's cache while still held;
  // requests that meet it in a session log that session out.
  void purge() noexcept { purged_.store(true, std::memory_order_release); }
  bool isPurged() const noexcept { return purged_.load(std::memory_order_acquire); }

  // Whether credentials (the password offered) matches the stored value by
  // its form; false without a stored value or for NULL or empty credentials.
  // The text is read where it is, never copied: it may be a request's large
  // body field.
  bool authenticate(const char *credentials) const;
  // Replaces the stored value by a copy, after the user changed the
  // password.
  void setPassword(std::string_view password);

 private:
  const std::string name_;
  mutable std::mutex passwordMutex_;
  std::string password_;  // guarded by passwordMutex_; empty for none
  std::set<std::string, std::less<>> roles_;
  std::atomic<bool> purged_{false};
  std::atomic<long> references_{0};
};

}  // namespace yurn
