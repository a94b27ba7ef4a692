#pragma once
// Slows password guessing down. It counts the failed logins of each client
// address and of each user name. Once either has failed more than the free
// attempts, the answer to each further failure is held back: the initial
// delay, doubled with every failure, up to the longest delay. The hold of a
// failure is the longer of its address's and its name's. A success is never
// held and forgets the failures of its address and its name.
//
// While an answer to an address is held, its further attempts are to be
// refused unchecked (isHolding): a quick answer to a right password would
// otherwise tell it from the wrong ones without waiting for their answers,
// and guessing in parallel would cost no time at all. Names are not
// refused so: anybody could lock a user out by failing in his name.
//
// A count is forgotten once no failure has come for the longest delay after
// its last hold ended, and each of the two tables keeps at most kMaxTracked
// entries, forgetting the one whose last failure is oldest to make room: a
// flood of made-up names or addresses costs bounded memory.
//
// Clients are counted as Net::clientKey takes them (an IPv6 client by its
// /64 network); user names by their first kMaxNameKey bytes. Clients not
// told apart (an empty address: behind a proxy all have the proxy's) are
// counted by name only and never refused unchecked: a stranger among them
// slows down the names it tries, and nobody else.
//
// Request workers call it at once: mutex_ guards the settings and both
// tables.

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace yurn {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::milliseconds;

  static constexpr int kDefaultFreeAttempts = 5;
  static constexpr Duration kDefaultDelay{1000};
  static constexpr Duration kDefaultMaxDelay{30000};
  // The longest hold that can be configured: a day.
  static constexpr Duration kLongestDelay{86400000};
  // Entries per table.
  static constexpr size_t kMaxTracked = 10000;
  // Bytes of a user name that tell names apart.
  static constexpr size_t kMaxNameKey = 256;

  LoginThrottle() = default;
  LoginThrottle(const LoginThrottle &) = delete;
  LoginThrottle &operator=(const LoginThrottle &) = delete;

  // Failures of an address or name answered at once, the hold of the first
  // failure after them, and the longest hold. Raises AssertException
  // "Negative free login attempts", "The login delay must be above 0", "The
  // longest login delay is shorter than the login delay" and "The longest
  // login delay is longer than a day".
  void configure(int freeAttempts, Duration delay, Duration maxDelay);
  int getFreeAttempts() const;
  Duration getDelay() const;
  Duration getMaxDelay() const;

  // Counts a failed login of user from address (empty: not told apart) at
  // now; how long its answer is held (zero within the free attempts of
  // both).
  Duration failed(std::string_view address, std::string_view user, Clock::time_point now);
  Duration failed(std::string_view address, std::string_view user) {
    return failed(address, user, Clock::now());
  }
  // Whether an answer to a failure from address is still held at now;
  // never for an empty address.
  bool isHolding(std::string_view address, Clock::time_point now) const;
  bool isHolding(std::string_view address) const { return isHolding(address, Clock::now()); }
  // Forgets the failures of address and of user.
  void succeeded(std::string_view address, std::string_view user);
  // Addresses and names counted.
  size_t tracked() const;

 private:
  struct Entry {
    std::string key;
    int failures = 0;
    // When the count is forgotten.
    Clock::time_point expires;
    // When the answer to its latest failure leaves.
    Clock::time_point released;
  };
  // Most recent failure first; the index's keys view the entries' own keys.
  struct Table {
    std::list<Entry> order;
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index;
  };

  // With mutex_ held: the count of key after one more failure at now, with
  // its entry first in the table.
  Entry &count(Table &table, std::string_view key, Clock::time_point now);
  void forget(Table &table, std::string_view key);
  // With mutex_ held: the hold of the n-th failure in a row.
  Duration holdOf(int failures) const;

  mutable std::mutex mutex_;
  int freeAttempts_ = kDefaultFreeAttempts;
  Duration delay_ = kDefaultDelay;
  Duration maxDelay_ = kDefaultMaxDelay;
  Table addresses_;
  Table names_;
};

}  // namespace yurn
