#pragma once
// One host's membership in a host group. It remembers where it came from,
// so that agent reports only undo what agent reports did and the web
// interface only what the web interface did. Memberships belong to their
// group and are used under the group's lock; their rows in groupedhost are
// written by the group's synchronisation (HostGroups), many inserts in one
// statement.

#include <cstdint>

namespace dunnel {
class Connection;
class PreparedStatement;
}  // namespace dunnel

namespace ostrane {

class HostGroupObject;

class GroupedHostObject {
 public:
  // Where a membership came from; as the origin of a removal, kAnyOrigin
  // matches both.
  enum Origin : std::int32_t { kWeb = 0, kAgent = 1, kAnyOrigin = 2 };

  // The membership has a row in groupedhost.
  static constexpr std::int32_t kStored = 0x1;
  // The membership goes at the group's next synchronisation.
  static constexpr std::int32_t kRemove = 0x8;

  GroupedHostObject(const HostGroupObject &group, std::int64_t hostid, Origin origin,
                    std::int32_t flags = 0)
      : group(group), hostid(hostid), origin(origin), flags(flags) {}
  GroupedHostObject(const GroupedHostObject &) = delete;
  GroupedHostObject &operator=(const GroupedHostObject &) = delete;

  // The delete of one membership's row (group id, host id); raises the
  // SQLException of its preparation.
  static dunnel::PreparedStatement &prepareDelete(dunnel::Connection &con);

  const HostGroupObject &group;
  const std::int64_t hostid;
  const Origin origin;
  std::int32_t flags;
};

}  // namespace ostrane
