#pragma once
// What the browser tests share: the programs they run (the server, the
// python drivers of a headless chromium, sqlite3, curl), each in a process
// group of its own that never outlives the test, and the drivers' reports.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ostrane::browser {

using namespace std::chrono_literals;

inline const std::string kSourceDir = OSTRANE_SOURCE_DIR;
inline const std::string kChromium = "/usr/bin/chromium";
// Debian's python3-websocket is installed for Debian's own interpreter.
inline const std::string kPython = "/usr/bin/python3";

// How long a program may run before the test gives up on it; long only so
// that a broken build fails instead of hanging. A login run starts a
// browser, which takes seconds.
inline constexpr auto kRunLimit = 120s;
// How long the server may take to stop once asked.
inline constexpr auto kStopLimit = 30s;

inline int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

// A program run by the test in a process group of its own, with standard
// input on /dev/null and standard output and error into a file. Whatever is
// still in the group when the program ends or is given up on is killed, so
// that a browser never outlives its run.
class Child {
 public:
  Child(const std::vector<std::string> &argv, const std::string &output) {
    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int in = open("/dev/null", O_RDONLY);
      int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
      execv(args[0], args.data());
      _exit(127);
    }
    if (pid_ < 0) {
      ADD_FAILURE() << "fork: " << strerror(errno);
      return;
    }
    // Set on both sides, so that the group exists whichever runs first.
    setpgid(pid_, pid_);
  }
  ~Child() { stop(SIGKILL, 0s); }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  pid_t pid() const { return pid_; }

  // Whether the program has ended (it is then still to be reaped).
  bool ended() {
    if (pid_ <= 0) return true;
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  // Waits up to limit for the program to end; its exit status (128 + the
  // signal that ended it), or -1 when it did not end in time.
  int wait(std::chrono::steady_clock::duration limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;) {
      if (ended()) return reap();
      std::this_thread::sleep_for(10ms);
    }
    return ended() ? reap() : -1;
  }

  // Sends signal to the program, gives it grace to end, then kills its
  // group; its exit status.
  int stop(int signal, std::chrono::steady_clock::duration grace) {
    if (pid_ <= 0) return -1;
    if (!ended()) kill(pid_, signal);
    int status = wait(grace);
    if (status >= 0) return status;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }

 private:
  // The program has ended: kills what it left in its group while the
  // unreaped leader still holds the group's id, then reaps it.
  int reap() {
    kill(-pid_, SIGKILL);
    int waitStatus = 0;
    waitpid(pid_, &waitStatus, 0);
    pid_ = -1;
    return statusOf(waitStatus);
  }

  pid_t pid_ = -1;
};

// Runs argv to its end within kRunLimit; its exit status, -1 when it had to
// be killed. What it wrote goes to output.
inline int run(const std::vector<std::string> &argv, const std::string &output) {
  return Child(argv, output).wait(kRunLimit);
}

// login.py's report: key to value, with its "\n" and "\\" undone.
inline std::map<std::string, std::string> parseReport(const std::string &text) {
  std::map<std::string, std::string> report;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string value;
    for (size_t i = colon + 2; i < line.size(); i++) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        i++;
        value += line[i] == 'n' ? '\n' : line[i];
      } else {
        value += line[i];
      }
    }
    report[line.substr(0, colon)] = value;
  }
  return report;
}

inline bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

inline bool endsWith(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace ostrane::browser
