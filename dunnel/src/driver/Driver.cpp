#include "driver/Driver.hpp"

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
  const char *text = getText(column);
  if (!text) return 0;
  try {
    return yurn::Str::parseLLong(text);
  } catch (const yurn::NumberFormatException &e) {
    THROW(SQLException, "%s", e.message());
  }
}

double Rows::getDouble(int column) {
  const char *text = getText(column);
  if (!text) return 0;
  try {
    return yurn::Str::parseDouble(text);
  } catch (const yurn::NumberFormatException &e) {
    THROW(SQLException, "%s", e.message());
  }
}

const Driver *find(const char *protocol) {
  for (const Driver &driver : drivers)
    if (yurn::Str::isEqual(driver.protocol, protocol)) return &driver;
  return nullptr;
}

}  // namespace dunnel::driver
