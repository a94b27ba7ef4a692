/*
 * Runs a libev loop on its own thread and feeds it work from others. Posting appends to a queue
 * under the mutex, then signals an async watcher, whose callback swaps the queue out on the loop
 * thread and runs the batch unlocked. Stopping takes the same path: a flag, a signal, and the
 * callback breaks the loop so that the join returns.
 */
#include "event/EventLoop.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "exceptions/Exception.hpp"
#include "log/Error.hpp"

namespace yurn {

EventLoop::EventLoop() {
  loop_ = ev_loop_new(EVBACKEND_EPOLL | EVFLAG_NOENV | EVFLAG_NOSIGMASK);
  if (!loop_) loop_ = ev_loop_new(EVFLAG_AUTO | EVFLAG_NOENV | EVFLAG_NOSIGMASK);
  if (!loop_) THROW(AssertException, "%s", "Cannot create an event loop");
  ev_set_userdata(loop_, this);
  ev_async_init(&wake_, onWake);
  // Also keeps a loop with nothing else to watch running until stop().
  ev_async_start(loop_, &wake_);
}

EventLoop::~EventLoop() {
  stop();
  ev_async_stop(loop_, &wake_);
  ev_loop_destroy(loop_);
}

void EventLoop::start() {
  if (thread_.joinable()) THROW(AssertException, "%s", "Event loop already started");
  {
    std::lock_guard guard(mutex_);
    // Cleared before the thread exists, or a restarted loop would break at its first wake-up.
    stopping_ = false;
  }
  try {
    thread_ = std::thread([this] { ev_run(loop_, 0); });
  } catch (const std::system_error &e) {
    THROW(AssertException, "Cannot start an event loop thread -- %s", e.what());
  }
}

void EventLoop::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  // ev_async_send may be called from another thread but ev_break may not, so onWake() does the
  // breaking.
  ev_async_send(loop_, &wake_);
  thread_.join();
}

void EventLoop::post(Task task) {
  {
    std::lock_guard guard(mutex_);
    inbox_.push_back(task);
  }
  ev_async_send(loop_, &wake_);
}

void EventLoop::post(const std::vector<Task> &tasks) {
  if (tasks.empty()) return;
  {
    std::lock_guard guard(mutex_);
    inbox_.insert(inbox_.end(), tasks.begin(), tasks.end());
  }
  ev_async_send(loop_, &wake_);
}

std::vector<EventLoop::Task> EventLoop::take() {
  std::lock_guard guard(mutex_);
  return std::exchange(inbox_, {});
}

void EventLoop::onWake(struct ev_loop *loop, ev_async *, int) noexcept {
  auto *self = static_cast<EventLoop *>(ev_userdata(loop));
  bool stopping;
  {
    std::lock_guard guard(self->mutex_);
    stopping = self->stopping_;
    // Tasks stay queued for take() once the owner stops the loop.
    if (!stopping) self->running_.swap(self->inbox_);
  }
  if (stopping) {
    ev_break(loop, EVBREAK_ALL);
    return;
  }
  // A task that posts adds to inbox_, not to the vector walked here: if A posts C while A and B
  // run, C waits for the next wake-up.
  for (const Task &task : self->running_) {
    try {
      task.run(task.data);
    } catch (const Exception &e) {
      Error::error("Event loop: task failed -- %s: %s\n", e.name(), e.message());
    } catch (const std::exception &e) {
      Error::error("Event loop: task failed -- %s\n", e.what());
    } catch (...) {
      Error::error("Event loop: task failed -- unknown exception\n");
    }
  }
  // Left filled, the next swap would put finished tasks back into inbox_ to run again.
  self->running_.clear();
}

}  // namespace yurn
