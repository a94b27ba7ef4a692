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

LoginThrottle::Entry &LoginThrottle::count(Table &table, std::string_view key,
                                           Clock::time_point now) {
  // The least recent failures are at the back: expired counts go from there.
  while (!table.order.empty() && table.order.back().expires <= now) {
    table.index.erase(table.order.back().key);
    table.order.pop_back();
  }
  auto found = table.index.find(key);
  if (found != table.index.end()) {
    auto entry = found->second;
    if (entry->expires <= now) entry->failures = 0;
    table.order.splice(table.order.begin(), table.order, entry);
  } else {
    if (table.order.size() >= kMaxTracked) {
      table.index.erase(table.order.back().key);
      table.order.pop_back();
    }
    table.order.push_front(Entry{std::string(key), 0, now, now});
    try {
      table.index.emplace(table.order.front().key, table.order.begin());
    } catch (...) {
      table.order.pop_front();
      throw;
    }
  }
  Entry &entry = table.order.front();
  if (entry.failures < INT_MAX) entry.failures++;
  return entry;
}

LoginThrottle::Duration LoginThrottle::failed(std::string_view address, std::string_view user,
                                              Clock::time_point now) {
  std::string client = Net::clientKey(address);
  std::lock_guard guard(mutex_);
  Entry &byName = count(names_, user.substr(0, kMaxNameKey), now);
  Entry *byAddress = client.empty() ? nullptr : &count(addresses_, client, now);
  Duration hold = holdOf(byName.failures);
  if (byAddress) hold = std::max(hold, holdOf(byAddress->failures));
  for (Entry *entry : {&byName, byAddress}) {
    if (entry == nullptr) continue;
    entry->expires = now + hold + maxDelay_;
    entry->released = std::max(entry->released, now + hold);
  }
  return hold;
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

void LoginThrottle::succeeded(std::string_view address, std::string_view user) {
  std::string client = Net::clientKey(address);
  std::lock_guard guard(mutex_);
  forget(addresses_, client);
  forget(names_, user.substr(0, kMaxNameKey));
}

size_t LoginThrottle::tracked() const {
  std::lock_guard guard(mutex_);
  return addresses_.order.size() + names_.order.size();
}

}  // namespace yurn
