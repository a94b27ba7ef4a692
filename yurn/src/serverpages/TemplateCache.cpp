#include "serverpages/TemplateCache.hpp"

#include <ClearSilver.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "io/File.hpp"
#include "kernel/PathResolver.hpp"
#include "kernel/ServletContext.hpp"
#include "util/Arena.hpp"
#include "util/Str.hpp"

namespace yurn {

namespace {

// The template functions of every rendering.
NEOERR *registerFunctions(CSPARSE *parse) {
  struct Function {
    const char *name;
    CSSTRFUNC function;
    bool escaping;  // its result is not escaped again
  };
  static const Function functions[] = {
      {"url_escape", cgi_url_escape, true},          {"html_escape", cgi_html_escape_strfunc, true},
      {"text_html", cgi_text_html_strfunc, false},   {"js_escape", cgi_js_escape, true},
      {"html_strip", cgi_html_strip_strfunc, false}, {"url_validate", cgi_url_validate, true},
  };
  for (const Function &f : functions) {
    char *name = const_cast<char *>(f.name);
    NEOERR *err = f.escaping ? cs_register_esc_strfunc(parse, name, f.function)
                             : cs_register_strfunc(parse, name, f.function);
    if (err != STATUS_OK) return nerr_pass(err);
  }
  return STATUS_OK;
}

// Whether a template's parse reads the data tree: evar parses a value, and
// include loads a file named by an expression through the data's load paths.
// Plain text that holds these words only costs the cache.
bool readsDataWhileParsed(std::string_view text) {
  if (text.find("evar") != std::string_view::npos) return true;
  for (size_t at = text.find("include"); at != std::string_view::npos;
       at = text.find("include", at + 1)) {
    // linclude loads at rendering time.
    if (at == 0 || text[at - 1] != 'l') return true;
  }
  return false;
}

// Whether a kept template's rendering needs neither the disk nor work that
// the request's data can make as large as it likes (see the header). Plain
// text that holds these words only sends its requests to a worker.
bool rendersWithoutWaiting(std::string_view text) {
  for (std::string_view word : {"loop", "each", "call", "lvar", "linclude", "status_code"})
    if (text.find(word) != std::string_view::npos) return false;
  return true;
}

// Where the command starting at at ends: the "?>" after it outside a quoted
// text (the most the engine could take for it), or npos.
size_t commandEnd(std::string_view text, size_t at) {
  char quote = 0;
  for (size_t i = at; i < text.size(); i++) {
    if (quote && text[i] == '\\')
      i++;
    else if (quote && text[i] == quote)
      quote = 0;
    else if (!quote && (text[i] == '"' || text[i] == '\''))
      quote = text[i];
    else if (!quote && text.compare(i, 2, "?>") == 0)
      return i;
  }
  return std::string_view::npos;
}

// Whether a kept template's rendering may read the request's data: every
// name of a value starts with the text of its first part, and templates made
// while rendering may be built from any text. Names are read within the
// template's commands only, so the words of its plain text (a page telling
// that a request failed) do not count.
bool readsRequest(std::string_view text) {
  static constexpr std::string_view kRequest = "request";
  static constexpr std::string_view kOpen = "<?cs";
  auto sameLetter = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
  };
  for (size_t at = text.find(kOpen); at != std::string_view::npos;) {
    size_t end = commandEnd(text, at + kOpen.size());
    std::string_view command = text.substr(at, end == std::string_view::npos ? end : end - at);
    if (std::search(command.begin(), command.end(), kRequest.begin(), kRequest.end(),
                    sameLetter) != command.end() ||
        command.find("lvar") != std::string_view::npos ||
        command.find("linclude") != std::string_view::npos)
      return true;
    if (end == std::string_view::npos) break;
    at = text.find(kOpen, end + 2);
  }
  return false;
}

// Whether data parses every template the way the kept parses were: the
// settings the engine reads when a parse is made have their defaults.
bool parsesAsKept(HDF *data) {
  const char *mode = hdf_get_value(data, "Config.VarEscapeMode", nullptr);
  return mode && strcmp(mode, "html") == 0 &&
         hdf_get_value(data, "Config.TagStart", nullptr) == nullptr &&
         hdf_get_value(data, "Config.EnableAuditMode", nullptr) == nullptr;
}

// Whether desc is the engine's own text for a block left open, "[<file>:
// <line>] Non-terminted <BLOCK> clause", matched whole from its start:
// another error's text quotes the template (an unknown command's, say),
// which may hold these words as well.
bool namesOpenBlock(std::string_view desc) noexcept {
  static constexpr std::string_view kOpen = " Non-terminted ", kClause = " clause";
  const auto digits = [](std::string_view t) {
    return !t.empty() &&
           std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!desc.starts_with('[')) return false;
  const std::size_t close = desc.find(']');
  if (close == std::string_view::npos) return false;
  const std::string_view where = desc.substr(1, close - 1);
  const std::size_t colon = where.rfind(':');
  if (colon == std::string_view::npos || !digits(where.substr(colon + 1))) return false;
  const std::string_view rest = desc.substr(close + 1);
  if (rest.size() <= kOpen.size() + kClause.size() || !rest.starts_with(kOpen) ||
      !rest.ends_with(kClause))
    return false;
  const std::string_view block =
      rest.substr(kOpen.size(), rest.size() - kOpen.size() - kClause.size());
  return std::all_of(block.begin(), block.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Frees the record of a block still open where a template ends. The engine
// takes it off its parse stack to name the block in its error ("Non-terminted
// IF clause") and drops it; the record stays in the stack's slot just past
// its last entry. Only for that error: after any other the slots past the
// last entry hold records freed long ago.
void freeUnterminatedBlock(CSPARSE *parse, NEOERR *err) noexcept {
  bool unterminated = false;
  for (NEOERR *e = err; e != STATUS_OK && e != INTERNAL_ERR; e = e->next)
    if (namesOpenBlock(std::string_view(e->desc, strnlen(e->desc, sizeof e->desc))))
      unterminated = true;
  ULIST *stack = parse->stack;
  if (!unterminated || stack == nullptr || stack->num < 0 || stack->num >= stack->max) return;
  free(std::exchange(stack->items[stack->num], nullptr));
}

// Reads a whole file with its stamp; false with errno set when it cannot.
bool readFile(const char *path, std::string &text, struct stat &st) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (fstat(fd, &st) != 0) return false;
  text.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  return true;
}

}  // namespace

// Parse

TemplateCache::Parse::Parse(std::shared_ptr<Template> owner, _parse *parse, bool keep) noexcept
    : owner_(std::move(owner)), parse_(parse), keep_(keep) {}

TemplateCache::Parse::Parse(Parse &&other) noexcept
    : owner_(std::move(other.owner_)),
      parse_(std::exchange(other.parse_, nullptr)),
      keep_(other.keep_) {}

TemplateCache::Parse &TemplateCache::Parse::operator=(Parse &&other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    parse_ = std::exchange(other.parse_, nullptr);
    keep_ = other.keep_;
  }
  return *this;
}

