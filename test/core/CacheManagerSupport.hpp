#pragma once
// A cache manager over a seeded scratch database of the test's dialect,
// made as the server makes it: the sequence seeded, the names and the four
// caches loaded; stopped as the server stops it, the queue's last
// operations first and the unload after.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "QueueSupport.hpp"
#include "DatabaseSupport.hpp"
#include "TestSupport.hpp"
#include "authenticate/Realm.hpp"
#include "core/CacheManager.hpp"
#include "core/Name.hpp"
#include "core/Sequence.hpp"
#include "core/SystemMessages.hpp"
#include "thread/Operation.hpp"
#include "thread/OperationQueue.hpp"
#include "util/Observable.hpp"

namespace ostrane::test {

// The queue runs its operations after timeout seconds or at length of them.
struct QueueSettings {
  int timeout;
  int length;
};

class CacheManagerFixture : public testing::TestWithParam<dunnel::test::Dialect>,
                            public yurn::test::ScratchDir {
 protected:
  CacheManagerFixture(std::string seed, int connections, QueueSettings queue)
      : seed_(std::move(seed)), connections_(connections), queueSettings_(queue) {}

  void SetUp() override {
    if (!dunnel::test::isConfigured(GetParam())) GTEST_SKIP() << "no database configured";
    ASSERT_TRUE(made());
    database_ = std::make_unique<dunnel::test::SchemaDatabase>(GetParam());
    pool_ = dunnel::test::startedPool(database_->url(), 1, connections_);
    pool_->getConnectionOrException()->execute(seed_);
    realm_ = yurn::Realm::getInstance();
    auto realmPool =
        std::make_unique<dunnel::ConnectionPool>(yurn::URL::parse(database_->url().c_str()));
    realmPool->setInitialConnections(1);
    realm_->setDatabase(std::move(realmPool));
    start();
  }

  void TearDown() override {
    if (manager_) stop();
    yurn::Realm::free();
  }

  void start() {
    sequence_.init(*pool_);
    queue_ = std::make_unique<yurn::OperationQueue>(queueSettings_.timeout, queueSettings_.length);
    names_ = std::make_unique<Name>(*pool_, *queue_, sequence_);
    manager_ = std::make_unique<CacheManager>(*pool_, *queue_, observable_, sequence_, *names_,
                                              messages_, *realm_, path());
    manager_->load();
  }

  void stop() {
    manager_->hosts().stopping();
    queue_.reset();
    manager_->unload();
    manager_.reset();
    names_.reset();
  }

  // Runs what the queue holds and waits until it has run.
  void drain() { ASSERT_TRUE(ostrane::test::drained(*queue_)); }

  const std::string seed_;
  const int connections_;
  const QueueSettings queueSettings_;
  std::unique_ptr<dunnel::test::SchemaDatabase> database_;
  std::unique_ptr<dunnel::ConnectionPool> pool_;
  Sequence sequence_;
  yurn::Observable observable_;
  SystemMessages messages_;
  yurn::Realm *realm_ = nullptr;
  std::unique_ptr<yurn::OperationQueue> queue_;
  std::unique_ptr<Name> names_;
  std::unique_ptr<CacheManager> manager_;
};

}  // namespace ostrane::test
