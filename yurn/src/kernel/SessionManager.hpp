#pragma once
// The sessions of one context: makes them with random ids, finds them by the
// id a client sends back, bounds their number and expires them lazily (no
// sweeper: a find or a creation that meets an expired session drops it).
// The context owns its manager when the control file gives it a session limit.
//
// A session is handed out only with one count for the calling request, taken
// under the manager's lock, so that no other thread can drop it in between;
// the request gives it back with HttpSession::decrement() when it ends.
//
// New sessions whose client never came back (clients without cookies) are the
// ones recycled: once more than kRecycleAbove of them wait in creation order,
// and when the table is full, the oldest one that no request uses makes room
// for the new one, before a creation is refused.
//
// Sessions without a signed-in user (anonymous: a login form's, a visitor's)
// cost nothing but a request each, so they are bounded apart: those of one
// client (Net::clientKey of its address) and all of them together each keep
// to a share of the limit, and a new session at either bound, or at a full
// table, takes the place of an anonymous one no request uses: of its own
// client at that client's bound, else of the client holding the most.
// Clients without an account thus churn among themselves and never take the
// place a sign-in needs: the login form's session is made at any bound, and a
// signed-in session is never recycled for an anonymous one. A session stays
// anonymous until it is given a user. Clients not told apart (behind a proxy,
// all of one address; or sessions loaded from the database, whose address is
// not kept) count as one client without a share of its own: only the
// anonymous share holds them.
//
// An anonymous session that a request has come back to (a browser fetching
// the login page's files, or posting its form) is held by a real client,
// which a flood of cookieless loads never is: within a client, and among all
// anonymous sessions, the oldest one nobody came back to gives way first, and
// only when none is left the one that came back first; of clients holding
// equally many, one with a session nobody came back to gives way first.
// Sessions come back to cost a flood one more request each, and behind a
// proxy they stay all of one client. A loaded session without a user has
// come back, and is the first of those of its client and of all.
//
// Signed-in sessions are bounded by account (the user's name), since one
// account's password may be known widely (a service account's, kept on many
// machines): an account's sessions keep to a share of the limit, and a
// sign-in beyond it takes the place of that account's oldest session no
// request uses. Signed-in sessions together leave one client's anonymous
// share of the table free, so that a login form always finds a place; a
// sign-in beyond that takes the place of the oldest session of the account
// holding the most. A session taken so ends, as at a logout. A session
// loaded with a user counts as the oldest of its account's.
//
// Saved sessions go to the database of the context's user directory
// (Context::getUserDirectory), which also gives a stored session its user
// back; without a directory there is no database to keep them in. A loaded
// session keeps its row, updated at the next stop; the row goes when the
// session is dropped invalid (expired, or logged out) or its id changes.
// A stored session not loaded yet holds its place in the table (the start
// enters the most recently used ones, up to the table's size) until its
// client comes back, its idle time runs out, or a new session needs the room
// while anonymous ones hold less than their share: then the least recently
// used stored one gives way first, and its row goes, so that the clients of
// a table full before a stop still find a login form after the start.
//
// Locking: mutex_ guards the table and the creation-order list; finding,
// creating, removing, counting, starting and stopping take it. It is taken
// before a session's own mutex, never after. The settings are atomic.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kernel/LoginProof.hpp"

namespace dunnel {
class ConnectionPool;
}

namespace yurn {

class Context;
class HttpSession;

class SessionManager {
 public:
  static constexpr int kMaxActiveSessions = 4096;
  static constexpr int kMaxInactiveInterval = 900;
  // New sessions waiting in creation order beyond which the oldest unused
  // one is recycled at each creation.
  static constexpr size_t kRecycleAbove = 1000;
  // The shares of the limit that anonymous sessions may hold, all of them
  // and those of one client: limit / kAnonymousShare and limit /
  // kClientShare, at least one each.
  static constexpr int kAnonymousShare = 2;
  static constexpr int kClientShare = 32;
  // The share of the limit that one account's sessions may hold: limit /
  // kAccountShare, yet at least kAccountSessions (at most the limit), so
  // that one person's few browsers never meet it.
  static constexpr int kAccountShare = 16;
  static constexpr int kAccountSessions = 8;

  // An empty manager for context: limit 4096, interval 900 seconds,
  // persistence off. Raises AssertException "The session manager is given no
  // context".
  explicit SessionManager(Context *context);
  // Forgets every session; those still used by a request go with their last
  // holder. The manager must outlive the requests in progress.
  ~SessionManager();
  SessionManager(const SessionManager &) = delete;
  SessionManager &operator=(const SessionManager &) = delete;

  Context *getContext() const noexcept { return context_; }

