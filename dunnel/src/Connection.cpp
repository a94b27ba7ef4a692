#include "Connection.hpp"

#include <cstdarg>
#include <string>

#include "ConnectionPool.hpp"
#include "PreparedStatement.hpp"
#include "ResultSet.hpp"
#include "SQLException.hpp"
#include "driver/Driver.hpp"
#include "log/Error.hpp"
#include "util/Str.hpp"

namespace dunnel {

Connection::Connection(std::unique_ptr<driver::Session> session)
    : session_(std::move(session)), resultSet_(std::make_unique<ResultSet>()) {}

Connection::~Connection() = default;

bool Connection::isSupported(const char *protocol) {
  return protocol && driver::find(protocol) != nullptr;
}

void Connection::execute(const char *format, ...) {
  ASSERT(format);
  va_list ap;
  va_start(ap, format);
  std::string sql = yurn::Str::vformat(format, ap);
  va_end(ap);
  rowsChanged_ = session_->execute(sql.c_str());
}

ResultSet &Connection::executeQuery(const char *format, ...) {
  ASSERT(format);
  va_list ap;
  va_start(ap, format);
  std::string sql = yurn::Str::vformat(format, ap);
  va_end(ap);
  resultSet_->reset();
  resultSet_->reset(session_->executeQuery(sql.c_str()));
  return *resultSet_;
}

PreparedStatement &Connection::prepareStatement(const char *format, ...) {
  ASSERT(format);
  va_list ap;
  va_start(ap, format);
  std::string sql = yurn::Str::vformat(format, ap);
  va_end(ap);
  statements_.push_back(std::make_unique<PreparedStatement>(*this, session_->prepare(sql.c_str())));
  return *statements_.back();
}

void Connection::beginTransaction() { session_->beginTransaction(); }

void Connection::commit() { session_->commit(); }

void Connection::rollback() { session_->rollback(); }

void Connection::clear() noexcept {
  resultSet_->reset();
  statements_.clear();
}

bool Connection::reset() noexcept {
  clear();
  rowsChanged_ = 0;
  try {
    if (session_->inTransaction()) {
      if (ConnectionPool::Debug) yurn::Error::info("Rolling back a transaction left open\n");
      session_->rollback();
    }
    return true;
  } catch (const yurn::Exception &e) {
    yurn::Error::error("Closing a database connection -- %s\n", e.message());
  } catch (const std::exception &e) {
    yurn::Error::error("Closing a database connection -- %s\n", e.what());
  }
  return false;
}

bool Connection::ping() noexcept {
  try {
    return session_->ping();
  } catch (...) {
    return false;
  }
}

}  // namespace dunnel
