#include "kernel/SessionManager.hpp"

#include <functional>

#include "exceptions/Exception.hpp"
#include "http/HttpSession.hpp"
#include "kernel/Context.hpp"
#include "kernel/Error.hpp"
#include "system/Crypto.hpp"

namespace yurn {

size_t SessionManager::IdHash::operator()(std::string_view id) const noexcept {
  return std::hash<std::string_view>{}(id);
}

bool SessionManager::IdEqual::operator()(std::string_view a, std::string_view b) const noexcept {
  if (a.size() != b.size()) return false;
  return a.empty() || Crypto::compare(a.data(), b.data(), a.size()) == 0;
}

SessionManager::SessionManager(Context *context) : context_(context) { ASSERT(context); }

SessionManager::~SessionManager() {
  for (auto &[id, entry] : sessions_)
    if (entry.session) entry.session->detach();
}

const char *SessionManager::contextPath() const { return context_->getContextPath(); }

void SessionManager::setMaxInactiveInterval(int seconds) {
  if (seconds <= 0) THROW(AssertException, "%s", "interval>0");
  maxInactiveInterval_.store(seconds);
}

int SessionManager::getActiveSessions() {
  std::lock_guard lock(mutex_);
  int active = 0;
  for (auto &[id, entry] : sessions_)
    if (entry.session && !entry.session->isNew() && entry.session->isValid()) active++;
  return active;
}

int SessionManager::getSessionCount() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(sessions_.size());
}

SessionManager::Table::iterator SessionManager::erase(Table::iterator entry) {
  if (entry->second.queued) creationOrder_.erase(entry->second.position);
  if (entry->second.session) entry->second.session->detach();
  return sessions_.erase(entry);
}

void SessionManager::purgeInvalid() {
  for (auto entry = sessions_.begin(); entry != sessions_.end();) {
    HttpSession *session = entry->second.session.get();
    if (session && session->refcount() <= 0 && !session->isValid())
      entry = erase(entry);
    else
      ++entry;
  }
}

bool SessionManager::recycleOldest() {
  for (auto it = creationOrder_.begin(); it != creationOrder_.end();) {
    auto entry = sessions_.find((*it)->getId());
    if (!(*it)->isNew()) {
      // A client that came back never makes its session new again.
      entry->second.queued = false;
      it = creationOrder_.erase(it);
    } else if ((*it)->refcount() > 0) {
      // In use by the request that made it; it may be a candidate later.
      ++it;
    } else {
      erase(entry);
      return true;
    }
  }
  return false;
}

std::shared_ptr<HttpSession> SessionManager::createSession() {
  char id[Crypto::kIdSize];
  try {
    Crypto::sessionId(id);
  } catch (const IOException &e) {
    Error::error("Cannot create a session id -- %s\n", e.message());
    return nullptr;
  }
  auto session = std::make_shared<HttpSession>(this);
  session->setId(id);
  session->persistent_ = saveSessions_.load();
  session->maxInactiveInterval_ = maxInactiveInterval_.load();
  int limit = maxActiveSessions_.load();
  bool report = false;
  {
    std::lock_guard lock(mutex_);
    if (sessions_.size() > static_cast<size_t>(limit)) purgeInvalid();
    if (sessions_.size() > static_cast<size_t>(limit) && !recycleOldest()) {
      report = !limitReported_;
      limitReported_ = true;
    } else {
      limitReported_ = false;
      if (creationOrder_.size() > kRecycleAbove) recycleOldest();
      auto [entry, added] = sessions_.try_emplace(session->getId());
      // 128 random bits never repeat in practice; a repeat is refused rather
      // than handing out another client's session.
      if (!added) return nullptr;
      entry->second.session = session;
      entry->second.queued = true;
      entry->second.position = creationOrder_.insert(creationOrder_.end(), session.get());
      session->increment();
      return session;
    }
  }
  if (report)
    Error::error("Reached maximum allowed active Sessions (%d) for Context '%s'\n", limit,
                 contextPath());
  return nullptr;
}

std::shared_ptr<HttpSession> SessionManager::findSession(const char *id) {
  if (!id) return nullptr;
  std::lock_guard lock(mutex_);
  auto entry = sessions_.find(std::string_view(id));
  if (entry == sessions_.end()) return nullptr;
  if (!entry->second.session) {
    entry->second.session = loadStored(entry->first);
    if (!entry->second.session) {
      sessions_.erase(entry);
      return nullptr;
    }
  }
  std::shared_ptr<HttpSession> session = entry->second.session;
  if (session->refcount() <= 0 && !session->isValid()) {
    erase(entry);
    return nullptr;
  }
  session->increment();
  return session;
}

void SessionManager::remove(const char *id) {
  ASSERT(id);
  std::lock_guard lock(mutex_);
  auto entry = sessions_.find(std::string_view(id));
  if (entry != sessions_.end() && entry->second.session && entry->second.session->refcount() <= 0)
    erase(entry);
}

void SessionManager::start() {
  if (saveSessions_.load()) {
    std::lock_guard lock(mutex_);
    listStored();
  }
  Error::debug("SessionManager for Context '%s' started\n", contextPath());
}

void SessionManager::stop() {
  {
    std::lock_guard lock(mutex_);
    if (saveSessions_.load()) storeSessions();
    for (auto entry = sessions_.begin(); entry != sessions_.end();) {
      if (entry->second.session)
        entry = erase(entry);
      else
        ++entry;
    }
  }
  Error::debug("SessionManager for Context '%s' stopped\n", contextPath());
}

}  // namespace yurn