  // Whether sessions are kept in the database across restarts.
  void saveSessions(bool flag) noexcept { saveSessions_.store(flag); }
  bool getSaveSessions() const noexcept { return saveSessions_.load(); }
  // Inactivity interval of new sessions, in seconds. Raises AssertException
  // "interval>0", which a deployment descriptor's reader shows as it is.
  void setMaxInactiveInterval(int seconds);
  int getMaxInactiveInterval() const noexcept { return maxInactiveInterval_.load(); }
  // The limit: the table holds at most limit + 1 sessions.
  void setMaxActiveSessions(int n) noexcept { maxActiveSessions_.store(n); }
  int getMaxActiveSessions() const noexcept { return maxActiveSessions_.load(); }
  // The anonymous sessions kept at most, all of them and those of one client.
  int getMaxAnonymousSessions() const noexcept;
  int getMaxClientSessions() const noexcept;
  // The signed-in sessions kept at most, those of one account and all of
  // them: the table less one client's anonymous share.
  int getMaxAccountSessions() const noexcept;
  int getMaxSignedInSessions() const noexcept;
  // Sessions in use: loaded, not new and valid (expired ones are found so).
  int getActiveSessions();
  // Everything in the table: sessions of every state and stored ones not
  // loaded yet.
  int getSessionCount();

  // A new anonymous session of the client at address (numeric text; empty
  // for a client not told apart from others), with a fresh random id,
  // carrying one count for the calling request; NULL when the table is full
  // of sessions in use (the first refusal is logged "Reached maximum allowed
  // active Sessions (%d) for Context '%s'\n" until a creation succeeds
  // again) or when no random id can be had.
  std::shared_ptr<HttpSession> createSession(std::string_view address = {});
  // The session with that id carrying one count for the calling request, or
  // NULL. An invalid session is never returned, also while a request still
  // uses it; one that no request uses is dropped.
  std::shared_ptr<HttpSession> findSession(std::string_view id);
  // Drops the session of that id when no request uses it.
  void remove(std::string_view id);
  // Gives session, one of this manager's, a new random id at a login,
  // keeping everything else, so that the id known before finds nothing any
  // more. False, changing nothing, when the session is no longer in the table
  // or no random id can be had. Raises AssertException "The session is
  // missing".
  bool changeSessionId(HttpSession *session);
  // The proofs of the context's login forms, which stand for a login form's
  // session that gave way before the form was posted; they hold for
  // getMaxInactiveInterval() seconds.
  LoginProof &getLoginProof() noexcept { return loginProof_; }

  // Logs "SessionManager for Context '%s' started\n" at debug level.
  void start();
  // Forgets every loaded session (sessions still used by a request go with
  // their last holder) and logs "SessionManager for Context '%s' stopped\n" at
  // debug level.
  void stop();

 private:
  friend class HttpSession;

