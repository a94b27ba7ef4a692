#pragma once
// What the tests of the ostrane programs share: a program run as a child of
// the test, waited for within a limit, with what it wrote on its standard
// output and error.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace yurn::test {

// How long a program may run before the test gives up on it; long only so
// that a broken build fails instead of hanging.
inline constexpr auto kRunLimit = std::chrono::seconds(120);

// What a finished program left: its exit status (128 + the signal when a
// signal ended it) and what it wrote.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

inline int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

// Waits for the child pid (or an adopted process) to end; its status, or -1
// when it did not end within kRunLimit (it is then killed).
inline int waitFor(pid_t pid) {
  using namespace std::chrono_literals;
  for (auto end = std::chrono::steady_clock::now() + kRunLimit;
       std::chrono::steady_clock::now() < end;) {
    int waitStatus = 0;
    pid_t done = waitpid(pid, &waitStatus, WNOHANG);
    if (done == pid) return statusOf(waitStatus);
    if (done < 0) return -1;
    std::this_thread::sleep_for(5ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// How long a test waits for a child it expects to end; long only so that a
// broken build fails instead of hanging.
inline constexpr auto kEndLimit = std::chrono::seconds(30);

// Reaps the child pid once it ends, waiting no longer than within: true
// when it ended, its wait status in status. One still running then is
// killed and reaped, so that a test whose child does not end fails instead
// of waiting for it for good. False too for a pid that is no child to wait
// for (one reaped already).
inline bool reaped(pid_t pid, int &status,
                   std::chrono::milliseconds within = std::chrono::milliseconds(kEndLimit)) {
  using namespace std::chrono_literals;
  for (auto end = std::chrono::steady_clock::now() + within;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(1ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}
inline bool reaped(pid_t pid,
                   std::chrono::milliseconds within = std::chrono::milliseconds(kEndLimit)) {
  int status = 0;
  return reaped(pid, status, within);
}

// Reads the child pid's standard output out and error err to their end
// (every holder of the pipes has closed them, or kRunLimit passed), then
// waits for it to end.
inline Outcome finish(pid_t pid, int out, int err) {
  Outcome outcome;
  struct pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string *texts[2] = {&outcome.out, &outcome.err};
  int open = 2;
  auto end = std::chrono::steady_clock::now() + kRunLimit;
  while (open > 0 && std::chrono::steady_clock::now() < end) {
    if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        open--;
      }
    }
  }
  outcome.status = waitFor(pid);
  return outcome;
}

// argv[0] run by path as a child of the test, with its standard input on
// /dev/null and its standard output and error on pipes. It dumps no core: a
// program that aborts on purpose leaves nothing behind. A child still running
// when this goes is killed.
class ChildProgram {
 public:
  explicit ChildProgram(const std::vector<std::string> &argv) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return;
    }
    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      struct rlimit noCore = {0, 0};
      int in = open("/dev/null", O_RDONLY);
      if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 ||
          setrlimit(RLIMIT_CORE, &noCore) != 0 || chdir("/") != 0)
        _exit(127);
      execv(args[0], args.data());
      _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (pid_ < 0) ADD_FAILURE() << "fork: " << strerror(errno);
  }
  ~ChildProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  ChildProgram(const ChildProgram &) = delete;
  ChildProgram &operator=(const ChildProgram &) = delete;

  pid_t pid() const { return pid_; }

  // Reads both streams to their end, then waits for the program to end.
  Outcome finish() {
    Outcome outcome = yurn::test::finish(pid_, out_, err_);
    pid_ = -1;
    return outcome;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

}  // namespace yurn::test
