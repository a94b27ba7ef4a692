#include "core/GroupedHostObject.hpp"

#include <exception>

#include "Connection.hpp"
#include "PreparedStatement.hpp"
#include "core/HostGroupObject.hpp"
#include "exceptions/Exception.hpp"
#include "log/Error.hpp"

namespace ostrane {

dunnel::PreparedStatement &GroupedHostObject::prepareSave(dunnel::Connection &con) {
  return con.prepareStatement(
      "INSERT INTO groupedhost (groupid, hostid, origin) VALUES (?, ?, ?);");
}

dunnel::PreparedStatement &GroupedHostObject::prepareDelete(dunnel::Connection &con) {
  return con.prepareStatement("DELETE FROM groupedhost WHERE groupid=? AND hostid=?;");
}

bool GroupedHostObject::executeSave(dunnel::PreparedStatement &save) {
  if (flags & kStored) return true;
  try {
    save.setLLong(1, group.id);
    save.setLLong(2, hostid);
    save.setLLong(3, origin);
    save.execute();
    flags |= kStored;
    return true;
  } catch (const yurn::Exception &e) {
    yurn::Error::error("GroupedHost: database insert error (groupid=%lld, hostid=%lld) -- %s: %s\n",
                       static_cast<long long>(group.id), static_cast<long long>(hostid), e.name(),
                       e.message());
  } catch (const std::exception &e) {
    yurn::Error::error("GroupedHost: database insert error (groupid=%lld, hostid=%lld) -- %s\n",
                       static_cast<long long>(group.id), static_cast<long long>(hostid), e.what());
  }
  return false;
}

bool GroupedHostObject::executeDelete(dunnel::PreparedStatement &remove) const {
  if (!(flags & kStored)) return true;
  try {
    remove.setLLong(1, group.id);
    remove.setLLong(2, hostid);
    remove.execute();
    return true;
  } catch (const yurn::Exception &e) {
    yurn::Error::error("GroupedHost: database delete error (groupid=%lld, hostid=%lld) -- %s: %s\n",
                       static_cast<long long>(group.id), static_cast<long long>(hostid), e.name(),
                       e.message());
  } catch (const std::exception &e) {
    yurn::Error::error("GroupedHost: database delete error (groupid=%lld, hostid=%lld) -- %s\n",
                       static_cast<long long>(group.id), static_cast<long long>(hostid), e.what());
  }
  return false;
}

}  // namespace ostrane
