// A load generator for the collector: simulated agents, each with its own
// agent id, host name and incarnation, POST status reports of 20 services
// (system, filesystems, processes, remote hosts, files, a program and network
// links, with values that change from report to report and now and then an
// event) to the server with Basic credentials, over keep-alive connections
// driven by epoll loops on several threads, each with its share of the
// connections and the agents.
//
//   collector-bench --port P [options]
//
// Three modes:
//   throughput  CONNECTIONS connections post as fast as the answers come,
//               after one first report per agent (which creates the hosts);
//               prints reports per second, latency percentiles and errors
//               (any answer but 200), per interval and in total.
//   burst       after one first report per agent without an event (on up to
//               16 connections), every agent sends one report with an event
//               at once, on CONNECTIONS connections (one an agent by
//               default), once --start-file exists when one is given;
//               prints how long the burst took, its rate and latency.
//   steady      AGENTS agents report every PERIOD seconds, spread evenly over
//               the period, on up to CONNECTIONS connections; prints per
//               interval the rate achieved against the rate due, latency, how
//               late the reports went out and how many were overdue at the end
//               of the interval.
// Both print the server's resident memory and processor use (from /proc, of
// --pid), the generator's own processor use, and, once the load stops, how
// long the server stays busy: the time it needs to write back what it queued
// (its operation queue's backlog).
//
// Options: --host (127.0.0.1) --port --path (/collector) --user (tavro)
// --password --pid --mode (throughput) --connections (16; steady 128)
// --agents (1000; steady 10000) --period (30) --duration (30 s; steady
// 4 periods) --interval (5 s; steady 10 s; burst 1 s) --start-file (burst:
// wait until this file exists, at most 300 s) --event-every (50: about one
// report in 50 carries an event) --seed (agent ids differ between seeds)
// --quiet-cpu (percent of one processor below which the server counts as
// idle, 3) --drain-limit (seconds to wait for the server to fall quiet,
// 300) --threads (half the processors; at most one a connection).
//
// Exit status 0 when every report got 200, 1 otherwise, 2 on bad usage.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// printf onto the end of out.
void appendf(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &out, const char *format, ...) {
  char bytes[512];
  va_list arguments;
  va_start(arguments, format);
  int n = std::vsnprintf(bytes, sizeof bytes, format, arguments);
  va_end(arguments);
  if (n > 0) out.append(bytes, std::min<size_t>(static_cast<size_t>(n), sizeof bytes - 1));
}

std::string base64(std::string_view in) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += kDigits[n >> 18 & 63];
    out += kDigits[n >> 12 & 63];
    out += i + 1 < in.size() ? kDigits[n >> 6 & 63] : '=';
    out += i + 2 < in.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

// xorshift64*: values that vary from report to report, the same for a seed.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed * 0x9e3779b97f4a7c15ULL | 1) {}
  uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545f4914f6cdd1dULL;
  }
  // Uniform in [low, high).
  double uniform(double low, double high) {
    return low + (high - low) * static_cast<double>(next() >> 11) / 9007199254740992.0;
  }
  int64_t below(int64_t n) { return static_cast<int64_t>(next() % static_cast<uint64_t>(n)); }

 private:
  uint64_t state_;
};

// One simulated agent and the counters its reports carry forward.
struct Agent {
  std::string id;
  std::string hostName;
  std::string address;
  int64_t incarnation = 0;
  Random random{1};
  int64_t reports = 0;
  bool limitFailing = false;
  // Running totals of the counters the agent reports (bytes, packets,
  // operations), so that they only grow.
  int64_t totals[16] = {};
};

const char *const kProcesses[] = {"webserver", "database", "mailer", "scheduler", "queue", "cache"};
const char *const kFilesystems[] = {"rootfs", "varfs", "homefs"};
const char *const kRemotes[] = {"gateway", "backup", "storage", "directory"};
const char *const kFiles[] = {"passwd", "hosts"};
const char *const kLinks[] = {"uplink", "backlink", "storagelink"};

class ReportWriter {
 public:
  // The report of agent for time now; advances the agent's counters.
  static std::string write(Agent &agent, int64_t now, int eventEvery) {
    ReportWriter w(agent, now);
    w.document(eventEvery);
    agent.reports++;
    return std::move(w.out_);
  }

 private:
  ReportWriter(Agent &agent, int64_t now) : a_(agent), r_(agent.random), now_(now) {
    out_.reserve(16384);
  }

  void text(const char *name, const std::string &value) {
    appendf(out_, "<%s>%s</%s>", name, value.c_str(), name);
  }
  void integer(const char *name, int64_t value) {
    appendf(out_, "<%s>%" PRId64 "</%s>", name, value, name);
  }
  void real(const char *name, double value) { appendf(out_, "<%s>%.1f</%s>", name, value, name); }
  // A counter that grows by about step per report.
  int64_t grow(int which, int64_t step) { return a_.totals[which] += r_.below(step) + 1; }

  void document(int eventEvery) {
    out_ += "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n";
    appendf(out_, "<tavro id=\"%s\" incarnation=\"%" PRId64 "\" version=\"5.33.0\">\n",
            a_.id.c_str(), a_.incarnation);
    out_ += "<server>";
    integer("uptime", now_ - a_.incarnation);
    integer("poll", 30);
    integer("startdelay", 0);
    text("localhostname", a_.hostName);
    text("controlfile", "/etc/tavrorc");
    out_ += "<httpd>";
    text("address", a_.address);
    integer("port", 2812);
    integer("ssl", 0);
    out_ += "</httpd><credentials><username>agent</username>";
    appendf(out_, "<password>pw-%s</password>", a_.id.c_str() + 24);
    out_ += "</credentials></server>\n<platform>";
    text("name", "Linux");
    text("release", "6.1.0-18-amd64");
    text("version", "#1 SMP PREEMPT_DYNAMIC");
    text("machine", "x86_64");
    integer("cpu", 8);
    integer("memory", 16315104);
    integer("swap", 4194300);
    out_ += "</platform>\n<hostgroups><name>bench</name>";
    appendf(out_, "<name>rack-%02d</name>", static_cast<int>(std::hash<std::string>()(a_.id) % 16));
    out_ += "</hostgroups>\n<services>\n";
    system();
    for (int i = 0; i < 3; i++) filesystem(i);
    for (int i = 0; i < 6; i++) process(i);
    for (int i = 0; i < 4; i++) remote(i);
    for (int i = 0; i < 2; i++) file(i);
    program();
    for (int i = 0; i < 3; i++) link(i);
    out_ += "</services>\n<servicegroups><servicegroup name=\"daemons\">";
    for (const char *process : kProcesses) text("service", process);
    out_ += "</servicegroup><servicegroup name=\"storage\">";
    for (const char *filesystem : kFilesystems) text("service", filesystem);
    out_ += "</servicegroup></servicegroups>\n";
    if (eventEvery > 0 && r_.below(eventEvery) == 0) event();
    out_ += "</tavro>\n";
  }

