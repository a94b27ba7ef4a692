#pragma once
// A context's servlets by name. In-process servlets are objects the program
// made; servlet modules are the shared objects WEB-INF/classes/<name>.clazz
// below the context's document base, each held as a ModuleServlet. At start
// every module of that directory is loaded and every servlet initialised; a
// module opened for the first time after that is initialised when it is
// loaded, before its first request. In a reloadable context a module whose
// file changed is destroyed, opened again and initialised again at its next
// lookup; when it fails to open it is gone.
//
// Locking: mutex_ guards the table and the whole of a load, reload or unload.
// Lookups take no lock: after every change of the table the changer, under
// mutex_, publishes an immutable copy of it (names to weak pointers) through
// an atomic pointer, which requests read. A published copy is kept until the
// loader goes, as a lookup may still read one that a later change replaced;
// the table changes only when servlets are created, loaded or unloaded, so
// they stay few. Servlets are handed out as shared pointers, so one stays
// valid for the request pass holding it even when it leaves the table
// meanwhile. A module is
// closed only under its Wrapper's idle() lock, so never under a running
// handler: a reload finding a handler of the module still running is put off
// to a later lookup; an unload waits for the handlers to end. The lock order
// is mutex_, then a Wrapper's lock.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace yurn {

class Context;
class Servlet;
class Wrapper;

class Loader {
 public:
  // The module file extension.
  static constexpr const char *kExtension = "clazz";
  // Room for a module path, terminator included.
  static constexpr int kPathSize = 4096;

  explicit Loader(Context *context = nullptr);
  // Unloads what is left (destroy, close) without waiting for anything: by
  // then no request runs.
  ~Loader();
  Loader(const Loader &) = delete;
  Loader &operator=(const Loader &) = delete;

  // Raises AssertException "The loader is given no context".
  void setContext(Context *context);
  Context *getContext() const noexcept { return context_; }

  // Holds servlet as the in-process servlet named name, replacing (after
  // destroying and unloading) any servlet of that name; handlers as for
  // Wrapper. Raises AssertException "Servlet name is missing" and "The
  // servlet object is missing".
  std::shared_ptr<Wrapper> createServlet(const char *name, std::unique_ptr<Servlet> servlet,
                                         unsigned handlers = 0);
  // The servlet of that name: from the table (reloaded first when its module
  // changed in a reloadable context), else its module loaded from the
  // document base, mapped at "/" + name and, once the loader has started,
  // initialised. NULL when there is none or it cannot be loaded.
  std::shared_ptr<Wrapper> load(const char *name);
  // The servlet of that name from the table, reloaded first when its module
  // changed in a reloadable context; NULL for a NULL name, a name not in the
  // table or a failed reload.
  std::shared_ptr<Wrapper> lookup(const char *name);
  // The servlet of that name from the table as it is, never reloaded: no
  // lock, no system call. NULL for a NULL name or a name not in the table.
  std::shared_ptr<Wrapper> find(const char *name) const;
  // Loads every module file of the context's WEB-INF/classes. Raises
  // AssertException "The context has no document base".
  void loadAll();
  // Destroys and unloads one servlet; false for a NULL name or one not in the
  // table.
  bool unLoad(const char *name);
  // Loads every module, then initialises every servlet; a servlet whose init
  // raises is reported and unloaded. Raises AssertException "The loader has
  // no context".
  void start();
  // Destroys and unloads every servlet. Raises AssertException "The loader
  // has no context".
  void stop();
  // Servlets in the table.
  int size() const;

 private:
  using Servlets = std::unordered_map<std::string, std::shared_ptr<Wrapper>>;
  // Looked up by a view of the name, so that a lookup copies nothing.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const noexcept {
      return std::hash<std::string_view>()(name);
    }
  };
  using Published =
      std::unordered_map<std::string, std::weak_ptr<Wrapper>, NameHash, std::equal_to<>>;

  // The module path of name into path (kPathSize bytes).
  void modulePath(const char *name, char *path) const;
  // Needs mutex_.
  std::shared_ptr<Wrapper> loadLocked(const char *name);
  std::shared_ptr<Wrapper> reloadLocked(const std::shared_ptr<Wrapper> &servlet);
  void unLoadLocked(Servlets::iterator at, bool wait);
  bool changed(const Wrapper &servlet) const;
  // Publishes a copy of the table for lookups. Needs mutex_.
  void publish();

  Context *context_;
  // Recursive: loading a module maps it through the context, which looks
  // the servlet up here.
  mutable std::recursive_mutex mutex_;
  Servlets servlets_;  // guarded by mutex_
  // Every copy published, the newest last; guarded by mutex_.
  std::vector<std::unique_ptr<const Published>> publications_;
  std::atomic<const Published *> published_{nullptr};  // read without a lock
  std::atomic<bool> started_{false};
};

}  // namespace yurn
