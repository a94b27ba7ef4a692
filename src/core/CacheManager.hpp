#pragma once
// The four caches of the model's long-lived objects (hosts, host groups,
// message formats, users) and the modules that keep them, made together and
// filled from the database and written back together.
//
// Who calls what: the application object makes the CacheManager once at
// start, after the id sequence is seeded and the system notices, the
// operation queue, the Observable and the scheduler exist, and calls load()
// before anything reads the model; a failing load ends the start. At
// shut-down, once the operation queue has run its last operation and every
// other user of the model (the rule, access, alert and statistics managers,
// the scheduler) is gone, it calls unload() and then destroys the object.
// Everyone else reaches the objects through the four modules.
//
// Loading and unloading run on the calling thread; between them any thread
// may use the modules, each of which guards its own objects. The modules
// refer to the caches and Hosts to HostGroups, so members are declared (and
// made) caches first and host groups before hosts.

#include <filesystem>
#include <string>
#include <vector>

#include "core/HostGroupObject.hpp"
#include "core/Hosts.hpp"
#include "core/MessageFormatObject.hpp"
#include "core/UserObject.hpp"

namespace dunnel {
class ConnectionPool;
}

namespace yurn {
class Observable;
class OperationQueue;
class Realm;
}  // namespace yurn

namespace ostrane {

class Name;
class Sequence;
class SystemMessages;

class CacheManager {
 public:
  // Size hints of the caches.
  static constexpr int kHostsHint = 100;
  static constexpr int kHostGroupsHint = 100;
  static constexpr int kMessageFormatsHint = 2;
  static constexpr int kUsersHint = 10;

  // Empty caches and their modules over the process-wide services, which
  // must outlive the object; home and defaultPasswords are the users'
  // (Users). Nothing is read yet.
  CacheManager(dunnel::ConnectionPool &database, yurn::OperationQueue &queue,
               yurn::Observable &observable, Sequence &sequence, Name &names,
               SystemMessages &messages, yurn::Realm &realm, std::filesystem::path home,
               std::vector<std::string> defaultPasswords = Users::builtInDefaultPasswords());
  // Frees whatever is still cached without writing it.
  ~CacheManager();
  CacheManager(const CacheManager &) = delete;
  CacheManager &operator=(const CacheManager &) = delete;

  // Reads the names, then the hosts, host groups, message formats and users,
  // on one connection. Raises SQLException "CacheManager: Cannot load data
  // -- Connection not available" and whatever a module's load raises.
  void load();
  // Writes back and forgets the hosts, host groups, message formats and
  // users, then stores the names not yet stored. The operation queue must
  // be stopped. Raises SQLException "CacheManager: Cannot unload data --
  // Connection not available", with nothing written and every object
  // cached; a module's failure ends the unload after what was written
  // before it is committed, and is raised.
  void unload();

  Hosts &hosts() noexcept { return hosts_; }
  HostGroups &hostGroups() noexcept { return hostGroups_; }
  MessageFormats &messageFormats() noexcept { return messageFormats_; }
  Users &users() noexcept { return users_; }

 private:
  dunnel::ConnectionPool &database_;
  Name &names_;
  Hosts::Cache hostCache_{kHostsHint};
  HostGroups::Cache hostGroupCache_{kHostGroupsHint};
  MessageFormats::Cache messageFormatCache_{kMessageFormatsHint};
  Users::Cache userCache_{kUsersHint};
  HostGroups hostGroups_;
  Hosts hosts_;
  MessageFormats messageFormats_;
  Users users_;
};

}  // namespace ostrane