  // The elements every service has; status of failing tests.
  void open(const std::string &name, int type, int status = 0) {
    appendf(out_, "<service name=\"%s\">", name.c_str());
    integer("type", type);
    integer("collected_sec", now_);
    integer("collected_usec", r_.below(1000000));
    integer("status", status);
    integer("status_hint", 0);
    integer("monitor", 1);
    integer("monitormode", 0);
    integer("onreboot", 0);
    integer("pendingaction", 0);
    out_ += "<every><type>0</type></every>";
  }
  void close() { out_ += "</service>\n"; }

  void system() {
    open(a_.hostName, 5);
    out_ += "<system><load>";
    real("avg01", r_.uniform(0.0, 4.0));
    real("avg05", r_.uniform(0.0, 3.0));
    real("avg15", r_.uniform(0.0, 2.0));
    out_ += "</load><cpu>";
    real("user", r_.uniform(0, 60));
    real("system", r_.uniform(0, 20));
    real("wait", r_.uniform(0, 5));
    out_ += "</cpu><memory>";
    real("percent", r_.uniform(20, 80));
    integer("kilobyte", 3000000 + r_.below(8000000));
    out_ += "</memory><swap>";
    real("percent", r_.uniform(0, 5));
    integer("kilobyte", r_.below(200000));
    out_ += "</swap></system>";
    integer("uptime", now_ - a_.incarnation + 3600);
    close();
  }

  void filesystem(int i) {
    open(kFilesystems[i], 0);
    text("fstype", "ext4");
    text("fsflags", "rw,relatime");
    integer("mode", 0755);
    integer("uid", 0);
    integer("gid", 0);
    out_ += "<block>";
    real("percent", r_.uniform(10, 90));
    real("usage", r_.uniform(1000, 90000));
    real("total", 100000.0);
    out_ += "</block><inode>";
    real("percent", r_.uniform(1, 30));
    integer("usage", 100000 + r_.below(500000));
    integer("total", 6553600);
    out_ += "</inode><read><bytes>";
    real("count", r_.uniform(0, 1e6));
    integer("total", grow(i, 1000000));
    out_ += "</bytes><operations>";
    integer("count", r_.below(200));
    integer("total", grow(3 + i, 200));
    out_ += "</operations></read><write><bytes>";
    real("count", r_.uniform(0, 5e5));
    integer("total", grow(6 + i, 500000));
    out_ += "</bytes><operations>";
    integer("count", r_.below(100));
    integer("total", grow(9 + i, 100));
    out_ += "</operations></write><servicetime>";
    real("read", r_.uniform(0, 10));
    real("write", r_.uniform(0, 20));
    real("wait", r_.uniform(0, 2));
    real("run", r_.uniform(0, 30));
    out_ += "</servicetime>";
    close();
  }

  void process(int i) {
    // The first process goes over its limit with the agent's failing events.
    bool failing = i == 0 && a_.limitFailing;
    open(kProcesses[i], 3, failing ? 0x2 : 0);
    integer("pid", 1000 + i * 17);
    integer("ppid", 1);
    integer("uid", 0);
    integer("euid", 0);
    integer("gid", 0);
    integer("uptime", now_ - a_.incarnation - i);
    integer("threads", 1 + r_.below(40));
    integer("children", r_.below(8));
    out_ += "<memory>";
    real("percent", r_.uniform(0, 10));
    real("percenttotal", r_.uniform(0, 20));
    integer("kilobyte", 10000 + r_.below(500000));
    integer("kilobytetotal", 20000 + r_.below(900000));
    out_ += "</memory><cpu>";
    real("percent", failing ? r_.uniform(90, 100) : r_.uniform(0, 30));
    real("percenttotal", r_.uniform(0, 40));
    out_ += "</cpu><read><bytes>";
    real("count", r_.uniform(0, 1e5));
    integer("total", grow(12, 100000));
    out_ += "</bytes></read><write><bytes>";
    real("count", r_.uniform(0, 1e5));
    integer("total", grow(13, 100000));
    out_ += "</bytes></write>";
    if (i < 2) {
      out_ += "<port>";
      text("hostname", "localhost");
      integer("portnumber", i == 0 ? 443 : 5432);
      text("request", i == 0 ? "/health" : "");
      text("protocol", i == 0 ? "HTTP" : "DEFAULT");
      text("type", "TCP");
      appendf(out_, "<responsetime>%.6f</responsetime>", r_.uniform(0.0001, 0.02));
      if (i == 0) appendf(out_, "<certificate><valid>%d</valid></certificate>", 80);
      out_ += "</port>";
    }
    close();
  }

  void remote(int i) {
    open(kRemotes[i], 4);
    out_ += "<icmp><type>Echo Request</type>";
    appendf(out_, "<responsetime>%.6f</responsetime>", r_.uniform(0.0001, 0.005));
    out_ += "</icmp><port>";
    appendf(out_, "<hostname>%s.example.net</hostname>", kRemotes[i]);
    integer("portnumber", 22);
    text("request", "");
    text("protocol", "SSH");
    text("type", "TCP");
    appendf(out_, "<responsetime>%.6f</responsetime>", r_.uniform(0.0005, 0.01));
    out_ += "</port>";
    close();
  }

  void file(int i) {
    appendf(out_, "<service name=\"%s\">", kFiles[i]);
    integer("type", 2);
    integer("collected_sec", now_);
    integer("status", 0);
    integer("monitor", 1);
    integer("monitormode", 0);
    integer("onreboot", 0);
    integer("mode", 0644);
    integer("uid", 0);
    integer("gid", 0);
    integer("size", 1200 + i * 300);
    out_ += "<timestamps>";
    integer("access", now_ - 60);
    integer("change", a_.incarnation - 86400);
    integer("modify", a_.incarnation - 86400);
    out_ += "</timestamps>";
    appendf(out_, "<checksum type=\"SHA1\">%016" PRIx64 "%016" PRIx64 "%08x</checksum>",
            std::hash<std::string>()(a_.id) + static_cast<uint64_t>(i), uint64_t{0x5eed}, 7u);
    close();
  }

