#pragma once
// What server pages keep between requests: the resolved template paths of
// each document base and the templates themselves, parsed. Both are checked
// against the file on disk with one stat per request, the way the file cache
// checks its mappings: a file whose identity, size or times changed is
// resolved, read and parsed anew; a file gone is gone at once.
//
// A parse holds render state (its data tree, its locals, the output), so it is
// never rendered on two threads at once: each template keeps the parses that
// are not in use, a rendering takes one (or makes one from the template's text
// when none is free) and gives it back afterwards. A template whose parse reads
// the data tree (evar, include) or data that changes how it is parsed (Config.
// values other than the HTML escape mode) is parsed from disk for every
// rendering and its parse destroyed afterwards.
//
// A template renders from memory when it is kept parsed, and its text holds
// none of loop, each, call and lvar (work that the request's data can make
// as large as it likes), linclude (a file read at rendering time) and
// status_code (an error page, which may be read from disk). isReady tells
// whether a request could be answered that way without a system call, so that
// an event loop may render it (ServerPageServlet::isNonBlocking).
//
// The process has one cache (getInstance). Both tables are bounded and drop
// their least recently used entries; a template dropped or replaced lives on
// until the last page using it is freed.
//
// Locking: pathsMutex_ guards paths_ and each resolution's kept template; a
// lookup of the most recently used path, which moves nothing, takes it shared,
// so that the loops answering one page do not queue behind each other.
// templatesMutex_ guards templates_. A template keeps its idle parses and data
// trees on shelves, each with its own mutex: a thread uses the shelf of its
// thread id first, so that threads rendering the same page side by side
// rarely meet. No two are held at once, and no file is read and no parse made
// or destroyed under any of them.

#include <sys/stat.h>

#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/PathResolver.hpp"
#include "util/LRU.hpp"

struct _hdf;
struct _parse;
struct _neo_err;

namespace yurn {

class Arena;

class TemplateCache {
 public:
  // Resolved paths kept.
  static constexpr int kMaxPaths = 1024;
  // Templates kept.
  static constexpr int kMaxTemplates = 256;
  // Unused parses a template keeps, and as many data trees.
  static constexpr int kMaxIdleParses = 16;
  // Shelves of a template's unused parses, each holding its share of them.
  static constexpr int kShelves = 16;
  // Longest candidate path (document base and path) resolve takes.
  static constexpr int kMaxPath = 4095;

  // What a file looked like when it was resolved or read.
  using Stamp = PathResolver::Stamp;

  class Template;

  // One parse of a template, for one rendering at a time. It goes back to its
  // template when it goes out of scope, unless its template is not to be kept
  // or discard() was called (a failed rendering may leave state behind).
  class Parse {
   public:
    Parse() noexcept = default;
    Parse(std::shared_ptr<Template> owner, _parse *parse, bool keep) noexcept;
    Parse(Parse &&other) noexcept;
    Parse &operator=(Parse &&other) noexcept;
    ~Parse();
    Parse(const Parse &) = delete;
    Parse &operator=(const Parse &) = delete;

    _parse *get() const noexcept { return parse_; }
    explicit operator bool() const noexcept { return parse_ != nullptr; }
    // Renders the parse with data into out; the engine's error, or none.
    // A failed rendering discards the parse.
    _neo_err *render(_hdf *data, void *out, _neo_err *(*write)(void *, char *));
    void discard() noexcept { keep_ = false; }

   private:
    friend class Template;
    void release() noexcept;

    std::shared_ptr<Template> owner_;
    _parse *parse_ = nullptr;
    bool keep_ = false;
  };

  // A template file as read, and its unused parses.
  class Template : public std::enable_shared_from_this<Template> {
   public:
    // The template at path, with its text read when it is cached (else
    // parsed from disk each time).
    Template(std::string path, const Stamp &stamp, std::string text, bool cached);
    ~Template();
    Template(const Template &) = delete;
    Template &operator=(const Template &) = delete;

    const std::string &path() const noexcept { return path_; }
    const Stamp &stamp() const noexcept { return stamp_; }
    // Whether it renders from memory, with work bounded by its text and the
    // request (see above).
    bool rendersFromMemory() const noexcept { return rendersFromMemory_; }
    // Whether its rendering may read the request's data: its text names it
    // ("Request" in any case), builds templates at rendering time (lvar,
    // linclude), or is not kept and so is not known.
    bool readsRequestData() const noexcept { return readsRequestData_; }
    // Whether a page's data tree may serve its next rendering: the template
    // reads no request data and its text sets no value ("set"), so that a
    // rendering leaves the tree as it found it.
    bool lendsData() const noexcept { return lendsData_; }
    // A tree given back by an earlier rendering, or NULL.
    _hdf *takeData() noexcept;
    // Keeps data for the next rendering, or destroys it when enough are kept.
    void giveBackData(_hdf *data) noexcept;
    // A parse for rendering data: a kept one when the template and data
    // allow, else a new one. An empty Parse and the engine's error when the
    // template cannot be parsed. settingsOnly: data is known to hold the
    // settings every page has and nothing else, so it parses as kept.
    Parse take(_hdf *data, _neo_err **error, bool settingsOnly = false);
    // Unused parses held now.
    int idle() const;

