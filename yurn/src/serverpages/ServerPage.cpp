/*
 * Builds pages from cached templates and renders them into the response. alloc, open and serve
 * each fetch a parsed template and meet in make, which constructs the page in the arena and gives
 * it a data tree: one an earlier rendering gave back, or a new one filled by setRequestData.
 * Servlets may then add values, and write() renders through renderInto and acts on what the tree
 * holds. The arena owns the page's memory but the tree is on the heap, so a page is ended by
 * running its destructor.
 */
#include "serverpages/ServerPage.hpp"

#include <ClearSilver.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory_resource>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "exceptions/Exception.hpp"
#include "http/Cookie.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpSession.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Context.hpp"
#include "log/Error.hpp"
#include "system/System.hpp"
#include "util/Arena.hpp"
#include "util/Map.hpp"
#include "util/Str.hpp"

namespace yurn {

namespace {

// Characters left out of a header's name in its data name, so that
// User-Agent becomes Request.Header.UserAgent.
constexpr const char *kHeaderNameStrip = "\t\n\r \"!#%&()*+,-/:<=>?[]|";

// The engine registers its error kinds on first use, which is not safe on
// several threads at once.
void initErrors() {
  static std::once_flag once;
  std::call_once(once, [] {
    NEOERR *err = nerr_init();
    nerr_ignore(&err);
  });
}

// The text of an engine error; frees the error.
std::string errorText(NEOERR *err) {
  // err is a copy of the caller's pointer, which dangles after this call and must not be used or
  // freed again.
  STRING text;
  string_init(&text);
  nerr_error_string(err, &text);
  struct Release {
    STRING *text;
    NEOERR **err;
    ~Release() {
      string_clear(text);
      nerr_ignore(err);
    }
  } release{&text, &err};
  return text.buf ? text.buf : "";
}

// The engine's output function: each piece of rendered text goes to the
// response stream. A closed stream (the client went away) ends the rendering.
// Called from C: nothing may leave it but an engine error.
NEOERR *renderInto(void *context, char *text) noexcept {
  auto *out = static_cast<OutputStream *>(context);
  if (out == nullptr) return STATUS_OK;
  try {
    if (!out->isClosed()) out->write(text, static_cast<int64_t>(strlen(text)));
    if (out->isClosed()) return nerr_raise(NERR_IO, "%s", "the client closed the connection");
  } catch (const std::exception &e) {
    return nerr_raise(NERR_IO, "%s", e.what());
  } catch (...) {
    return nerr_raise(NERR_IO, "%s", "output failed");
  }
  return STATUS_OK;
}

const HttpResponse::ServerPageOps kOps = {
    [](Arena *arena, const char *path, HttpResponse *response) {
      return ServerPage::alloc(arena, path, response);
    },
    [](ServerPage *page) noexcept {
      // ServerPage::free raises on a null page, and an exception leaving this noexcept function
      // would end the process, hence the test.
      if (page) ServerPage::free(&page);
    },
    [](ServerPage *page) { page->setErrorPage(); },
    [](ServerPage *page, const char *name, const char *value) { return page->add(name, value); },
    [](ServerPage *page) { return page->write(); },
    [](Arena *arena, const char *docBase, std::string_view path, HttpResponse *response,
       const char **realPath) {
      ServerPage *page = ServerPage::open(arena, docBase, path, response);
      *realPath = page ? page->getTemplatePath() : nullptr;
      return page;
    },
};

// The template of path below docBase, its real path in *real; NULL when the
// path names no template or its file cannot be read (said in the log).
std::shared_ptr<TemplateCache::Template> openTemplate(Arena *arena, const char *docBase,
                                                      std::string_view path, HttpResponse *res,
                                                      const char **real) {
  if (res == nullptr) THROW(AssertException, "%s", "The response is missing");
  if (arena == nullptr) THROW(AssertException, "%s", "The page is given no arena");
  // Null comes back for two reasons: with *real still null the path named no template and nothing
  // is logged; with *real set the file was found but could not be read. Callers start *real at
  // null for this test.
  std::shared_ptr<TemplateCache::Template> kept =
      TemplateCache::getInstance().open(arena, docBase, path, real);
  if (*real != nullptr && kept == nullptr)
    Error::error("ServerPage: cannot read ServerPage template '%s' -- %s\n", *real,
                 System::getLastError());
  return kept;
}

}  // namespace

void ServerPage::install() noexcept {
  // Read by workers: written only when it changes, which is once.
  if (HttpResponse::serverPageOps != &kOps) HttpResponse::serverPageOps = &kOps;
}

ServerPage *ServerPage::alloc(Arena *arena, const char *templatePath, HttpResponse *res) {
  if (res == nullptr) THROW(AssertException, "%s", "The response is missing");
  if (arena == nullptr) THROW(AssertException, "%s", "The page is given no arena");
  std::shared_ptr<TemplateCache::Template> kept = TemplateCache::getInstance().get(templatePath);
  if (kept == nullptr) {
    Error::error("ServerPage: cannot read ServerPage template '%s' -- %s\n",
                 templatePath ? templatePath : "null", System::getLastError());
    return nullptr;
  }
  // The page keeps only a pointer to its path, so it gets a copy that lives as long as the arena.
  return make(arena, Str::dup(arena, templatePath), std::move(kept), res);
}

ServerPage *ServerPage::open(Arena *arena, const char *docBase, std::string_view path,
                             HttpResponse *res) {
  const char *real = nullptr;
  std::shared_ptr<TemplateCache::Template> kept = openTemplate(arena, docBase, path, res, &real);
  if (kept == nullptr) return nullptr;
  // Read before the call: kept is moved from in the argument list, where the order of evaluation
  // is not fixed, and asking it there could find it empty.
  bool requestData = kept->readsRequestData();
  return make(arena, real, std::move(kept), res, requestData);
}

bool ServerPage::serve(Arena *arena, const char *docBase, std::string_view path,
                       HttpResponse *res) {
  const char *real = nullptr;
  std::shared_ptr<TemplateCache::Template> kept = openTemplate(arena, docBase, path, res, &real);
  if (kept == nullptr) return false;
  bool requestData = kept->readsRequestData();
  ServerPage *page = make(arena, real, std::move(kept), res, requestData, true);
  if (page == nullptr) return false;
  struct Release {
    ServerPage *page;
    ~Release() { ServerPage::free(&page); }
  } release{page};
  // A failed rendering still counts as served, since output or an error text may be in the
  // response already; false means that no page was made.
  page->write();
  return true;
}

// Returns null when the tree cannot be made or filled. The failing paths call the destructor by
// hand, since the page was made with placement new in arena memory that is not freed singly.
ServerPage *ServerPage::make(Arena *arena, const char *templatePath,
                             std::shared_ptr<TemplateCache::Template> kept, HttpResponse *res,
                             bool requestData, bool lend) {
  initErrors();
  void *memory = static_cast<std::pmr::memory_resource *>(arena)->allocate(sizeof(ServerPage),
                                                                           alignof(ServerPage));
  ServerPage *page = new (memory) ServerPage(arena, templatePath, std::move(kept), res);
  // A tree taken goes back, and so does a new one once it is filled.
  lend = lend && !requestData && page->template_->lendsData();
  if (lend) {
    // A tree holds the settings of the document base it was made for.
    if (HDF *data = page->template_->takeData()) {
      Context *context = res->getContext();
      const char *docBase = context ? context->getDocBase() : nullptr;
      // setRequestData stored this path when the tree was filled. A tree made for /srv/a is
      // destroyed, not used, when this context's document base is /srv/b, as the template's
      // includes would be looked up in the wrong directory; without a context no tree matches.
      const char *made = hdf_get_value(data, "hdf.loadpaths.0", nullptr);
      if (docBase && made && strcmp(docBase, made) == 0) {
        page->data_ = data;
        page->lent_ = true;
        page->startCompress();
        return page;
      }
      hdf_destroy(&data);
    }
  }
  NEOERR *err = hdf_init(&page->data_);
  if (err != STATUS_OK) {
    Error::error("ServerPage '%s' error -- %s\n", page->templatePath_, errorText(err).c_str());
    page->~ServerPage();
    return nullptr;
  }
  bool filled = false;
  try {
    filled = page->setRequestData(requestData);
  } catch (...) {
    page->~ServerPage();
    throw;
  }
  if (!filled) {
    page->~ServerPage();
    return nullptr;
  }
  // Set only now: if the filling fails, lent_ is still false and the destructor destroys the
  // half-filled tree instead of handing it to the template for later pages.
  page->lent_ = lend;
  page->startCompress();
  return page;
}

// Called only once a page has its tree, so a failed make leaves the output as it was for whatever
// is sent instead.
void ServerPage::startCompress() {
  HttpRequest *request = response_->getRequest();
  if (output_ && request && request->getAcceptEncoding() == 1)
    output_->startCompress(kCompressLevel);
}

void ServerPage::free(ServerPage **page) {
  if (page == nullptr || *page == nullptr) THROW(AssertException, "%s", "There is no page to free");
  (*page)->~ServerPage();
  *page = nullptr;
}

ServerPage::ServerPage(Arena *arena, const char *templatePath,
                       std::shared_ptr<TemplateCache::Template> kept, HttpResponse *response)
    : template_(std::move(kept)),
      arena_(arena),
      templatePath_(templatePath),
      output_(response->getOutputStream()),
      response_(response) {}

ServerPage::~ServerPage() { dropData(); }

// May run early and again from the destructor: the null left in data_ makes the second run do
// nothing. template_ is destroyed after the destructor's body, so it is still there to take back a
// lent tree.
void ServerPage::dropData() noexcept {
  if (data_ && lent_)
    template_->giveBackData(data_);
  else if (data_)
    hdf_destroy(&data_);
  data_ = nullptr;
}

// Works in two stages. The settings and the single Request values must all be set, and the first
// error fails the page; the attributes, cookies, headers and parameters then share a budget, and
// one that does not fit or cannot be set is only left out.
bool ServerPage::setRequestData(bool withRequest) {
  HDF *hdf = data_;
  Context *context = response_->getContext();
  HttpRequest *request = withRequest ? response_->getRequest() : nullptr;
  // What the page may still take of the request; the tree is on the heap.
  size_t room = kMaxRequestData;
  int names = kMaxRequestValues;
  // A value cut to kMaxValue; the tree copies each value, so one buffer
  // serves all. The request keeps its whole value.
  char *cut = nullptr;
  // A value of 40000 bytes becomes its first 32764 bytes, three dots and the terminator, 32768 in
  // all, which is the buffer's size. Shorter values pass through without a copy. A cut result
  // lasts until the next cut.
  auto shortened = [&](const char *value, size_t size) {
    if (size <= static_cast<size_t>(kMaxValue)) return value;
    if (cut == nullptr) cut = static_cast<char *>(ARENA_ALLOC(arena_, kMaxValue + 1));
    memcpy(cut, value, kMaxValue - 3);
    memcpy(cut + kMaxValue - 3, "...", 4);
    return static_cast<const char *>(cut);
  };
  // Values print HTML-escaped unless a template says otherwise.
  NEOERR *err = hdf_set_value(hdf, "Config.VarEscapeMode", "html");
  if (err == STATUS_OK)
    err = hdf_set_value(hdf, "hdf.loadpaths.0", context ? context->getDocBase() : nullptr);
  if (err == STATUS_OK && request) {
    auto text = [&](const char *name, std::optional<std::string_view> value) {
      if (err != STATUS_OK) return;
      err = hdf_set_value(hdf, name, value ? terminated(*value) : nullptr);
    };
    auto number = [&](const char *name, int value) {
      if (err == STATUS_OK) err = hdf_set_int_value(hdf, name, value);
    };
    const char *uri = terminated(request->getRequestURI());
    text("Request.URI", uri);
    text("Request.ServletPath", request->getServletPath());
    text("Request.PathInfo", request->getPathInfo());
    number("Request.PathLevel", Str::countChar(uri, '/'));
    // Rebuilt from every parameter, a form body's too: taken cut, like one.
    std::optional<std::string_view> query = request->getQueryString();
    if (query && err == STATUS_OK)
      err = hdf_set_value(hdf, "Request.QueryString", shortened(query->data(), query->size()));
    else
      text("Request.QueryString", std::nullopt);
    text("Request.ContextPath", request->getContextPath());
    text("Request.PathTranslated",
         templatePath_ ? std::optional<std::string_view>(templatePath_) : std::nullopt);
    text("Request.Method", request->getMethod());
    text("Request.Protocol", request->getProtocol());
    text("Request.RemoteAddr", request->getRemoteAddr());
    text("Request.ServerName", request->getServerName());
    number("Request.ServerPort", request->getServerPort());
    number("Request.Secure", request->isSecure() ? 1 : 0);
    text("Request.AuthType", request->getAuthType());
    text("Request.RemoteUser", request->getRemoteUser());
    std::optional<std::string_view> sessionId = request->getRequestSessionId();
    text("Request.SessionId", sessionId);
    text("Request.CSRFToken", sessionId);
  }
  if (err != STATUS_OK) {
    Error::error("ServerPage '%s' error -- %s\n", templatePath_, errorText(nerr_pass(err)).c_str());
    return false;
  }
  // Without the request the settings are the whole tree, which is what makes it fit for lending.
  if (request == nullptr) return true;

  // One family's values; a single value that cannot be set is left out, and
  // so is every value past the page's share of the request.
  char name[kMaxName + 1];
  // The prefix is not charged. A header User-Agent with a value of 100 bytes becomes
  // Request.Header.UserAgent and costs 9 + 100 bytes and one name; a parameter a.b.c costs three
  // names, one for each level.
  auto put = [&](const char *prefix, const char *key, const char *value, bool isHeader) {
    size_t length = strlen(prefix);
    size_t start = length;
    int levels = 1;
    memcpy(name, prefix, length);
    for (const char *c = key; *c; c++) {
      if (isHeader && strchr(kHeaderNameStrip, *c)) continue;
      // A longer name is left out: cut, it could name another value.
      if (length == static_cast<size_t>(kMaxName)) return;
      if (*c == '.') levels++;
      name[length++] = *c;
    }
    name[length] = 0;
    // Looks at most one byte past the limit, enough to tell that a value must be cut without
    // walking a huge one to its end.
    size_t size = value ? strnlen(value, kMaxValue + 1) : 0;
    size_t cost = length - start + std::min(size, static_cast<size_t>(kMaxValue));
    // Returns before anything is deducted, so a smaller value that comes later may still fit. Two
    // values of 32767 bytes with names of one letter use up the room exactly: 2 * 32768 = 65536.
    if (levels > names || cost > room) return;
    names -= levels;
    room -= cost;
    NEOERR *failed = hdf_set_value(hdf, name, value ? shortened(value, size) : nullptr);
    nerr_ignore(&failed);
  };
  // The order decides who goes without when the room runs out: parameters come last, so a large
  // form cannot crowd out attributes, cookies or headers.
  request->getAttributeMap().map(
      [&](const char *key, const char *value) { put("Request.Attr.", key, value, false); });
  request->getCookieMap().map([&](const char *key, Cookie *cookie) {
    put("Request.Cookie.", key, cookie ? terminated(cookie->getValue()) : nullptr, false);
  });
  request->getHeaderMap().map(
      [&](const char *key, const char *value) { put("Request.Header.", key, value, true); });
  request->getParameterMap().map(
      [&](const char *key, const char *value) { put("Request.Param.", key, value, false); });
  return true;
}

const char *ServerPage::terminated(std::string_view text) const {
  return Str::ndup(arena_, text.data() ? text.data() : "", static_cast<int>(text.size()));
}

bool ServerPage::add(const char *name, const char *value) {
  if (name == nullptr || *name == 0) return false;
  // An empty value is stored as none, so get gives its fallback, and Response.redirect set to an
  // empty text does not count as a redirect in write().
  NEOERR *err = hdf_set_value(data_, name, value && *value ? value : nullptr);
  if (err == STATUS_OK) return true;
  Error::error("ServerPage '%s' error -- %s\n", templatePath_, errorText(err).c_str());
  return false;
}

bool ServerPage::vadd(const char *format, ...) {
  if (format == nullptr || *format == 0) return false;
  va_list ap;
  va_start(ap, format);
  // The engine formats first and then splits at the first equals sign: "Item.%d.Name=%s" with 2
  // and "a=b" sets Item.2.Name to a=b. Text without an equals sign is an error.
  NEOERR *err = hdf_set_valuevf(data_, format, ap);
  va_end(ap);
  if (err == STATUS_OK) return true;
  Error::error("ServerPage '%s' error -- %s\n", templatePath_, errorText(err).c_str());
  return false;
}

bool ServerPage::addInt(const char *name, int number) {
  if (name == nullptr || *name == 0) return false;
  NEOERR *err = hdf_set_int_value(data_, name, number);
  if (err == STATUS_OK) return true;
  Error::error("ServerPage '%s' error -- %s\n", templatePath_, errorText(err).c_str());
  return false;
}

const char *ServerPage::get(const char *name, const char *fallback) const {
  if (name == nullptr || *name == 0) return fallback;
  return hdf_get_value(data_, name, fallback);
}

int ServerPage::getInt(const char *name, int fallback) const {
  if (name == nullptr || *name == 0) return fallback;
  return hdf_get_int_value(data_, name, fallback);
}

bool ServerPage::loadFromString(const char *text) {
  if (text == nullptr || *text == 0) return false;
  NEOERR *err = hdf_read_string(data_, text);
  if (err == STATUS_OK) return true;
  Error::error("ServerPage '%s' error -- %s\n", templatePath_, errorText(err).c_str());
  return false;
}

bool ServerPage::loadFromFile(const char *path) {
  if (path == nullptr) return false;
  NEOERR *err = hdf_read_file(data_, path);
  if (err == STATUS_OK) return true;
  Error::error("ServerPage '%s' error -- %s\n", templatePath_, errorText(err).c_str());
  return false;
}

bool ServerPage::write() {
  NEOERR *err = STATUS_OK;
  // A lent tree holds the settings alone, and the template adds nothing.
  TemplateCache::Parse parse = template_->take(data_, &err, lent_);
  // Returns before the tree is acted on: a redirect or session end the servlet asked for does not
  // happen when the template cannot be parsed.
  if (err != STATUS_OK) {
    std::string text = errorText(err);
    if (output_) {
      output_->print("ServerPage error:\r\n\r\n");
      output_->write(text.data(), static_cast<int64_t>(text.size()));
    }
    Error::error("ServerPage error: %s\n", text.c_str());
    return false;
  }
  response_->setContentType("text/html");
  bool rendered = true;
  // Sees only what was set before rendering; the lookup further down also sees what the template
  // set. A lent tree holds settings alone and needs neither.
  if (lent_ || hdf_get_value(data_, "Response.redirect", nullptr) == nullptr) {
    err = parse.render(data_, output_, renderInto);
    if (err != STATUS_OK) {
      // Not logged, as a client that went away ends here too. The method goes on, so a redirect,
      // session end or error left in the tree is still acted on.
      rendered = false;
      nerr_ignore(&err);
    }
  }
  if (lent_) return rendered;
  if (hdf_get_value(data_, "Session.invalidate", nullptr)) {
    HttpRequest *request = response_->getRequest();
    if (HttpSession *session = request ? request->getSession(false) : nullptr)
      session->invalidate();
  }
  // A redirect wins: with Error.status_code also set, no error is sent.
  if (const char *redirect = hdf_get_value(data_, "Response.redirect", nullptr)) {
    response_->sendRedirect(redirect);
  } else if (!errorPage_) {
    // Skipped on an error page, which would otherwise call sendError again for the very error it
    // is showing. A missing status reads as 0 and sends nothing.
    int status = hdf_get_int_value(data_, "Error.status_code", 0);
    // The message is an argument to "%s", so percent signs in it are not read as a format.
    if (status > 0) response_->sendError(status, "%s", hdf_get_value(data_, "Error.message", ""));
  }
  return rendered;
}

}  // namespace yurn
