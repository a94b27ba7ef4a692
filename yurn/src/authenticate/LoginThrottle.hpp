#pragma once
// Slows password guessing down. It counts the failed logins of each client
// address and of each user name. Once either has failed more than the free
// attempts, the answer to each further failure is held back: the initial
// delay, doubled with every failure, up to the longest delay. The hold of a
// failure is the longer of its address's and its name's. A success is never
// held and forgets the failures of its address, and those of its name when
// they all came from its own client: failures of the name from elsewhere, or
// from clients not told apart, may be a guesser's, who would otherwise start
// afresh with each sign-in of the user he guesses at.
//
// Where clients are not told apart (a caller that knows no address; the
// server's own sign-ins always give one), the answers to one name leave one hold
// apart: a failure while the name's latest answer is still held is answered
// its own hold after that one, up to kStackedHolds longest delays ahead.
// Guessing on many connections at once thus goes about as slowly as one
// guess after another, up to that many connections, where each answer's
// own hold alone would let every connection guess at the pace of one. (A
// client told apart is refused unchecked while its address is held.)
// Each held answer keeps a connection open, so at most kHeldPerName answers
// to one name are held at once (failed, with the place it gives): a failure
// beyond them is answered at once, still counted. It is a refusal either
// way, and a right password is never held, so a guesser learns nothing
// sooner than he could tell it before; nor can he lock the user out, whose
// right password is still checked and answered at once.
//
// While an answer to an address is held, its further attempts are refused
// unchecked (admit): a quick answer to a right password would otherwise
// tell it from the wrong ones without waiting for their answers, and
// guessing in parallel would cost no time at all. For the same reason the
// first attempt after a hold, once the address is past its free attempts,
// holds the address at once for as long as its failure would, so that
// attempts beside it wait for its outcome. A refusal unchecked is held until
// the address's hold ends and counts as no failure: it tried no password,
// and counting it would keep the address held for as long as anybody there
// tries, whoever it is. Names are not refused so: anybody could lock a user
// out by failing in his name.
//
// Clients behind one address (a NAT) share its hold. So that a guesser
// among them keeps nobody out who signed in there before, a name whose
// password was right from an address is still checked there while the
// address is held: at once while nobody failed in it there since the
// address's count began, however many failures other names make. After a
// failure in it there anybody there could be guessing at it, so it is
// checked once a hold, as the address's attempts are, until the address's
// count ends: once past the address's free attempts, a check of it holds
// the name there for as long as its failure would, and of its attempts
// meanwhile the first is checked at once but answered, right or wrong,
// only when that hold ends, in place of the next hold's check; the others
// are refused unchecked until then. A guesser who knows the name thus gets
// one check a hold, as with any other name, and a right password is never
// answered at once beside his; all clients signing in with that name there
// share that check. A right password gives its hold back while nobody was
// checked ahead of it, and nothing else: an attempt checked ahead keeps
// its place, so overlapping right passwords cannot push the next check a
// hold further each, and no answer is held much longer than two holds.
// Its success forgets only the name's failures: the address's need not be
// its own.
//
// A count is forgotten once no failure has come for the longest delay after
// its last hold ended, a right password kExemptFor after the latest one;
// the tables of addresses and names keep at most kMaxTracked entries each,
// that of sign-ins kMaxSignIns, forgetting the one used least recently to
// make room: a flood of made-up names or addresses costs bounded memory.
//
// Clients are counted as Net::clientKey takes them (an IPv6 client by its
// /64 network); user names by their first kMaxNameKey bytes. Clients not
// told apart (an empty address, for a caller that knows none: the security
// check gives the proxy's for the requests a proxy forwards no address for,
// as a NAT's) are counted by name only and never refused unchecked: a
// stranger among them slows down the names it tries, and nobody else.
//
// Request workers call it at once: mutex_ guards the settings and the
// tables.

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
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
  // Entries per table of counts.
  static constexpr size_t kMaxTracked = 10000;
  // Sign-ins remembered: ten times the agents of the largest deployment, each
  // signing in from its own address with every report, so that they do not
  // push out a user's who signs in once a day. Only right passwords add one.
  static constexpr size_t kMaxSignIns = 100000;
  // How many longest delays ahead the answers to one name are stacked at
  // most: a held answer keeps its connection open.
  static constexpr int kStackedHolds = 16;
  // Answers to one name from clients not told apart held at once, at most:
  // as many as are stacked at the longest delay.
  static constexpr int kHeldPerName = kStackedHolds;
  // Bytes of a user name that tell names apart.
  static constexpr size_t kMaxNameKey = 256;
  // How long a right password from an address keeps its name checked there
  // while the address is held: longer than an agent waits between reports
  // or a user between sign-ins.
  static constexpr Duration kExemptFor{86400000};

  // What becomes of an attempt (admit).
  struct Admission {
    // Whether the password is to be checked; if not, the attempt is
    // refused unchecked and its answer held for hold. A checked attempt is
    // answered, right or wrong, no sooner than hold: it is a hold's check
    // made ahead of that hold.
    bool check = true;
    Duration hold{0};
    // Checked because the name's password was right from the address
    // before, whether or not the address is held.
    bool signedInBefore = false;
    // The address's hold this attempt started, and the one it replaced:
    // an attempt that checks nothing after all gives it back (abandon).
    std::optional<Clock::time_point> started;
    Clock::time_point replaced;
    // Of a name signed in before: the hold of the name there this attempt
    // started, and the hold and the turn ahead it replaced, given back by
    // a right password (the hold) or by an attempt that checks nothing
    // (both).
    std::optional<Clock::time_point> turn;
    Clock::time_point turnReplaced;
    Clock::time_point aheadReplaced;
  };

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

  // Keeps a held answer among those of its name while it lives; any
  // thread, also after the throttle has gone.
  using Place = std::shared_ptr<const void>;

  // Counts a failed login of user from address (empty: not told apart) at
  // now; how long its answer is held (zero within the free attempts of
  // both). With place, the answer to a client not told apart that is to be
  // held takes its place among its name's: none is left when kHeldPerName
  // of them are held, and then it is held not at all and stacks nothing
  // for those after it.
  Duration failed(std::string_view address, std::string_view user, Clock::time_point now,
                  Place *place = nullptr);
  Duration failed(std::string_view address, std::string_view user, Place *place = nullptr) {
    return failed(address, user, Clock::now(), place);
  }
  // Answers to user held now, as the places failed gave tell.
  int held(std::string_view user) const;
  // Whether an answer to a failure from address is still held at now;
  // never for an empty address.
  bool isHolding(std::string_view address, Clock::time_point now) const;
  bool isHolding(std::string_view address) const { return isHolding(address, Clock::now()); }
  // Whether an attempt of user from address at now is to be checked: not
  // while the address is held, unless user signed in from there within
  // kExemptFor, and then at once, or once a hold of his name there after a
  // failure in it there. Of the others, the
  // first attempt after a hold, once the address is past its free ones,
  // holds the address for as long as its failure would.
  Admission admit(std::string_view address, std::string_view user, Clock::time_point now);
  Admission admit(std::string_view address, std::string_view user) {
    return admit(address, user, Clock::now());
  }
  // An attempt of user admitted from address that checked nothing (the
  // users could not be read): the holds it started end, unless a failure
  // has held the address or the name since.
  void abandon(std::string_view address, std::string_view user, const Admission &admission);
  // A right password of user from address at now, admitted as admission:
  // forgets the failures of user when all came from address's client and,
  // unless he was checked for his sign-in there before, of address; gives
  // back the hold of his name there its check started, unless another was
  // checked ahead of it meanwhile; keeps user checked there for kExemptFor.
  void succeeded(std::string_view address, std::string_view user, const Admission &admission,
                 Clock::time_point now);
  void succeeded(std::string_view address, std::string_view user) {
    succeeded(address, user, Admission{}, Clock::now());
  }
  // Entries kept: addresses and names counted, and sign-ins remembered.
  size_t tracked() const;

 private:
  struct Entry {
    std::string key;
    int failures = 0;
    // When the count is forgotten.
    Clock::time_point expires;
    // When the answer to its latest failure leaves.
    Clock::time_point released;
    // Of a name: the client its failures came from, and whether they came
    // from more than one or from clients not told apart.
    std::string from;
    bool shared = false;
    // Of a sign-in: until when the attempt checked ahead of the hold that
    // released ends is answered.
    Clock::time_point ahead;
    // Of an address: when its count began.
    Clock::time_point since;
    // Of a sign-in: the latest failure of the name there.
    std::optional<Clock::time_point> failedAt;
  };
  // Most recent failure first; the index's keys view the entries' own keys.
  struct Table {
    size_t limit = kMaxTracked;
    std::list<Entry> order;
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index;
  };

  // With mutex_ held: the count of key after one more failure at now, with
  // its entry first in the table.
  Entry &count(Table &table, std::string_view key, Clock::time_point now);
  // With mutex_ held: the entry of key first in the table, made when
  // missing, after the entries that expired by now went.
  Entry &touch(Table &table, std::string_view key, Clock::time_point now);
  // With mutex_ held: the entry of key unless it expired by now.
  static Entry *find(const Table &table, std::string_view key, Clock::time_point now);
  void forget(Table &table, std::string_view key);
  // The key of user's sign-ins from client.
  static std::string signInKey(std::string_view client, std::string_view user);
  // With mutex_ held: the hold of the n-th failure in a row.
  Duration holdOf(int failures) const;

  mutable std::mutex mutex_;
  int freeAttempts_ = kDefaultFreeAttempts;
  Duration delay_ = kDefaultDelay;
  Duration maxDelay_ = kDefaultMaxDelay;
  Table addresses_;
  Table names_;
  // Right passwords by address and name: expires, released and ahead for
  // the checks of the name there, and its latest failure there.
  Table signIns_{kMaxSignIns};
  // Answers held by name, shared with the places handed out, which go on
  // their own threads; its own mutex, taken after mutex_ when both are.
  struct Places {
    std::mutex mutex;
    std::unordered_map<std::string, int> byName;
  };
  std::shared_ptr<Places> places_ = std::make_shared<Places>();
};

}  // namespace yurn
