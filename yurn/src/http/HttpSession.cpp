/*
 * Keeps a client's session consistent between worker threads: the plain fields change under the
 * session's mutex, while the id, the manager pointer and the request count are atomics. Where the
 * manager must hear of something, as in access, decrement and setPrincipal, the session's part is
 * settled under the mutex and the call follows after its release. Expiry is lazy: a session turns
 * invalid when isValid or getCreationTime looks at the clock, and the last decrement then has it
 * removed.
 */
#include "http/HttpSession.hpp"

#include <strings.h>

#include <set>
#include <string>
#include <utility>

#include "exceptions/Exception.hpp"
#include "http/Principal.hpp"
#include "kernel/Context.hpp"
#include "kernel/SessionManager.hpp"
#include "util/Str.hpp"

namespace yurn {

// The initialiser list runs before the body's check, so it has to tolerate a null manager itself;
// the exception then leaves no session behind.
HttpSession::HttpSession(SessionManager *manager)
    : manager_(manager), context_(manager ? manager->getContext() : nullptr) {
  if (!manager) THROW(AssertException, "%s", "A session needs a session manager");
}

HttpSession::~HttpSession() {
  // The shared_ptr only keeps the principal's memory; its use count is separate and must be given
  // back by hand.
  if (principal_) principal_->decrement();
}

void HttpSession::setId(std::string_view id, int64_t now) {
  std::lock_guard lock(mutex_);
  // List nodes never move, so the pointer stays good when later ids are added, even for short
  // texts kept inside the string object. The release store pairs with the acquire load in getId,
  // which needs the copy's closing NUL to find the length.
  id_.store(ids_.emplace_front(id).c_str(), std::memory_order_release);
  creationTime_ = lastAccessedTime_ = thisAccessedTime_ = now;
}

void HttpSession::renewId(std::string_view id) {
  std::lock_guard lock(mutex_);
  id_.store(ids_.emplace_front(id).c_str(), std::memory_order_release);
  changed_ = true;
}

void HttpSession::access(int64_t now) {
  bool first;
  {
    std::lock_guard lock(mutex_);
    // The order matters: the old access time must be saved before it is overwritten. Created at
    // 100 and accessed at 160 and 200, the session holds 100/160 after the first access and
    // 160/200 after the second.
    lastAccessedTime_ = thisAccessedTime_;
    thisAccessedTime_ = now;
    // The exchange yields true for a single caller, so of two first requests racing here just one
    // tells the manager.
    first = std::exchange(new_, false);
  }
  // A session its client came back to gives way after those of clients
  // that never do.
  if (first)
    if (SessionManager *manager = manager_.load(std::memory_order_acquire))
      manager->sessionReturned(this);
}

// Needs mutex_ held, and may change valid_. With an interval of 1800 and a last access at 1000, a
// check at 2799 passes and one at 2800 expires the session; an interval of 0 expires it at the
// first check.
bool HttpSession::isValidLocked(int64_t now) {
  if (!valid_) return false;
  if (maxInactiveInterval_ < 0) return true;
  // The last accessed time is the access before the latest one: a check made
  // before the current request records its access looks two requests back.
  if (now - lastAccessedTime_ < maxInactiveInterval_) return true;
  valid_ = false;
  return false;
}

bool HttpSession::isValid(int64_t now) {
  std::lock_guard lock(mutex_);
  return isValidLocked(now);
}

void HttpSession::invalidate() {
  std::lock_guard lock(mutex_);
  valid_ = false;
}

bool HttpSession::isNew() const {
  std::lock_guard lock(mutex_);
  return new_;
}

void HttpSession::decrement() {
  // fetch_sub returns the count before the subtraction: of two requests leaving, the first sees 2
  // and returns, the second sees 1 and goes on as the last.
  if (references_.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
  bool invalid;
  {
    std::lock_guard lock(mutex_);
    invalid = !valid_;
  }
  // The caller still holds its pointer, so the session outlives this call even
  // when another thread drops it from the manager meanwhile.
  if (invalid) {
    if (SessionManager *manager = manager_.load(std::memory_order_acquire))
      manager->remove(getId());
  }
}

int64_t HttpSession::getCreationTime(int64_t now) {
  std::lock_guard lock(mutex_);
  // The check can itself expire the session, which is why this getter is not const.
  return isValidLocked(now) ? creationTime_ : -1;
}

int64_t HttpSession::getLastAccessedTime() const {
  std::lock_guard lock(mutex_);
  return lastAccessedTime_;
}

int64_t HttpSession::getMaxInactiveInterval() const {
  std::lock_guard lock(mutex_);
  return maxInactiveInterval_;
}

void HttpSession::setMaxInactiveInterval(int64_t seconds) {
  std::lock_guard lock(mutex_);
  // Takes effect at the next validity check, measured from the last access already recorded; a
  // session already marked invalid stays so.
  maxInactiveInterval_ = seconds;
  changed_ = true;
}

ServletContext *HttpSession::getServletContext() const { return context_->getServletContext(); }

void HttpSession::setPersistent(bool persistent) {
  std::lock_guard lock(mutex_);
  persistent_ = persistent;
}

bool HttpSession::isPersistent() const {
  std::lock_guard lock(mutex_);
  return persistent_;
}

bool HttpSession::isChanged() const {
  std::lock_guard lock(mutex_);
  return changed_;
}

std::shared_ptr<Principal> HttpSession::getPrincipal() const {
  std::lock_guard lock(mutex_);
  return principal_;
}

void HttpSession::setPrincipal(std::shared_ptr<Principal> principal) {
  // Counted before the old one is released, so that setting the same
  // principal again never lets its count touch zero.
  bool user = principal != nullptr;
  if (user) principal->increment();
  std::shared_ptr<Principal> replaced;
  {
    // Only the swap needs the mutex. The old pointer is held outside this block, so its decrement,
    // and its destruction if this was the last holder, run with the mutex free.
    std::lock_guard lock(mutex_);
    replaced = std::exchange(principal_, std::move(principal));
    changed_ = true;
  }
  if (replaced) replaced->decrement();
  // A signed-in session is bounded with its account's, no longer with the
  // anonymous ones.
  if (SessionManager *manager = manager_.load(std::memory_order_acquire))
    manager->userChanged(this);
}

std::string HttpSession::getAuthType() const {
  std::lock_guard lock(mutex_);
  return authType_;
}

void HttpSession::setAuthType(std::string_view type) {
  std::lock_guard lock(mutex_);
  authType_ = type;
  changed_ = true;
}

std::optional<std::string> HttpSession::getAttribute(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto attribute = attributes_.find(name);
  if (attribute == attributes_.end()) return std::nullopt;
  return attribute->second;
}

int HttpSession::getIntAttribute(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto attribute = attributes_.find(name);
  // Absent, empty and a stored "-1" look the same to the caller; hasAttribute tells absence apart.
  if (attribute == attributes_.end() || attribute->second.empty()) return -1;
  return Str::parseInt(attribute->second.c_str());
}

bool HttpSession::hasAttribute(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return attributes_.find(name) != attributes_.end();
}

void HttpSession::setAttribute(std::string_view name, std::string_view value) {
  std::lock_guard lock(mutex_);
  // Reads the flag without looking at the clock, so an elapsed interval counts only once a
  // validity check has noticed it.
  if (!valid_) return;
  attributes_.insert_or_assign(std::string(name), std::string(value));
  changed_ = true;
}

bool HttpSession::setAttributesWithin(
    std::string_view prefix, std::size_t most,
    const std::vector<std::pair<std::string, std::string_view>> &entries) {
  // The size test comes first because a string_view need not end in a NUL. An empty prefix matches
  // any name here.
  auto prefixed = [prefix](std::string_view name) {
    return name.size() >= prefix.size() &&
           strncasecmp(name.data(), prefix.data(), prefix.size()) == 0;
  };
  std::lock_guard lock(mutex_);
  if (!valid_) return true;
  std::size_t held = 0;
  // The map is ordered with regard to case, so names that match the prefix in different cases need
  // not be neighbours and the whole map is walked.
  for (const auto &attribute : attributes_)
    if (prefixed(attribute.first)) held++;
  // Names new to the session, each once.
  std::set<std::string_view> added;
  for (const auto &[name, value] : entries)
    if (prefixed(name) && attributes_.find(name) == attributes_.end()) added.insert(name);
  // Overwriting costs nothing, new names do. With most 5 and 4 held, one new name sent twice gives
  // 4 + 1 and passes, while two different new names give 6 and nothing is stored.
  if (held + added.size() > most) return false;
  for (const auto &[name, value] : entries) attributes_.insert_or_assign(name, std::string(value));
  if (!entries.empty()) changed_ = true;
  return true;
}

void HttpSession::setIntAttribute(std::string_view name, long long value) {
  setAttribute(name, std::to_string(value));
}

void HttpSession::removeAttribute(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!valid_) return;
  auto attribute = attributes_.find(name);
  if (attribute == attributes_.end()) return;
  attributes_.erase(attribute);
  changed_ = true;
}

void HttpSession::removeAttributeNames(std::string_view prefix) {
  std::lock_guard lock(mutex_);
  // Unlike in setAttributesWithin, an empty prefix matches nothing, so it cannot wipe the session
  // by accident. The session is marked changed even when no name matched.
  std::erase_if(attributes_, [prefix](const auto &attribute) {
    const std::string &name = attribute.first;
    return !prefix.empty() && !name.empty() && name.size() >= prefix.size() &&
           strncasecmp(name.data(), prefix.data(), prefix.size()) == 0;
  });
  changed_ = true;
}

void HttpSession::removeAttributes() {
  std::lock_guard lock(mutex_);
  attributes_.clear();
  changed_ = true;
}

void HttpSession::map(
    const std::function<void(std::string_view name, std::string_view value)> &apply) const {
  // The views handed to apply point into the map, so it must copy what it wants to keep after the
  // call.
  std::lock_guard lock(mutex_);
  // The caller's function runs under the session's mutex: it sees the
  // attributes as one consistent set.
  for (const auto &[name, value] : attributes_) apply(name, value);
}

}  // namespace yurn
