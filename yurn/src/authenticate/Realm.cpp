#include "authenticate/Realm.hpp"

#include "ConnectionPool.hpp"
#include "Container.hpp"
#include "SQLException.hpp"
#include "exceptions/Exception.hpp"

namespace yurn {

std::mutex Realm::mutex_;
std::unique_ptr<Realm> Realm::instance_;

Realm *Realm::getInstance() {
  std::lock_guard guard(mutex_);
  if (!instance_) instance_ = std::make_unique<Realm>(Key{});
  return instance_.get();
}

void Realm::free() {
  std::unique_ptr<Realm> realm;
  {
    std::lock_guard guard(mutex_);
    realm = std::move(instance_);
  }
}

Realm::~Realm() = default;

void Realm::setDatabase(std::unique_ptr<dunnel::ConnectionPool> database) {
  ASSERT(database);
  // The earlier pool goes first: both may hold sessions to the same file.
  database_.reset();
  if (Container::Debug) dunnel::ConnectionPool::Debug = true;
  database_ = std::move(database);
  database_->setAbortHandler([](const char *error) { THROW(dunnel::SQLException, "%s", error); });
  database_->start();
}

}  // namespace yurn
