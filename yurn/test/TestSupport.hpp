#pragma once
// Helpers the yurn tests share: the message of a raised exception, a
// recording abort handler, and a bounded wait for work of other threads.

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "Container.hpp"
#include "exceptions/Exception.hpp"

namespace yurn::test {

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

// While it lives, Container::AbortHandler records the text it is given instead
// of ending the process; the handler and Container::Debug come back when it
// goes. Worker threads may call the handler, so the text is guarded. One at a
// time: the handler is a plain function and so the text is process-wide.
class AbortCapture {
 public:
  AbortCapture() {
    set("");
    Container::AbortHandler = record;
  }
  ~AbortCapture() {
    Container::AbortHandler = savedHandler_;
    Container::Debug = savedDebug_;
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
  Container::AbortHandlerFunction savedHandler_ = Container::AbortHandler;
  int savedDebug_ = Container::Debug;
};

// Polls done until it holds, for at most 30 seconds; the bound only keeps a
// broken build from hanging. Returns the last answer.
template <typename Predicate>
bool eventually(Predicate &&done) {
  using namespace std::chrono_literals;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

}  // namespace yurn::test
