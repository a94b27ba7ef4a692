#pragma once
// The container's holder of one servlet of a context: its name, the Servlet
// object it owns, its ServletConfig, its lifecycle (init and destroy once per
// load) and the count of handler calls in progress. An in-process servlet is
// an object the program made; a servlet module is a ModuleServlet that the
// Loader opened. What a servlet lacks answers as Servlet's own (405).
//
// Locking: a handler call counts itself in and out of running_ (atomic
// counts in slots of their own cache line, picked by thread) and takes no
// lock while the gate is open. idle(), under mutex_, waits on idle_ until
// the counts fall to zero (counted in waiters_, so that calls going out wake
// it), then closes the gate (closers_) and looks again: counts and gate are
// sequentially consistent, so either a call sees the gate closed or idle()
// sees the call counted and opens the gate again. A call that meets the
// closed gate counts itself out again and waits on idle_ until the gate
// reopens. The Loader swaps or closes a module only while holding what
// idle() gives, so no handler of the old module can still be running. The
// setters of name and context, and the lifecycle, take no lock: they are for
// the time before requests are served, or for the holder of idle()'s hold.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "kernel/Servlet.hpp"

namespace yurn {

class Context;
class HttpRequest;
class HttpResponse;
class ModuleServlet;
class ServletConfig;

class Wrapper {
 public:
  // What idle() gives: while it holds, no handler of the servlet runs and
  // none starts; calls that arrive wait until it goes.
  class [[nodiscard]] Idle {
   public:
    Idle() = default;
    Idle(Idle &&other) noexcept
        : wrapper_(std::exchange(other.wrapper_, nullptr)), lock_(std::move(other.lock_)) {}
    Idle &operator=(Idle &&other) noexcept;
    ~Idle() { reopen(); }
    bool owns_lock() const noexcept { return lock_.owns_lock(); }

   private:
    friend class Wrapper;
    Idle(Wrapper *wrapper, std::unique_lock<std::mutex> lock) noexcept
        : wrapper_(wrapper), lock_(std::move(lock)) {}
    void reopen() noexcept;

    Wrapper *wrapper_ = nullptr;
    std::unique_lock<std::mutex> lock_;
  };

  // Holds servlet under name, with an empty ServletConfig; handlers are the
  // Servlet::Handler bits of what the servlet has of its own (a module's are
  // its exports, read from it). Raises AssertException "The servlet object
  // is missing".
  Wrapper(const char *name, std::unique_ptr<Servlet> servlet, unsigned handlers = 0);
  // The same, with the handlers seen in S's members.
  template <class S>
  Wrapper(const char *name, std::unique_ptr<S> servlet)
      : Wrapper(name, std::unique_ptr<Servlet>(std::move(servlet)), Servlet::handlersOf<S>()) {}
  // Frees the servlet; a module still open is closed with it.
  ~Wrapper();
  Wrapper(const Wrapper &) = delete;
  Wrapper &operator=(const Wrapper &) = delete;

  // Sets the name here and in the ServletConfig.
  void setName(const char *name);
  const char *getName() const noexcept { return name_.c_str(); }
  // Binds the context and hands its ServletContext to the ServletConfig.
  // Raises AssertException "The servlet is given no context".
  void setContext(Context *context);
  Context *getContext() const noexcept { return context_; }
  // The configuration the context stores in each request this servlet runs.
  ServletConfig *getServletConfig() const noexcept { return config_.get(); }
  Servlet &getServlet() const noexcept { return *servlet_; }
  // The module, or NULL for an in-process servlet.
  ModuleServlet *getModule() const noexcept { return module_; }
  // True for an in-process servlet, false for a module.
  bool isVirtual() const noexcept { return module_ == nullptr; }
  // The Servlet::Handler bits of what the servlet has of its own.
  unsigned handlers() const noexcept;
  bool hasInit() const noexcept { return (handlers() & Servlet::kInit) != 0; }
  bool hasDestroy() const noexcept { return (handlers() & Servlet::kDestroy) != 0; }

  // Calls the servlet's init with the ServletConfig once per load; marks the
  // servlet initialised first, so an init that raises is not called again.
  // What init raises goes on to the caller.
  void doInit();
  // Calls the servlet's destroy once per load; marks it destroyed first.
  void doDestroy();
  // Starts a new load: init and destroy may be called once more.
  void resetLifecycle() noexcept {
    initialized_ = false;
    destroyed_ = false;
  }
  bool isInitialized() const noexcept { return initialized_; }
  bool isDestroyed() const noexcept { return destroyed_; }

  // Call the servlet's handler of the method, counted as running while it
  // runs. What the handler raises goes on.
  void doGet(HttpRequest &request, HttpResponse &response);
  void doPost(HttpRequest &request, HttpResponse &response);
  void doHead(HttpRequest &request, HttpResponse &response);
  void doPut(HttpRequest &request, HttpResponse &response);
  void doDelete(HttpRequest &request, HttpResponse &response);
  void doTrace(HttpRequest &request, HttpResponse &response);
  void doOptions(HttpRequest &request, HttpResponse &response);

  // Init parameters through the ServletConfig.
  void addParameter(const char *name, const char *value);
  const char *getParameter(const char *name) const;

  // The hold under which no handler runs and none starts: with wait, after
  // the calls in progress ended; without, at once or not at all (owns_lock()
  // false when a call is in progress). Must not be asked for from inside a
  // handler of this servlet with wait.
  Idle idle(bool wait);

  // Debug print of the servlet, one "Name: value" line each.
  void list(FILE *out = stdout) const;

 private:
  using Handler = void (Servlet::*)(HttpRequest &request, HttpResponse &response);
  void call(Handler handler, HttpRequest &request, HttpResponse &response);

  std::string name_;
  std::unique_ptr<Servlet> servlet_;
  ModuleServlet *module_;  // servlet_ when it is a module
  unsigned handlers_;
  Context *context_ = nullptr;
  bool initialized_ = false;
  bool destroyed_ = false;
  std::unique_ptr<ServletConfig> config_;
  // Counts a call out of its slot; wakes idle() when it waits.
  void leave(std::atomic<int> &slot) noexcept;
  // The calls in progress.
  int running() const noexcept;

  static constexpr size_t kSlots = 16;
  struct alignas(64) Slot {
    std::atomic<int> calls{0};
  };

  std::mutex mutex_;
  std::condition_variable idle_;
  std::array<Slot, kSlots> running_;
  std::atomic<int> closers_{0};  // idle() holds; changed under mutex_
  std::atomic<int> waiters_{0};  // idle() waits for running_; changed under mutex_
};

}  // namespace yurn
