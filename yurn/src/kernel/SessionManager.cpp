#include "kernel/SessionManager.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "exceptions/Exception.hpp"
#include "http/HttpSession.hpp"
#include "http/Principal.hpp"
#include "kernel/Context.hpp"
#include "kernel/SessionStore.hpp"
#include "kernel/UserDirectory.hpp"
#include "log/Error.hpp"
#include "system/Crypto.hpp"
#include "system/Net.hpp"
#include "system/Time.hpp"

namespace yurn {

size_t SessionManager::IdHash::operator()(std::string_view id) const noexcept {
  return std::hash<std::string_view>{}(id);
}

bool SessionManager::IdEqual::operator()(std::string_view a, std::string_view b) const noexcept {
  if (a.size() != b.size()) return false;
  return a.empty() || Crypto::compare(a.data(), b.data(), a.size()) == 0;
}

SessionManager::SessionManager(Context *context) : context_(context) {
  if (context == nullptr) THROW(AssertException, "%s", "The session manager is given no context");
}

SessionManager::~SessionManager() {
  for (auto &[id, entry] : sessions_)
    if (entry.session) entry.session->detach();
}

const char *SessionManager::contextPath() const { return context_->getContextPath(); }

dunnel::ConnectionPool *SessionManager::database() const {
  UserDirectory *users = context_->getUserDirectory();
  return users ? users->getDatabase() : nullptr;
}

void SessionManager::setMaxInactiveInterval(int seconds) {
  if (seconds <= 0) THROW(AssertException, "%s", "interval>0");
  maxInactiveInterval_.store(seconds);
}

int SessionManager::getMaxAnonymousSessions() const noexcept {
  return std::max(1, maxActiveSessions_.load() / kAnonymousShare);
}

int SessionManager::getMaxClientSessions() const noexcept {
  return std::max(1, maxActiveSessions_.load() / kClientShare);
}

int SessionManager::getMaxAccountSessions() const noexcept {
  int limit = maxActiveSessions_.load();
  return std::max({1, limit / kAccountShare, std::min(limit, kAccountSessions)});
}

int SessionManager::getMaxSignedInSessions() const noexcept {
  // The table holds limit + 1, which fits an int once the share is off.
  int64_t room = int64_t{maxActiveSessions_.load()} + 1 - getMaxClientSessions();
  return static_cast<int>(std::max<int64_t>(1, room));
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

SessionManager::Holders::iterator SessionManager::holderOf(Group &group, const std::string &key) {
  auto holder = group.holders.try_emplace(key).first;
  if (holder->second.count() == 0) {
    try {
      holder->second.rank = group.ranking.emplace(0, &holder->second);
    } catch (...) {
      group.holders.erase(holder);
      throw;
    }
  }
  return holder;
}

void SessionManager::rank(Group &group, Holders::iterator holder) noexcept {
  Holder &own = holder->second;
  if (own.count() == 0) {
    group.ranking.erase(own.rank);
    group.holders.erase(holder);
    return;
  }
  // The node moves as it is: nothing here allocates.
  auto node = group.ranking.extract(own.rank);
  node.key() = own.key();
  own.rank = group.ranking.insert(std::move(node));
}

void SessionManager::unlistAnonymous(Entry &entry) {
  if (entry.client == nullptr) return;
  Holder &client = entry.client->second;
  (entry.returned ? anonymousReturned_ : anonymous_).erase(entry.anonymousPosition);
  (entry.returned ? client.returned : client.sessions).erase(entry.clientPosition);
  clients_.sessions--;
  rank(clients_, clients_.holders.find(entry.client->first));
  entry.client = nullptr;
  entry.returned = false;
}

void SessionManager::returned(Entry &entry) noexcept {
  if (entry.client == nullptr || entry.returned) return;
  Holder &client = entry.client->second;
  // Moved as they are: nothing here allocates.
  anonymousReturned_.splice(anonymousReturned_.end(), anonymous_, entry.anonymousPosition);
  client.returned.splice(client.returned.end(), client.sessions, entry.clientPosition);
  entry.returned = true;
  if (client.sessions.empty()) rank(clients_, clients_.holders.find(entry.client->first));
}

void SessionManager::unlistAccount(Entry &entry) {
  if (entry.account == nullptr) return;
  entry.account->second.sessions.erase(entry.accountPosition);
  accounts_.sessions--;
  rank(accounts_, accounts_.holders.find(entry.account->first));
  entry.account = nullptr;
}

void SessionManager::userChanged(HttpSession *session) {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(session->getId());
  if (found == sessions_.end() || found->second.session.get() != session) return;
  Entry &entry = found->second;
  // Read under the manager's lock: of two sign-ins at once, the one set
  // last is listed last.
  std::shared_ptr<Principal> user = session->getPrincipal();
  if (user == nullptr) {
    unlistAccount(entry);
    return;
  }
  const std::string &name = user->getName();
  if (entry.account && entry.account->first == name) return;
  // What may fail comes first: the place and the account's entry.
  std::list<HttpSession *> place(1, session);
  auto account = holderOf(accounts_, name);
  unlistAnonymous(entry);
  unlistAccount(entry);
  entry.accountPosition = place.begin();
  account->second.sessions.splice(account->second.sessions.end(), place);
  entry.account = &*account;
  accounts_.sessions++;
  rank(accounts_, account);
  // Room is made among sessions of the past, never by the one signing in.
  auto share = static_cast<size_t>(getMaxAccountSessions());
  while (account->second.sessions.size() > share &&
         recycleSignedIn(account->second.sessions, session)) {
  }
  auto signedIn = static_cast<size_t>(getMaxSignedInSessions());
  while (accounts_.sessions > signedIn && recycleMostSignedIn(session)) {
  }
}

void SessionManager::sessionReturned(HttpSession *session) {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(session->getId());
  if (found != sessions_.end() && found->second.session.get() == session) returned(found->second);
}

bool SessionManager::recycleMostSignedIn(const HttpSession *kept) {
  // One whose sessions are all in use passes it on to the next.
  for (auto &[count, account] : accounts_.ranking)
    if (recycleSignedIn(account->sessions, kept)) return true;
  return false;
}

SessionManager::Table::iterator SessionManager::erase(Table::iterator entry) {
  if (entry->second.queued) creationOrder_.erase(entry->second.position);
  if (!entry->second.session) {
    storedOrder_.erase(entry->second.storedPosition);
    storedEntries_--;
  }
  unlistAnonymous(entry->second);
  unlistAccount(entry->second);
  // A session that ended must not come back at the next start.
  if (entry->second.stored && entry->second.session && !entry->second.session->isValid())
    SessionStore::remove(database(), SessionStore::keyOf(entry->first.c_str()));
  if (entry->second.session) entry->second.session->detach();
  return sessions_.erase(entry);
}

void SessionManager::purgeInvalid() {
  int64_t now = Time::now();
  for (auto entry = sessions_.begin(); entry != sessions_.end();) {
    HttpSession *session = entry->second.session.get();
    // A stored one whose time ran out would load invalid; its row goes
    // with the next stop's cleaning.
    if (session ? session->refcount() <= 0 && !session->isValid() : entry->second.expires <= now)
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

bool SessionManager::recycleAnonymous(const std::list<HttpSession *> &anonymous) {
  // Only the requests in progress hold sessions, so few are passed over.
  for (HttpSession *session : anonymous) {
    if (session->refcount() > 0) continue;
    erase(sessions_.find(session->getId()));
    return true;
  }
  return false;
}

bool SessionManager::recycleClient(const Holder &client) {
  return recycleAnonymous(client.sessions) || recycleAnonymous(client.returned);
}

bool SessionManager::recycleStored() {
  if (storedOrder_.empty()) return false;
  auto entry = sessions_.find(*storedOrder_.front());
  // Its client would find nothing now: the row must not bring it back
  // at the next start either.
  SessionStore::remove(database(), entry->first);
  erase(entry);
  return true;
}

bool SessionManager::recycleSignedIn(const std::list<HttpSession *> &sessions,
                                     const HttpSession *kept) {
  for (HttpSession *session : sessions) {
    if (session == kept || session->refcount() > 0) continue;
    // Ended, so that its stored row goes too and it never comes back.
    session->invalidate();
    erase(sessions_.find(session->getId()));
    return true;
  }
  return false;
}

SessionManager::Table::iterator SessionManager::enter(std::string id,
                                                      const std::shared_ptr<HttpSession> &session,
                                                      const std::string *client,
                                                      const std::string *account, bool loaded) {
  // What may fail is made before the session is entered anywhere: its
  // places in the lists, its client's or account's entry and place in the
  // ranking (dropped again while empty), then its own.
  std::list<HttpSession *> places(3, session.get());
  Group *group = client ? &clients_ : account ? &accounts_ : nullptr;
  auto own = group ? holderOf(*group, client ? *client : *account) : Holders::iterator();
  auto dropEmpty = [&] {
    if (group && own->second.count() == 0) rank(*group, own);
  };
  std::pair<Table::iterator, bool> made;
  try {
    made = sessions_.try_emplace(std::move(id));
  } catch (...) {
    dropEmpty();
    throw;
  }
  if (!made.second) {
    dropEmpty();
    return sessions_.end();
  }
  Entry &entry = made.first->second;
  entry.session = session;
  if (!loaded) {
    entry.queued = true;
    entry.position = places.begin();
    creationOrder_.splice(creationOrder_.end(), places, places.begin());
  }
  // One made before the start is older than any made since.
  auto place = [loaded](std::list<HttpSession *> &list) {
    return loaded ? list.begin() : list.end();
  };
  if (client) {
    // A loaded one has come back with its id.
    std::list<HttpSession *> &clientList = loaded ? own->second.returned : own->second.sessions;
    std::list<HttpSession *> &anonymous = loaded ? anonymousReturned_ : anonymous_;
    entry.clientPosition = places.begin();
    clientList.splice(place(clientList), places, places.begin());
    entry.anonymousPosition = places.begin();
    anonymous.splice(place(anonymous), places, places.begin());
    entry.client = &*own;
    entry.returned = loaded;
  } else if (account) {
    entry.accountPosition = places.begin();
    own->second.sessions.splice(place(own->second.sessions), places, places.begin());
    entry.account = &*own;
  }
  if (group) {
    group->sessions++;
    rank(*group, own);
  }
  return made.first;
}

std::shared_ptr<HttpSession> SessionManager::createSession(std::string_view address) {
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
  std::string client = Net::clientKey(address);
  int limit = maxActiveSessions_.load();
  auto anonymousLimit = static_cast<size_t>(getMaxAnonymousSessions());
  auto clientLimit = static_cast<size_t>(getMaxClientSessions());
  bool report = false;
  {
    std::lock_guard lock(mutex_);
    if (sessions_.size() > static_cast<size_t>(limit)) purgeInvalid();
    // The new session is anonymous: at a bound it takes an anonymous one's
    // place, of its own client at that client's bound, else of the client
    // holding the most, so that a flood from several addresses gives way
    // before a single visitor does; one nobody came back to before one a
    // client holds. When all those are in use, the table's limit alone holds.
    auto known = client.empty() ? clients_.holders.end() : clients_.holders.find(client);
    bool recycled = known != clients_.holders.end() && known->second.count() >= clientLimit &&
                    recycleClient(known->second);
    // Stored sessions not loaded are the oldest of all: at a full table they
    // give way first, while anonymous sessions hold less than their share
    // (beyond it those churn among themselves, as ever).
    while (!recycled && clients_.sessions < anonymousLimit &&
           sessions_.size() > static_cast<size_t>(limit) && recycleStored()) {
    }
    if (!recycled &&
        (clients_.sessions >= anonymousLimit || sessions_.size() > static_cast<size_t>(limit))) {
      const Holder *most = clients_.ranking.empty() ? nullptr : clients_.ranking.begin()->second;
      recycled = (most && recycleClient(*most)) || recycleAnonymous(anonymous_) ||
                 recycleAnonymous(anonymousReturned_);
    }
    if (sessions_.size() > static_cast<size_t>(limit) && !recycleOldest()) {
      report = !limitReported_;
      limitReported_ = true;
    } else {
      limitReported_ = false;
      if (creationOrder_.size() > kRecycleAbove) recycleOldest();
      // 128 random bits never repeat in practice; a repeat is refused rather
      // than handing out another client's session.
      if (enter(std::string(session->getId()), session, &client, nullptr, false) == sessions_.end())
        return nullptr;
      session->increment();
      return session;
    }
  }
  if (report)
    Error::error("Reached maximum allowed active Sessions (%d) for Context '%s'\n", limit,
                 contextPath());
  return nullptr;
}

std::shared_ptr<HttpSession> SessionManager::findSession(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto entry = sessions_.find(id);
  if (entry == sessions_.end()) entry = loadStored(id);
  // An entry without session is a stored one, found only through its id.
  if (entry == sessions_.end() || !entry->second.session) return nullptr;
  std::shared_ptr<HttpSession> session = entry->second.session;
  // An invalid one still in use (by the request that ended it, whose answer
  // may already have gone) is no longer anybody's: its user signed out.
  if (!session->isValid()) {
    if (session->refcount() <= 0) erase(entry);
    return nullptr;
  }
  session->increment();
  return session;
}

void SessionManager::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto entry = sessions_.find(id);
  if (entry != sessions_.end() && entry->second.session && entry->second.session->refcount() <= 0)
    erase(entry);
}

void SessionManager::listStored() {
  dunnel::ConnectionPool *database = this->database();
  if (!database) return;
  std::vector<SessionStore::Listed> rows =
      SessionStore::list(database, contextPath(), Time::now() - maxInactiveInterval_.load());
  // The table holds limit + 1; the least recently used rows beyond stay in
  // the database until they expire.
  size_t room = static_cast<size_t>(maxActiveSessions_.load()) + 1;
  size_t skipped = rows.size() > room ? rows.size() - room : 0;
  for (size_t i = skipped; i < rows.size(); i++) {
    SessionStore::Listed &row = rows[i];
    auto [entry, made] = sessions_.try_emplace(std::move(row.key));
    if (!made) continue;
    entry->second.expires =
        row.maxInactiveInterval < 0 ? INT64_MAX : row.lastAccessedTime + row.maxInactiveInterval;
    try {
      entry->second.storedPosition = storedOrder_.insert(storedOrder_.end(), &entry->first);
    } catch (...) {
      sessions_.erase(entry);
      throw;
    }
    storedEntries_++;
  }
}

SessionManager::Table::iterator SessionManager::loadStored(std::string_view id) {
  if (storedEntries_ == 0) return sessions_.end();
  std::string key = SessionStore::keyOf(std::string(id).c_str());
  auto stored = sessions_.find(key);
  if (stored == sessions_.end() || stored->second.session) return sessions_.end();
  erase(stored);
  std::optional<SessionStore::Row> row = SessionStore::load(database(), key);
  if (!row) return sessions_.end();
  auto session = std::make_shared<HttpSession>(this);
  // Not published yet: no other thread can see the fields.
  session->setId(id, row->creationTime);
  session->lastAccessedTime_ = session->thisAccessedTime_ = row->lastAccessedTime;
  session->maxInactiveInterval_ = row->maxInactiveInterval;
  session->authType_ = std::move(row->authType);
  session->attributes_ = std::move(row->attributes);
  session->persistent_ = true;
  // The client has come back with the id.
  session->new_ = false;
  // A user deleted meanwhile leaves the session without one.
  UserDirectory *users = context_->getUserDirectory();
  if (users && !row->principal.empty())
    session->principal_ = users->getPrincipal(row->principal.c_str());
  // Nothing is entered under id: the caller found nothing there. Its
  // client's address is not kept: one without a user counts as anonymous
  // among clients not told apart, older than those made since; one with a
  // user as its account's oldest.
  const std::string unknown;
  const Principal *user = session->principal_.get();
  auto entry = enter(std::string(id), session, user ? nullptr : &unknown,
                     user ? &user->getName() : nullptr, true);
  if (entry != sessions_.end()) entry->second.stored = true;
  return entry;
}

void SessionManager::storeSessions() {
  dunnel::ConnectionPool *database = this->database();
  int64_t now = Time::now();
  for (auto &[id, entry] : sessions_) {
    HttpSession *session = entry.session.get();
    if (!session || session->isNew() || !session->isValid(now)) continue;
    SessionStore::Row row;
    row.context = contextPath();
    {
      std::lock_guard lock(session->mutex_);
      row.creationTime = session->creationTime_;
      row.lastAccessedTime = session->lastAccessedTime_;
      row.maxInactiveInterval = session->maxInactiveInterval_;
      row.authType = session->authType_;
      if (session->principal_) row.principal = session->principal_->getName();
      row.attributes = session->attributes_;
    }
    if (SessionStore::store(database, SessionStore::keyOf(id.c_str()), row)) {
      entry.stored = true;
      std::lock_guard lock(session->mutex_);
      session->changed_ = false;
    }
  }
  if (database)
    SessionStore::removeExpired(database, contextPath(), now - maxInactiveInterval_.load());
}

bool SessionManager::changeSessionId(HttpSession *session) {
  if (session == nullptr) THROW(AssertException, "%s", "The session is missing");
  char id[Crypto::kIdSize];
  try {
    Crypto::sessionId(id);
  } catch (const IOException &e) {
    Error::error("Cannot create a session id -- %s\n", e.message());
    return false;
  }
  std::string key(id);
  std::lock_guard lock(mutex_);
  auto entry = sessions_.find(std::string_view(session->getId()));
  if (entry == sessions_.end() || entry->second.session.get() != session) return false;
  if (sessions_.find(std::string_view(key)) != sessions_.end()) return false;
  // The id known before must not load the session after a restart.
  if (entry->second.stored) {
    SessionStore::remove(database(), SessionStore::keyOf(entry->first.c_str()));
    entry->second.stored = false;
  }
  session->renewId(id);
  // The entry moves to the new key as it is, creation-order place included;
  // nothing here allocates, so table and session cannot disagree.
  auto node = sessions_.extract(entry);
  node.key() = std::move(key);
  sessions_.insert(std::move(node));
  return true;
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