TemplateCache::Parse::~Parse() { release(); }

void TemplateCache::Parse::release() noexcept {
  CSPARSE *parse = std::exchange(parse_, nullptr);
  if (parse == nullptr) return;
  // The data tree belongs to the page that rendered.
  parse->hdf = nullptr;
  if (keep_ && owner_)
    owner_->giveBack(parse);
  else
    cs_destroy(&parse);
  owner_.reset();
}

_neo_err *TemplateCache::Parse::render(_hdf *data, void *out, _neo_err *(*write)(void *, char *)) {
  parse_->hdf = data;
  NEOERR *err = cs_render(parse_, out, write);
  if (err != STATUS_OK) keep_ = false;
  return err;
}

// Template

TemplateCache::Template::Template(std::string path, const Stamp &stamp, std::string text,
                                  bool cached)
    : path_(std::move(path)),
      stamp_(stamp),
      text_(std::move(text)),
      // The engine looks a relative path up through the data's load paths.
      cached_(cached && path_.starts_with('/') && !readsDataWhileParsed(text_)),
      rendersFromMemory_(cached_ && rendersWithoutWaiting(text_)),
      readsRequestData_(!cached_ || readsRequest(text_)),
      lendsData_(!readsRequestData_ && text_.find("set") == std::string::npos) {}

