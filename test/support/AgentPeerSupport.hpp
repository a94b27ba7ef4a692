#pragma once
// An agent's HTTP interface on a loopback port, for the tests of what the
// server sends to agents: every connection gets one reply, and the requests
// it read are kept.

#include <poll.h>
#include <sys/socket.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "NetSupport.hpp"

namespace ostrane::test {

class Agent {
 public:
  explicit Agent(std::string reply) : listener_(yurn::test::listener()), reply_(std::move(reply)) {
    port_ = yurn::test::localPort(listener_.get());
    thread_ = std::thread([this] { serve(); });
  }
  ~Agent() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  Agent(const Agent &) = delete;
  Agent &operator=(const Agent &) = delete;

  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      yurn::test::Fd client(::accept(listener_.get(), nullptr, nullptr));
      if (client.get() < 0) return;
      std::string request = read(client.get());
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      ::send(client.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
    }
  }
  // The head and as much body as its Content-Length gives.
  static std::string read(int fd) {
    std::string in;
    char buffer[4096];
    for (;;) {
      std::size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::smatch length;
        std::string head = in.substr(0, end);
        std::size_t body = std::regex_search(head, length, std::regex("Content-Length: (\\d+)"))
                               ? std::stoul(length[1].str())
                               : 0;
        if (in.size() >= end + 4 + body) return in;
      }
      if (!yurn::test::pollFor(fd, POLLIN)) return in;
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return in;
      in.append(buffer, static_cast<std::size_t>(got));
    }
  }

  yurn::test::Fd listener_;
  std::string reply_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace ostrane::test
