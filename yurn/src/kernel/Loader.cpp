/*
 * Keeps one context's servlets in a table that mutex_ guards and turns module files into
 * initialised servlets. Lookups read published copies of the table without the lock and take it
 * only when a module's file has changed. A missing servlet is put in the table first, then given
 * its context and mapping, and initialised last. Removal runs the other way: out of the table,
 * wait for the handlers, destroy, close. A context with a document base must be set before start,
 * which loads with started_ still false and initialises everything itself.
 */
#include "kernel/Loader.hpp"

#include <cstdio>
#include <vector>

#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "kernel/Context.hpp"
#include "kernel/ModuleServlet.hpp"
#include "kernel/Wrapper.hpp"
#include "log/Error.hpp"

namespace yurn {

namespace {

// A module servlet named name for the file at path, opened; NULL when path
// is not a regular file or cannot be opened.
std::shared_ptr<Wrapper> loadModule(const char *path, const char *name) {
  if (!File::isFile(path)) return nullptr;
  auto module = std::make_unique<ModuleServlet>(path);
  if (!module->open()) return nullptr;
  return std::make_shared<Wrapper>(name, std::move(module));
}

// Shared by load, reload and start, so that a failed init is logged the same way wherever it
// happens; the caller then takes the servlet out of service.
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
    // Swapping the table out keeps the lock short: the destroy calls below run without mutex_.
    left.swap(servlets_);
  }
  for (auto &[name, servlet] : left) {
    // Declared before the destroy and close calls, so the servlet's lock is held until its module
    // has been closed.
    auto idle = servlet->idle(true);
    try {
      servlet->doDestroy();
    } catch (...) {
      // Nothing leaves a destructor; the module is closed all the same.
    }
    if (ModuleServlet *module = servlet->getModule()) module->close();
  }
}

// The constructor accepts no context, this setter does not. Until one is set, loadLocked finds
// nothing, while loadAll, start and stop raise.
void Loader::setContext(Context *context) {
  if (context == nullptr) THROW(AssertException, "%s", "The loader is given no context");
  context_ = context;
}

// With "/" as separator, the document base "/srv/app" and the name "Hello" give
// "/srv/app/WEB-INF/classes/Hello.clazz". The buffer must hold kPathSize bytes, as that is the
// bound passed on here.
void Loader::modulePath(const char *name, char *path) const {
  snprintf(path, kPathSize, "%s%sWEB-INF%sclasses%s%s.%s", context_->getDocBase(), File::SEPARATOR,
           File::SEPARATOR, File::SEPARATOR, name, kExtension);
}

bool Loader::changed(const Wrapper &servlet) const {
  const ModuleServlet *module = servlet.getModule();
  // In-process servlets have no file to compare, and outside a reloadable context the answer comes
  // without a system call for the file time.
  if (module == nullptr || context_ == nullptr || !context_->getReloadable()) return false;
  return module->changed();
}

std::shared_ptr<Wrapper> Loader::createServlet(const char *name, std::unique_ptr<Servlet> servlet,
                                               unsigned handlers) {
  if (name == nullptr) THROW(AssertException, "%s", "Servlet name is missing");
  if (servlet == nullptr) THROW(AssertException, "%s", "The servlet object is missing");
  // The old servlet of that name is unloaded before mutex_ is taken here, because unLoad may wait
  // for running handlers and those may need the loader.
  unLoad(name);
  auto held = std::make_shared<Wrapper>(name, std::move(servlet), handlers);
  std::lock_guard guard(mutex_);
  servlets_[name] = held;
  publish();
  return held;
}

std::shared_ptr<Wrapper> Loader::load(const char *name) {
  if (name == nullptr) return nullptr;
  std::shared_ptr<Wrapper> servlet;
  {
    std::lock_guard guard(mutex_);
    servlet = loadLocked(name);
  }
  // A servlet that came out of reloadLocked is already initialised and is skipped. Before the
  // loader has started, init is left to start(). A failing init takes the servlet out of the table
  // again, so the caller gets NULL and a later load tries the file anew.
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
    // The local copy of the shared pointer keeps the servlet alive even when reloadLocked erases
    // its table entry.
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
  // The table entry and its published copy must exist before the default mapping is made, since
  // the mapping looks the servlet up in this loader. That nested call takes mutex_ again on the
  // same thread.
  servlets_[name] = servlet;
  publish();
  servlet->setContext(context_);
  context_->createDefaultMapping(name);
  return servlet;
}

// The caller passes its own shared pointer, not the one in the table, so the servlet outlives the
// erase at the end. Gives the same Wrapper back when the reload worked or was put off, and NULL
// when the servlet was dropped.
std::shared_ptr<Wrapper> Loader::reloadLocked(const std::shared_ptr<Wrapper> &servlet) {
  ModuleServlet *module = servlet->getModule();
  if (module == nullptr) THROW(AssertException, "%s", "An in-process servlet cannot be reloaded");
  {
    // A handler of the old module still runs (perhaps the very request that
    // asks): the old module serves on and a later lookup reloads it.
    auto idle = servlet->idle(false);
    // The recorded file time is untouched here, so changed() stays true and the next lookup tries
    // again.
    if (!idle.owns_lock()) return servlet;
    servlet->doDestroy();
    // Opening is tried only after a successful close. Opening also records the new file time,
    // which ends the changed state.
    if (module->close() && module->open()) {
      servlet->resetLifecycle();
      try {
        servlet->doInit();
        return servlet;
      } catch (const Exception &e) {
        reportInitFailure(e, *servlet);
        servlet->doDestroy();
      }
    }
    // Reached when closing, opening or init failed. Closing a module that holds no handle does
    // nothing, so all three cases can share this call.
    module->close();
  }
  servlets_.erase(servlet->getName());
  publish();
  return nullptr;
}

