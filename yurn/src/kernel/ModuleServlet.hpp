#pragma once
// A servlet module as a Servlet: the shared object WEB-INF/classes/<name>.clazz
// opened with dlopen (RTLD_NOW), whose handlers are the C-linkage exports
// below. None is required: a missing one answers as Servlet's own (405, or
// nothing for init and destroy). The Loader opens, reopens and closes the
// module; a closed module keeps no pointer into it, so a request still
// holding its servlet gets 405 instead of a jump into unmapped code.
//
// Locking: none of its own. The Loader opens and closes the module only
// before the servlet is shared or under its Wrapper's idle() lock, under
// which no handler runs; a handler reads the exports after its Wrapper
// counted it in under that lock.

#include <atomic>
#include <cstdint>
#include <string>

#include "kernel/Servlet.hpp"

namespace yurn {

class ModuleServlet : public Servlet {
 public:
  // The exports of a module, by the names init, destroy, doGet, doPost,
  // doHead, doPut, doDelete, doTrace and doOptions.
  using Init = void (*)(ServletConfig *config);
  using Destroy = void (*)();
  using Handler = void (*)(HttpRequest *request, HttpResponse *response);

  // The module at path, not opened yet.
  explicit ModuleServlet(std::string path);
  // Closes the module if it is still open.
  ~ModuleServlet() override;

  // Records the file's modification time, opens it and binds every export
  // (found or not). False, reported "Loader: Error loading servlet '%s' --
  // No such file\n" when path is not a regular file and "Loader: Error
  // loading servlet '%s' -- %s\n" with the dynamic loader's text when it
  // refuses.
  bool open();
  // Clears the exports and closes the module; false, reported "Loader: Error
  // unloading Servlet '%s' -- %s\n", when the dynamic loader refuses. True
  // when nothing is open.
  bool close();
  // Whether the file's modification time differs from the one recorded at
  // the last open.
  bool changed() const;

  const char *getFilePath() const noexcept { return path_.c_str(); }
  // The modification time recorded at the last open.
  int64_t getLastModified() const noexcept { return lastModified_.load(); }
  // The dynamic loader's handle, or NULL when closed.
  void *getHandle() const noexcept { return handle_; }
  // The Servlet::Handler bits of the exports found at the last open.
  unsigned handlers() const noexcept;

  void init(ServletConfig &config) override;
  void destroy() override;
  void doGet(HttpRequest &request, HttpResponse &response) override;
  void doPost(HttpRequest &request, HttpResponse &response) override;
  void doHead(HttpRequest &request, HttpResponse &response) override;
  void doPut(HttpRequest &request, HttpResponse &response) override;
  void doDelete(HttpRequest &request, HttpResponse &response) override;
  void doTrace(HttpRequest &request, HttpResponse &response) override;
  void doOptions(HttpRequest &request, HttpResponse &response) override;

 private:
  static void run(Handler handler, HttpRequest &request, HttpResponse &response);
  void clear() noexcept;

  const std::string path_;
  // Read by a request's lookup without a lock while a reload writes it.
  std::atomic<int64_t> lastModified_{0};
  void *handle_ = nullptr;
  Init init_ = nullptr;
  Destroy destroy_ = nullptr;
  Handler doGet_ = nullptr;
  Handler doPost_ = nullptr;
  Handler doHead_ = nullptr;
  Handler doPut_ = nullptr;
  Handler doDelete_ = nullptr;
  Handler doTrace_ = nullptr;
  Handler doOptions_ = nullptr;
};

}  // namespace yurn
