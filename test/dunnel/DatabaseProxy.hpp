#pragma once
// A loopback TCP proxy in front of a database server, for the tests of a
// connection that breaks at a commit. Every connection made to it goes on to
// the server byte for byte, until a test has it lose the next commit: the
// first client message that holds "COMMIT" (a PostgreSQL simple query or a
// MySQL COM_QUERY, which both carry the text as it is) is then
// - Request: never forwarded, both sides closed, so the server rolls back;
// - Answer: forwarded, and the server's answer, which comes once the commit
//   is done, read and dropped before both sides are closed;
// - AnswerAndServer: as Answer, and from then on the proxy takes no
//   connection and ends every other: the database is out of reach.
// Either loss may also take the database away (setAway) as it happens.
// It counts the client messages holding a text a test names (countSent), and
// the lock waits that ran out with the bound each had (watchLockWaits).
// A test may also take the database away and bring it back (setAway): while
// away, every connection through the proxy is ended and each new one is
// closed as soon as it is taken, as a server that is down, or, silent, kept
// without a word, as an address that no longer answers: the client then
// waits its connect time-out.
// Or a test may have the proxy drop everything (dropAll), as a network that
// drops the packets: the connections stay open and look alive, but nothing
// goes through them either way from then on; or have it do so once it
// forwarded a client message holding a text (dropAllAfter), so that the
// statement is left waiting for its answer.
// A test may also have the server's answers reach the client later by a
// delay (setDelay), as a database farther away.
// One thread accepts and one forwards each connection; a byte in a pipe wakes
// them all when the proxy goes or the server is gone.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace dunnel::test {

class DatabaseProxy {
 public:
  enum class Loss { None, Request, Answer, AnswerAndServer };

  // In front of the server that url names by host and port; listens on
  // 127.0.0.1:port (0: any free port). port() is 0 when that failed.
  DatabaseProxy(const std::string &url, int port) : url_(url) {
    const std::size_t scheme = url.find("://");
    const std::size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t at = url.find('@', from);
    hostStart_ = at == std::string::npos ? from : at + 1;
    hostEnd_ = std::min(url.find('/', hostStart_), url.size());
    const std::string hostPort = url.substr(hostStart_, hostEnd_ - hostStart_);
    const std::size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos) return;
    targetPort_ = std::atoi(hostPort.c_str() + colon + 1);
    if (pipe2(wake_, O_CLOEXEC) != 0) return;
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = loopback(port);
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        bind(listener_, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<struct sockaddr *>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    accepting_ = std::thread([this] { acceptAll(); });
  }
  ~DatabaseProxy() {
    if (wake_[1] >= 0) {
      std::ignore = ::write(wake_[1], "x", 1);
    }
    if (accepting_.joinable()) accepting_.join();
    std::vector<std::thread> forwarding;
    {
      std::lock_guard lock(mutex_);
      forwarding.swap(forwarding_);
    }
    for (std::thread &t : forwarding) t.join();
    for (int fd : unanswered_) ::close(fd);
    for (int fd : {listener_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }
  DatabaseProxy(const DatabaseProxy &) = delete;
  DatabaseProxy &operator=(const DatabaseProxy &) = delete;

  int port() const { return port_; }
  // The server's URL with the proxy's address in place of the server's.
  std::string url() const {
    return url_.substr(0, hostStart_) + "127.0.0.1:" + std::to_string(port_) +
           url_.substr(hostEnd_);
  }
  // What becomes of the next commit through the proxy; with away, the
  // database goes away as it is lost, until setAway(false).
  void loseNextCommit(Loss loss, bool away = false) {
    std::lock_guard lock(mutex_);
    loss_ = loss;
    awayAtLoss_ = away;
  }
  // Away: ends every connection and closes each new one at once, or with
  // silent keeps it unanswered, until setAway(false).
  void setAway(bool away, bool silent = false) {
    std::lock_guard lock(mutex_);
    silent_ = away && silent;
    goAway(away);
  }
  // From now on forwards nothing either way, and keeps every connection,
  // and each new one, open without a word until the proxy goes.
  void dropAll() {
    std::lock_guard lock(mutex_);
    dropping_ = away_ = silent_ = true;
  }
  // dropAll() once the next client message holding text went to the server.
  void dropAllAfter(std::string text) {
    std::lock_guard lock(mutex_);
    dropAfter_ = std::move(text);
  }
  // From now on each piece of the server's answers goes to the client that
  // much later (0: at once).
  void setDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
  }
  // Whether a commit was lost.
  bool lost() {
    std::lock_guard lock(mutex_);
    return lost_;
  }
  // Counts from now on the client messages that hold text; the messages of a
  // simple query or a COM_QUERY carry it as it is.
  void countSent(std::string text) {
    std::lock_guard lock(mutex_);
    counted_ = std::move(text);
    sent_ = 0;
  }
  // How many counted messages went to the server.
  int sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Keeps, for the connections made from now on, the lock bound each was
  // last sent (the number after setText, -1 for the database's own), and
  // records it for every answer holding timeoutText: the bounds of the lock
  // waits that ran out.
  void watchLockWaits(std::string setText, std::string timeoutText) {
    std::lock_guard lock(mutex_);
    boundSet_ = std::move(setText);
    boundTimeout_ = std::move(timeoutText);
    timedOut_.clear();
  }
  std::vector<long long> lockWaitsTimedOut() {
    std::lock_guard lock(mutex_);
    return timedOut_;
  }

 private:
  static struct sockaddr_in loopback(int port) {
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  // Under mutex_.
  void goAway(bool away) {
    away_ = away;
    if (!away) {
      for (int fd : unanswered_) ::close(fd);
      unanswered_.clear();
      return;
    }
    // The forwarders see their ends and close them; none is closed here.
    for (int fd : live_) shutdown(fd, SHUT_RDWR);
  }

  // Whether fd is readable before the wake pipe says to end.
  bool readable(int fd, int other = -1) {
    struct pollfd p[3] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}, {other, POLLIN, 0}};
    while (poll(p, other >= 0 ? 3 : 2, -1) < 0)
      if (errno != EINTR) return false;
    return p[0].revents == 0;
  }