TemplateCache::Template::~Template() {
  for (Shelf &shelf : shelves_) {
    for (CSPARSE *parse : shelf.parses) cs_destroy(&parse);
    for (HDF *data : shelf.data) hdf_destroy(&data);
  }
}

namespace {

// The shelf a thread tries first. Thread ids are handed out in order, so the
// loops, started one after another, get shelves of their own.
int ownShelf() noexcept {
  thread_local const int shelf = static_cast<int>(gettid() % TemplateCache::kShelves);
  return shelf;
}

constexpr size_t kShelfRoom = TemplateCache::kMaxIdleParses / TemplateCache::kShelves;
static_assert(kShelfRoom >= 1);

}  // namespace

template <typename Visit>
bool TemplateCache::Template::walkShelves(Visit visit) noexcept {
  int own = ownShelf();
  for (int i = 0; i < kShelves; i++) {
    Shelf &shelf = shelves_[(own + i) % kShelves];
    // Another thread's shelf is only looked at when nobody holds it.
    std::unique_lock guard(shelf.mutex, std::defer_lock);
    if (i == 0)
      guard.lock();
    else if (!guard.try_lock())
      continue;
    if (visit(shelf)) return true;
  }
  return false;
}

template <typename T>
T *TemplateCache::Template::takeFromShelves(std::vector<T *> Shelf::*items) noexcept {
  T *item = nullptr;
  walkShelves([&](Shelf &shelf) {
    std::vector<T *> &kept = shelf.*items;
    if (kept.empty()) return false;
    item = kept.back();
    kept.pop_back();
    return true;
  });
  return item;
}

template <typename T>
bool TemplateCache::Template::putOnShelves(std::vector<T *> Shelf::*items, T *item) noexcept {
  return walkShelves([&](Shelf &shelf) {
    std::vector<T *> &kept = shelf.*items;
    if (kept.size() >= kShelfRoom) return false;
    try {
      kept.push_back(item);
      return true;
    } catch (...) {
      return false;  // no memory to keep it here: tried elsewhere
    }
  });
}

_hdf *TemplateCache::Template::takeData() noexcept { return takeFromShelves(&Shelf::data); }

void TemplateCache::Template::giveBackData(_hdf *data) noexcept {
  if (data == nullptr || putOnShelves(&Shelf::data, data)) return;
  hdf_destroy(&data);
}

int TemplateCache::Template::idle() const {
  int idle = 0;
  for (const Shelf &shelf : shelves_) {
    std::lock_guard guard(shelf.mutex);
    idle += static_cast<int>(shelf.parses.size());
  }
  return idle;
}

