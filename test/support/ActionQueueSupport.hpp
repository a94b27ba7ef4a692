#pragma once
// What the tests that keep the alerts' actions from being queued share:
// another session holding the action queue.

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "DatabaseSupport.hpp"

namespace ostrane::test {

// Another session keeps rows out of actionqueue from hold() until letGo():
// a lock on PostgreSQL and MariaDB (InnoDB locks the gaps and the end of the
// table's index too), a trigger refusing its rows on SQLite, whose one lock
// would hold every write. Emptied (= {}), it drops the session as it is.
class ActionQueueHold {
 public:
  void hold(dunnel::ConnectionPool &pool, dunnel::test::Dialect dialect) {
    pool_ = &pool;
    dialect_ = dialect;
    if (dialect == dunnel::test::Dialect::SQLite) {
      pool.getConnectionOrException()->execute(
          "CREATE TRIGGER hold BEFORE INSERT ON actionqueue FOR EACH ROW BEGIN SELECT "
          "RAISE(ABORT, 'held'); END;");
      return;
    }
    holder_ = pool.getConnectionOrException();
    holder_->beginTransaction();
    holder_->execute(dialect == dunnel::test::Dialect::PostgreSQL
                         ? "LOCK TABLE actionqueue IN SHARE MODE"
                         : "SELECT actionrowid FROM actionqueue FOR UPDATE");
  }

  void letGo() {
    if (dialect_ == dunnel::test::Dialect::SQLite) {
      pool_->getConnectionOrException()->execute("DROP TRIGGER hold;");
    } else {
      holder_->rollback();
      holder_ = {};
    }
    pool_ = nullptr;
  }

  bool held() const { return pool_ != nullptr; }

 private:
  dunnel::ConnectionPool *pool_ = nullptr;
  dunnel::test::Dialect dialect_ = dunnel::test::Dialect::SQLite;
  dunnel::PooledConnection holder_;
};

}  // namespace ostrane::test
