// A load generator for the web interface's JSON endpoints: USERS simulated
// users, each signed in through the login form with a session of its own,
// each on one keep-alive connection, ask for the paths of a file in turn
// (each user starting at its own line) as fast as the answers come, one
// request at a time, and the latencies of every answer are kept.
//
//   web-bench --port P --password W --paths FILE [options]
//
// Signing in: a GET of the first path without a session answers the login
// page and a session cookie; the form's post to /y_security_check with the
// user and password signs that session in. Every later request carries the
// session's cookie, whatever cookie the server sets last.
//
// Prints, after a warm-up of WARMUP seconds that is not counted, per
// interval and in total: answers per second, latency percentiles (p50, p90,
// p99, max), the mean size of an answer's body and the errors (any answer
// but 200, or a body holding "\"error\""). A line of the file may name the
// group of its path before a tab ("host detail\t/status/hosts/get?id=7"):
// the total is then printed for each group too, in the order they first
// appear.
//
// Options: --host (127.0.0.1) --port --user (admin) --password --paths
// --users (16) --duration (20 s) --warmup (3 s) --interval (5 s) --gzip (1:
// ask for gzip-compressed answers, as a browser does) --name (what the load
// is called in the total line) --pid (the server's process: its processor
// time an answer is printed too).
//
// Exit status 0 when every answer was good, 1 otherwise, 2 on bad usage.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string user = "admin";
  std::string password;
  std::string paths;
  std::string name = "load";
  int users = 16;
  double duration = 20;
  double warmup = 3;
  double interval = 5;
  bool gzip = true;
  int pid = 0;
};

// Latencies in milliseconds.
class Latencies {
 public:
  void add(double ms) { values_.push_back(ms); }
  void add(const Latencies &other) {
    values_.insert(values_.end(), other.values_.begin(), other.values_.end());
  }
  size_t count() const { return values_.size(); }
  void clear() { values_.clear(); }
  // The p-th percentile (0 to 100); 0 without values.
  double percentile(double p) {
    if (values_.empty()) return 0;
    size_t at = std::min(values_.size() - 1,
                         static_cast<size_t>(std::ceil(p / 100.0 * values_.size())) - (p > 0));
    std::nth_element(values_.begin(), values_.begin() + static_cast<long>(at), values_.end());
    return values_[at];
  }
  double max() const {
    return values_.empty() ? 0 : *std::max_element(values_.begin(), values_.end());
  }

 private:
  std::vector<double> values_;
};

// The answers of one group of paths after the warm-up.
struct Group {
  std::string name;
  Latencies all;
  int64_t bytes = 0;
  int64_t errors = 0;
};

// What the users found, shared under one mutex.
struct Tally {
  std::mutex mutex;
  Latencies stretch;  // since the last interval line
  Latencies all;      // after the warm-up
  int64_t bytes = 0;
  int64_t errors = 0;
  std::string firstError;
  std::vector<Group> groups;  // empty when the file names none
};

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  bool close = false;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of header name in head (lower case name), nullopt when absent.
std::optional<std::string> header(const std::string &head, std::string_view name) {
  std::string lowered = lower(head);
  std::string key = "\r\n" + std::string(name) + ":";
  size_t at = lowered.find(key);
  if (at == std::string::npos) return std::nullopt;
  at += key.size();
  size_t end = head.find("\r\n", at);
  std::string value = head.substr(at, end - at);
  value.erase(0, value.find_first_not_of(' '));
  return value;
}

