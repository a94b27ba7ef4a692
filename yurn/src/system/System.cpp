#include "system/System.hpp"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/Error.hpp"

namespace yurn::System {

namespace {

// Runs a reentrant lookup (getgrnam_r, getpwnam_r) into a buffer that grows
// while the entry does not fit. Returns the lookup's error number; *found is
// NULL when the name does not exist.
template <typename Entry, typename Lookup>
int lookUp(Lookup lookup, const char *name, Entry *entry, Entry **found,
           std::vector<char> &buffer) {
  for (;;) {
    int error = lookup(name, entry, buffer.data(), buffer.size(), found);
    if (error != ERANGE) return error;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

const char *getLastError() noexcept { return getError(errno); }

const char *getError(int error) noexcept {
  // strerrordesc_np returns a constant text, safe for any thread to keep.
  if (const char *text = strerrordesc_np(error)) return text;
  thread_local char unknown[32];
  snprintf(unknown, sizeof unknown, "Unknown error %d", error);
  return unknown;
}

void pause() noexcept {
  sigset_t none;
  sigemptyset(&none);
  sigsuspend(&none);
}

void exit(int status, const char *format, ...) {
  if (format) {
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fflush(stderr);
  }
  std::exit(status);
}

bool changeIdentity(const char *user, const char *group) {
  if (getuid() != 0) return false;
  long size = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 256);
  // Both names are looked up before anything changes, so that a missing user
  // does not leave the process with the group alone changed.
  struct group groupEntry, *groupFound = nullptr;
  int error = lookUp(getgrnam_r, group, &groupEntry, &groupFound, buffer);
  gid_t gid = groupFound ? groupFound->gr_gid : 0;
  struct passwd userEntry, *userFound = nullptr;
  if (!error && groupFound) error = lookUp(getpwnam_r, user, &userEntry, &userFound, buffer);
  if (error) {
    Error::error("Error looking up user id or group id -- %s\n", getError(error));
    return false;
  }
  if (!groupFound || !userFound) return false;
  // Groups before the user id: once the user id is no longer root, the
  // process may not change its groups.
  if (initgroups(userFound->pw_name, gid) != 0) return false;
  if (setgid(gid) != 0) return false;
  return setuid(userFound->pw_uid) == 0;
}

}  // namespace yurn::System