// Copies the whole table each time, so a lookup sees the table either before or after a change,
// never halfway. The weak pointers keep an old copy from holding an unloaded servlet alive.
void Loader::publish() {
  auto copy = std::make_unique<Published>();
  for (const auto &[name, servlet] : servlets_) copy->emplace(name, servlet);
  // The release store pairs with the acquire load in find(), so a reader that sees the pointer
  // also sees the filled map behind it.
  published_.store(copy.get(), std::memory_order_release);
  publications_.push_back(std::move(copy));
}

std::shared_ptr<Wrapper> Loader::find(const char *name) const {
  if (name == nullptr) return nullptr;
  const Published *published = published_.load(std::memory_order_acquire);
  // Nothing has been published until the first servlet enters the table.
  if (published == nullptr) return nullptr;
  auto found = published->find(std::string_view(name));
  // Expired when it was unloaded since the copy was made.
  return found == published->end() ? nullptr : found->second.lock();
}

std::shared_ptr<Wrapper> Loader::lookup(const char *name) {
  std::shared_ptr<Wrapper> servlet = find(name);
  if (servlet == nullptr) return nullptr;
  // The modification time is looked at before the lock is taken; two
  // requests that see the change at once reload one after the other.
  if (!changed(*servlet)) return servlet;
  std::lock_guard guard(mutex_);
  // The table is searched again because the servlet may have been unloaded or replaced before the
  // lock was obtained. The second changed() call then spares a request that waited behind a
  // finished reload from reloading once more.
  auto at = servlets_.find(name);
  if (at == servlets_.end()) return nullptr;
  servlet = at->second;
  return changed(*servlet) ? reloadLocked(servlet) : servlet;
}

void Loader::loadAll() {
  const char *docBase = context_ ? context_->getDocBase() : nullptr;
  if (docBase == nullptr) THROW(AssertException, "%s", "The context has no document base");
  std::unique_ptr<Dir> modules = Dir::glob("%s%sWEB-INF%sclasses%s*.%s", docBase, File::SEPARATOR,
                                           File::SEPARATOR, File::SEPARATOR, kExtension);
  if (modules == nullptr) return;
  // The names are gathered before anything is loaded, so no module code runs during the directory
  // walk.
  std::vector<std::string> names;
  while (File *file = modules->next()) {
    if (!File::isFile(file->getPath())) continue;
    char path[kPathSize];
    // noExtension works on this local buffer, not on the path the File object holds.
    snprintf(path, sizeof path, "%s", file->getPath());
    names.emplace_back(File::noExtension(path));
  }
  // The result is ignored: a module that cannot be loaded gives NULL and the others still get
  // their turn.
  for (const std::string &name : names) load(name.c_str());
}

bool Loader::unLoad(const char *name) {
  if (name == nullptr) return false;
  std::shared_ptr<Wrapper> servlet;
  {
    std::lock_guard guard(mutex_);
    auto at = servlets_.find(name);
    if (at == servlets_.end()) return false;
    // Moving the pointer out keeps the servlet alive after its entry is erased, for the waiting
    // and destroying below.
    servlet = std::move(at->second);
    servlets_.erase(at);
    publish();
  }
  // Out of the table first, so that no new request finds it; then, without
  // the loader's lock (a running handler may be asking the loader for
  // something), wait until its handlers have returned.
  auto idle = servlet->idle(true);
  // Closes the module even when doDestroy raises. Locals go in reverse order, so the close happens
  // before idle releases the servlet's lock and before the last pointer here is dropped.
  struct Close {
    Wrapper &servlet;
    ~Close() {
      if (ModuleServlet *module = servlet.getModule()) module->close();
    }
  } close{*servlet};
  servlet->doDestroy();
  return true;
}

void Loader::start() {
  if (context_ == nullptr) THROW(AssertException, "%s", "The loader has no context");
  Error::debug("Loader for Context '%s' started\n", context_->getContextPath());
  loadAll();
  // Works on a copy because unLoad below erases from the table, and so that init runs without
  // mutex_. The copy also keeps the name passed to unLoad valid.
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
  // Set last: from now on load() itself initialises what it loads.
  started_.store(true);
}

void Loader::stop() {
  if (context_ == nullptr) THROW(AssertException, "%s", "The loader has no context");
  // Cleared first, so that a module loaded while the others are being unloaded is not initialised.
  started_.store(false);
  // Names are copied as strings since each unLoad removes an entry and would invalidate an
  // iterator over the table.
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
