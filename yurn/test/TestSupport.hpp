#pragma once
// Helpers the yurn tests share: the message of a raised exception, a
// recording abort handler, bounded waits, throw-away directories and files,
// reading a descriptor to its end, test data and gzip decoding.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "exceptions/Exception.hpp"
#include "runtime/Runtime.hpp"

namespace yurn::test {

// An expected text as the API gives it: nullopt for NULL.
inline std::optional<std::string_view> opt(const char *text) {
  return text ? std::optional<std::string_view>(text) : std::nullopt;
}

// What messageOf returns when f raises nothing.
inline constexpr const char *kNothingRaised = "<nothing raised>";

// The message of the E that f raises, or kNothingRaised when it raises none.
// Any other exception leaves f's caller.
template <typename E = AssertException, typename F>
std::string messageOf(F &&f) {
  try {
    std::forward<F>(f)();
  } catch (const E &e) {
    return e.message();
  }
  return kNothingRaised;
}

// While it lives, Runtime::AbortHandler records the text it is given instead
// of ending the process; the handler and Runtime::Debug come back when it
// goes. Worker threads may call the handler, so the text is guarded. One at a
// time: the handler is a plain function and so the text is process-wide.
class AbortCapture {
 public:
  AbortCapture() {
    set("");
    Runtime::AbortHandler = record;
  }
  ~AbortCapture() {
    Runtime::AbortHandler = savedHandler_;
    Runtime::Debug = savedDebug_;
  }
  AbortCapture(const AbortCapture &) = delete;
  AbortCapture &operator=(const AbortCapture &) = delete;

  // The text of the last call, "" before the first.
  std::string text() const {
    std::lock_guard guard(mutex_);
    return text_;
  }

 private:
  static void record(const char *format, ...) {
    if (format == nullptr) {
      set("");
      return;
    }
    va_list ap, measure;
    va_start(ap, format);
    va_copy(measure, ap);
    int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text(length > 0 ? length : 0, '\0');
    vsnprintf(text.data(), text.size() + 1, format, ap);
    va_end(ap);
    set(std::move(text));
  }
  static void set(std::string text) {
    std::lock_guard guard(mutex_);
    text_ = std::move(text);
  }

  static inline std::mutex mutex_;
  static inline std::string text_;  // guarded by mutex_
  Runtime::AbortHandlerFunction savedHandler_ = Runtime::AbortHandler;
  int savedDebug_ = Runtime::Debug;
};

// Polls done until it holds, for at most bound; the default only keeps a
// broken build from hanging. Returns the last answer.
template <typename Predicate>
bool eventually(Predicate &&done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  using namespace std::chrono_literals;
  for (auto end = std::chrono::steady_clock::now() + bound;
       std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// Runs start once before the program's first test, as a library that must be
// started before use (Crypto::start) asks; the registration, for a global.
inline const testing::Environment *beforeAllTests(std::function<void()> start) {
  class Before : public testing::Environment {
   public:
    explicit Before(std::function<void()> f) : start_(std::move(f)) {}
    void SetUp() override { start_(); }

   private:
    std::function<void()> start_;
  };
  return testing::AddGlobalTestEnvironment(new Before(std::move(start)));
}

// How long a test waits for a descriptor, in milliseconds; long only so that
// a broken build fails instead of hanging.
inline constexpr int kPatience = 10000;

// Whether fd reports one of events within kPatience. A signal (a child of
// the test ending) only interrupts the wait.
inline bool pollFor(int fd, short events) {
  struct pollfd p = {fd, events, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatience);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int ready = poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready >= 0 || errno != EINTR) return ready == 1;
  }
}

// Reads fd until end of file or an error: the bytes read and the last
// result, 0 at the end, -1 for an error (errno holds it), -2 when nothing
// came within kPatience.
inline std::pair<std::string, ssize_t> readAll(int fd) {
  std::string data;
  char buffer[65536];
  for (;;) {
    if (!pollFor(fd, POLLIN)) return {data, -2};
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {data, n};
    data.append(buffer, static_cast<size_t>(n));
  }
}

// The whole file at path; "" when it cannot be read.
inline std::string fileContents(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces what path holds by content.
inline void writeFile(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  ASSERT_TRUE(out) << "cannot write " << path;
}

// A fresh directory under /tmp, removed with all it holds when this goes.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/yurn-test.XXXXXX";
    if (mkdtemp(pattern)) path_ = pattern;
  }
  ~ScratchDir() {
    if (made()) std::filesystem::remove_all(path_);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  // False when mkdtemp failed.
  bool made() const { return !path_.empty(); }
  // The directory, and the path of name in it.
  const std::string &path() const { return path_; }
  std::string path(const std::string &name) const { return path_ + "/" + name; }
  // Writes content to name in the directory; its path.
  std::string write(const std::string &name, const std::string &content) const {
    writeFile(path(name), content);
    return path(name);
  }

 private:
  std::string path_;
};

// A fixture whose every test gets a fresh ScratchDir.
class ScratchDirTest : public testing::Test, public ScratchDir {
 protected:
  void SetUp() override { ASSERT_TRUE(made()) << "no directory under /tmp"; }
};

// Holds an exclusive flock on the file at path (created when missing) while
// it lives, as a running server holds its pid file. A lock taken through
// another descriptor, also in this process, is refused meanwhile.
class FileLock {
 public:
  explicit FileLock(const std::string &path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  FileLock(FileLock &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Sets the process's file mode mask while it lives.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : saved_(umask(mask)) {}
  ~UmaskGuard() { umask(saved_); }
  UmaskGuard(const UmaskGuard &) = delete;
  UmaskGuard &operator=(const UmaskGuard &) = delete;

 private:
  mode_t saved_;
};

// What f prints on standard output with debug messages switched on.
template <typename F>
std::string debugOutputOf(F &&f) {
  int saved = Runtime::Debug;
  Runtime::Debug = 1;
  testing::internal::CaptureStdout();
  std::forward<F>(f)();
  fflush(stdout);
  Runtime::Debug = saved;
  return testing::internal::GetCapturedStdout();
}

// n bytes of the letters from first on, over and over.
inline std::string pattern(size_t n, char first = 'a') {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i++) out[i] = static_cast<char>(first + i % 26);
  return out;
}

// n bytes that do not compress, the same in every run.
inline std::string randomBytes(size_t n) {
  std::mt19937 generator(42);
  std::string out(n, '\0');
  for (char &c : out) c = static_cast<char>(generator());
  return out;
}

// The data of the gzip member in compressed.
inline std::string gunzip(std::string_view compressed) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
  stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buffer[65536];
  int status;
  do {
    stream.next_out = reinterpret_cast<Bytef *>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  } while (status == Z_OK);
  EXPECT_EQ(status, Z_STREAM_END);
  inflateEnd(&stream);
  return out;
}

}  // namespace yurn::test