  void program() {
    open("backupcheck", 7);
    out_ += "<program>";
    integer("started", now_ - 5);
    integer("status", 0);
    appendf(out_, "<output>last backup %" PRId64 " s ago</output>", r_.below(86400));
    out_ += "</program>";
    close();
  }

  void link(int i) {
    open(kLinks[i], 8);
    out_ += "<link>";
    integer("state", 1);
    integer("speed", 1000000000);
    integer("duplex", 1);
    for (const char *direction : {"download", "upload"}) {
      int base = direction[0] == 'd' ? 0 : 2;
      appendf(out_, "<%s><packets>", direction);
      real("now", r_.uniform(0, 5000));
      integer("total", grow(14 + (base ? 1 : 0), 5000 * 30));
      out_ += "</packets><bytes>";
      real("now", r_.uniform(0, 5e6));
      integer("total", a_.totals[14 + (base ? 1 : 0)] * 900);
      out_ += "</bytes><errors>";
      integer("now", 0);
      integer("total", i);
      appendf(out_, "</errors></%s>", direction);
    }
    out_ += "</link>";
    close();
  }

  // A resource event of the first process, failing and recovering by turns.
  void event() {
    a_.limitFailing = !a_.limitFailing;
    out_ += "<event>";
    integer("collected_sec", now_);
    integer("collected_usec", r_.below(1000000));
    text("service", kProcesses[0]);
    integer("type", 3);
    integer("id", 0x2);
    integer("state", a_.limitFailing ? 1 : 0);
    integer("action", 1);
    appendf(out_, "<message>%s</message>",
            a_.limitFailing ? "cpu usage of 95.1% matches resource limit [cpu usage &gt; 90.0%]"
                            : "cpu usage check succeeded [current cpu usage = 12.0%]");
    out_ += "</event>\n";
  }

  Agent &a_;
  Random &r_;
  int64_t now_;
  std::string out_;
};

// The server process, seen through /proc.
class ServerProcess {
 public:
  explicit ServerProcess(int pid) : pid_(pid) {}
  bool known() const { return pid_ > 0; }

  // Resident memory in KiB, -1 when unknown.
  int64_t residentKiB() const {
    if (pid_ <= 0) return -1;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
    return -1;
  }

  // Processor time of the whole process (with the threads that ended) and
  // of its busiest thread since the last call, in seconds.
  struct Use {
    double total = 0;
    double busiestThread = 0;
  };
  Use sample() {
    Use use;
    if (pid_ <= 0) return use;
    std::string base = "/proc/" + std::to_string(pid_) + "/task";
    DIR *dir = opendir(base.c_str());
    if (!dir) return use;
    std::map<int, int64_t> now;
    for (struct dirent *entry; (entry = readdir(dir));) {
      if (entry->d_name[0] == '.') continue;
      int tid = std::atoi(entry->d_name);
      now[tid] = ticks(base + "/" + entry->d_name + "/stat");
    }
    closedir(dir);
    double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (auto &[tid, t] : now) {
      auto before = threads_.find(tid);
      int64_t used = t - (before == threads_.end() ? 0 : before->second);
      use.busiestThread = std::max(use.busiestThread, static_cast<double>(used) / hz);
    }
    threads_ = std::move(now);
    int64_t total = ticks("/proc/" + std::to_string(pid_) + "/stat");
    use.total = static_cast<double>(total - total_) / hz;
    total_ = total;
    return use;
  }

 private:
  // utime + stime of a stat file.
  static int64_t ticks(const std::string &path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t name = text.rfind(')');
    if (name == std::string::npos) return 0;
    std::istringstream fields(text.substr(name + 2));
    std::string field;
    int64_t utime = 0, stime = 0;
    // Fields from the state (3) on; utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; i++) {
      if (i == 14) utime = std::atoll(field.c_str());
      if (i == 15) stime = std::atoll(field.c_str());
    }
    return utime + stime;
  }

  int pid_;
  std::map<int, int64_t> threads_;
  int64_t total_ = 0;
};

// Latencies of one stretch, in milliseconds.
class Latencies {
 public:
  void add(double ms) { values_.push_back(ms); }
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

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string path = "/collector";
  std::string user = "tavro";
  std::string password;
  int pid = 0;
  std::string mode = "throughput";
  std::string startFile;
  int connections = 0;
  int agents = 0;
  double period = 30;
  double duration = 0;
  double interval = 0;
  int eventEvery = 50;
  uint64_t seed = 1;
  double quietCpu = 3;
  double drainLimit = 300;
  int threads = 0;
};

// An answer as far as it has come in.
struct Answer {
  int status = 0;
  bool close = false;
  bool chunked = false;
  int64_t length = -1;
  size_t headEnd = 0;
};

// Failed reports by kind, and resent ones.
struct Tally {
  int64_t errors = 0;
  int64_t retries = 0;
  std::map<std::string, int64_t> kinds;
  void fail(const std::string &kind) {
    errors++;
    kinds[kind]++;
  }
  std::string describe() const {
    std::string text;
    for (auto &[kind, n] : kinds)
      appendf(text, "%s %s x%" PRId64, text.empty() ? " (" : ",", kind.c_str(), n);
    if (!text.empty()) text += ")";
    if (retries > 0) appendf(text, ", resent after a closed connection %" PRId64, retries);
    return text;
  }
};

// What the loops of every thread count, under the mutex; the main thread
// prints it.
struct Shared {
  std::mutex mutex;
  Latencies all;       // the phase's latencies
  Latencies stretch;   // since the last interval's line
  Latencies lateness;  // how late reports went out, since the last line
  double maxLate = 0;
  Tally tally;
  // Reports sent in the steady mode; read without the mutex.
  std::atomic<int64_t> started{0};

  void answered(double ms, const std::string &failure) {
    std::lock_guard lock(mutex);
    all.add(ms);
    stretch.add(ms);
    if (!failure.empty()) tally.fail(failure);
  }
  void retried() {
    std::lock_guard lock(mutex);
    tally.retries++;
  }
  void late(double ms) {
    std::lock_guard lock(mutex);
    lateness.add(ms);
    maxLate = std::max(maxLate, ms);
  }
};

