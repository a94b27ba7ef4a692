#include "authenticate/LoginThrottle.hpp"

#include <algorithm>
#include <climits>

#include "exceptions/Exception.hpp"
#include "system/Net.hpp"

namespace yurn {

void LoginThrottle::configure(int freeAttempts, Duration delay, Duration maxDelay) {
  if (freeAttempts < 0) THROW(AssertException, "%s", "Negative free login attempts");
  if (delay <= Duration::zero()) THROW(AssertException, "%s", "The login delay must be above 0");
  if (maxDelay < delay)
    THROW(AssertException, "%s", "The longest login delay is shorter than the login delay");
  if (maxDelay > kLongestDelay)
    THROW(AssertException, "%s", "The longest login delay is longer than a day");
  std::lock_guard guard(mutex_);
  freeAttempts_ = freeAttempts;
  delay_ = delay;
  maxDelay_ = maxDelay;
}

int LoginThrottle::getFreeAttempts() const {
  std::lock_guard guard(mutex_);
  return freeAttempts_;
}

LoginThrottle::Duration LoginThrottle::getDelay() const {
  std::lock_guard guard(mutex_);
  return delay_;
}

LoginThrottle::Duration LoginThrottle::getMaxDelay() const {
  std::lock_guard guard(mutex_);
  return maxDelay_;
}

LoginThrottle::Duration LoginThrottle::holdOf(int failures) const {
  if (failures <= freeAttempts_) return Duration::zero();
  Duration hold = delay_;
  for (int step = failures - freeAttempts_ - 1; step > 0 && hold < maxDelay_; step--)
    hold = hold > maxDelay_ / 2 ? maxDelay_ : hold * 2;
  return std::min(hold, maxDelay_);
}

LoginThrottle::Entry &LoginThrottle::touch(Table &table, std::string_view key,
                                           Clock::time_point now) {
  // The least recently used entries are at the back: expired ones go from
  // there.
  while (!table.order.empty() && table.order.back().expires <= now) {
    table.index.erase(table.order.back().key);
    table.order.pop_back();
  }
  auto found = table.index.find(key);
  if (found != table.index.end()) {
    table.order.splice(table.order.begin(), table.order, found->second);
  } else {
    if (table.order.size() >= table.limit) {
      table.index.erase(table.order.back().key);
      table.order.pop_back();
    }
    table.order.push_front(Entry{std::string(key), 0, now, now, {}, false, {}, now, {}});
    try {
      table.index.emplace(table.order.front().key, table.order.begin());
    } catch (...) {
      table.order.pop_front();
      throw;
    }
  }
  return table.order.front();
}

LoginThrottle::Entry *LoginThrottle::find(const Table &table, std::string_view key,
                                          Clock::time_point now) {
  auto found = table.index.find(key);
  if (found == table.index.end() || found->second->expires <= now) return nullptr;
  return &*found->second;
}

LoginThrottle::Entry &LoginThrottle::count(Table &table, std::string_view key,
                                           Clock::time_point now) {
  Entry &entry = touch(table, key, now);
  if (entry.expires <= now) {
    entry.failures = 0;
    entry.since = now;
  }
  if (entry.failures < INT_MAX) entry.failures++;
  return entry;
}

std::string LoginThrottle::signInKey(std::string_view client, std::string_view user) {
  // No client key holds a NUL.
  std::string key(client);
  key += '\0';
  key += user.substr(0, kMaxNameKey);
  return key;
}

namespace {

// An answer's place among its name's held ones, given back when it goes.
template <typename Places>
class HeldPlace {
 public:
  HeldPlace(std::shared_ptr<Places> places, std::string name)
      : places_(std::move(places)), name_(std::move(name)) {}
  ~HeldPlace() {
    std::lock_guard guard(places_->mutex);
    auto found = places_->byName.find(name_);
    if (found != places_->byName.end() && --found->second <= 0) places_->byName.erase(found);
  }
  HeldPlace(const HeldPlace &) = delete;
  HeldPlace &operator=(const HeldPlace &) = delete;

