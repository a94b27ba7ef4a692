/*
 * Ids come from one atomic counter: init() sets it to the largest id stored in the listed tables,
 * and next() raises it by one per call, so init() must run first.
 */
#include "core/Sequence.hpp"

#include <limits>

#include "ConnectionPool.hpp"
#include "ResultSet.hpp"
#include "exceptions/Exception.hpp"

namespace ostrane {

void Sequence::init(dunnel::ConnectionPool &database) {
  dunnel::PooledConnection con = database.getConnection();
  if (!con)
    THROW(yurn::AssertException, "Cannot initialize the sequence -- db connection not available");
  // A table whose ids come from next() must be in this union, or its ids could be given out again
  // after a restart.
  dunnel::ResultSet &r = con->executeQuery(
      "SELECT id FROM host UNION SELECT id FROM hostgroup UNION SELECT id FROM service UNION "
      "SELECT id FROM servicegroup UNION SELECT id FROM statistics UNION SELECT id FROM name "
      "UNION SELECT id FROM event UNION SELECT id FROM message UNION SELECT id FROM "
      "messageformat UNION SELECT id FROM users UNION SELECT id FROM roles UNION SELECT id FROM "
      "rolerow UNION SELECT id FROM rule UNION SELECT id FROM rulerow UNION SELECT id FROM "
      "actionrow UNION SELECT id FROM mailserver UNION SELECT id FROM jabberserver ORDER BY id "
      "DESC LIMIT 1;");
  // With no rows the counter keeps its value, 0 in a new object.
  if (r.next()) counter_.store(r.isNull(1) ? 0 : r.getLLong(1));
}

std::int64_t Sequence::next() {
  // fetch_add() returns the value before the addition: from 57, two concurrent callers get 58 and
  // 59.
  std::int64_t id = counter_.fetch_add(1) + 1;
  if (id == std::numeric_limits<std::int64_t>::max())
    THROW(yurn::AssertException,
          "The sequence reached maximum value (%lld) -- Ostrane cannot continue and will exit",
          static_cast<long long>(id));
  return id;
}

}  // namespace ostrane
