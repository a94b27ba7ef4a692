#pragma once
// The host module on a scratch database, built and torn down as the server
// does it, for the host tests: the sequence, the names, the host groups and
// the hosts loaded on start(), written back on stop(). The queue runs only
// when drained, so that a test sees what is pending.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "DatabaseSupport.hpp"
#include "QueueSupport.hpp"
#include "TestSupport.hpp"
#include "core/HostGroupObject.hpp"
#include "core/Hosts.hpp"
#include "core/Name.hpp"
#include "core/Sequence.hpp"
#include "thread/Operation.hpp"
#include "thread/OperationQueue.hpp"
#include "util/Observable.hpp"

namespace ostrane::test {

class HostsFixture : public testing::TestWithParam<dunnel::test::Dialect> {
 protected:
  void SetUp() override {
    if (!dunnel::test::isConfigured(GetParam())) GTEST_SKIP() << "no database configured";
    database_ = std::make_unique<dunnel::test::SchemaDatabase>(GetParam());
    pool_ = dunnel::test::startedPool(database_->url(), 1, 6);
    start();
  }

  void TearDown() override {
    if (hosts_) stop();
  }

  void start() {
    sequence_.init(*pool_);
    queue_ = std::make_unique<yurn::OperationQueue>(600, 0);
    names_ = std::make_unique<Name>(*pool_, *queue_, sequence_);
    groupCache_ = std::make_unique<HostGroups::Cache>(64);
    groups_ = std::make_unique<HostGroups>(*pool_, *queue_, observable_, *groupCache_, sequence_,
                                           *names_);
    cache_ = std::make_unique<Hosts::Cache>(1024);
    hosts_ = std::make_unique<Hosts>(*cache_, *pool_, *queue_, observable_, sequence_, *names_,
                                     *groups_);
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    names_->onload(*con);
    hosts_->onload(*con);
    groups_->onload(*con);
  }

  // The queue first (it runs what it holds), then the hosts inside one
  // transaction, the groups and the names.
  void stop() {
    queue_.reset();
    {
      dunnel::PooledConnection con = pool_->getConnectionOrException();
      con->beginTransaction();
      hosts_->onunload(*con);
      con->commit();
    }
    groups_->onunload();
    names_->onunload();
    hosts_.reset();
    cache_.reset();
    groups_.reset();
    groupCache_.reset();
    names_.reset();
  }

  // Runs what the queue holds and waits until it has run. A turn of host
  // writes past its bound puts the hosts left back behind the mark: the
  // queue runs again while a host waits for it that the watcher does not
  // hold apart.
  void drain() {
    ASSERT_TRUE(ostrane::test::drained(*queue_, [this] { return queuedHosts() > hosts_->held(); }));
  }

  // The hosts whose write waits, for the queue or the watcher.
  std::size_t queuedHosts() {
    std::size_t queued = 0;
    hosts_->mapRead([&](const HostObject &host) {
      queued += (host.syncStatus & (HostObject::kSyncQueued | HostObject::kDeletePending)) ==
                HostObject::kSyncQueued;
    });
    return queued;
  }

  // drain(), returning what it logged.
  std::string drainLogged() {
    testing::internal::CaptureStderr();
    drain();
    return testing::internal::GetCapturedStderr();
  }

  void execute(const std::string &sql) { pool_->getConnectionOrException()->execute(sql); }

  std::vector<long long> ids(const std::string &sql) {
    std::vector<long long> seen;
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery(sql);
    while (r.next()) seen.push_back(r.getLLong(1));
    return seen;
  }

  std::unique_ptr<dunnel::test::SchemaDatabase> database_;
  std::unique_ptr<dunnel::ConnectionPool> pool_;
  Sequence sequence_;
  yurn::Observable observable_;
  std::unique_ptr<yurn::OperationQueue> queue_;
  std::unique_ptr<Name> names_;
  std::unique_ptr<HostGroups::Cache> groupCache_;
  std::unique_ptr<HostGroups> groups_;
  std::unique_ptr<Hosts::Cache> cache_;
  std::unique_ptr<Hosts> hosts_;
};

}  // namespace ostrane::test
