#pragma once
// A process short of descriptors, for tests of what fails for want of them:
// the soft limit of open files is lowered to a little above those open, and
// every descriptor below it but a given few is held, until the object goes.
// Meanwhile no other thread of the test may open one.
//
// The sanitizers' runtime checks a dynamic type it meets for the first time
// (a virtual call, the count of a shared_ptr) by writing the object's memory
// to a pipe of its own: with no descriptor free it takes a live object for a
// broken one ("invalid vptr") and ends the test. Any thread of the code under
// test may meet such a type while the descriptors are held (a thread making its
// first wait), so the hold keeps a few pipes for the runtime alone, at numbers
// above the lowered limit, where nothing else can open a descriptor.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "exceptions/Exception.hpp"

namespace yurn::test {

class DescriptorsHeld {
 public:
  explicit DescriptorsHeld(int spare) {
    // The undefined-behaviour checker looks at an exception's type through a
    // pipe of its own the first time: one raised before the descriptors run
    // out lets it remember the type.
    try {
      THROW(AssertException, "%s", "descriptors held");
    } catch (const Exception &e) {
      (void)e.message();
    }
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 2;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    struct rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 64;
    keepCheckPipes(static_cast<int>(low.rlim_cur));
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    for (int i = 0; i < spare && !held_.empty(); i++) {
      close(held_.back());
      held_.pop_back();
    }
  }
  ~DescriptorsHeld() { release(); }
  DescriptorsHeld(const DescriptorsHeld &) = delete;
  DescriptorsHeld &operator=(const DescriptorsHeld &) = delete;

  // Gives the descriptors and the limit back before the object goes.
  void release() {
    for (int fd : held_) close(fd);
    held_.clear();
    {
      std::lock_guard lock(kept().mutex);
      for (const std::array<int, 2> &pipe : kept().pipes)
        for (int fd : pipe) close(fd);
      kept().pipes.clear();
    }
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

  // How many types the sanitizers' runtime may meet for the first time while
  // the descriptors are held; one more ends the test as before.
  static constexpr int kChecks = 32;

  // Hands the runtime one of the pipes kept for it; false when none is left.
  static bool checkPipe(int fds[2]) noexcept {
    std::lock_guard lock(kept().mutex);
    if (kept().pipes.empty()) return false;
    fds[0] = kept().pipes.back()[0];
    fds[1] = kept().pipes.back()[1];
    kept().pipes.pop_back();
    return true;
  }

 private:
  struct Kept {
    std::mutex mutex;
    std::vector<std::array<int, 2>> pipes;  // guarded by mutex
  };
  static Kept &kept() {
    static Kept kept;
    return kept;
  }

  // Pipes at numbers from above up, taken while the limit still allows them;
  // fewer where it does not.
  static void keepCheckPipes(int above) {
    std::lock_guard lock(kept().mutex);
    kept().pipes.reserve(kChecks);
    for (int i = 0; i < kChecks; i++) {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) return;
      std::array<int, 2> high = {fcntl(fds[0], F_DUPFD_CLOEXEC, above),
                                 fcntl(fds[1], F_DUPFD_CLOEXEC, above)};
      close(fds[0]);
      close(fds[1]);
      if (high[0] < 0 || high[1] < 0) {
        for (int fd : high)
          if (fd >= 0) close(fd);
        return;
      }
      kept().pipes.push_back(high);
    }
  }

  struct rlimit saved_ = {};
  std::vector<int> held_;
};

}  // namespace yurn::test

// The sanitizers' runtime asks the program for its pipes before the C
// library: one it cannot have for want of descriptors comes from those the
// hold keeps. Other callers get what the C library gives. Weak, as each test
// program that includes this defines it; not with the thread checker, which
// checks no types and whose runtime would run instrumented code here.
#ifndef __SANITIZE_THREAD__
extern "C" __attribute__((weak)) int pipe(int fds[2]) noexcept {
  using Pipe = int (*)(int[2]);
  static const Pipe next = reinterpret_cast<Pipe>(dlsym(RTLD_NEXT, "pipe"));
  const int result = next(fds);
  if (result == 0 || errno != EMFILE) return result;
  Dl_info caller;
  // libasan.so, libubsan.so.
  if (dladdr(__builtin_return_address(0), &caller) == 0 || caller.dli_fname == nullptr ||
      std::strstr(caller.dli_fname, "san.so") == nullptr ||
      !yurn::test::DescriptorsHeld::checkPipe(fds)) {
    errno = EMFILE;
    return -1;
  }
  return 0;
}
#endif
