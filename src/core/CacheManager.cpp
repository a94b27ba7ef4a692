#include "core/CacheManager.hpp"

#include <utility>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "SQLException.hpp"
#include "core/Name.hpp"
#include "exceptions/Exception.hpp"
#include "log/Error.hpp"
#include "system/Time.hpp"
#include "util/Fmt.hpp"

namespace ostrane {

namespace {

// The time since start, as the debug lines print it.
void logElapsed(const char *format, std::int64_t start) {
  char elapsed[32];
  yurn::Error::debug(
      format, yurn::Fmt::time2str(elapsed, static_cast<double>(yurn::Time::milli() - start)));
}

}  // namespace

CacheManager::CacheManager(dunnel::ConnectionPool &database, yurn::OperationQueue &queue,
                           yurn::Observable &observable, Sequence &sequence, Name &names,
                           SystemMessages &messages, yurn::Realm &realm, std::filesystem::path home,
                           std::vector<std::string> defaultPasswords)
    : database_(database),
      names_(names),
      hostGroups_(database, queue, observable, hostGroupCache_, sequence, names),
      hosts_(hostCache_, database, queue, observable, sequence, names, hostGroups_),
      messageFormats_(messageFormatCache_, database, sequence),
      users_(userCache_, database, sequence, observable, messages, realm, std::move(home),
             std::move(defaultPasswords)) {}

CacheManager::~CacheManager() = default;

void CacheManager::load() {
  std::int64_t start = yurn::Time::milli();
  yurn::Error::debug("Loading cache, please wait...\n");
  dunnel::PooledConnection con = database_.getConnection();
  if (!con)
    THROW(dunnel::SQLException, "CacheManager: Cannot load data -- Connection not available");
  // The objects refer to names by id, so the names come first.
  names_.onload(*con);
  hosts_.onload(*con);
  hostGroups_.onload(*con);
  messageFormats_.onload(*con);
  users_.onload(*con);
  con.close();
  logElapsed("Cache loaded in %s\n", start);
}

void CacheManager::unload() {
  std::int64_t start = yurn::Time::milli();
  yurn::Error::debug("Unloading cache, please wait...\n");
  dunnel::PooledConnection con = database_.getConnection();
  if (!con)
    THROW(dunnel::SQLException, "CacheManager: Cannot unload data -- Connection not available");
  bool open = false;
  auto begin = [&] {
    con->beginTransaction();
    open = true;
  };
  auto commit = [&] {
    open = false;
    con->commit();
  };
  try {
    // The stop must not wait for good on a row another session holds, nor
    // again for what the queue's last writes waited already.
    con->setLockWait(hosts_.writeWait());
    begin();
    hosts_.onunload(*con);
    // The host groups and the names are written on connections of their
    // own, which an open transaction would lock out on SQLite until its
    // busy time-out: what came before is committed first.
    commit();
    hostGroups_.onunload();
    begin();
    messageFormats_.onunload(*con);
    users_.onunload(*con);
    commit();
    names_.onunload();
  } catch (...) {
    // What the modules before the failure wrote stays written.
    if (open) {
      try {
        con->commit();
      } catch (const yurn::Exception &e) {
        yurn::Error::error("CacheManager: commit after a failed unload failed -- %s: %s\n",
                           e.name(), e.message());
      }
    }
    throw;
  }
  con.close();
  logElapsed("Cache unloaded in %s\n", start);
}

}  // namespace ostrane
