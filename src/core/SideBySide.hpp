#pragma once
// Work that a database server does faster on several sessions than on one
// (a start's load of the hosts, the stop's store of statistics).

#include <cstddef>
#include <functional>

namespace dunnel {
class Connection;
class ConnectionPool;
}  // namespace dunnel

namespace ostrane {

// Runs work on con and, as pool spares them, on up to count - 1 other
// connections, each opened by a thread of its own; returns once every run
// has ended. work takes its share of what is left until none is. A run's
// failure ends that run only: failed is told at once, so that the others
// may stop early, and the first failure is raised at the end. Without a
// thread to be had, con does the missing runs' share.
void sideBySide(dunnel::ConnectionPool &pool, dunnel::Connection &con, std::size_t count,
                const std::function<void(dunnel::Connection &)> &work,
                const std::function<void()> &failed = {});

}  // namespace ostrane
