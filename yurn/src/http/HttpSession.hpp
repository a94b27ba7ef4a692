#pragma once
// One client's state across requests: string attributes, the logged-in
// principal and its auth type, times and an inactivity limit. Its context's
// SessionManager makes it with a random id and finds it again by the id the
// client sends back; the requests of that client use it on several worker
// threads at once.
//
// Lifetime: every holder keeps a std::shared_ptr (the manager's table, each
// request using it), so a session lives while anyone holds it. Besides, the
// session counts the requests using it: the manager hands a session out only
// with the calling request's count taken under the manager's lock
// (SessionManager::findSession / createSession), and the request gives it back
// with decrement() when it ends, before dropping its pointer. The manager
// recycles or drops only sessions that no request counts.
//
// Locking: the session's mutex guards the attributes, the principal, the auth
// type, the flags, the times and the interval. The id is set before the session
// is published; a login gives it a new one (SessionManager::changeSessionId).
// The current id is an atomic pointer to a text the session keeps, with every
// earlier one, until it goes, so an id read on another thread stays readable.
// Lock order: the manager's mutex, then a session's mutex; a session never
// calls its manager while holding its own mutex.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "system/Time.hpp"

namespace yurn {

class Context;
class Principal;
class ServletContext;
class SessionManager;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // A new, valid session of manager's context: no id, no attributes, never
  // expires. Made with std::make_shared. Raises AssertException when manager
  // is null.
  explicit HttpSession(SessionManager *manager);
  // Releases the principal's count.
  ~HttpSession();
  HttpSession(const HttpSession &) = delete;
  HttpSession &operator=(const HttpSession &) = delete;

  // Sets the id (a copy) before the session is published; creation, last
  // accessed and this access time become now.
  void setId(std::string_view id, int64_t now = Time::now());
  // The current id, owned by the session; a view stays valid for the
  // session's life, as the session keeps every id it had.
  std::string_view getId() const noexcept { return id_.load(std::memory_order_acquire); }

  // Records a request of the client: last accessed := this access time,
  // this access time := now, and the session is no longer new (which its
  // manager is told).
  void access(int64_t now = Time::now());
  // Whether the session is valid; one idle for its interval since its last
  // recorded access (the access before the latest) becomes invalid for good.
  // A negative interval never expires.
  bool isValid(int64_t now = Time::now());
  // Makes the session invalid: no request finds it any more, and it goes
  // when the last request using it releases it.
  void invalidate();
  // True until the client comes back with the id.
  bool isNew() const;

  // The calling request gives its count back; the last one to leave an invalid
  // session drops it from the manager.
  void decrement();
  // The number of requests using the session.
  int64_t refcount() const noexcept { return references_.load(std::memory_order_acquire); }

  // Creation time, -1 when the session is not valid.
  int64_t getCreationTime(int64_t now = Time::now());
  // The time of the access before the latest one.
  int64_t getLastAccessedTime() const;
  // Seconds of inactivity before expiry; -1 never expires.
  int64_t getMaxInactiveInterval() const;
  // Sets the interval; marks the session changed.
  void setMaxInactiveInterval(int64_t seconds);

  // The owning context and its ServletContext.
  Context *getContext() const noexcept { return context_; }
  ServletContext *getServletContext() const;

  // Whether the session is kept in the database across restarts.
  void setPersistent(bool persistent);
  bool isPersistent() const;
  // Whether attributes, principal, auth type or interval changed since the
  // session was made, stored or loaded.
  bool isChanged() const;

  // The logged-in user, or NULL. The returned pointer keeps it alive; a
  // request that keeps it takes its own count on it.
  std::shared_ptr<Principal> getPrincipal() const;
  // Sets or (with NULL) removes the user: counts the new principal, releases
  // the count on the one replaced; marks the session changed. A session
  // given a user no longer counts as anonymous to its manager, also once the
  // user is removed.
  void setPrincipal(std::shared_ptr<Principal> principal);
  // "BASIC" or "FORM" once a user logged in; "" when none.
  std::string getAuthType() const;
  // Sets a copy of the auth type; "" removes it. Marks changed.
  void setAuthType(std::string_view type);

  // A copy of the value (other threads may change it meanwhile), or nullopt
  // when absent.
  std::optional<std::string> getAttribute(std::string_view name) const;
  // The value as a decimal int; -1 when absent or empty. Raises
  // NumberFormatException for other text.
  int getIntAttribute(std::string_view name) const;
  // Whether the attribute is present.
  bool hasAttribute(std::string_view name) const;
  // Sets the attribute to a copy of value; nothing on an invalidated session.
  // Marks changed.
  void setAttribute(std::string_view name, std::string_view value);
  // Sets every attribute of entries (name, value) as setAttribute does, all
  // or none: none, and false, when that would leave more than most
  // attributes whose names start with prefix (compared without regard to
  // case); the check and the change are one step under the session's mutex.
  // True otherwise, also on an invalidated session, which takes nothing.
  bool setAttributesWithin(std::string_view prefix, std::size_t most,
                           const std::vector<std::pair<std::string, std::string_view>> &entries);
  // Sets the attribute to the decimal text of value, as setAttribute.
  void setIntAttribute(std::string_view name, long long value);
  // Removes one attribute; nothing on an invalidated session. Marks changed
  // when something was removed.
  void removeAttribute(std::string_view name);
  // Removes every attribute whose name starts with prefix, compared without
  // regard to case; marks changed.
  void removeAttributeNames(std::string_view prefix);
  // Removes all attributes; marks changed.
  void removeAttributes();
  // Calls apply(name, value) for each attribute, in name order, with the
  // session's mutex held (so apply must touch neither this session nor its
  // manager); an exception from apply releases the mutex and goes on.
  void map(const std::function<void(std::string_view name, std::string_view value)> &apply) const;

 private:
  friend class SessionManager;

  // One more request; only the manager calls it, under its lock, so that a
  // session it finds unreferenced stays so while it holds the lock.
  void increment() noexcept { references_.fetch_add(1, std::memory_order_acq_rel); }
  // The manager forgets the session (stopped or destroyed): a later release
  // no longer reaches the manager.
  void detach() noexcept { manager_.store(nullptr, std::memory_order_release); }
  bool isValidLocked(int64_t now);
  // Replaces the id by a copy of id and marks the session changed; only the
  // manager calls it, under its lock.
  void renewId(std::string_view id);

  // The current id, pointing into ids_; "" until set.
  std::atomic<const char *> id_{""};
  std::atomic<SessionManager *> manager_;
  Context *const context_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::map<std::string, std::string, std::less<>> attributes_;
  std::forward_list<std::string> ids_;  // every id the session had, newest first
  std::shared_ptr<Principal> principal_;
  std::string authType_;
  bool new_ = true;
  bool valid_ = true;
  bool persistent_ = false;
  bool changed_ = false;
  int64_t creationTime_ = 0;
  int64_t lastAccessedTime_ = 0;
  int64_t thisAccessedTime_ = 0;
  int64_t maxInactiveInterval_ = -1;
  // Not guarded: atomic.
  std::atomic<int64_t> references_{0};
};

}  // namespace yurn
