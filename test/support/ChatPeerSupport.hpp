#pragma once
// A real chat server for the tests: test/support/xmpp-peer.py starts
// prosody on a free loopback port with accounts ostrane@localhost (password
// "secret") and receiver@localhost, the room alerts@conference.localhost, a
// certificate made by a test CA of its own, and a receiving client that
// records every message it gets. Stopped when the object goes (the peer
// also stops when the test process dies, as its standard input ends).
// OSTRANE_SOURCE_DIR locates the script.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "NetSupport.hpp"
#include "TestSupport.hpp"

extern char **environ;

namespace ostrane::test {

// A message as the receiving client recorded it: its type ("normal",
// "chat", "groupchat"), its sender and its body.
struct Received {
  std::string type;
  std::string from;
  std::string body;
  bool operator==(const Received &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Received &r) {
  return os << r.type << " from " << r.from << ": " << r.body;
}

class ChatPeer {
 public:
  ChatPeer() {
    if (access("/usr/bin/prosody", X_OK) != 0) {
      failure_ = "prosody is not installed (scripts/install-deps.sh)";
      return;
    }
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    std::string script = std::string(OSTRANE_SOURCE_DIR) + "/test/support/xmpp-peer.py";
    const char *argv[] = {"/usr/bin/python3", script.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    int spawned =
        posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_.reset(in[1]);
    yurn::test::Fd output(out[0]);
    if (spawned != 0) {
      failure_ = "cannot run " + script;
      pid_ = -1;
      return;
    }
    // The script allows the chat server and its receiving client half a
    // minute each to start, which a loaded machine may need.
    std::string line;
    char c;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(75);
         line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end;) {
      if (yurn::test::pollFor(output.get(), POLLIN)) {
        if (read(output.get(), &c, 1) != 1) break;
        line.push_back(c);
      } else if (pid_t ended = waitpid(pid_, nullptr, WNOHANG); ended != 0) {
        if (ended == pid_) pid_ = -1;
        break;
      }
    }
    std::istringstream words(line);
    std::string ready;
    if (!(words >> ready >> port_ >> ca_ >> record_) || ready != "ready") {
      failure_ = "the chat server did not start (see its error output)";
      port_ = 0;
    }
  }
  ~ChatPeer() {
    input_.reset();
    if (pid_ > 0) {
      bool ended = yurn::test::eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; });
      if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
  }
  ChatPeer(const ChatPeer &) = delete;
  ChatPeer &operator=(const ChatPeer &) = delete;

  // The port it listens on; 0 when it did not start (failure() says why).
  int port() const { return port_; }
  const std::string &failure() const { return failure_; }
  // The certificate of the CA that signed the server's.
  const std::string &ca() const { return ca_; }

  // What arrived so far, in order.
  std::vector<Received> received() const {
    std::vector<Received> all;
    std::istringstream lines(yurn::test::fileContents(record_));
    for (std::string line; std::getline(lines, line);) {
      std::size_t a = line.find('\t'), b = line.find('\t', a + 1);
      if (b == std::string::npos) continue;
      all.push_back(
          {line.substr(0, a), line.substr(a + 1, b - a - 1), fromHex(line.substr(b + 1))});
    }
    return all;
  }
  // Whether want arrived, waiting for it.
  bool arrives(const Received &want) const {
    return yurn::test::eventually([&] {
      for (const Received &r : received())
        if (r == want) return true;
      return false;
    });
  }

 private:
  static std::string fromHex(const std::string &hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
  }

  std::string failure_;
  pid_t pid_ = -1;
  yurn::test::Fd input_;
  int port_ = 0;
  std::string ca_;
  std::string record_;
};

}  // namespace ostrane::test
