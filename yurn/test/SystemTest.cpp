/*
 * Exercises process-wide calls: ending the process, waiting for a signal and giving up root. Exits
 * and identity changes cannot be undone, so they run in death-test children and are judged by exit
 * status and stderr. The signal test runs in the test process itself and puts back the mask and
 * handler it changed.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "system/System.hpp"

using namespace yurn;

namespace {

// The first call only asks for the count, the second fills the list. Sorting lets two lists be
// compared directly.
std::vector<gid_t> groups() {
  std::vector<gid_t> list(getgroups(0, nullptr));
  list.resize(getgroups(list.size(), list.data()));
  std::sort(list.begin(), list.end());
  return list;
}

// The first call has no room for entries and just stores the needed count in n. Sorting must come
// before unique, which drops only neighbouring duplicates.
std::vector<gid_t> groupsOf(const char *user, gid_t gid) {
  int n = 0;
  getgrouplist(user, gid, nullptr, &n);
  std::vector<gid_t> list(n);
  getgrouplist(user, gid, list.data(), &n);
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

}  // namespace

TEST(SystemDeathTest, ExitWritesTheMessageAndEndsWithTheStatus) {
  EXPECT_EXIT(System::exit(3, nullptr), testing::ExitedWithCode(3), "^$");
  EXPECT_EXIT(System::exit(0, "%s %d\n", "stopped", 5), testing::ExitedWithCode(0),
              "^stopped 5\n$");
}

TEST(System, PauseReturnsOnceASignalIsDelivered) {
  static volatile sig_atomic_t delivered = 0;
  struct sigaction action = {}, saved;
  // Without a handler, the default action of SIGUSR1 would end the test process.
  action.sa_handler = [](int) { delivered = 1; };
  sigaction(SIGUSR1, &action, &saved);
  sigset_t usr1, mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // Blocked, the signal waits until pause opens the mask, so it cannot be
  // missed by arriving early.
  pthread_sigmask(SIG_BLOCK, &usr1, &mask);
  raise(SIGUSR1);
  // Still 0 because the raised signal is pending, so the change to 1 below must happen inside
  // pause.
  EXPECT_EQ(delivered, 0);
  System::pause();
  EXPECT_EQ(delivered, 1);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  sigaction(SIGUSR1, &saved, nullptr);
}

TEST(SystemDeathTest, ChangeIdentity) {
  if (getuid() != 0) {
    uid_t uid = getuid();
    EXPECT_FALSE(System::changeIdentity("nobody", "nogroup"));
    EXPECT_EQ(getuid(), uid);
    GTEST_SKIP() << "the rest needs root";
  }
  // This style runs the test binary afresh for each child instead of continuing in a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  passwd *nobody = getpwnam("nobody");
  group *nogroup = getgrnam("nogroup");
  if (!nobody || !nogroup) GTEST_SKIP() << "no user nobody or group nogroup";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nogroup->gr_gid;
  struct Case {
    const char *what;
    bool dropFirst;  // run the call as an ordinary user
    const char *user;
    const char *group;
    bool changed;
  } cases[] = {
      {"root becomes the user", false, "nobody", "nogroup", true},
      {"unknown group", false, "nobody", "no-such-group-x", false},
      {"unknown user leaves the group alone", false, "no-such-user-x", "nogroup", false},
      {"not root", true, "root", "root", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Identity changes are for good, so each runs in a child process.
    auto child = [&] {
      // The user id goes last, since an ordinary user may no longer set groups. Status 2 sets a
      // failed preparation apart from a failed check, which ends with 1.
      if (c.dropFirst && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
        _exit(2);
      const uid_t uidBefore = getuid();
      const gid_t gidBefore = getgid();
      const std::vector<gid_t> groupsBefore = groups();
      bool result = System::changeIdentity(c.user, c.group);
      // Success means real and effective ids plus the supplementary groups all match, so groups
      // left over from root would fail the case.
      bool asUser = getuid() == uid && geteuid() == uid && getgid() == gid && getegid() == gid &&
                    groups() == groupsOf("nobody", gid);
      bool unchanged = getuid() == uidBefore && getgid() == gidBefore && groups() == groupsBefore;
      fprintf(stderr, "result %d uid %d gid %d groups %zu\n", result, (int)getuid(), (int)getgid(),
              groups().size());
      // A refused change must also leave ids and groups as they were, for example when the group
      // exists but the user does not.
      _exit(result == c.changed && (c.changed ? asUser : unchanged) ? 0 : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
  }
}
