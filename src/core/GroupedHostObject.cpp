/*
 * Prepares the membership delete without running it: the caller binds both ids and executes it.
 */
#include "core/GroupedHostObject.hpp"

#include "Connection.hpp"
#include "PreparedStatement.hpp"

namespace ostrane {

dunnel::PreparedStatement &GroupedHostObject::prepareDelete(dunnel::Connection &con) {
  return con.prepareStatement("DELETE FROM groupedhost WHERE groupid=? AND hostid=?;");
}

}  // namespace ostrane