// Keep-alive connections on one epoll loop of one thread, each carrying one
// report at a time; a connection the server closes is opened again for the
// next report.
class Loop {
 public:
  struct Connection {
    int fd = -1;
    bool connected = false;
    int agent = -1;
    int served = 0;  // answers on this socket so far
    std::string out;
    size_t sent = 0;
    std::string in;
    Answer answer;
    bool watchingOutput = false;
    Clock::time_point began;
    bool busy() const { return agent >= 0; }
  };

  Loop(const Options &options, std::vector<Agent> &agents, Shared &shared,
       const struct sockaddr_in &address, const std::string &authorization, size_t count)
      : options_(options),
        agents_(agents),
        shared_(shared),
        address_(address),
        authorization_(authorization) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    connections_.resize(count);
    for (Connection &c : connections_) reconnect(c);
  }
  ~Loop() {
    for (Connection &c : connections_)
      if (c.fd >= 0) ::close(c.fd);
    ::close(epoll_);
  }
  Loop(const Loop &) = delete;
  Loop &operator=(const Loop &) = delete;

  size_t busy() const {
    size_t n = 0;
    for (const Connection &c : connections_) n += c.busy();
    return n;
  }

  // Runs the loop until done(): next(c, slot) gives an idle connection, the
  // slot-th of the loop, a report (false when there is none now); wait()
  // gives the longest wait in milliseconds (100 without).
  void drive(const std::function<bool(Connection &, size_t)> &next,
             const std::function<bool()> &done, const std::function<int()> &wait = nullptr) {
    std::vector<struct epoll_event> events(connections_.size() + 1);
    // failure says why a report got no answer; empty when it got one.
    auto finish = [&](Connection &c, const char *failure) {
      bool ok = !*failure;
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - c.began).count();
      std::string kind = failure;
      if (ok && c.answer.status != 200) {
        kind = "status " + std::to_string(c.answer.status);
        if (!firstFailures_.count(c.answer.status)) {
          firstFailures_.insert(c.answer.status);
          std::fprintf(stderr, "first %d answer: %s\n", c.answer.status,
                       c.in.substr(0, 600).c_str());
        }
      }
      shared_.answered(ms, kind);
      c.agent = -1;
      c.served++;
      bool close = !ok || c.answer.close;
      c.in.erase(0, ok && c.answer.length >= 0 ? c.answer.headEnd + c.answer.length : c.in.size());
      if (close) reconnect(c);
    };
    while (!done()) {
      // Round the connections, so that each stays in use and none idles
      // into the server's connection timeout.
      for (size_t i = 0; i < connections_.size(); i++) {
        size_t at = (cursor_ + i) % connections_.size();
        if (connections_[at].busy()) continue;
        if (!next(connections_[at], at)) break;
        cursor_ = at + 1;
      }
      int timeout = wait ? wait() : 100;
      int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
      for (int i = 0; i < n; i++) {
        Connection &c = connections_[events[static_cast<size_t>(i)].data.u64];
        uint32_t what = events[static_cast<size_t>(i)].events;
        if (!c.connected && (what & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
          int error = 0;
          socklen_t length = sizeof error;
          getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
          if (error != 0) {
            if (c.busy())
              finish(c, "cannot connect");
            else
              reconnect(c);
            continue;
          }
          c.connected = true;
        }
        if (c.busy() && c.sent < c.out.size() && !flush(c)) {
          retryOrFail(c, finish, "cannot send");
          continue;
        }
        if (!(what & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
        char bytes[65536];
        ssize_t got;
        bool ended = false;
        while ((got = ::recv(c.fd, bytes, sizeof bytes, 0)) > 0)
          c.in.append(bytes, static_cast<size_t>(got));
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) ended = true;
        if (!c.busy()) {
          // The server closes an idle connection, with or without a last
          // answer of its own.
          reconnect(c);
          continue;
        }
        int parsed = parse(c);
        if (parsed == 1) {
          finish(c, "");
        } else if (parsed < 0) {
          finish(c, "malformed answer");
        } else if (ended) {
          if (c.answer.headEnd > 0 && c.answer.length < 0 && !c.answer.chunked)
            finish(c, "");
          else
            retryOrFail(c, finish, "closed before the answer");
        }
      }
      // Level-triggered EPOLLOUT would spin on idle sockets: watch output
      // only while a request is not yet out.
      for (Connection &c : connections_) {
        bool writing = !c.connected || (c.busy() && c.sent < c.out.size());
        if (writing == c.watchingOutput) continue;
        struct epoll_event event = {};
        event.events = EPOLLIN | EPOLLRDHUP | (writing ? EPOLLOUT : 0);
        event.data.u64 = static_cast<uint64_t>(&c - connections_.data());
        epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
        c.watchingOutput = writing;
      }
    }
  }

  // eventEvery: as --event-every when negative.
  void send(Connection &c, int agent, Clock::time_point now, int eventEvery = -1) {
    Agent &a = agents_[static_cast<size_t>(agent)];
    std::string body = ReportWriter::write(a,
                                           std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count(),
                                           eventEvery < 0 ? options_.eventEvery : eventEvery);
    c.out.clear();
    appendf(c.out,
            "POST %s HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: Tavro/5.33.0\r\n"
            "Content-Type: text/xml\r\nAuthorization: %s\r\nContent-Length: %zu\r\n\r\n",
            options_.path.c_str(), options_.host.c_str(), options_.port, authorization_.c_str(),
            body.size());
    c.out += body;
    c.sent = 0;
    c.agent = agent;
    c.answer = Answer();
    c.began = now;
    flush(c);
  }

 private:
  void reconnect(Connection &c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c.connected = false;
    c.served = 0;
    c.in.clear();
    if (connect(c.fd, reinterpret_cast<const struct sockaddr *>(&address_), sizeof address_) == 0)
      c.connected = true;
    struct epoll_event event = {};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLOUT;
    event.data.u64 = static_cast<uint64_t>(&c - connections_.data());
    epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event);
    c.watchingOutput = true;
  }

  // Writes what the socket takes; false when the connection failed.
  bool flush(Connection &c) {
    if (!c.connected) return true;
    while (c.sent < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return n < 0 && errno == EAGAIN;
      }
    }
    return true;
  }
  // Parses the answer so far: 1 when complete, 0 when more is to come, -1
  // when it is malformed.
  static int parse(Connection &c) {
    Answer &a = c.answer;
    if (a.headEnd == 0) {
      size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) return c.in.size() > 65536 ? -1 : 0;
      a.headEnd = end + 4;
      if (c.in.compare(0, 9, "HTTP/1.1 ") != 0 && c.in.compare(0, 9, "HTTP/1.0 ") != 0) return -1;
      a.status = std::atoi(c.in.c_str() + 9);
      a.close = c.in.compare(0, 9, "HTTP/1.0 ") == 0;
      std::string head = c.in.substr(0, end);
      for (char &ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      size_t at;
      if ((at = head.find("\r\ncontent-length:")) != std::string::npos)
        a.length = std::atoll(head.c_str() + at + 17);
      if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) a.chunked = true;
      if (head.find("\r\nconnection: close") != std::string::npos) a.close = true;
      if (head.find("\r\nconnection: keep-alive") != std::string::npos) a.close = false;
      if (!a.chunked && a.length < 0) a.close = true;
    }
    if (a.chunked) {
      size_t at = a.headEnd;
      for (;;) {
        size_t line = c.in.find("\r\n", at);
        if (line == std::string::npos) return 0;
        int64_t size = std::strtoll(c.in.c_str() + at, nullptr, 16);
        if (size == 0) return c.in.find("\r\n\r\n", line) != std::string::npos ? 1 : 0;
        at = line + 2 + static_cast<size_t>(size) + 2;
        if (at > c.in.size()) return 0;
      }
    }
    if (a.length >= 0) return c.in.size() >= a.headEnd + static_cast<size_t>(a.length) ? 1 : 0;
    return 0;  // to the end of the connection
  }

  // A kept-alive connection that the server closed before answering: the
  // report goes again on a new one, once; otherwise it failed.
  template <typename Finish>
  void retryOrFail(Connection &c, Finish &finish, const char *failure) {
    if (c.served > 0 && c.in.empty()) {
      shared_.retried();
      std::string out = std::move(c.out);
      reconnect(c);
      c.out = std::move(out);
      c.sent = 0;
      c.answer = Answer();
      flush(c);
      return;
    }
    finish(c, failure);
  }

  const Options &options_;
  std::vector<Agent> &agents_;
  Shared &shared_;
  const struct sockaddr_in &address_;
  const std::string &authorization_;
  int epoll_;
  std::vector<Connection> connections_;
  size_t cursor_ = 0;
  // Statuses whose first answer was printed.
  std::set<int> firstFailures_;
};

