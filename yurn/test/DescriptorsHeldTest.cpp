#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "DescriptorSupport.hpp"

namespace yurn::test {
namespace {

// Types no code has called through yet: the sanitizers' runtime checks each
// the first time, Tag telling the tests' apart when they share a process.
struct Base {
  virtual ~Base() = default;
  virtual int value() const = 0;
};
template <typename Tag, int N>
struct Kind final : Base {
  int value() const override { return N; }
};

template <typename Tag, int... N>
std::vector<std::unique_ptr<Base>> kinds(std::integer_sequence<int, N...>) {
  std::vector<std::unique_ptr<Base>> made;
  (made.push_back(std::make_unique<Kind<Tag, N>>()), ...);
  return made;
}

// The sum of the values, each a call the runtime checks.
int called(const std::vector<std::unique_ptr<Base>> &kinds) {
  int sum = 0;
  for (const std::unique_ptr<Base> &kind : kinds) sum += kind->value();
  return sum;
}

bool undefinedBehaviourChecked() {
  return dlsym(RTLD_DEFAULT, "__ubsan_handle_dynamic_type_cache_miss_abort") != nullptr;
}

// As in a test of alert programs: a program's start holds the last pipes
// while another thread of the server makes its first wait, which copies a
// shared_ptr of a type met for the first time. The runtime found no
// descriptor for its look at the object and ended the test ("invalid vptr").
TEST(DescriptorsHeldTest, AnotherThreadMeetsATypeForTheFirstTime) {
  struct Fresh : Base {
    int value() const override { return 7; }
  };
  auto shared = std::make_shared<Fresh>();
  DescriptorsHeld held(0);
  int seen = 0;
  std::thread([&] {
    std::shared_ptr<Base> copy = shared;
    seen = copy->value();
  }).join();
  EXPECT_EQ(seen, 7);
}

// The kept pipes are the runtime's alone, and however many of them it took
// the code under test finds only the spare descriptors it was given.
TEST(DescriptorsHeldTest, ChecksUpToTheirNumberLeaveTheProcessShortOfDescriptors) {
  struct Tag {};
  const auto made = kinds<Tag>(std::make_integer_sequence<int, DescriptorsHeld::kChecks>());
  DescriptorsHeld held(2);
  int fds[2];
  errno = 0;
  EXPECT_EQ(pipe(fds), 0) << "the spare descriptors";
  const int spare[2] = {fds[0], fds[1]};
  errno = 0;
  EXPECT_EQ(pipe(fds), -1);
  EXPECT_EQ(errno, EMFILE);
  EXPECT_EQ(called(made), (DescriptorsHeld::kChecks - 1) * DescriptorsHeld::kChecks / 2);
  errno = 0;
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), -1);
  EXPECT_EQ(errno, EMFILE);
  EXPECT_EQ(open("/dev/null", O_RDONLY | O_CLOEXEC), -1);
  close(spare[0]);
  close(spare[1]);
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0) << "the spare descriptors back";
  close(fds[0]);
  close(fds[1]);
}

// One type more than the pipes kept ends the test as before the hold kept
// any: the bound shows itself rather than passing a broken object.
TEST(DescriptorsHeldTest, OneCheckBeyondTheirNumberEndsTheTest) {
  if (!undefinedBehaviourChecked()) GTEST_SKIP() << "built without the type checks";
  struct Tag {};
  const auto made = kinds<Tag>(std::make_integer_sequence<int, DescriptorsHeld::kChecks + 1>());
  EXPECT_EXIT(
      {
        DescriptorsHeld held(0);
        (void)called(made);
        _exit(0);
      },
      ::testing::ExitedWithCode(1), "invalid vptr");
}

}  // namespace
}  // namespace yurn::test
