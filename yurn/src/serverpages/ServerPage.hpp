#pragma once
// One rendering of a server page: a template file of the document base,
// rendered with a data tree into the response's output stream. Making a page
// fills the tree with the request under "Request." (URI, paths, method,
// addresses, session id and CSRF token, and every attribute, cookie, header
// and parameter); the servlet adds its own values; write() renders the
// template (parsed once and kept, see TemplateCache) and then acts on what
// the servlet or the template left in the tree:
//   Response.redirect    set before rendering: nothing is rendered; set
//                        afterwards: the response is redirected to it.
//   Session.invalidate   any value: the request's existing session ends.
//   Error.status_code    above 0, not on an error page: the response becomes
//                        that error with Error.message as its message.
//
// Values print HTML-escaped by default (the template's variable escape mode
// is "html"); a template opts out with an escape: "none" block only where it
// prints trusted HTML, such as an error page's Error.message (HTML-encoded
// already) or the result of text_html. The template functions url_escape,
// html_escape, js_escape and url_validate (escaping; their results are not
// escaped again) and text_html and html_strip (string functions) are
// available in every template.
//
// Data names of attributes, cookies, headers and parameters longer than 256
// characters, prefix included, are left out rather than cut into another
// name; a value longer than 32767 characters (the query string, which holds
// a form body's parameters, or a value of these families) is given to the
// page cut to 32767 ending in "...", while the request keeps the whole value.
// Of the attributes, cookies, headers and parameters, in this order, a page
// takes at most kMaxRequestData bytes of names and values and
// kMaxRequestValues data names (each level of a dotted name counts) and
// leaves out the values beyond: the tree is on the heap, and a large post
// must not leave its copy behind in the heap of each thread that rendered
// one. A page whose template cannot read the request's data (open, serve)
// is given none of it.
//
// A page lives in the response's arena and belongs to the one thread running
// its request (a worker, or an event loop); the response frees it (free())
// when it is released, or serve() as soon as it is rendered.
// Pages share only the template cache, which guards itself, so many render at
// once.

#include <cstdarg>
#include <memory>
#include <string_view>

#include "serverpages/TemplateCache.hpp"

struct _hdf;

namespace yurn {

class Arena;
class HttpResponse;
class OutputStream;

class ServerPage {
 public:
  // Longest data name set for an attribute, cookie, header or parameter.
  static constexpr int kMaxName = 256;
  // Longest value of the request given to a page.
  static constexpr int kMaxValue = 32767;
  // Bytes of the request's names and values a page takes, all together.
  static constexpr int kMaxRequestData = 65536;
  // Data names a page makes for the request's attributes, cookies, headers
  // and parameters, each level of a dotted name counted.
  static constexpr int kMaxRequestValues = 1024;
  // The compression level of a page's output when the client takes gzip.
  static constexpr int kCompressLevel = 6;

  // A page for the template at templatePath with the request's data set, in
  // arena; its output starts gzip when the request accepts it. NULL, after a
  // log line, when the template is not readable ("ServerPage: cannot read
  // ServerPage template '%s' -- %s\n") or the data tree cannot be made
  // ("ServerPage '%s' error -- %s\n"). Raises AssertException "The response
  // is missing" and "The page is given no arena".
  static ServerPage *alloc(Arena *arena, const char *templatePath, HttpResponse *res);
  // A page for the template that path names below docBase: alloc for its
  // real path (TemplateCache::open), with the request's data set only when
  // the template may read it (TemplateCache::Template::readsRequestData);
  // NULL without a log line when it has none. The servlets' pages and the
  // error pages are made this way.
  static ServerPage *open(Arena *arena, const char *docBase, std::string_view path,
                          HttpResponse *res);
  // Renders the template that path names below docBase into the response,
  // for the built-in servlet: open, write() and free, with the request's data
  // set only when the template may read it (TemplateCache::Template::
  // readsRequestData), and else the tree of an earlier rendering when the
  // template writes none (lendsData); nothing else sees a page made here.
  // False, having done nothing, when open would give no page.
  static bool serve(Arena *arena, const char *docBase, std::string_view path, HttpResponse *res);
  // Destroys the data tree and sets page to NULL; the memory is the arena's.
  // Raises AssertException "There is no page to free".
  static void free(ServerPage **page);
  ServerPage(const ServerPage &) = delete;
  ServerPage &operator=(const ServerPage &) = delete;

  // Installs the pages into HttpResponse (error pages, getServerPage).
  // Idempotent.
  static void install() noexcept;

  // Marks the page as an error page: Error.status_code is then not acted on.
  void setErrorPage() noexcept { errorPage_ = true; }
  bool isErrorPage() const noexcept { return errorPage_; }
  const char *getTemplatePath() const noexcept { return templatePath_; }
  HttpResponse *getResponse() const noexcept { return response_; }

  // Data errors of the setters and loaders are logged as "ServerPage '%s'
  // error -- %s\n" (template path, the error text) and give false.

  // Sets a text value; an empty or NULL value sets name without value. False
  // for a NULL or empty name.
  bool add(const char *name, const char *value);
  // Sets a value from the formatted text "name=value". False for a NULL or
  // empty format.
  bool vadd(const char *format, ...) __attribute__((format(printf, 2, 3)));
  // Sets an integer value. False for a NULL or empty name.
  bool addInt(const char *name, int number);
  // The value of name, or fallback when it is absent, has no value, or name
  // is NULL or empty. Valid until the value changes or the page is freed.
  const char *get(const char *name, const char *fallback) const;
  // The value of name as an integer, or fallback.
  int getInt(const char *name, int fallback) const;
  // Merges data written in the data-file text form. False for NULL or empty
  // text.
  bool loadFromString(const char *text);
  // Merges a data file. False for a NULL path.
  bool loadFromFile(const char *path);

  // Renders the template, then acts on Response.redirect,
  // Session.invalidate and Error.status_code. Sets the content type
  // "text/html". A parse failure prints "ServerPage error:\r\n\r\n" and the
  // error text into the output and logs "ServerPage error: %s\n". True when
  // the template was rendered or skipped for a redirect; false on a parse or
  // render error (a client gone away ends the rendering as an error).
  bool write();
  // Destroys the data tree now, on the thread that made it, where the
  // allocator frees faster than on the thread that releases the response.
  // Call it only when done with the page, which then waits to be freed.
  void dropData() noexcept;

 private:
  // A page for templatePath (in arena) read as kept, with the request's data
  // when requestData is set; lend: its tree may be one an earlier rendering
  // gave back, when nothing but the template writes to it.
  static ServerPage *make(Arena *arena, const char *templatePath,
                          std::shared_ptr<TemplateCache::Template> kept, HttpResponse *res,
                          bool requestData = true, bool lend = false);
  ServerPage(Arena *arena, const char *templatePath, std::shared_ptr<TemplateCache::Template> kept,
             HttpResponse *response);
  ~ServerPage();
  // Starts gzip output when the request accepts it.
  void startCompress();
  // Fills the tree with the settings, and with the request's data when
  // request is set; false after logging an error.
  bool setRequestData(bool request);
  // A terminated copy of text in the page's arena.
  const char *terminated(std::string_view text) const;

  _hdf *data_ = nullptr;
  std::shared_ptr<TemplateCache::Template> template_;
  Arena *arena_;
  const char *templatePath_;
  OutputStream *output_;
  HttpResponse *response_;
  bool errorPage_ = false;
  // data_ goes back to the template (Template::lendsData) when dropped.
  bool lent_ = false;
};

}  // namespace yurn
