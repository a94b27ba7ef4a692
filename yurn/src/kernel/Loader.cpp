#include "kernel/Loader.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <vector>

#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "kernel/Context.hpp"
#include "kernel/Wrapper.hpp"
#include "log/Error.hpp"

namespace yurn {

namespace {

const char *dlText() {
  const char *text = dlerror();
  return text ? text : "unknown error";
}

template <typename F>
F symbol(void *handle, const char *name) {
  return reinterpret_cast<F>(dlsym(handle, name));
}

// A servlet that lost its module keeps no pointer into it: a request still
// holding the servlet then gets 405 instead of a jump into unmapped code.
void clearHandlers(Wrapper &servlet) {
  servlet.setHandle(nullptr);
  servlet.setInit(nullptr);
  servlet.setDestroy(nullptr);
  servlet.setDoDelete(nullptr);
  servlet.setDoGet(nullptr);
  servlet.setDoHead(nullptr);
  servlet.setDoPost(nullptr);
  servlet.setDoPut(nullptr);
  servlet.setDoTrace(nullptr);
  servlet.setDoOptions(nullptr);
}

// Opens the servlet's module file and binds its handlers; false, reported,
// when there is no such file or the dynamic loader refuses it.
bool openModule(Wrapper &servlet) {
  const char *path = servlet.getFilePath();
  if (path == nullptr || !File::isFile(path)) {
    Error::error("Loader: Error loading servlet '%s' -- No such file\n", path ? path : "null");
    return false;
  }
  servlet.setLastModified(File::mtime(path));
  void *handle = dlopen(path, RTLD_NOW);
  if (handle == nullptr) {
    Error::error("Loader: Error loading servlet '%s' -- %s\n", path, dlText());
    return false;
  }
  servlet.setHandle(handle);
  servlet.setInit(symbol<Wrapper::Init>(handle, "init"));
  servlet.setDestroy(symbol<Wrapper::Destroy>(handle, "destroy"));
  servlet.setDoDelete(symbol<Wrapper::Handler>(handle, "doDelete"));
  servlet.setDoGet(symbol<Wrapper::Handler>(handle, "doGet"));
  servlet.setDoHead(symbol<Wrapper::Handler>(handle, "doHead"));
  servlet.setDoPost(symbol<Wrapper::Handler>(handle, "doPost"));
  servlet.setDoPut(symbol<Wrapper::Handler>(handle, "doPut"));
  servlet.setDoTrace(symbol<Wrapper::Handler>(handle, "doTrace"));
  servlet.setDoOptions(symbol<Wrapper::Handler>(handle, "doOptions"));
  return true;
}

// Closes the servlet's module; false, reported, when the dynamic loader
// refuses. The handlers are cleared either way.
bool closeModule(Wrapper &servlet) {
  void *handle = servlet.getHandle();
  clearHandlers(servlet);
  if (handle == nullptr) return true;
  dlerror();
  if (dlclose(handle) != 0) {
    const char *path = servlet.getFilePath();
    Error::error("Loader: Error unloading Servlet '%s' -- %s\n", path ? path : "null", dlText());
    return false;
  }
  return true;
}

// A module servlet named name for the file at path, opened; NULL when path
// is not a regular file or cannot be opened.
std::shared_ptr<Wrapper> loadModule(const char *path, const char *name) {
  if (!File::isFile(path)) return nullptr;
  auto servlet = std::make_shared<Wrapper>();
  servlet->setName(name);
  servlet->setFilePath(path);
  servlet->setVirtual(false);
  if (!openModule(*servlet)) return nullptr;
  return servlet;
}

void reportInitFailure(const Exception &e, const Wrapper &servlet) {
  Error::error("%s when calling servlet '%s' init method -- %s\n", e.name(), servlet.getName(),
               e.message());
}

}  // namespace

Loader::Loader(Context *context) : context_(context) {}

Loader::~Loader() {
  Servlets left;
  {
    std::lock_guard guard(mutex_);
    left.swap(servlets_);
  }
  for (auto &[name, servlet] : left) {
    auto idle = servlet->idle(true);
    try {
      servlet->doDestroy();
    } catch (...) {
      // Nothing leaves a destructor; the module is closed all the same.
    }
    if (!servlet->isVirtual()) closeModule(*servlet);
  }
}

void Loader::setContext(Context *context) {
  ASSERT(context);
  context_ = context;
}

void Loader::modulePath(const char *name, char *path) const {
  snprintf(path, kPathSize, "%s%sWEB-INF%sclasses%s%s.%s", context_->getDocBase(), File::SEPARATOR,
           File::SEPARATOR, File::SEPARATOR, name, kExtension);
}

bool Loader::changed(const Wrapper &servlet) const {
  if (servlet.isVirtual() || context_ == nullptr || !context_->getReloadable()) return false;
  const char *path = servlet.getFilePath();
  return path && File::mtime(path) != servlet.getLastModified();
}

std::shared_ptr<Wrapper> Loader::createServlet(const char *name) {
  ASSERT(name);
  unLoad(name);
  auto servlet = std::make_shared<Wrapper>();
  servlet->setName(name);
  servlet->setVirtual(true);
  std::lock_guard guard(mutex_);
  servlets_[name] = servlet;
  return servlet;
}

std::shared_ptr<Wrapper> Loader::load(const char *name) {
  if (name == nullptr) return nullptr;
  std::shared_ptr<Wrapper> servlet;
  {
    std::lock_guard guard(mutex_);
    servlet = loadLocked(name);
  }
  if (servlet && started_.load() && !servlet->isInitialized()) {
    try {
      servlet->doInit();
    } catch (const Exception &e) {
      reportInitFailure(e, *servlet);
      unLoad(name);
      return nullptr;
    }
  }
  return servlet;
}

std::shared_ptr<Wrapper> Loader::loadLocked(const char *name) {
  if (auto at = servlets_.find(name); at != servlets_.end()) {
    std::shared_ptr<Wrapper> servlet = at->second;
    return changed(*servlet) ? reloadLocked(servlet) : servlet;
  }
  if (context_ == nullptr || context_->getDocBase() == nullptr) return nullptr;
  char path[kPathSize];
  modulePath(name, path);
  if (!File::isFile(path)) {
    Error::debug("Servlet '%s' does not exist at '%s'\n", name, path);
    return nullptr;
  }
  Error::debug("Found servlet: %s\n", path);
  Error::debug("Loading servlet: %s\n", path);
  std::shared_ptr<Wrapper> servlet = loadModule(path, name);
  if (servlet == nullptr) return nullptr;
  servlets_[name] = servlet;
  servlet->setContext(context_);
  context_->createDefaultMapping(name);
  return servlet;
}

std::shared_ptr<Wrapper> Loader::reloadLocked(const std::shared_ptr<Wrapper> &servlet) {
  if (servlet->isVirtual()) THROW(AssertException, "%s", "Wrapper_isVirtual(servlet) == false");
  {
    // A handler of the old module still runs (perhaps the very request that
    // asks): the old module serves on and a later lookup reloads it.
    auto idle = servlet->idle(false);
    if (!idle.owns_lock()) return servlet;
    servlet->doDestroy();
    if (closeModule(*servlet) && openModule(*servlet)) {
      servlet->resetLifecycle();
      try {
        servlet->doInit();
        return servlet;
      } catch (const Exception &e) {
        reportInitFailure(e, *servlet);
        servlet->doDestroy();
        closeModule(*servlet);
      }
    }
    clearHandlers(*servlet);
  }
  servlets_.erase(servlet->getName());
  return nullptr;
}

std::shared_ptr<Wrapper> Loader::lookup(const char *name) {
  if (name == nullptr) return nullptr;
  std::shared_ptr<Wrapper> servlet;
  {
    std::lock_guard guard(mutex_);
    auto at = servlets_.find(name);
    if (at == servlets_.end()) return nullptr;
    servlet = at->second;
  }
  // The modification time is looked at before the lock is taken; two
  // requests that see the change at once reload one after the other.
  if (!changed(*servlet)) return servlet;
  std::lock_guard guard(mutex_);
  auto at = servlets_.find(name);
  if (at == servlets_.end()) return nullptr;
  servlet = at->second;
  return changed(*servlet) ? reloadLocked(servlet) : servlet;
}

void Loader::loadAll() {
  const char *docBase = context_ ? context_->getDocBase() : nullptr;
  ASSERT(docBase);
  std::unique_ptr<Dir> modules = Dir::glob("%s%sWEB-INF%sclasses%s*.%s", docBase, File::SEPARATOR,
                                           File::SEPARATOR, File::SEPARATOR, kExtension);
  if (modules == nullptr) return;
  std::vector<std::string> names;
  while (File *file = modules->next()) {
    if (!File::isFile(file->getPath())) continue;
    char path[kPathSize];
    snprintf(path, sizeof path, "%s", file->getPath());
    names.emplace_back(File::noExtension(path));
  }
  for (const std::string &name : names) load(name.c_str());
}

bool Loader::unLoad(const char *name) {
  if (name == nullptr) return false;
  std::shared_ptr<Wrapper> servlet;
  {
    std::lock_guard guard(mutex_);
    auto at = servlets_.find(name);
    if (at == servlets_.end()) return false;
    servlet = std::move(at->second);
    servlets_.erase(at);
  }
  // Out of the table first, so that no new request finds it; then, without
  // the loader's lock (a running handler may be asking the loader for
  // something), wait until its handlers have returned.
  auto idle = servlet->idle(true);
  struct Close {
    Wrapper &servlet;
    ~Close() {
      if (!servlet.isVirtual()) closeModule(servlet);
    }
  } close{*servlet};
  servlet->doDestroy();
  return true;
}

void Loader::start() {
  if (context_ == nullptr) THROW(AssertException, "%s", "L->context");
  Error::debug("Loader for Context '%s' started\n", context_->getContextPath());
  loadAll();
  std::vector<std::shared_ptr<Wrapper>> servlets;
  {
    std::lock_guard guard(mutex_);
    for (auto &[name, servlet] : servlets_) servlets.push_back(servlet);
  }
  for (const std::shared_ptr<Wrapper> &servlet : servlets) {
    try {
      servlet->doInit();
    } catch (const Exception &e) {
      reportInitFailure(e, *servlet);
      unLoad(servlet->getName());
    }
  }
  started_.store(true);
}

void Loader::stop() {
  if (context_ == nullptr) THROW(AssertException, "%s", "L->context");
  started_.store(false);
  std::vector<std::string> names;
  {
    std::lock_guard guard(mutex_);
    for (auto &[name, servlet] : servlets_) names.push_back(name);
  }
  for (const std::string &name : names) {
    Error::debug("Unloading servlet %s\n", name.c_str());
    unLoad(name.c_str());
  }
  Error::debug("Loader for Context '%s' stopped\n", context_->getContextPath());
}

int Loader::size() const {
  std::lock_guard guard(mutex_);
  return static_cast<int>(servlets_.size());
}

}  // namespace yurn
