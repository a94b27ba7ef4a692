#include "kernel/Wrapper.hpp"

#include <cinttypes>

#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "kernel/Context.hpp"
#include "kernel/ServletConfig.hpp"

namespace yurn {

Wrapper::Wrapper() : config_(std::make_unique<ServletConfig>()) {}

Wrapper::~Wrapper() = default;

void Wrapper::setName(const char *name) {
  name_ = name ? name : "";
  config_->setServletName(name);
}

void Wrapper::setContext(Context *context) {
  ASSERT(context);
  context_ = context;
  if (ServletContext *servletContext = context->getServletContext())
    config_->setServletContext(servletContext);
}

void Wrapper::setFilePath(const char *path) { filePath_ = path ? path : ""; }

void Wrapper::doInit() {
  if (init_ && !initialized_) {
    initialized_ = true;
    init_(config_.get());
  }
}

void Wrapper::doDestroy() {
  if (destroy_ && !destroyed_) {
    destroyed_ = true;
    destroy_();
  }
}

void Wrapper::call(Handler Wrapper::*slot, HttpRequest *request, HttpResponse *response) {
  Handler handler;
  {
    std::lock_guard guard(mutex_);
    handler = this->*slot;
    if (handler) running_++;
  }
  if (handler == nullptr) {
    response->setHeader("Connection", "close");
    response->sendError(405, "Method: %s not allowed for this URL", request->getMethod());
    return;
  }
  // Counted out also when the handler raises, so that an unload waiting for
  // the servlet to fall idle is not kept waiting for ever.
  struct Leave {
    Wrapper *w;
    ~Leave() {
      std::lock_guard guard(w->mutex_);
      if (--w->running_ == 0) w->idle_.notify_all();
    }
  } leave{this};
  handler(request, response);
}

void Wrapper::doGet(HttpRequest *request, HttpResponse *response) {
  call(&Wrapper::doGet_, request, response);
}
void Wrapper::doPost(HttpRequest *request, HttpResponse *response) {
  call(&Wrapper::doPost_, request, response);
}
void Wrapper::doHead(HttpRequest *request, HttpResponse *response) {
  call(&Wrapper::doHead_, request, response);
}
void Wrapper::doPut(HttpRequest *request, HttpResponse *response) {
  call(&Wrapper::doPut_, request, response);
}
void Wrapper::doDelete(HttpRequest *request, HttpResponse *response) {
  call(&Wrapper::doDelete_, request, response);
}
void Wrapper::doTrace(HttpRequest *request, HttpResponse *response) {
  call(&Wrapper::doTrace_, request, response);
}
void Wrapper::doOptions(HttpRequest *request, HttpResponse *response) {
  call(&Wrapper::doOptions_, request, response);
}

void Wrapper::addParameter(const char *name, const char *value) {
  config_->setInitParameter(name, value);
}

const char *Wrapper::getParameter(const char *name) const {
  return config_->getInitParameter(name);
}

std::unique_lock<std::mutex> Wrapper::idle(bool wait) {
  std::unique_lock lock(mutex_);
  if (wait)
    idle_.wait(lock, [this] { return running_ == 0; });
  else if (running_ > 0)
    lock.unlock();
  return lock;
}

void Wrapper::list(FILE *out) const {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  fprintf(out, "Name: %s\n", name_.empty() ? "null" : name_.c_str());
  fprintf(out, "File Path: %s\n", filePath_.empty() ? "null" : filePath_.c_str());
  fprintf(out, "Last modified: %" PRId64 "\n", lastModified_.load());
  fprintf(out, "Is Virtual: %s\n", flag(virtual_));
  fprintf(out, "Has handle: %s\n", flag(handle_));
  fprintf(out, "Has init method: %s\n", flag(init_));
  fprintf(out, "Has destroy method: %s\n", flag(destroy_));
  fprintf(out, "Has doDelete method: %s\n", flag(doDelete_));
  fprintf(out, "Has doGet method: %s\n", flag(doGet_));
  fprintf(out, "Has doHead method: %s\n", flag(doHead_));
  fprintf(out, "Has doPost method: %s\n", flag(doPost_));
  fprintf(out, "Has doPut method: %s\n", flag(doPut_));
  fprintf(out, "Has doTrace method: %s\n", flag(doTrace_));
  fprintf(out, "Has doOptions method: %s\n", flag(doOptions_));
}

}  // namespace yurn
