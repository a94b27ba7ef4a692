#include "kernel/Wrapper.hpp"

#include <cinttypes>
#include <functional>
#include <thread>

#include "exceptions/Exception.hpp"
#include "kernel/Context.hpp"
#include "kernel/ModuleServlet.hpp"
#include "kernel/ServletConfig.hpp"

namespace yurn {

Wrapper::Wrapper(const char *name, std::unique_ptr<Servlet> servlet, unsigned handlers)
    : servlet_(std::move(servlet)),
      module_(dynamic_cast<ModuleServlet *>(servlet_.get())),
      handlers_(handlers),
      config_(std::make_unique<ServletConfig>()) {
  if (servlet_ == nullptr) THROW(AssertException, "%s", "The servlet object is missing");
  setName(name);
}

Wrapper::~Wrapper() = default;

void Wrapper::setName(const char *name) {
  name_ = name ? name : "";
  config_->setServletName(name);
}

void Wrapper::setContext(Context *context) {
  if (context == nullptr) THROW(AssertException, "%s", "The servlet is given no context");
  context_ = context;
  if (ServletContext *servletContext = context->getServletContext())
    config_->setServletContext(servletContext);
}

unsigned Wrapper::handlers() const noexcept { return module_ ? module_->handlers() : handlers_; }

void Wrapper::doInit() {
  if (!initialized_) {
    initialized_ = true;
    servlet_->init(*config_);
  }
}

void Wrapper::doDestroy() {
  if (!destroyed_) {
    destroyed_ = true;
    servlet_->destroy();
  }
}

void Wrapper::call(Handler handler, HttpRequest &request, HttpResponse &response) {
  // Threads count in slots of their own, mostly: calls on many cores at once
  // then write no common cache line.
  std::atomic<int> &slot =
      running_[std::hash<std::thread::id>()(std::this_thread::get_id()) % kSlots].calls;
  while (true) {
    slot.fetch_add(1);
    if (closers_.load() == 0) break;
    // idle() holds the servlet: wait outside the count until it lets go.
    leave(slot);
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return closers_.load() == 0; });
  }
  // Counted out also when the handler raises, so that an unload waiting for
  // the servlet to fall idle is not kept waiting for ever.
  struct Leave {
    Wrapper *w;
    std::atomic<int> &slot;
    ~Leave() { w->leave(slot); }
  } leave{this, slot};
  (servlet_.get()->*handler)(request, response);
}

void Wrapper::leave(std::atomic<int> &slot) noexcept {
  slot.fetch_sub(1);
  if (waiters_.load() == 0) return;
  // Under the mutex, so that the notification cannot fall between idle()'s
  // look at the count and its wait.
  std::lock_guard guard(mutex_);
  idle_.notify_all();
}

int Wrapper::running() const noexcept {
  int calls = 0;
  for (const Slot &slot : running_) calls += slot.calls.load();
  return calls;
}

void Wrapper::doGet(HttpRequest &request, HttpResponse &response) {
  call(&Servlet::doGet, request, response);
}
void Wrapper::doPost(HttpRequest &request, HttpResponse &response) {
  call(&Servlet::doPost, request, response);
}
void Wrapper::doHead(HttpRequest &request, HttpResponse &response) {
  call(&Servlet::doHead, request, response);
}
void Wrapper::doPut(HttpRequest &request, HttpResponse &response) {
  call(&Servlet::doPut, request, response);
}
void Wrapper::doDelete(HttpRequest &request, HttpResponse &response) {
  call(&Servlet::doDelete, request, response);
}
void Wrapper::doTrace(HttpRequest &request, HttpResponse &response) {
  call(&Servlet::doTrace, request, response);
}
void Wrapper::doOptions(HttpRequest &request, HttpResponse &response) {
  call(&Servlet::doOptions, request, response);
}

void Wrapper::addParameter(const char *name, const char *value) {
  config_->setInitParameter(name, value);
}

const char *Wrapper::getParameter(const char *name) const {
  return config_->getInitParameter(name);
}

Wrapper::Idle Wrapper::idle(bool wait) {
  std::unique_lock lock(mutex_);
  // The gate closes only once no call runs, so that a handler that calls its
  // own servlet again (an include) while idle() waits is not shut out.
  waiters_.fetch_add(1);
  while (true) {
    if (wait) idle_.wait(lock, [this] { return running() == 0; });
    closers_.fetch_add(1);
    if (running() == 0) break;
    // A call slipped in before the gate closed: it goes on.
    closers_.fetch_sub(1);
    idle_.notify_all();
    if (!wait) {
      waiters_.fetch_sub(1);
      lock.unlock();
      return Idle(nullptr, std::move(lock));
    }
  }
  waiters_.fetch_sub(1);
  return Idle(this, std::move(lock));
}

Wrapper::Idle &Wrapper::Idle::operator=(Idle &&other) noexcept {
  if (this != &other) {
    reopen();
    wrapper_ = std::exchange(other.wrapper_, nullptr);
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void Wrapper::Idle::reopen() noexcept {
  if (!lock_.owns_lock()) return;
  if (Wrapper *wrapper = std::exchange(wrapper_, nullptr)) {
    wrapper->closers_.fetch_sub(1);
    wrapper->idle_.notify_all();
  }
  lock_.unlock();
}

void Wrapper::list(FILE *out) const {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  unsigned has = handlers();
  fprintf(out, "Name: %s\n", name_.empty() ? "null" : name_.c_str());
  fprintf(out, "File Path: %s\n", module_ ? module_->getFilePath() : "null");
  fprintf(out, "Last modified: %" PRId64 "\n", module_ ? module_->getLastModified() : 0);
  fprintf(out, "Is Virtual: %s\n", flag(isVirtual()));
  fprintf(out, "Has handle: %s\n", flag(module_ && module_->getHandle()));
  fprintf(out, "Has init method: %s\n", flag(has & Servlet::kInit));
  fprintf(out, "Has destroy method: %s\n", flag(has & Servlet::kDestroy));
  fprintf(out, "Has doDelete method: %s\n", flag(has & Servlet::kDoDelete));
  fprintf(out, "Has doGet method: %s\n", flag(has & Servlet::kDoGet));
  fprintf(out, "Has doHead method: %s\n", flag(has & Servlet::kDoHead));
  fprintf(out, "Has doPost method: %s\n", flag(has & Servlet::kDoPost));
  fprintf(out, "Has doPut method: %s\n", flag(has & Servlet::kDoPut));
  fprintf(out, "Has doTrace method: %s\n", flag(has & Servlet::kDoTrace));
  fprintf(out, "Has doOptions method: %s\n", flag(has & Servlet::kDoOptions));
}

}  // namespace yurn
