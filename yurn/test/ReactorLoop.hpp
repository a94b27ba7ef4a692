#pragma once
// The process-wide reactor running on a thread of its own while a ReactorLoop
// lives, for tests that start programs and wait for their ends.

#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

#include "TestSupport.hpp"
#include "event/Reactor.hpp"

namespace yurn::test {

// Starts reactor's loop on thread, which runs then after the loop returns;
// true once the loop runs, false when it did not within eventually's bound.
inline bool startReactor(Reactor *reactor, std::thread &thread,
                         std::function<void()> then = nullptr) {
  std::atomic<bool> running{false};
  Timer *timer = reactor->createTimer();
  timer->setData(&running);
  timer->setHandler(
      [](Timer *t) { static_cast<std::atomic<bool> *>(t->getData())->store(true); });
  reactor->scheduleTimer(timer, 0, 0);
  thread = std::thread([reactor, then = std::move(then)] {
    reactor->start();
    if (then) then();
  });
  return eventually([&] { return running.load(); });
}

// The reactor is stopped, not freed: a process released on a worker right
// after its last callback may still cancel its child watch, which a stopped
// reactor ignores.
class ReactorLoop {
 public:
  ReactorLoop() {
    // ThreadSanitizer holds a signal back until the thread it reached next
    // enters the runtime or a blocking call, and one reaching a thread in
    // epoll_wait until the wait ends; now and then an exit went unnoticed for
    // good. SIGCHLD is blocked on every thread started from here on but one,
    // which does nothing but wait for it.
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &childSignal, &saved_);
    taker_ = std::thread([this, childSignal] {
      pthread_sigmask(SIG_UNBLOCK, &childSignal, nullptr);
      while (!stopped_.load()) poll(nullptr, 0, 50);
    });
    startReactor(Reactor::getInstance(), loop_);
  }
  ~ReactorLoop() {
    Reactor::getInstance()->stop();
    loop_.join();
    stopped_.store(true);
    taker_.join();
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  ReactorLoop(const ReactorLoop &) = delete;
  ReactorLoop &operator=(const ReactorLoop &) = delete;

 private:
  std::thread loop_;
  std::thread taker_;
  std::atomic<bool> stopped_{false};
  sigset_t saved_;
};

}  // namespace yurn::test