// The load of one mode on --threads threads, each driving its own share of
// the connections and of the agents on a loop of its own; the calling
// thread prints the figures every interval.
class Load {
 public:
  Load(const Options &options, std::vector<Agent> &agents)
      : options_(options), agents_(agents), server_(options.pid), generator_(getpid()) {
    authorization_ = "Basic " + base64(options.user + ":" + options.password);
    std::memset(&address_, 0, sizeof address_);
    address_.sin_family = AF_INET;
    address_.sin_port = htons(static_cast<uint16_t>(options.port));
    inet_pton(AF_INET, options.host.c_str(), &address_.sin_addr);
  }

  // Every agent's first report, as fast as the connections allow, on at
  // most connections of them; eventEvery as for Loop::send.
  bool firsts(int connections, int eventEvery = -1) {
    Clock::time_point start = Clock::now();
    size_t count = std::min(static_cast<size_t>(connections), agents_.size());
    sendEach(count, eventEvery, 0, nullptr);
    double elapsed = secondsSince(start);
    bool ok;
    {
      // Released before reset(), which takes the mutex again.
      std::lock_guard lock(shared_.mutex);
      std::printf(
          "first reports (new hosts): %zu in %.1f s, %.0f/s, p50 %.1f ms, p99 %.1f ms, "
          "errors %" PRId64 "%s\n",
          agents_.size(), elapsed, static_cast<double>(agents_.size()) / elapsed,
          shared_.all.percentile(50), shared_.all.percentile(99), shared_.tally.errors,
          shared_.tally.describe().c_str());
      std::fflush(stdout);
      ok = shared_.tally.errors == 0;
    }
    reset();
    return ok;
  }

  // Throughput mode after the first reports.
  bool throughput() {
    Clock::time_point start = Clock::now();
    auto end = start + std::chrono::duration<double>(options_.duration);
    server_.sample();
    generator_.sample();
    int64_t rssBefore = server_.residentKiB();
    std::printf("%8s %10s %9s %9s %9s %7s %11s %9s %9s %7s\n", "time s", "reports/s", "p50 ms",
                "p99 ms", "max ms", "errors", "RSS KiB", "cpu %", "thread %", "gen %");
    Clock::time_point stretchStart = start;
    int64_t stretchErrors = 0;
    auto report = [&] {
      double elapsed = secondsSince(stretchStart);
      ServerProcess::Use use = server_.sample();
      ServerProcess::Use own = generator_.sample();
      std::lock_guard lock(shared_.mutex);
      std::printf("%8.1f %10.0f %9.2f %9.2f %9.2f %7" PRId64 " %11" PRId64 " %9.0f %9.0f %7.0f\n",
                  secondsSince(start), static_cast<double>(shared_.stretch.count()) / elapsed,
                  shared_.stretch.percentile(50), shared_.stretch.percentile(99),
                  shared_.stretch.max(), shared_.tally.errors - stretchErrors,
                  server_.residentKiB(), 100 * use.total / elapsed,
                  100 * use.busiestThread / elapsed, 100 * own.total / elapsed);
      std::fflush(stdout);
      shared_.stretch.clear();
      stretchErrors = shared_.tally.errors;
      stretchStart = Clock::now();
    };
    // Each connection keeps to agents of its own (index modulo the count),
    // so that no agent has two reports under way.
    size_t count = static_cast<size_t>(options_.connections);
    size_t threads = threadsFor(count);
    run(
        count,
        [&](size_t t, Loop &loop) {
          std::vector<size_t> turn(count, 0);
          loop.drive(
              [&](Loop::Connection &c, size_t at) {
                if (Clock::now() >= end) return false;
                // The at-th connection of thread t is the slot-th of all.
                size_t slot = t + at * threads;
                size_t agent = slot + count * turn[slot];
                if (agent >= agents_.size()) {
                  turn[slot] = 0;
                  agent = slot;
                }
                turn[slot]++;
                loop.send(c, static_cast<int>(agent), Clock::now());
                return true;
              },
              [&] { return Clock::now() >= end && loop.busy() == 0; });
        },
        options_.interval, report);
    double elapsed = secondsSince(start);
    int64_t rssAfter = server_.residentKiB();
    {
      std::lock_guard lock(shared_.mutex);
      std::printf(
          "throughput: %zu reports in %.1f s on %d connections, %d agents: %.0f reports/s, "
          "p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms, errors %" PRId64 "%s\n",
          shared_.all.count(), elapsed, options_.connections, static_cast<int>(agents_.size()),
          static_cast<double>(shared_.all.count()) / elapsed, shared_.all.percentile(50),
          shared_.all.percentile(90), shared_.all.percentile(99), shared_.all.max(),
          shared_.tally.errors, shared_.tally.describe().c_str());
    }
    if (server_.known())
      std::printf("server resident memory: %" PRId64 " KiB before, %" PRId64 " KiB after\n",
                  rssBefore, rssAfter);
    std::fflush(stdout);
    drain();
    return shared_.tally.errors == 0;
  }

