/*
 * Looks up drivers by URL protocol, reads numbers from rows that offer only text, and waits on
 * sockets for the database's answer. AnswerBound is the state that threads share, under its mutex:
 * readyWithin() asks it for the wait's end on each pass, while readyBefore() keeps a fixed end and
 * only looks whether the database is taken as not answering. Waits under a bound are cut into
 * slices so that a change made by another thread is noticed soon.
 */
#include "driver/Driver.hpp"

#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "SQLException.hpp"
#include "driver/MySQLDriver.hpp"
#include "driver/PostgreSQLDriver.hpp"
#include "driver/SQLiteDriver.hpp"
#include "exceptions/Exception.hpp"
#include "util/Str.hpp"

namespace dunnel::driver {

namespace {

// How often a wait without a bound looks whether one was set meanwhile.
constexpr std::chrono::milliseconds kSlice{200};

const Driver drivers[] = {
    {"sqlite", SQLite::open},
    {"postgresql", PostgreSQL::open},
    {"mysql", MySQL::open},
};

}  // namespace

long long Rows::getLLong(int column) {
  std::optional<std::string_view> text = getText(column);
  if (!text) return 0;
  try {
    // The copy ends in a NUL, which the parser's C string needs and a string_view does not
    // promise.
    return yurn::Str::parseLLong(std::string(*text).c_str());
  } catch (const yurn::NumberFormatException &e) {
    // Turned into SQLException so that callers meet one exception type for a bad column value.
    THROW(SQLException, "%s", e.message());
  }
}

double Rows::getDouble(int column) {
  std::optional<std::string_view> text = getText(column);
  if (!text) return 0;
  try {
    return yurn::Str::parseDouble(std::string(*text).c_str());
  } catch (const yurn::NumberFormatException &e) {
    THROW(SQLException, "%s", e.message());
  }
}

const Driver *find(std::string_view protocol) {
  // The lengths must agree too, so "sql" does not find "sqlite".
  for (const Driver &driver : drivers)
    if (strlen(driver.protocol) == protocol.size() &&
        !strncasecmp(driver.protocol, protocol.data(), protocol.size()))
      return &driver;
  return nullptr;
}

bool peerClosed(int fd) noexcept {
  if (fd < 0) return true;
  struct pollfd p = {fd, POLLIN | POLLRDHUP, 0};
  int ready;
  while ((ready = poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  // POLLIN alone means unread data, not a close. A poll that fails outright counts as not closed.
  return ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

short readyBefore(int fd, short events, std::chrono::steady_clock::time_point until,
                  const AnswerBound *bound) noexcept {
  struct pollfd p = {fd, events, 0};
  for (;;) {
    if (bound && bound->isUnanswered()) return 0;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The time left is rounded up, so 0.4 ms still waits 1 ms and 0 is reached only at the end
    // itself.
    if (left.count() <= 0) return 0;
    // In slices under a bound: another wait may take the database as not
    // answering meanwhile.
    if (bound) left = std::min(left, kSlice);
    // poll takes an int; a longer wait is clamped and goes round the loop again.
    const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready > 0) return p.revents;
    if (ready < 0 && errno != EINTR) return 0;
  }
}

void AnswerBound::set(std::chrono::milliseconds within) {
  std::lock_guard guard(mutex_);
  bound_ = within;
  since_ = Clock::now();
  unanswered_ = false;
}

std::chrono::milliseconds AnswerBound::bound() const {
  std::lock_guard guard(mutex_);
  return bound_;
}

AnswerBound::Clock::time_point AnswerBound::until(Clock::time_point begun) const {
  std::lock_guard guard(mutex_);
  if (bound_.count() <= 0) return Clock::time_point::max();
  if (unanswered_) return begun;
  // With a bound of 5 s set 3 s after the wait began, the end is 3 + 5 + 1 = 9 s after its
  // beginning.
  return std::max(begun, since_) + bound_ + kSlack;
}

void AnswerBound::unanswered(std::chrono::milliseconds bound) {
  std::lock_guard guard(mutex_);
  if (bound.count() > 0 && bound == bound_) unanswered_ = true;
}

bool AnswerBound::isUnanswered() const {
  std::lock_guard guard(mutex_);
  return bound_.count() > 0 && unanswered_;
}

short readyWithin(int fd, short events, const AnswerBound *bound,
                  std::chrono::steady_clock::time_point begun) noexcept {
  using Clock = std::chrono::steady_clock;
  struct pollfd p = {fd, events, 0};
  for (;;) {
    // Asked anew on each pass, since set() or unanswered() may have moved the end during the last
    // slice.
    const Clock::time_point until = bound ? bound->until(begun) : Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    // Once more without waiting when the end has come: the answer may be there.
    const auto left = until <= now
                          ? std::chrono::milliseconds(0)
                          : std::min<std::chrono::milliseconds>(
                                kSlice, std::chrono::ceil<std::chrono::milliseconds>(until - now));
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready > 0) return p.revents;
    if (ready < 0 && errno != EINTR) return 0;
    // Gives up only after a pass that began at or past the end. A slice that runs out just before
    // it goes round once more and polls with a time-out of 0.
    if (ready == 0 && until <= now) return 0;
  }
}

void raiseUnanswered(const AnswerBound &bound) {
  THROW(SQLException, "The database did not answer within %lld ms",
        static_cast<long long>(bound.bound().count()));
}

}  // namespace dunnel::driver
