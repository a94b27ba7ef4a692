/*
 * Checks that Random fills exactly the bytes asked for, that two numbers in a row differ, and that
 * it reports an error when the kernel's source is not available. The last check runs in a child
 * process, since its system call filter cannot be removed again.
 */
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "exceptions/Exception.hpp"
#include "system/Random.hpp"

using namespace yurn;

TEST(Random, BytesFillExactlyTheBufferAsked) {
  // Sizes around the kernel's 256-byte unit and one large enough to arrive in parts.
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{256}, size_t{257}, size_t{1} << 25}) {
    SCOPED_TRACE(n);
    // The 16 extra bytes stay zero unless the fill runs past n.
    std::vector<unsigned char> buffer(n + 16, 0);
    ASSERT_TRUE(Random::bytes(buffer.data(), n));
    for (size_t i = n; i < buffer.size(); i++) ASSERT_EQ(buffer[i], 0) << "written past the end";
    if (n >= 16) {
      // 16 zero bytes from a working source are as good as impossible.
      size_t zeros = 0;
      for (size_t i = n - 16; i < n; i++) zeros += buffer[i] == 0;
      EXPECT_LT(zeros, 16u) << "the tail was left unfilled";
    }
  }
}

TEST(Random, SuccessiveNumbersDiffer) { EXPECT_NE(Random::number(), Random::number()); }

TEST(RandomDeathTest, NoRandomnessWithoutTheKernelSource) {
  // Runs the child from a fresh start of the test binary, not from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child loses getrandom(2); it must neither report success nor make up
  // predictable bytes.
  auto child = [] {
    // Loads the system call number; getrandom fails with ENOSYS, any other number skips one
    // instruction to ALLOW.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{sizeof program / sizeof program[0], program};
    // Without no_new_privs an unprivileged process may not install a filter.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
      _exit(2);
    unsigned char buffer[32];
    // Each exit code from 2 to 5 names the step that went wrong.
    if (Random::bytes(buffer, sizeof buffer)) _exit(3);
    try {
      Random::number();
    } catch (const IOException &e) {
      fprintf(stderr, "%s\n", e.message());
      _exit(std::string(e.message()) == "Function not implemented" ? 0 : 4);
    }
    _exit(5);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "^Function not implemented\n$");
}
