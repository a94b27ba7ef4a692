/*
 * Runs the same work on several connections at once, con on the calling thread and the others on
 * threads that each take a connection from the pool, and holds back failures until every run has
 * ended.
 */
#include "core/SideBySide.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "Connection.hpp"
#include "ConnectionPool.hpp"

namespace ostrane {

void sideBySide(dunnel::ConnectionPool &pool, dunnel::Connection &con, std::size_t count,
                const std::function<void(dunnel::Connection &)> &work,
                const std::function<void()> &failed) {
  // Slot 0 is con's run, which takes place even for a count of 0.
  std::vector<std::exception_ptr> failures(std::max<std::size_t>(count, 1));
  auto fail = [&](std::size_t worker) {
    failures[worker] = std::current_exception();
    if (failed) failed();
  };
  {
    // Leaving this block joins the threads, so failures is read below only once no thread can
    // write to it.
    std::vector<std::jthread> threads;
    for (std::size_t worker = 1; worker < count; worker++) {
      try {
        threads.emplace_back([&, worker] {
          try {
            // None spared: the others do its share.
            dunnel::PooledConnection connection = pool.getConnection();
            if (connection) work(*connection);
          } catch (...) {
            fail(worker);
          }
        });
      } catch (const std::system_error &) {
        break;  // con does what the missing threads would have
      }
    }
    try {
      work(con);
    } catch (...) {
      fail(0);
    }
  }
  for (const std::exception_ptr &failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ostrane