  // Ids are secrets: equal ids are found by a constant-time comparison.
  // Both take a looked-up id without copying it.
  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view id) const noexcept;
  };
  struct IdEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept;
  };
  // A client's anonymous sessions or an account's signed-in ones, oldest
  // first, and its place in its group's ranking; one without any has no
  // entry.
  struct Holder;
  // Holders by how many sessions they hold, most first; among equals, one
  // holding a session no request came back to before one that holds none,
  // then the one that came to its rank first. The key is twice the number,
  // plus one for a holder with such a session.
  using Ranking = std::multimap<size_t, Holder *, std::greater<size_t>>;
  struct Holder {
    // An account's sessions, or a client's that no request came back to.
    std::list<HttpSession *> sessions;
    // A client's sessions that a request came back to, in that order.
    std::list<HttpSession *> returned;
    Ranking::iterator rank;
    size_t count() const noexcept { return sessions.size() + returned.size(); }
    size_t key() const noexcept { return 2 * count() + (sessions.empty() ? 0 : 1); }
  };
  // Client key or user name to its sessions.
  using Holders = std::unordered_map<std::string, Holder>;
  struct Group {
    Holders holders;
    Ranking ranking;
    size_t sessions = 0;  // of all its holders
  };
  // A session, or none for a session kept in the database and not loaded yet.
  struct Entry {
    std::shared_ptr<HttpSession> session;
    bool stored = false;  // its row is in the database under the id's key
    // Without session: when its idle time runs out (INT64_MAX: never), and
    // its place among those not loaded.
    int64_t expires = 0;
    std::list<const std::string *>::iterator storedPosition;
    bool queued = false;  // in the creation-order list, at position
    std::list<HttpSession *>::iterator position;
    // An anonymous session's client, and its places among all anonymous
    // sessions and among its client's (in the lists of those come back to
    // when returned); NULL for any other session.
    Holders::value_type *client = nullptr;
    bool returned = false;
    std::list<HttpSession *>::iterator anonymousPosition;
    std::list<HttpSession *>::iterator clientPosition;
    // A signed-in session's account and its place among its sessions; NULL
    // for any other session.
    Holders::value_type *account = nullptr;
    std::list<HttpSession *>::iterator accountPosition;
  };
  using Table = std::unordered_map<std::string, Entry, IdHash, IdEqual>;

  const char *contextPath() const;
  // The context's user directory's database, or NULL.
  dunnel::ConnectionPool *database() const;
  // With mutex_ held: drops an entry from table and list, detaching its
  // session; the row of an invalid session goes too.
  Table::iterator erase(Table::iterator entry);
  // With mutex_ held: drops every session that is invalid and unused.
  void purgeInvalid();
  // With mutex_ held: drops the oldest new session no request uses, taking
  // sessions that are no longer new off the list; false when there is none.
  bool recycleOldest();
  // With mutex_ held: drops the oldest session of anonymous (all anonymous
  // sessions or one client's) that no request uses; false when there is none.
  bool recycleAnonymous(const std::list<HttpSession *> &anonymous);
  // The same among a client's sessions, those never come back to first.
  bool recycleClient(const Holder &client);
  // With mutex_ held: an anonymous session's client has come back to it.
  void returned(Entry &entry) noexcept;
  // HttpSession::access tells of the first request that came back to a
  // session.
  void sessionReturned(HttpSession *session);
  // With mutex_ held: ends and drops the oldest session of an account's
  // that no request uses, other than kept; false when there is none.
  bool recycleSignedIn(const std::list<HttpSession *> &sessions, const HttpSession *kept);
  // The same for the account holding the most sessions, else the next.
  bool recycleMostSignedIn(const HttpSession *kept);
  // With mutex_ held: drops the least recently used stored session not
  // loaded yet, and its row; false when there is none.
  bool recycleStored();
  // With mutex_ held: enters session under id, anonymous of client unless
  // that is NULL, else signed in to account unless that is NULL, and as new
  // unless it was loaded (then as the oldest of its client's or account's);
  // the table's end, entering nothing, when id is taken.
  Table::iterator enter(std::string id, const std::shared_ptr<HttpSession> &session,
                        const std::string *client, const std::string *account, bool loaded);
  // With mutex_ held: the holder of key in group, made with a place in the
  // ranking when it has none; one left without sessions is dropped by rank.
  Holders::iterator holderOf(Group &group, const std::string &key);
  // With mutex_ held: places holder in its group's ranking by its number of
  // sessions, and drops it when it has none.
  void rank(Group &group, Holders::iterator holder) noexcept;
  // With mutex_ held: the session of entry no longer counts as anonymous,
  // or as signed in to its account.
  void unlistAnonymous(Entry &entry);
  void unlistAccount(Entry &entry);
  // HttpSession::setPrincipal tells of a session given a user or none: it
  // counts with the user's account from then on, and makes room there and
  // among all signed-in sessions.
  void userChanged(HttpSession *session);

  // Persistence (SessionStore), all with mutex_ held. A session kept in the
  // database and not loaded yet has an entry without session under its row's
  // key, the digest of its id: the digest is another key space than ids, so a
  // client presenting a key finds nothing, and only the id itself loads it.
  //
  // Enters the keys of the context's fresh rows, the most recently used
  // ones up to the table's size.
  void listStored();
  // When the digest of id is a stored entry, loads that session and enters it
  // under id; else (or when it cannot be loaded) the table's end.
  Table::iterator loadStored(std::string_view id);
  // Writes the sessions that are valid and not new, then removes the
  // context's expired rows.
  void storeSessions();

  Context *const context_;
  std::atomic<bool> saveSessions_{false};
  std::atomic<int> maxActiveSessions_{kMaxActiveSessions};
  std::atomic<int> maxInactiveInterval_{kMaxInactiveInterval};
  std::mutex mutex_;
  // Guarded by mutex_.
  Table sessions_;
  std::list<HttpSession *> creationOrder_;  // new sessions, oldest first
  // Anonymous sessions that no request came back to, oldest first, and
  // those come back to, in that order.
  std::list<HttpSession *> anonymous_;
  std::list<HttpSession *> anonymousReturned_;
  Group clients_;   // their clients
  Group accounts_;  // signed-in sessions by account
  bool limitReported_ = false;
  size_t storedEntries_ = 0;  // entries without session
  // Their keys in the table, least recently used first.
  std::list<const std::string *> storedOrder_;
  // Locks itself.
  LoginProof loginProof_;
};

}  // namespace yurn