TemplateCache::Parse TemplateCache::Template::take(_hdf *data, _neo_err **error,
                                                   bool settingsOnly) {
  *error = STATUS_OK;
  bool keep = cached_ && (settingsOnly || parsesAsKept(data));
  if (keep) {
    if (CSPARSE *parse = takeFromShelves(&Shelf::parses))
      return Parse(shared_from_this(), parse, true);
  }
  CSPARSE *made = nullptr;
  NEOERR *err = cs_init(&made, data);
  // Owned from here on, also when the parse fails.
  Parse parse(shared_from_this(), made, false);
  if (err == STATUS_OK) err = registerFunctions(made);
  if (err == STATUS_OK) {
    if (keep) {
      // The text is parsed from memory; later loads (linclude at rendering
      // time) go to the disk as usual.
      cs_register_fileload(
          made, this,
          [](void *context, HDF *, const char *filename, char **contents) noexcept -> NEOERR * {
            const auto *kept = static_cast<const Template *>(context);
            if (filename == nullptr || kept->path_ != filename)
              return nerr_raise(NERR_NOT_FOUND, "Template '%s' is not the one being parsed",
                                filename ? filename : "null");
            *contents = strndup(kept->text_.data(), kept->text_.size());
            return *contents ? STATUS_OK
                             : nerr_raise(NERR_NOMEM, "%s", "no memory for the template");
          });
    }
    err = cs_parse_file(made, path_.c_str());
    cs_register_fileload(made, nullptr, nullptr);
  }
  if (err != STATUS_OK) {
    if (made != nullptr) freeUnterminatedBlock(made, err);
    *error = err;
    return Parse();
  }
  parse.keep_ = keep;
  return parse;
}

void TemplateCache::Template::giveBack(_parse *parse) noexcept {
  if (!putOnShelves(&Shelf::parses, parse)) cs_destroy(&parse);
}

// TemplateCache

TemplateCache &TemplateCache::getInstance() {
  static TemplateCache cache;
  return cache;
}

int TemplateCache::paths() const {
  std::shared_lock guard(pathsMutex_);
  return paths_.length();
}

int TemplateCache::templates() const {
  std::lock_guard guard(templatesMutex_);
  return templates_.length();
}

bool TemplateCache::candidateOf(const char *docBase, std::string_view path, char *candidate) {
  if (docBase == nullptr) return false;
  size_t baseLength = strlen(docBase);
  // A cut candidate could name another file: too long is no file.
  if (baseLength + path.size() > static_cast<size_t>(kMaxPath)) return false;
  memcpy(candidate, docBase, baseLength);
  memcpy(candidate + baseLength, path.data(), path.size());
  candidate[baseLength + path.size()] = 0;
  return !ServletContext::isOutOfBounds(candidate + baseLength);
}

bool TemplateCache::isReady(const char *docBase, std::string_view path) {
  char candidate[kMaxPath + 1];
  if (!candidateOf(docBase, path, candidate)) return false;
  std::shared_ptr<Template> kept;
  std::shared_ptr<Resolution> known = lookUp(candidate, &kept);
  if (!known || known->real.empty() || !known->local || known->docBase != docBase) return false;
  return kept && kept->rendersFromMemory() && kept->stamp() == known->stamp;
}

std::shared_ptr<TemplateCache::Resolution> TemplateCache::lookUp(const char *candidate,
                                                                 std::shared_ptr<Template> *kept) {
  // What is found is given out after the lock: the last reference frees a
  // template.
  std::shared_ptr<Resolution> known;
  {
    std::shared_lock reading(pathsMutex_);
    known = paths_.getNewest(candidate);
    if (known) *kept = known->kept.lock();
  }
  if (known) return known;
  std::lock_guard guard(pathsMutex_);
  known = paths_.get(candidate);
  if (known) *kept = known->kept.lock();
  return known;
}

