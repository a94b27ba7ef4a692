#pragma once
// A hub of named notifications: observers register a callback under a key (a
// topic string), and whoever changes something notifies the key with a data
// pointer; every callback registered under that key is then called, in the
// notifier's thread, before notifyObservers returns. Keys match exactly,
// case-sensitively. Key strings are not copied: a key must outlive its
// registrations (string constants do). Observers and data stay the callers';
// observers are told apart by their address.
//
// Locking: lock_ guards lists_ and table_. Notifications hold it for reading
// while they call the observers, so several run at once; registering and
// removing hold it for writing and so wait until no notification runs. An
// update therefore must not register or remove observers of the same hub
// (it would wait for its own notification) and must be safe on any thread
// that notifies. A failing lock call raises AssertException "Cannot take
// the write lock of the observers -- <error>" or the like.

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "util/Cache.hpp"
#include "util/Table.hpp"

namespace yurn {

class Observable {
 public:
  // Called with the registered observer and the notification's data.
  using Update = std::function<void(void *observer, void *data)>;

  // An empty hub. Raises AssertException "Cannot create the lock of the
  // observers -- <error>".
  Observable();
  // Takes no lock: no other thread may use the hub any more.
  ~Observable() = default;
  Observable(const Observable &) = delete;
  Observable &operator=(const Observable &) = delete;

  // Registers update for observer under forKey, after the key's earlier
  // registrations. The same observer may be registered again, also under the
  // same key; it is then called once per registration. Raises
  // AssertException when an argument is missing.
  void addObserver(void *observer, const char *forKey, Update update);
  // Removes every registration of observer, under every key. Raises
  // AssertException without an observer.
  void removeObserver(const void *observer);
  // Removes every registration of observer under forKey only. Raises
  // AssertException when an argument is missing.
  void removeObserverForKey(const void *observer, const char *forKey);
  // Removes every registration of every key.
  void clear();
  // Calls update(observer, data) for each registration under forKey, in the
  // order of registration. When one throws, the rest are not called, the
  // error log gets "Observable: notification for key '%s' failed -- %s: %s\n"
  // and the result is false; true otherwise, also when nobody observes the
  // key. Raises AssertException without a key.
  bool notifyObservers(const char *forKey, void *data);

 private:
  struct Registration {
    void *observer;
    Update update;
  };
  using Registrations = std::vector<Registration>;
  using Keys = Table<const char *, Registrations *>;

  static std::unique_ptr<Keys> newKeys();

  RWLock lock_;
  // Every key's registrations, in order; a key keeps its list, possibly
  // empty, until clear. A deque, so that the lists do not move as keys come.
  std::deque<Registrations> lists_;
  std::unique_ptr<Keys> table_;  // key to its list in lists_
};

}  // namespace yurn