  // Burst mode after the first reports: one report with an event from
  // every agent, all sent at once.
  bool burst() {
    if (!options_.startFile.empty()) {
      Clock::time_point waiting = Clock::now();
      while (access(options_.startFile.c_str(), F_OK) != 0) {
        if (secondsSince(waiting) > 300) {
          std::printf("burst: not run -- no %s within 300 s\n", options_.startFile.c_str());
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    Clock::time_point start = Clock::now();
    server_.sample();
    generator_.sample();
    std::printf("%8s %10s %9s %9s %9s %7s %11s %9s %9s\n", "time s", "reports/s", "p50 ms",
                "p99 ms", "max ms", "errors", "RSS KiB", "cpu %", "thread %");
    Clock::time_point stretchStart = start;
    int64_t stretchErrors = 0;
    auto report = [&] {
      double elapsed = secondsSince(stretchStart);
      ServerProcess::Use use = server_.sample();
      std::lock_guard lock(shared_.mutex);
      std::printf("%8.1f %10.0f %9.2f %9.2f %9.2f %7" PRId64 " %11" PRId64 " %9.0f %9.0f\n",
                  secondsSince(start), static_cast<double>(shared_.stretch.count()) / elapsed,
                  shared_.stretch.percentile(50), shared_.stretch.percentile(99),
                  shared_.stretch.max(), shared_.tally.errors - stretchErrors,
                  server_.residentKiB(), 100 * use.total / elapsed,
                  100 * use.busiestThread / elapsed);
      std::fflush(stdout);
      shared_.stretch.clear();
      stretchErrors = shared_.tally.errors;
      stretchStart = Clock::now();
    };
    size_t count = std::min(static_cast<size_t>(options_.connections), agents_.size());
    sendEach(count, 1, options_.interval, report);
    double elapsed = secondsSince(start);
    {
      std::lock_guard lock(shared_.mutex);
      std::printf(
          "burst: %zu reports with an event at once on %zu connections in %.2f s: %.0f "
          "reports/s, p50 %.2f ms, p99 %.2f ms, max %.2f ms, errors %" PRId64 "%s\n",
          agents_.size(), count, elapsed, static_cast<double>(agents_.size()) / elapsed,
          shared_.all.percentile(50), shared_.all.percentile(99), shared_.all.max(),
          shared_.tally.errors, shared_.tally.describe().c_str());
    }
    std::fflush(stdout);
    drain();
    return shared_.tally.errors == 0;
  }

  // Steady mode: agent i of A reports at start + i * P / A + k * P.
  bool steady() {
    double period = options_.period;
    double spacing = period / static_cast<double>(agents_.size());
    Clock::time_point start = Clock::now();
    auto end = start + std::chrono::duration<double>(options_.duration);
    auto at = [&](double seconds) {
      return start +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    // The n-th report of all is due at n spacings.
    auto dueAt = [&](int64_t n) { return at(static_cast<double>(n) * spacing); };
    int64_t due = 0;  // reports due so far
    std::vector<int64_t> backlogs;
    std::vector<double> p99s;
    std::vector<int64_t> residents;
    std::vector<double> threadShares;
    server_.sample();
    generator_.sample();
    std::printf("%8s %8s %8s %9s %9s %9s %10s %8s %11s %7s %7s %7s %7s\n", "time s", "due/s",
                "done/s", "p50 ms", "p99 ms", "max ms", "late p99", "overdue", "RSS KiB", "cpu %",
                "thread", "gen %", "errors");
    Clock::time_point stretchStart = start;
    int64_t stretchDue = 0, stretchErrors = 0;
    auto report = [&] {
      double elapsed = secondsSince(stretchStart);
      while (dueAt(due) <= Clock::now() && dueAt(due) < end) due++;
      ServerProcess::Use use = server_.sample();
      ServerProcess::Use own = generator_.sample();
      int64_t overdue = due - shared_.started.load();
      int64_t rss = server_.residentKiB();
      std::lock_guard lock(shared_.mutex);
      std::printf("%8.1f %8.0f %8.0f %9.2f %9.2f %9.2f %10.1f %8" PRId64 " %11" PRId64
                  " %7.0f %7.0f %7.0f %7" PRId64 "\n",
                  secondsSince(start), static_cast<double>(due - stretchDue) / elapsed,
                  static_cast<double>(shared_.stretch.count()) / elapsed,
                  shared_.stretch.percentile(50), shared_.stretch.percentile(99),
                  shared_.stretch.max(), shared_.lateness.percentile(99), overdue, rss,
                  100 * use.total / elapsed, 100 * use.busiestThread / elapsed,
                  100 * own.total / elapsed, shared_.tally.errors - stretchErrors);
      std::fflush(stdout);
      backlogs.push_back(overdue);
      p99s.push_back(shared_.stretch.percentile(99));
      residents.push_back(rss);
      threadShares.push_back(100 * use.busiestThread / elapsed);
      shared_.stretch.clear();
      shared_.lateness.clear();
      stretchDue = due;
      stretchErrors = shared_.tally.errors;
      stretchStart = Clock::now();
    };
    size_t threads = threadsFor(static_cast<size_t>(options_.connections));
    const size_t agents = agents_.size();
    run(
        static_cast<size_t>(options_.connections),
        [&](size_t t, Loop &loop) {
          // This thread's agents are every threads-th from t on; its m-th
          // report is its (m mod n)-th agent's in period m / n.
          const size_t n = (agents - t + threads - 1) / threads;
          int64_t m = 0;
          auto agentOf = [&](int64_t k) {
            return t + static_cast<size_t>(k % static_cast<int64_t>(n)) * threads;
          };
          auto dueOf = [&](int64_t k) {
            return at(static_cast<double>(agentOf(k)) * spacing +
                      static_cast<double>(k / static_cast<int64_t>(n)) * period);
          };
          loop.drive(
              [&](Loop::Connection &c, size_t) {
                if (n == 0) return false;
                Clock::time_point now = Clock::now();
                Clock::time_point due = dueOf(m);
                if (due > now || due >= end) return false;
                shared_.late(std::chrono::duration<double, std::milli>(now - due).count());
                loop.send(c, static_cast<int>(agentOf(m)), now);
                m++;
                shared_.started++;
                return true;
              },
              [&] { return Clock::now() >= end && loop.busy() == 0; },
              [&] {
                if (n == 0) return 100;
                // Wakes up for the next report due.
                double wait =
                    std::chrono::duration<double, std::milli>(dueOf(m) - Clock::now()).count();
                // A report overdue waits for a connection, which an answer
                // frees.
                if (wait <= 0) return 100;
                // Rounded up: a wait of 0 would spin until the report is due.
                return static_cast<int>(std::ceil(std::min(wait, 100.0)));
              });
        },
        options_.interval, report);
    double elapsed = secondsSince(start);
    double maxLate;
    {
      std::lock_guard lock(shared_.mutex);
      maxLate = shared_.maxLate;
      std::printf(
          "steady: %d agents every %.0f s (%.0f reports/s due) for %.0f s on up to %d "
          "connections: %zu reports, %.0f/s, p50 %.2f ms, p99 %.2f ms, max %.2f ms, "
          "latest send %.1f ms behind schedule, errors %" PRId64 "%s\n",
          static_cast<int>(agents_.size()), period, static_cast<double>(agents_.size()) / period,
          elapsed, options_.connections, shared_.all.count(),
          static_cast<double>(shared_.all.count()) / elapsed, shared_.all.percentile(50),
          shared_.all.percentile(99), shared_.all.max(), maxLate, shared_.tally.errors,
          shared_.tally.describe().c_str());
    }
    std::fflush(stdout);
    // Growth judged on the second half of the intervals, once the hosts made
    // in the first period are out of the way.
    size_t half = backlogs.size() / 2;
    bool behind = false, rising = false;
    for (size_t i = half; i + 1 < backlogs.size(); i++)
      if (backlogs[i + 1] > backlogs[i] && backlogs[i + 1] > options_.connections) behind = true;
    if (p99s.size() >= 4) {
      double first = 0, last = 0;
      size_t n = (p99s.size() - half) / 2;
      for (size_t i = half; i < half + n; i++) first = std::max(first, p99s[i]);
      for (size_t i = p99s.size() - n; i < p99s.size(); i++) last = std::max(last, p99s[i]);
      rising = n > 0 && last > 2 * first && last > 50;
    }
    // A server thread that is busy all the time (the operation queue's, which
    // writes alone) falls further behind with every report.
    double busiest = 0;
    for (size_t i = half; i < threadShares.size(); i++)
      busiest = std::max(busiest, threadShares[i]);
    bool saturated = server_.known() && busiest >= 95;
    int64_t grown = residents.empty() ? 0 : residents.back() - residents[half];
    double drained = drain();
    bool queued = drained > 2 * options_.interval + 5;
    // A stall that the server caught up with later still missed the schedule.
    bool held = maxLate <= 1000;
    std::printf(
        "backlog: %s (client %s; server latency %s; busiest server thread %.0f%%; resident "
        "memory %+" PRId64 " KiB over the second half; server busy %.1f s after the load)\n",
        behind || rising || saturated || queued ? "GROWS"
        : held                                  ? "none"
                                                : "none at the end, but the schedule was missed",
        behind ? "falls behind schedule"
        : held ? "on schedule"
               : "was up to a second or more behind schedule",
        rising ? "keeps rising" : "level", busiest, grown, drained);
    return shared_.tally.errors == 0 && held && !behind && !rising && !saturated && !queued;
  }

 private:
  // Threads for count connections: --threads, at most one a connection.
  size_t threadsFor(size_t count) const {
    return std::max<size_t>(1, std::min(static_cast<size_t>(options_.threads), count));
  }

  // Sends one report of every agent over count connections, thread t its
  // every threads-th agent from t on; eventEvery as for Loop::send, tick as
  // for run.
  void sendEach(size_t count, int eventEvery, double interval,
                const std::function<void()> &tick) {
    size_t threads = threadsFor(count);
    run(
        count,
        [&](size_t t, Loop &loop) {
          size_t next = t;
          loop.drive(
              [&](Loop::Connection &c, size_t) {
                if (next >= agents_.size()) return false;
                loop.send(c, static_cast<int>(next), Clock::now(), eventEvery);
                next += threads;
                return true;
              },
              [&] { return next >= agents_.size() && loop.busy() == 0; });
        },
        interval, tick);
  }

  // Runs body(t, loop) on threadsFor(count) threads, thread t with a loop of
  // its share of count connections, and calls tick every interval seconds
  // (none when 0) until every thread has ended.
  void run(size_t count, const std::function<void(size_t, Loop &)> &body, double interval,
           const std::function<void()> &tick) {
    size_t threads = threadsFor(count);
    std::atomic<size_t> running = threads;
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; t++)
      workers.emplace_back([&, t] {
        Loop loop(options_, agents_, shared_, address_, authorization_,
                  count / threads + (t < count % threads ? 1 : 0));
        body(t, loop);
        running--;
      });
    Clock::time_point nextTick = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(interval));
    while (running.load() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (interval > 0 && Clock::now() >= nextTick) {
        if (tick) tick();
        nextTick +=
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
      }
    }
    for (std::thread &worker : workers) worker.join();
  }

  // Forgets the figures of the phase before.
  void reset() {
    std::lock_guard lock(shared_.mutex);
    shared_.all.clear();
    shared_.stretch.clear();
    shared_.lateness.clear();
    shared_.maxLate = 0;
    shared_.tally = Tally();
    shared_.started = 0;
  }

  // Waits until the server's processors fall quiet after the load; the
  // seconds that took, or 0 without a server pid.
  double drain() {
    if (!server_.known()) return 0;
    Clock::time_point start = Clock::now();
    server_.sample();
    double quietFor = 0;
    double busyUntil = 0;
    bool quiet = false;
    while (secondsSince(start) < options_.drainLimit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      ServerProcess::Use use = server_.sample();
      if (use.total / 0.25 * 100 < options_.quietCpu) {
        quietFor += 0.25;
        if (quietFor >= 2) {
          quiet = true;
          break;
        }
      } else {
        quietFor = 0;
        busyUntil = secondsSince(start);
      }
    }
    std::printf("server busy %.2f s after the last answer%s, resident memory %" PRId64 " KiB\n",
                busyUntil, quiet ? "" : " and still busy (--drain-limit)", server_.residentKiB());
    std::fflush(stdout);
    return busyUntil;
  }

  const Options &options_;
  std::vector<Agent> &agents_;
  ServerProcess server_;
  ServerProcess generator_;
  std::string authorization_;
  struct sockaddr_in address_;
  Shared shared_;
};

std::vector<Agent> makeAgents(int count, uint64_t seed) {
  std::vector<Agent> agents(static_cast<size_t>(count));
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  Random ids(seed);
  for (int i = 0; i < count; i++) {
    Agent &a = agents[static_cast<size_t>(i)];
    char id[40];
    std::snprintf(id, sizeof id, "%016" PRIx64 "%016" PRIx64, ids.next(), ids.next());
    a.id = id;
    char name[64];
    std::snprintf(name, sizeof name, "node%05d.bench.example.com", i);
    a.hostName = name;
    char address[32];
    std::snprintf(address, sizeof address, "10.%d.%d.%d", 1 + i / 65536, i / 256 % 256, i % 256);
    a.address = address;
    a.incarnation = now - 3600 - i % 86400;
    a.random = Random(seed * 1000003 + static_cast<uint64_t>(i));
  }
  return agents;
}

int usage(const char *problem) {
  std::fprintf(stderr,
               "collector-bench: %s\nusage: collector-bench --port P [--host H] [--path P] "
               "[--user U] [--password W] [--pid PID] [--mode throughput|steady|burst] "
               "[--connections N] [--agents A] [--period S] [--duration S] [--interval S] "
               "[--start-file F] [--event-every N] [--seed N] [--quiet-cpu PERCENT] [--drain-limit S] [--threads N] "
               "[--print-report]\n",
               problem);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  bool print = false;
  for (int i = 1; i < argc; i++) {
    std::string option = argv[i];
    if (option == "--print-report") {
      print = true;
      continue;
    }
    if (i + 1 >= argc) return usage(("no value for " + option).c_str());
    std::string value = argv[++i];
    if (option == "--host")
      o.host = value;
    else if (option == "--port")
      o.port = std::atoi(value.c_str());
    else if (option == "--path")
      o.path = value;
    else if (option == "--user")
      o.user = value;
    else if (option == "--password")
      o.password = value;
    else if (option == "--pid")
      o.pid = std::atoi(value.c_str());
    else if (option == "--mode")
      o.mode = value;
    else if (option == "--start-file")
      o.startFile = value;
    else if (option == "--connections")
      o.connections = std::atoi(value.c_str());
    else if (option == "--agents")
      o.agents = std::atoi(value.c_str());
    else if (option == "--period")
      o.period = std::atof(value.c_str());
    else if (option == "--duration")
      o.duration = std::atof(value.c_str());
    else if (option == "--interval")
      o.interval = std::atof(value.c_str());
    else if (option == "--event-every")
      o.eventEvery = std::atoi(value.c_str());
    else if (option == "--seed")
      o.seed = std::strtoull(value.c_str(), nullptr, 10);
    else if (option == "--quiet-cpu")
      o.quietCpu = std::atof(value.c_str());
    else if (option == "--drain-limit")
      o.drainLimit = std::atof(value.c_str());
    else if (option == "--threads")
      o.threads = std::atoi(value.c_str());
    else
      return usage(("unknown option " + option).c_str());
  }
  bool steady = o.mode == "steady", burst = o.mode == "burst";
  if (!steady && !burst && o.mode != "throughput")
    return usage("the mode is throughput, steady or burst");
  if (o.agents <= 0) o.agents = steady ? 10000 : burst ? 2000 : 1000;
  if (o.connections <= 0) o.connections = steady ? 128 : burst ? o.agents : 16;
  if (o.duration <= 0) o.duration = steady ? 4 * o.period : 30;
  if (o.interval <= 0) o.interval = steady ? 10 : burst ? 1 : 5;
  if (!steady) o.connections = std::min(o.connections, o.agents);
  // Half the processors: the server on the same machine needs the others.
  if (o.threads <= 0) o.threads = std::max(1, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)) / 2);
  std::vector<Agent> agents = makeAgents(o.agents, o.seed);
  if (print) {
    o.eventEvery = 1;
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    std::fputs(ReportWriter::write(agents[0], now, o.eventEvery).c_str(), stdout);
    return 0;
  }
  if (o.port <= 0) return usage("no --port");
  std::printf(
      "%s mode: %d agents, %d connections on %d threads, %s:%d%s as %s, report of %zu bytes\n",
      o.mode.c_str(), o.agents, o.connections, std::min(o.threads, o.connections), o.host.c_str(),
      o.port, o.path.c_str(), o.user.c_str(), ReportWriter::write(agents[0], 1700000000, 0).size());
  // Other work on the machine shows in the figures.
  std::ifstream loadavg("/proc/loadavg");
  double load1 = 0, load5 = 0;
  loadavg >> load1 >> load5;
  std::printf("machine: %ld processors, load average %.2f (1 min), %.2f (5 min)\n",
              sysconf(_SC_NPROCESSORS_ONLN), load1, load5);
  // The sample advanced agent 0.
  agents = makeAgents(o.agents, o.seed);
  Load load(o, agents);
  bool ok;
  if (steady) {
    ok = load.steady();
  } else if (burst) {
    ok = load.firsts(16, 0);
    ok = load.burst() && ok;
  } else {
    ok = load.firsts(o.connections);
    ok = load.throughput() && ok;
  }
  // How much of a processor the generator itself took, to tell whether it
  // kept up.
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("generator processor time: %.1f s\n",
              static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
  return ok ? 0 : 1;
}