std::shared_ptr<TemplateCache::Resolution> TemplateCache::resolution(const char *docBase,
                                                                     std::string_view path,
                                                                     Stamp *stamp,
                                                                     std::shared_ptr<Template> *kept) {
  char candidate[kMaxPath + 1];
  if (!candidateOf(docBase, path, candidate)) return nullptr;
  struct stat st;
  if (stat(candidate, &st) != 0) return nullptr;
  *stamp = Stamp::of(st);
  {
    std::shared_ptr<Template> found;
    std::shared_ptr<Resolution> known = lookUp(candidate, &found);
    // The stamp is the file's at the end of every link: a file, link or
    // directory on the way that changed leads to another file, or to this
    // one with another change time, and so to a new resolution.
    if (known && known->stamp == *stamp && known->docBase == docBase) {
      if (kept) *kept = std::move(found);
      return known;
    }
  }

  std::string resolved;
  PathResolver::Verdict verdict = resolver_.resolve(docBase, candidate, st, &resolved);
  if (verdict == PathResolver::Verdict::Unresolved) return nullptr;
  if (stat(resolved.c_str(), &st) != 0) return nullptr;
  auto made = std::make_shared<Resolution>();
  made->key = candidate;
  made->docBase = docBase;
  if (verdict == PathResolver::Verdict::Inside) {
    made->real = std::move(resolved);
    made->local = File::isLocalFileSystem(made->real.c_str());
  }
  // The verdict holds for the file at the resolved path, which has no links:
  // the stamp is that file's. When the file the candidate led to was
  // replaced meanwhile, the answer serves this request only.
  made->stamp = Stamp::of(st);
  if (!(made->stamp == *stamp)) {
    *stamp = made->stamp;
    return made;
  }
  std::vector<std::shared_ptr<Resolution>> dropped;
  {
    std::lock_guard guard(pathsMutex_);
    // The table keeps the key of the entry it holds, so the old entry goes
    // before the new one comes.
    dropped.push_back(paths_.remove(made->key.c_str()));
    paths_.put(made->key.c_str(), made);
    while (paths_.length() > kMaxPaths) dropped.push_back(paths_.removeEldest());
  }
  return made;
}

const char *TemplateCache::resolve(Arena *arena, const char *docBase, std::string_view path) {
  Stamp stamp;
  std::shared_ptr<Resolution> found = resolution(docBase, path, &stamp);
  if (found == nullptr || found->real.empty()) return nullptr;
  return Str::ndup(arena, found->real.data(), static_cast<int>(found->real.size()));
}

std::shared_ptr<TemplateCache::Template> TemplateCache::open(Arena *arena, const char *docBase,
                                                             std::string_view path,
                                                             const char **real) {
  *real = nullptr;
  Stamp stamp;
  std::shared_ptr<Template> kept;
  std::shared_ptr<Resolution> found = resolution(docBase, path, &stamp, &kept);
  if (found == nullptr || found->real.empty()) return nullptr;
  *real = Str::ndup(arena, found->real.data(), static_cast<int>(found->real.size()));
  // The resolution's stamp is the real file's.
  if (kept && kept->stamp() == stamp) return kept;
  kept = load(*real, &stamp);
  if (kept && kept->stamp() == stamp) {
    std::lock_guard guard(pathsMutex_);
    found->kept = kept;
  }
  return kept;
}

std::shared_ptr<TemplateCache::Template> TemplateCache::get(const char *path) {
  return load(path, nullptr);
}

std::shared_ptr<TemplateCache::Template> TemplateCache::load(const char *path, const Stamp *seen) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  Stamp stamp;
  if (seen) {
    stamp = *seen;
  } else {
    struct stat st;
    if (stat(path, &st) != 0) return nullptr;
    stamp = Stamp::of(st);
  }
  if (!S_ISREG(stamp.mode)) {
    // Not kept: the engine reads it and tells what is wrong with it.
    if (access(path, R_OK) != 0) return nullptr;
    return std::make_shared<Template>(path, stamp, std::string(), false);
  }
  {
    std::lock_guard guard(templatesMutex_);
    std::shared_ptr<Template> known = templates_.get(path);
    if (known && known->stamp() == stamp) return known;
  }
  std::string text;
  struct stat st;
  if (!readFile(path, text, st)) return nullptr;
  auto made = std::make_shared<Template>(path, Stamp::of(st), std::move(text), true);
  std::vector<std::shared_ptr<Template>> dropped;
  {
    std::lock_guard guard(templatesMutex_);
    dropped.push_back(templates_.remove(made->path().c_str()));
    templates_.put(made->path().c_str(), made);
    while (templates_.length() > kMaxTemplates) dropped.push_back(templates_.removeEldest());
  }
  return made;
}

}  // namespace yurn