std::string urlEncode(std::string_view s) {
  std::string out;
  char hex[4];
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// One user: a keep-alive connection, opened again when the server closes
// it, and a session cookie.
class User {
 public:
  explicit User(const Options &options) : options_(options) {}
  ~User() { disconnect(); }
  User(const User &) = delete;
  User &operator=(const User &) = delete;

  // Signs in through the login form; false, with why, when it fails.
  bool signIn(const std::string &firstPath, std::string &why) {
    Answer page;
    if (!request("GET", firstPath, "", page, why)) return false;
    if (cookie_.empty()) {
      why = "the login page set no session cookie (status " + std::to_string(page.status) + ")";
      return false;
    }
    std::string form =
        "y_username=" + urlEncode(options_.user) + "&y_password=" + urlEncode(options_.password);
    Answer posted;
    if (!request("POST", "/y_security_check", form, posted, why)) return false;
    if (posted.status != 302 && posted.status != 303 && posted.status != 200) {
      why = "the login post answered " + std::to_string(posted.status);
      return false;
    }
    Answer check;
    if (!request("GET", firstPath, "", check, why)) return false;
    if (check.status != 200 || check.body.find("\"error\"") != std::string::npos ||
        check.body.find("<form") != std::string::npos) {
      why = "signed in, " + firstPath + " still answers " + std::to_string(check.status) + ": " +
            check.body.substr(0, 200);
      return false;
    }
    return true;
  }

  // One request with the session; false, with why, when no whole answer
  // came.
  bool request(const std::string &method, const std::string &path, const std::string &body,
               Answer &answer, std::string &why) {
    std::string out = method + " " + path + " HTTP/1.1\r\nHost: " + options_.host + ":" +
                      std::to_string(options_.port) + "\r\nUser-Agent: web-bench\r\n";
    if (options_.gzip) out += "Accept-Encoding: gzip\r\n";
    if (!cookie_.empty()) out += "Cookie: " + cookie_ + "\r\n";
    if (method == "POST")
      out += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n";
    out += "\r\n" + body;
    // A kept-alive connection the server closed meanwhile fails on its
    // first use: one more try on a new one.
    for (int attempt = 0; attempt < 2; attempt++) {
      bool fresh = fd_ < 0;
      if (fd_ < 0 && !connect(why)) return false;
      if (send(out) && receive(answer)) {
        if (auto set = header(answer.head, "set-cookie")) {
          std::string value = set->substr(0, set->find(';'));
          if (!value.empty()) cookie_ = value;
        }
        if (answer.close) disconnect();
        return true;
      }
      disconnect();
      if (fresh) break;
    }
    why = "no whole answer to " + method + " " + path;
    return false;
  }

 private:
  bool connect(std::string &why) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options_.port));
    inet_pton(AF_INET, options_.host.c_str(), &address.sin_addr);
    if (fd_ < 0 ||
        ::connect(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
      why = std::string("cannot connect: ") + std::strerror(errno);
      disconnect();
      return false;
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    buffer_.clear();
    return true;
  }

  void disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(const std::string &data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads more into buffer_; false at the end of the stream.
  bool more() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  bool receive(Answer &answer) {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return false;
    answer = Answer();
    answer.head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    if (answer.head.size() < 12) return false;
    answer.status = std::atoi(answer.head.c_str() + 9);
    std::string connection = lower(header(answer.head, "connection").value_or(""));
    answer.close = connection == "close";
    std::optional<std::string> length = header(answer.head, "content-length");
    std::string encoding = lower(header(answer.head, "transfer-encoding").value_or(""));
    if (encoding.find("chunked") != std::string::npos) {
      for (;;) {
        size_t line;
        while ((line = buffer_.find("\r\n")) == std::string::npos)
          if (!more()) return false;
        size_t size = std::strtoul(buffer_.c_str(), nullptr, 16);
        while (buffer_.size() < line + 2 + size + 2)
          if (!more()) return false;
        answer.body.append(buffer_, line + 2, size);
        buffer_.erase(0, line + 2 + size + 2);
        if (size == 0) break;
      }
    } else if (length) {
      size_t size = std::strtoul(length->c_str(), nullptr, 10);
      while (buffer_.size() < size)
        if (!more()) return false;
      answer.body = buffer_.substr(0, size);
      buffer_.erase(0, size);
    } else {
      while (more()) {
      }
      answer.body = std::move(buffer_);
      buffer_.clear();
      answer.close = true;
    }
    return true;
  }

  const Options &options_;
  int fd_ = -1;
  std::string buffer_;
  std::string cookie_;
};

// The processor time the process pid has used, in seconds; -1 when it
// cannot be read.
double cpuSeconds(int pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  // After the name: state, then fields 4 to 13, then utime and stime.
  const char *p = stat.c_str() + end + 2;
  for (int field = 3; field < 14 && *p; field++)
    p = std::strchr(p, ' ') ? std::strchr(p, ' ') + 1 : "";
  char *rest;
  double ticks = static_cast<double>(std::strtoull(p, &rest, 10));
  ticks += static_cast<double>(std::strtoull(rest, nullptr, 10));
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int usage(const char *problem) {
  std::fprintf(stderr,
               "web-bench: %s\nusage: web-bench --port P --password W --paths FILE [--host H] "
               "[--user U] [--users N] [--duration S] [--warmup S] [--interval S] [--gzip 0|1] "
               "[--name NAME] [--pid PID]\n",
               problem);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; i++) {
    std::string_view option = argv[i];
    if (i + 1 >= argc) return usage("an option without its value");
    const char *value = argv[++i];
    if (option == "--host") {
      options.host = value;
    } else if (option == "--port") {
      options.port = std::atoi(value);
    } else if (option == "--user") {
      options.user = value;
    } else if (option == "--password") {
      options.password = value;
    } else if (option == "--paths") {
      options.paths = value;
    } else if (option == "--name") {
      options.name = value;
    } else if (option == "--users") {
      options.users = std::atoi(value);
    } else if (option == "--duration") {
      options.duration = std::atof(value);
    } else if (option == "--warmup") {
      options.warmup = std::atof(value);
    } else if (option == "--interval") {
      options.interval = std::atof(value);
    } else if (option == "--pid") {
      options.pid = std::atoi(value);
    } else if (option == "--gzip") {
      options.gzip = std::atoi(value) != 0;
    } else {
      return usage("unknown option");
    }
  }
  if (options.port <= 0 || options.paths.empty() || options.users < 1)
    return usage("--port, --paths and at least one user are needed");
  std::vector<std::string> paths;
  std::vector<size_t> groupOf;  // of each path, when the file names groups
  Tally tally;
  {
    std::ifstream in(options.paths);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      size_t tab = line.find('\t');
      std::string group = tab == std::string::npos ? "" : line.substr(0, tab);
      paths.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
      auto known = std::find_if(tally.groups.begin(), tally.groups.end(),
                                [&](const Group &g) { return g.name == group; });
      groupOf.push_back(static_cast<size_t>(known - tally.groups.begin()));
      if (known == tally.groups.end()) tally.groups.push_back(Group{group, {}, 0, 0});
    }
  }
  if (paths.empty()) return usage("no paths in the file");
  // A file of bare paths is one load, printed as before.
  if (tally.groups.size() == 1 && tally.groups[0].name.empty()) tally.groups.clear();

  std::vector<std::unique_ptr<User>> users;
  for (int u = 0; u < options.users; u++) {
    users.push_back(std::make_unique<User>(options));
    std::string why;
    if (!users.back()->signIn(paths[0], why)) {
      std::fprintf(stderr, "web-bench: user %d cannot sign in: %s\n", u + 1, why.c_str());
      return 1;
    }
  }

  std::atomic<bool> counting = false, stopping = false;
  std::vector<std::thread> threads;
  for (int u = 0; u < options.users; u++)
    threads.emplace_back([&, u] {
      User &user = *users[static_cast<size_t>(u)];
      size_t next = static_cast<size_t>(u) * paths.size() / static_cast<size_t>(options.users);
      Answer answer;
      std::string why;
      while (!stopping) {
        size_t at = next++ % paths.size();
        const std::string &path = paths[at];
        Clock::time_point start = Clock::now();
        bool whole = user.request("GET", path, "", answer, why);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        bool good =
            whole && answer.status == 200 && answer.body.find("\"error\"") == std::string::npos;
        if (!counting) continue;
        std::lock_guard<std::mutex> lock(tally.mutex);
        tally.stretch.add(ms);
        tally.bytes += static_cast<int64_t>(answer.body.size());
        if (!good) {
          if (tally.errors++ == 0)
            tally.firstError = whole ? path + " answered " + std::to_string(answer.status) + ": " +
                                           answer.body.substr(0, 200)
                                     : why;
        }
        if (!tally.groups.empty()) {
          Group &group = tally.groups[groupOf[at]];
          group.all.add(ms);
          group.bytes += static_cast<int64_t>(answer.body.size());
          group.errors += !good;
        }
      }
    });

  std::this_thread::sleep_for(std::chrono::duration<double>(options.warmup));
  counting = true;
  double cpuBefore = cpuSeconds(options.pid);
  Clock::time_point start = Clock::now(), stretchStart = start;
  std::printf("%8s %10s %9s %9s %9s %9s %7s\n", "time s", "answers/s", "p50 ms", "p90 ms", "p99 ms",
              "max ms", "errors");
  int64_t stretchErrors = 0;
  while (secondsSince(start) < options.duration) {
    double left = options.duration - secondsSince(start);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(options.interval, left)));
    std::lock_guard<std::mutex> lock(tally.mutex);
    double elapsed = secondsSince(stretchStart);
    std::printf("%8.1f %10.0f %9.2f %9.2f %9.2f %9.2f %7" PRId64 "\n", secondsSince(start),
                static_cast<double>(tally.stretch.count()) / elapsed, tally.stretch.percentile(50),
                tally.stretch.percentile(90), tally.stretch.percentile(99), tally.stretch.max(),
                tally.errors - stretchErrors);
    std::fflush(stdout);
    tally.all.add(tally.stretch);
    tally.stretch.clear();
    stretchErrors = tally.errors;
    stretchStart = Clock::now();
  }
  double elapsed = secondsSince(start);
  counting = false;
  double cpuAfter = cpuSeconds(options.pid);
  stopping = true;
  for (std::thread &thread : threads) thread.join();
  std::lock_guard<std::mutex> lock(tally.mutex);
  size_t count = tally.all.count();
  std::printf(
      "%s: %zu answers in %.1f s for %d users: %.0f answers/s, p50 %.2f ms, p90 %.2f ms, "
      "p99 %.2f ms, max %.2f ms, %.0f bytes an answer, errors %" PRId64 "\n",
      options.name.c_str(), count, elapsed, options.users, static_cast<double>(count) / elapsed,
      tally.all.percentile(50), tally.all.percentile(90), tally.all.percentile(99), tally.all.max(),
      count ? static_cast<double>(tally.bytes) / static_cast<double>(count) : 0.0, tally.errors);
  for (Group &group : tally.groups) {
    size_t answers = group.all.count();
    std::printf(
        "%s %s: %zu answers, %.0f answers/s, p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, "
        "max %.2f ms, %.0f bytes an answer, errors %" PRId64 "\n",
        options.name.c_str(), group.name.c_str(), answers, static_cast<double>(answers) / elapsed,
        group.all.percentile(50), group.all.percentile(90), group.all.percentile(99),
        group.all.max(),
        answers ? static_cast<double>(group.bytes) / static_cast<double>(answers) : 0.0,
        group.errors);
  }
  if (cpuBefore >= 0 && cpuAfter >= 0 && count > 0)
    std::printf("%s: server processor time %.2f ms an answer, %.0f%% of one processor\n",
                options.name.c_str(), 1000 * (cpuAfter - cpuBefore) / static_cast<double>(count),
                100 * (cpuAfter - cpuBefore) / elapsed);
  if (tally.errors) std::printf("first error: %s\n", tally.firstError.c_str());
  return tally.errors == 0 ? 0 : 1;
}
