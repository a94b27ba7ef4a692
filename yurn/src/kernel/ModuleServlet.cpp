/*
 * Runs a servlet whose code lives in a shared object. Opening resolves the exported functions by
 * name into pointers, each request method calls through its pointer or answers that the method is
 * not allowed, and closing drops the pointers and the library. An open module must be closed
 * before it is opened again, and no handler may be running then.
 */
#include "kernel/ModuleServlet.hpp"

#include <dlfcn.h>

#include "io/File.hpp"
#include "log/Error.hpp"

namespace yurn {

namespace {

// dlerror() clears the error it returns, so it is called once and its result kept.
const char *dlText() {
  const char *text = dlerror();
  return text ? text : "unknown error";
}

template <typename F>
F symbol(void *handle, const char *name) {
  // Gives NULL for a name the module does not export, which the callers treat as a missing
  // optional function.
  return reinterpret_cast<F>(dlsym(handle, name));
}

}  // namespace

ModuleServlet::ModuleServlet(std::string path) : path_(std::move(path)) {}

ModuleServlet::~ModuleServlet() { close(); }

void ModuleServlet::clear() noexcept {
  handle_ = nullptr;
  init_ = nullptr;
  destroy_ = nullptr;
  doGet_ = doPost_ = doHead_ = doPut_ = doDelete_ = doTrace_ = doOptions_ = nullptr;
}

bool ModuleServlet::open() {
  const char *path = path_.c_str();
  if (!File::isFile(path)) {
    Error::error("Loader: Error loading servlet '%s' -- No such file\n", path);
    return false;
  }
  // Taken before the file is opened: if it is replaced in between, the times differ and the next
  // check reloads it.
  lastModified_.store(File::mtime(path));
  // RTLD_NOW resolves undefined symbols at once, so a module with a missing function fails here
  // and not in the middle of a request.
  void *handle = dlopen(path, RTLD_NOW);
  if (handle == nullptr) {
    Error::error("Loader: Error loading servlet '%s' -- %s\n", path, dlText());
    return false;
  }
  handle_ = handle;
  init_ = symbol<Init>(handle, "init");
  destroy_ = symbol<Destroy>(handle, "destroy");
  doDelete_ = symbol<Handler>(handle, "doDelete");
  doGet_ = symbol<Handler>(handle, "doGet");
  doHead_ = symbol<Handler>(handle, "doHead");
  doPost_ = symbol<Handler>(handle, "doPost");
  doPut_ = symbol<Handler>(handle, "doPut");
  doTrace_ = symbol<Handler>(handle, "doTrace");
  doOptions_ = symbol<Handler>(handle, "doOptions");
  return true;
}

bool ModuleServlet::close() {
  void *handle = handle_;
  // The pointers lead into the library's code, so they are cleared before it is released, even if
  // dlclose then fails. A second close finds no handle and succeeds, which lets the destructor
  // call it regardless.
  clear();
  if (handle == nullptr) return true;
  // Discards an older error, so that the text logged below belongs to this dlclose.
  dlerror();
  if (dlclose(handle) != 0) {
    Error::error("Loader: Error unloading Servlet '%s' -- %s\n", path_.c_str(), dlText());
    return false;
  }
  return true;
}

// Any difference counts, so putting back an older file also triggers a reload.
bool ModuleServlet::changed() const { return File::mtime(path_.c_str()) != lastModified_.load(); }

// Builds the mask from the resolved pointers: a module exporting only init and doGet gives kInit |
// kDoGet, and a closed one gives 0.
unsigned ModuleServlet::handlers() const noexcept {
  unsigned handlers = 0;
  if (init_) handlers |= kInit;
  if (destroy_) handlers |= kDestroy;
  if (doGet_) handlers |= kDoGet;
  if (doPost_) handlers |= kDoPost;
  if (doHead_) handlers |= kDoHead;
  if (doPut_) handlers |= kDoPut;
  if (doDelete_) handlers |= kDoDelete;
  if (doTrace_) handlers |= kDoTrace;
  if (doOptions_) handlers |= kDoOptions;
  return handlers;
}

void ModuleServlet::init(ServletConfig &config) {
  if (init_) init_(&config);
}

void ModuleServlet::destroy() {
  if (destroy_) destroy_();
}

// Without the export, the answer of a servlet that lacks the handler.
void ModuleServlet::run(Handler handler, HttpRequest &request, HttpResponse &response) {
  if (handler)
    handler(&request, &response);
  else
    methodNotAllowed(request, response);
}

void ModuleServlet::doGet(HttpRequest &request, HttpResponse &response) {
  run(doGet_, request, response);
}
void ModuleServlet::doPost(HttpRequest &request, HttpResponse &response) {
  run(doPost_, request, response);
}
void ModuleServlet::doHead(HttpRequest &request, HttpResponse &response) {
  run(doHead_, request, response);
}
void ModuleServlet::doPut(HttpRequest &request, HttpResponse &response) {
  run(doPut_, request, response);
}
void ModuleServlet::doDelete(HttpRequest &request, HttpResponse &response) {
  run(doDelete_, request, response);
}
void ModuleServlet::doTrace(HttpRequest &request, HttpResponse &response) {
  run(doTrace_, request, response);
}
void ModuleServlet::doOptions(HttpRequest &request, HttpResponse &response) {
  run(doOptions_, request, response);
}

}  // namespace yurn
