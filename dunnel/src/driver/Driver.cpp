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
    return yurn::Str::parseLLong(std::string(*text).c_str());
  } catch (const yurn::NumberFormatException &e) {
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
  return ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

short readyBefore(int fd, short events, std::chrono::steady_clock::time_point until) noexcept {
  struct pollfd p = {fd, events, 0};
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready > 0) return p.revents;
    if (ready < 0 && errno != EINTR) return 0;
  }
}

}  // namespace dunnel::driver
