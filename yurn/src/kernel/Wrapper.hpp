#pragma once
// One servlet of a context: its name, its handlers, its ServletConfig and, for
// a servlet module, the module's file and handle. An in-process servlet
// (virtual) gets its handlers from the program; a module's come from the
// shared object the Loader opened. A handler the servlet lacks answers 405.
//
// Locking: mutex_ guards the handlers and running_, the number of handler
// calls in progress. A handler call takes the mutex only to read the handler
// and count itself, never while the handler runs. The Loader swaps or closes a
// module only while holding the lock that idle() gives, so no handler of the
// old module can still be running. The setters of handlers, name, handle and
// file path take no lock: they are for the time before requests are served,
// or for the holder of idle()'s lock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace yurn {

class Context;
class HttpRequest;
class HttpResponse;
class ServletConfig;

class Wrapper {
 public:
  // The handler signatures; a module exports them with C linkage under the
  // names init, destroy, doGet, doPost, doHead, doPut, doDelete, doTrace and
  // doOptions.
  using Init = void (*)(ServletConfig *config);
  using Destroy = void (*)();
  using Handler = void (*)(HttpRequest *request, HttpResponse *response);

  // Virtual, with an empty ServletConfig and no handlers.
  Wrapper();
  // Does not close the module handle: that is the Loader's job.
  ~Wrapper();
  Wrapper(const Wrapper &) = delete;
  Wrapper &operator=(const Wrapper &) = delete;

  // Sets the name here and in the ServletConfig.
  void setName(const char *name);
  const char *getName() const noexcept { return name_.c_str(); }
  // Binds the context and hands its ServletContext to the ServletConfig.
  // Raises AssertException "context".
  void setContext(Context *context);
  Context *getContext() const noexcept { return context_; }
  // The configuration the context stores in each request this servlet runs.
  ServletConfig *getServletConfig() const noexcept { return config_.get(); }
  // True for an in-process servlet, false for a module.
  void setVirtual(bool isVirtual) noexcept { virtual_ = isVirtual; }
  bool isVirtual() const noexcept { return virtual_; }
  // The module's file; NULL for an in-process servlet.
  void setFilePath(const char *path);
  const char *getFilePath() const noexcept {
    return filePath_.empty() ? nullptr : filePath_.c_str();
  }
  // The module file's modification time when it was (re)loaded.
  void setLastModified(int64_t t) noexcept { lastModified_.store(t); }
  int64_t getLastModified() const noexcept { return lastModified_.load(); }
  // The dynamic loader's handle of the module, or NULL.
  void setHandle(void *handle) noexcept { handle_ = handle; }
  void *getHandle() const noexcept { return handle_; }

  // Install one handler each (NULL removes it).
  void setInit(Init fn) noexcept { init_ = fn; }
  void setDestroy(Destroy fn) noexcept { destroy_ = fn; }
  void setDoGet(Handler fn) noexcept { doGet_ = fn; }
  void setDoPost(Handler fn) noexcept { doPost_ = fn; }
  void setDoHead(Handler fn) noexcept { doHead_ = fn; }
  void setDoPut(Handler fn) noexcept { doPut_ = fn; }
  void setDoDelete(Handler fn) noexcept { doDelete_ = fn; }
  void setDoTrace(Handler fn) noexcept { doTrace_ = fn; }
  void setDoOptions(Handler fn) noexcept { doOptions_ = fn; }
  bool hasInit() const noexcept { return init_ != nullptr; }
  bool hasDestroy() const noexcept { return destroy_ != nullptr; }

  // Calls init(config) once per load when installed; marks the servlet
  // initialised first, so an init that raises is not called again. What init
  // raises goes on to the caller.
  void doInit();
  // Calls destroy() once per load when installed; marks it destroyed first.
  void doDestroy();
  // Starts a new load: init and destroy may be called once more.
  void resetLifecycle() noexcept {
    initialized_ = false;
    destroyed_ = false;
  }
  bool isInitialized() const noexcept { return initialized_; }
  bool isDestroyed() const noexcept { return destroyed_; }

  // Call the handler of the method with (request, response). Without one:
  // "Connection: close" and error 405 "Method: %s not allowed for this URL"
  // with the request's method name. What the handler raises goes on.
  void doGet(HttpRequest *request, HttpResponse *response);
  void doPost(HttpRequest *request, HttpResponse *response);
  void doHead(HttpRequest *request, HttpResponse *response);
  void doPut(HttpRequest *request, HttpResponse *response);
  void doDelete(HttpRequest *request, HttpResponse *response);
  void doTrace(HttpRequest *request, HttpResponse *response);
  void doOptions(HttpRequest *request, HttpResponse *response);

  // Init parameters through the ServletConfig.
  void addParameter(const char *name, const char *value);
  const char *getParameter(const char *name) const;

  // The lock under which no handler runs and none starts: with wait, after
  // the calls in progress ended; without, at once or not at all (an unowned
  // lock when a call is in progress). Must not be asked for from inside a
  // handler of this servlet with wait.
  std::unique_lock<std::mutex> idle(bool wait);

  // Debug print of the servlet, one "Name: value" line each.
  void list(FILE *out = stdout) const;

 private:
  void call(Handler Wrapper::*slot, HttpRequest *request, HttpResponse *response);

  std::string name_;
  void *handle_ = nullptr;
  std::string filePath_;
  bool virtual_ = true;
  Context *context_ = nullptr;
  std::atomic<int64_t> lastModified_{0};
  bool initialized_ = false;
  bool destroyed_ = false;
  std::unique_ptr<ServletConfig> config_;
  Destroy destroy_ = nullptr;
  Init init_ = nullptr;
  Handler doGet_ = nullptr;
  Handler doPut_ = nullptr;
  Handler doHead_ = nullptr;
  Handler doPost_ = nullptr;
  Handler doDelete_ = nullptr;
  Handler doTrace_ = nullptr;
  Handler doOptions_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;  // guarded by mutex_
};

}  // namespace yurn