  // Until the proxy goes or the server is gone; then connecting is refused.
  void acceptAll() {
    while (readable(listener_)) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      {
        std::lock_guard lock(mutex_);
        if (away_) {
          if (silent_)
            unanswered_.push_back(client);
          else
            ::close(client);
          continue;
        }
      }
      int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in address = loopback(targetPort_);
      if (server < 0 ||
          connect(server, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        continue;
      }
      std::lock_guard lock(mutex_);
      live_.insert(live_.end(), {client, server});
      forwarding_.emplace_back([this, client, server] { forward(client, server); });
    }
    ::close(std::exchange(listener_, -1));
  }

  bool dropping() {
    std::lock_guard lock(mutex_);
    return dropping_;
  }

  // After the delay set; false when the proxy goes meanwhile.
  bool delayed() {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mutex_);
      delay = delay_;
    }
    if (delay.count() <= 0) return true;
    struct pollfd p = {wake_[0], POLLIN, 0};
    int ready;
    while ((ready = poll(&p, 1, static_cast<int>(delay.count()))) < 0 && errno == EINTR) {
    }
    return ready == 0;
  }

  static bool sendAll(int fd, const char *data, ssize_t n) {
    while (n > 0) {
      ssize_t sent = ::send(fd, data, static_cast<size_t>(n), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      n -= sent;
    }
    return true;
  }

  // The bound a message sets after the text that names it, -1 for the
  // database's own; nullopt when it sets none.
  static std::optional<long long> boundOf(std::string_view message, std::string_view set) {
    const std::size_t at = set.empty() ? std::string_view::npos : message.find(set);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + set.size();
    while (i < message.size() && (message[i] == ' ' || message[i] == '=')) i++;
    long long bound = 0;
    if (i == message.size() || message[i] < '0' || message[i] > '9') return -1;
    for (; i < message.size() && message[i] >= '0' && message[i] <= '9'; i++)
      bound = bound * 10 + (message[i] - '0');
    return bound;
  }

  // Forwards both ways until a side ends, a commit is lost or the proxy
  // goes; then closes both.
  void forward(int client, int server) {
    char buffer[65536];
    // The lock bound the session was last sent.
    long long bound = -1;
    while (readable(client, server)) {
      if (dropping()) {
        // What came stays unread until the proxy goes.
        readable(-1);
        break;
      }
      struct pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(p, 2, 0) <= 0) continue;
      if (p[1].revents) {
        ssize_t n = ::read(server, buffer, sizeof buffer);
        if (n <= 0 || !delayed() || !sendAll(client, buffer, n)) break;
        std::lock_guard lock(mutex_);
        if (!boundTimeout_.empty() &&
            std::string_view(buffer, static_cast<size_t>(n)).find(boundTimeout_) !=
                std::string_view::npos)
          timedOut_.push_back(bound);
      }
      if (p[0].revents) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        Loss loss = Loss::None;
        const std::string_view sent(buffer, static_cast<size_t>(n));
        bool dropAfter = false;
        {
          std::lock_guard lock(mutex_);
          if (!dropAfter_.empty() && sent.find(dropAfter_) != std::string_view::npos) {
            dropAfter_.clear();
            dropAfter = true;
          }
          // A client sends its next message only once the last was answered.
          if (!counted_.empty() && sent.find(counted_) != std::string_view::npos) sent_++;
          if (std::optional<long long> set = boundOf(sent, boundSet_)) bound = *set;
          if (sent.find("COMMIT") != std::string_view::npos) {
            loss = std::exchange(loss_, Loss::None);
            if (loss != Loss::None) lost_ = true;
          }
        }
        if (loss == Loss::None) {
          if (!sendAll(server, buffer, n)) break;
          if (dropAfter) dropAll();
          continue;
        }
        if (loss != Loss::Request && sendAll(server, buffer, n) && readable(server)) {
          // The answer comes once the commit is done; it is dropped.
          std::ignore = ::read(server, buffer, sizeof buffer);
        }
        if (loss == Loss::AnswerAndServer) std::ignore = ::write(wake_[1], "x", 1);
        std::lock_guard lock(mutex_);
        if (std::exchange(awayAtLoss_, false)) goAway(true);
        break;
      }
    }
    std::lock_guard lock(mutex_);
    for (int fd : {client, server}) {
      live_.erase(std::find(live_.begin(), live_.end(), fd));
      shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

  const std::string url_;
  std::size_t hostStart_ = 0, hostEnd_ = 0;
  int targetPort_ = 0;
  int port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread accepting_;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<std::thread> forwarding_;
  Loss loss_ = Loss::None;
  bool lost_ = false;
  bool away_ = false;
  bool silent_ = false;
  bool dropping_ = false;
  bool awayAtLoss_ = false;
  std::chrono::milliseconds delay_{0};
  std::string dropAfter_;
  // The connections taken while silent, never answered.
  std::vector<int> unanswered_;
  std::string counted_;
  int sent_ = 0;
  std::string boundSet_, boundTimeout_;
  std::vector<long long> timedOut_;
  // The descriptors of the connections being forwarded.
  std::vector<int> live_;
};

}  // namespace dunnel::test
