#pragma once
// A process short of descriptors, for tests of what fails for want of them:
// the soft limit of open files is lowered to a little above those open, and
// every descriptor below it but a given few is held, until the object goes.
// Meanwhile no other thread of the test may open one.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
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
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  struct rlimit saved_ = {};
  std::vector<int> held_;
};

}  // namespace yurn::test