 private:
  std::shared_ptr<Places> places_;
  std::string name_;
};

}  // namespace

LoginThrottle::Duration LoginThrottle::failed(std::string_view address, std::string_view user,
                                              Clock::time_point now, Place *place) {
  std::string client = Net::clientKey(address);
  const std::string_view name = user.substr(0, kMaxNameKey);
  std::lock_guard guard(mutex_);
  Entry &byName = count(names_, name, now);
  if (byName.failures == 1) {
    byName.from = client;
    byName.shared = client.empty();
  } else if (client.empty() || client != byName.from) {
    byName.shared = true;
  }
  Entry *byAddress = client.empty() ? nullptr : &count(addresses_, client, now);
  const Duration nameHold = holdOf(byName.failures);
  Duration hold = nameHold;
  if (byAddress) hold = std::max(hold, holdOf(byAddress->failures));
  if (byAddress) {
    byAddress->expires = now + hold + maxDelay_;
    byAddress->released = std::max(byAddress->released, now + hold);
    // A name signed in there before stays so: anybody there may fail in it.
    if (Entry *signedIn = find(signIns_, signInKey(client, user), now)) {
      signedIn->released = std::max(signedIn->released, now + hold);
      signedIn->failedAt = now;
    }
  }
  // Answers to a name from clients not told apart leave one hold apart:
  // guesses side by side, on as many connections as a guesser opens, wait
  // their turn as one after another would. Only so far ahead, as each holds
  // a connection meanwhile.
  Clock::time_point answered = now + hold;
  if (client.empty() && nameHold > Duration::zero() && byName.released > now)
    answered =
        std::max(answered, std::min(byName.released + nameHold, now + maxDelay_ * kStackedHolds));
  if (place && client.empty() && answered > now) {
    std::string key(name);
    {
      std::lock_guard placed(places_->mutex);
      int &taken = places_->byName[key];
      if (taken >= kHeldPerName) {
        byName.expires = std::max(byName.expires, now + maxDelay_);
        return Duration::zero();
      }
      taken++;
    }
    // Counted first: the place gives the count back however it goes, and
    // without places_'s mutex, which it takes to do so.
    try {
      *place = std::make_shared<const HeldPlace<Places>>(places_, key);
    } catch (...) {
      HeldPlace<Places> uncounted(places_, std::move(key));
      throw;
    }
  }
  byName.released = std::max(byName.released, answered);
  byName.expires = answered + maxDelay_;
  return std::chrono::ceil<Duration>(answered - now);
}

int LoginThrottle::held(std::string_view user) const {
  std::lock_guard guard(places_->mutex);
  auto found = places_->byName.find(std::string(user.substr(0, kMaxNameKey)));
  return found == places_->byName.end() ? 0 : found->second;
}

bool LoginThrottle::isHolding(std::string_view address, Clock::time_point now) const {
  std::string client = Net::clientKey(address);
  std::lock_guard guard(mutex_);
  auto found = addresses_.index.find(client);
  return found != addresses_.index.end() && found->second->released > now;
}

void LoginThrottle::forget(Table &table, std::string_view key) {
  auto found = table.index.find(key);
  if (found == table.index.end()) return;
  auto entry = found->second;
  table.index.erase(found);
  table.order.erase(entry);
}

LoginThrottle::Admission LoginThrottle::admit(std::string_view address, std::string_view user,
                                              Clock::time_point now) {
  Admission admission;
  std::string client = Net::clientKey(address);
  if (client.empty()) return admission;
  std::string signIn = signInKey(client, user);
  std::lock_guard guard(mutex_);
  Entry *entry = find(addresses_, client, now);
  if (Entry *signedIn = find(signIns_, signIn, now)) {
    admission.signedInBefore = true;
    // Others' failures there tell nothing of this name: it waits its turn
    // only once somebody failed in it since the address's count began.
    if (!entry || !signedIn->failedAt || *signedIn->failedAt < entry->since) return admission;
    admission.turnReplaced = signedIn->released;
    admission.aheadReplaced = signedIn->ahead;
    const int failures = entry ? entry->failures : 0;
    const Duration hold = holdOf(failures < INT_MAX ? failures + 1 : INT_MAX);
    if (signedIn->released <= now) {
      if (hold == Duration::zero()) return admission;
      signedIn->released = now + hold;
    } else if (signedIn->ahead <= now) {
      // The check of the next hold, answered when it begins: the user,
      // failed in his name by another there, gets in a hold later.
      admission.hold = std::chrono::ceil<Duration>(signedIn->released - now);
      signedIn->ahead = signedIn->released;
      signedIn->released += hold;
    } else {
      admission.check = false;
      admission.hold = std::chrono::ceil<Duration>(signedIn->ahead - now);
      return admission;
    }
    admission.turn = signedIn->released;
    return admission;
  }
  if (entry == nullptr) return admission;
  if (entry->released > now) {
    admission.check = false;
    admission.hold = std::chrono::ceil<Duration>(entry->released - now);
    return admission;
  }
  Duration hold = holdOf(entry->failures < INT_MAX ? entry->failures + 1 : INT_MAX);
  if (hold == Duration::zero()) return admission;
  Entry &held = touch(addresses_, client, now);
  admission.started = now + hold;
  admission.replaced = held.released;
  held.released = now + hold;
  held.expires = std::max(held.expires, held.released + maxDelay_);
  return admission;
}

void LoginThrottle::abandon(std::string_view address, std::string_view user,
                            const Admission &admission) {
  if (!admission.started && !admission.turn) return;
  std::string client = Net::clientKey(address);
  std::lock_guard guard(mutex_);
  auto found = addresses_.index.find(client);
  if (admission.started && found != addresses_.index.end() &&
      found->second->released == *admission.started)
    found->second->released = admission.replaced;
  if (!admission.turn) return;
  auto signedIn = signIns_.index.find(signInKey(client, user));
  if (signedIn != signIns_.index.end() && signedIn->second->released == *admission.turn) {
    signedIn->second->released = admission.turnReplaced;
    signedIn->second->ahead = admission.aheadReplaced;
  }
}

void LoginThrottle::succeeded(std::string_view address, std::string_view user,
                              const Admission &admission, Clock::time_point now) {
  std::string client = Net::clientKey(address);
  std::lock_guard guard(mutex_);
  if (!admission.signedInBefore) forget(addresses_, client);
  // Failures of the name from elsewhere, or from clients not told apart,
  // may be another's guesses, which a right password must not let start
  // afresh; they end with time.
  const std::string_view name = user.substr(0, kMaxNameKey);
  if (const Entry *byName = find(names_, name, now);
      byName && !byName->shared && !client.empty() && byName->from == client)
    forget(names_, name);
  if (client.empty()) return;
  Entry &signedIn = touch(signIns_, signInKey(client, user), now);
  // A right password tells a guesser nothing: the next check need not wait
  // for the hold of this one. It gives back only that hold, while none was
  // checked ahead of it: reopening the check ahead for one that overlapped
  // would let each check push the next a hold further.
  if (admission.turn && signedIn.released == *admission.turn)
    signedIn.released = admission.turnReplaced;
  signedIn.expires = now + kExemptFor;
}

size_t LoginThrottle::tracked() const {
  std::lock_guard guard(mutex_);
  return addresses_.order.size() + names_.order.size() + signIns_.order.size();
}

}  // namespace yurn