   private:
    friend class Parse;
    // Keeps parse for the next rendering, or destroys it when enough are
    // kept.
    void giveBack(_parse *parse) noexcept;

    const std::string path_;
    const Stamp stamp_;
    const std::string text_;
    // Parsed from the kept text and its parses kept: an absolute path, no
    // evar or include.
    const bool cached_;
    const bool rendersFromMemory_;
    const bool readsRequestData_;
    const bool lendsData_;
    struct alignas(64) Shelf {
      mutable std::mutex mutex;
      std::vector<_parse *> parses;
      std::vector<_hdf *> data;
    };
    // Calls visit(shelf) with the shelf locked, the calling thread's shelf
    // first and then each other one that nobody holds, until it returns true;
    // false when it never did.
    template <typename Visit>
    bool walkShelves(Visit visit) noexcept;
    // Takes an item from the shelf's list of items (parses or data), the
    // calling thread's shelf first; NULL when every shelf is empty.
    template <typename T>
    T *takeFromShelves(std::vector<T *> Shelf::*items) noexcept;
    // Puts item on a shelf with room, the calling thread's first; false when
    // every shelf is full.
    template <typename T>
    bool putOnShelves(std::vector<T *> Shelf::*items, T *item) noexcept;

    std::array<Shelf, kShelves> shelves_;
  };

  // The process's cache, made on first use.
  static TemplateCache &getInstance();

  TemplateCache() = default;
  ~TemplateCache() = default;
  TemplateCache(const TemplateCache &) = delete;
  TemplateCache &operator=(const TemplateCache &) = delete;

  // The real path, in arena, of the file that path (relative to docBase)
  // names: symbolic links, "." and ".." resolved. NULL without a document
  // base, for a path below /WEB-INF (any case) or with a ".." segment, a
  // candidate longer than kMaxPath, a file that does not exist, and one that
  // resolves outside the document base's real path or into its WEB-INF or
  // META-INF directory.
  const char *resolve(Arena *arena, const char *docBase, std::string_view path);

  // The template file at path, read when it is new or changed. NULL, with
  // errno set, when it cannot be read.
  std::shared_ptr<Template> get(const char *path);

  // resolve and get with the one stat of resolve: the template that path
  // names below docBase, with its real path (in arena) in *real. NULL with
  // *real NULL when resolve gives none; NULL with *real set and errno set
  // when the file cannot be read.
  std::shared_ptr<Template> open(Arena *arena, const char *docBase, std::string_view path,
                                 const char **real);

  // Whether path below docBase was last resolved, on a local file system, to
  // a template that renders from memory and was read since its file last
  // changed: open would then most likely find it with one stat. No system
  // call; the path lock only.
  bool isReady(const char *docBase, std::string_view path);

  // Entries held now.
  int paths() const;
  int templates() const;

 private:
  // One resolved path: the real path, or empty when the file is refused.
  struct Resolution {
    std::string key;  // the candidate, document base and path
    std::string docBase;
    std::string real;
    Stamp stamp;
    // The real path lies on a file system that answers from local caches.
    bool local = false;
    // The template last found for it, under pathsMutex_.
    std::weak_ptr<Template> kept;
  };

  // The resolution of path below docBase, checked against the file with one
  // stat, whose stamp goes to *stamp; NULL when path names no file. The
  // template last found for it goes to *kept when kept is not NULL.
  std::shared_ptr<Resolution> resolution(const char *docBase, std::string_view path, Stamp *stamp,
                                         std::shared_ptr<Template> *kept = nullptr);
  // The resolution of candidate in paths_, made the most recently used, and
  // the template last found for it in *kept; NULL when there is none.
  std::shared_ptr<Resolution> lookUp(const char *candidate, std::shared_ptr<Template> *kept);
  // docBase and path joined into candidate (kMaxPath + 1 bytes); false when
  // the path may not name a template or the joined path is too long.
  static bool candidateOf(const char *docBase, std::string_view path, char *candidate);
  // get, with the stamp of a stat just made or NULL to make one.
  std::shared_ptr<Template> load(const char *path, const Stamp *seen);

  // Where a candidate leads and whether that is inside its document base.
  PathResolver resolver_;
  mutable std::shared_mutex pathsMutex_;
  LRU<std::shared_ptr<Resolution>> paths_{kMaxPaths};
  mutable std::mutex templatesMutex_;
  LRU<std::shared_ptr<Template>> templates_{kMaxTemplates};
};

}  // namespace yurn
