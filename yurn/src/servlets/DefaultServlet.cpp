#include "servlets/DefaultServlet.hpp"

#include <errno.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/File.hpp"
#include "io/FileCache.hpp"
#include "kernel/Context.hpp"
#include "kernel/PathResolver.hpp"
#include "kernel/ServletContext.hpp"
#include "kernel/Wrapper.hpp"
#include "log/Error.hpp"
#include "system/System.hpp"
#include "util/List.hpp"
#include "util/Str.hpp"

namespace yurn {

namespace {

constexpr const char *kNotFound = "The requested URL was not found on this server";
// Room for document base plus servlet path, terminator included; longer
// paths are refused rather than cut into another path.
constexpr size_t kPathSize = 4096;
// Files of this size range are sent compressed when the client takes gzip:
// smaller ones gain nothing, bigger ones would take too long to compress.
constexpr int64_t kMinCompressSize = 1025;
constexpr int64_t kMaxCompressSize = 131071999;

// Whether a request's entity-tag list names etag (or is "*"). Members are
// compared whole; with weak, a "W/" member matches on its opaque tag (RFC 9110
// weak comparison), without it a weak member never matches. *listed tells
// whether the header holds any member at all.
bool namesTag(const char *value, const char *etag, bool weak, bool *listed) {
  *listed = false;
  size_t etagLength = strlen(etag);
  const char *p = value;
  while (*p) {
    while (*p == ',' || *p == ' ' || *p == '\t') p++;
    if (*p == 0) break;
    *listed = true;
    bool isWeak = false;
    if (p[0] == 'W' && p[1] == '/') {
      isWeak = true;
      p += 2;
    }
    const char *start = p;
    if (*p == '"') {
      p = strchr(p + 1, '"');
      p = p ? p + 1 : start + strlen(start);
    } else {
      while (*p && *p != ',' && *p != ' ' && *p != '\t') p++;
    }
    size_t length = static_cast<size_t>(p - start);
    if (!isWeak && length == 1 && *start == '*') return true;
    if ((!isWeak || weak) && length == etagLength && strncmp(start, etag, length) == 0) return true;
    // Anything up to the next separator belongs to a malformed member.
    while (*p && *p != ',') p++;
  }
  return false;
}

// The entity tag "\"<mtime>-<size>\"" into result (48 bytes).
void writeTag(char *result, int64_t mtime, int64_t size) {
  char *p = result;
  *p++ = '"';
  for (int64_t value : {mtime, size}) {
    if (value < 0) *p++ = '-';
    char digits[20];
    int count = 0;
    uint64_t rest = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
      digits[count++] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    } while (rest);
    while (count) *p++ = digits[--count];
    *p++ = '-';
  }
  p[-1] = '"';
  *p = 0;
}

// Whether the file's own extension (after the last "." of its name) is mapped
// to a servlet of context other than self, such as a server page template
// whose source must stay private. Mappings are looked up as written and in
// lower case.
bool mappedElsewhere(const Context &context, const char *self, const char *path) {
  const char *name = strrchr(path, '/');
  name = name ? name + 1 : path;
  const char *dot = strrchr(name, '.');
  if (dot == nullptr || dot[1] == 0) return false;
  // "*" and the extension; a long one goes to the heap.
  char room[32];
  size_t length = strlen(dot) + 1;
  std::string heap;
  char *pattern = room;
  if (length >= sizeof room) {
    heap.resize(length);
    pattern = heap.data();
  }
  pattern[0] = '*';
  memcpy(pattern + 1, dot, length);
  bool lower = true;
  for (int pass = 0; pass < 2; pass++) {
    const char *servlet = context.getServletMapping(pattern);
    if (servlet && strcmp(servlet, self) != 0) return true;
    if (pass == 1) break;
    for (size_t i = 1; i < length; i++) {
      char c = pattern[i];
      if (c >= 'A' && c <= 'Z') {
        pattern[i] = static_cast<char>(c - 'A' + 'a');
        lower = false;
      }
    }
    if (lower) break;
  }
  return false;
}

// The same for the request's context, this servlet being the request's, else
// the one mapped at "/".
bool mappedElsewhere(HttpRequest *request, const char *path) {
  Context *context = request->getContext();
  if (context == nullptr) return false;
  const char *self =
      request->getWrapper() ? request->getWrapper()->getName() : context->getServletMapping("/");
  return mappedElsewhere(*context, self ? self : DefaultServlet::kName, path);
}

// Whether a path below the document base lies in one of the application's
// own directories, which are never served (in any letter case, as a file
// system may not tell them apart).
bool isPrivate(const char *relativePath) {
  return strncasecmp(relativePath, "/WEB-INF", 8) == 0 ||
         strncasecmp(relativePath, "/META-INF", 9) == 0;
}

// Finds the first welcome file that is a regular file (links followed) in
// the directory path (which ends in "/", length bytes), writing its name
// after the "/". The name (terminated, inside path), or NULL when none fits
// and exists.
const char *findWelcomeFile(ServletContext *servletContext, char *path, size_t length) {
  if (servletContext == nullptr) return nullptr;
  for (std::string_view name : servletContext->getWelcomeFiles()) {
    if (name.empty() || length + name.size() >= kPathSize) continue;
    memcpy(path + length, name.data(), name.size());
    path[length + name.size()] = 0;
    if (File::isFile(path)) return path + length;
  }
  path[length] = 0;
  return nullptr;
}

void serveResource(FileCache &cache, PathResolver &paths, HttpRequest *request,
                   HttpResponse *response, bool withBody) {
  std::string servletPath(request->getServletPath());
  const char *relativePath = servletPath.empty() ? "/" : servletPath.c_str();
  if (isPrivate(relativePath)) {
    response->sendError(404, "%s", kNotFound);
    return;
  }
  ServletContext *servletContext = request->getServletContext();
  Context *context = request->getContext();
  // Without a document base the path would name a file from the root of the
  // file system.
  const char *docBase = context ? context->getDocBase() : nullptr;
  if (docBase == nullptr || *docBase == 0) {
    response->sendError(404, "%s", kNotFound);
    return;
  }
  char path[kPathSize];
  size_t baseLength = strlen(docBase), relativeLength = strlen(relativePath);
  if (baseLength + relativeLength >= kPathSize) {
    response->sendError(404, "%s", kNotFound);
    return;
  }
  memcpy(path, docBase, baseLength);
  memcpy(path + baseLength, relativePath, relativeLength + 1);
  size_t length = baseLength + relativeLength;

  if (path[length - 1] == '/') {
    const char *welcome = findWelcomeFile(servletContext, path, length);
    if (welcome == nullptr) {
      response->sendError(404, "%s", kNotFound);
      return;
    }
    const char *extension = File::extension(welcome);
    if (Str::isEqual(extension, "csp") || Str::isEqual(extension, "php")) {
      response->sendRedirect(std::string(request->getRequestURL()) + welcome);
      return;
    }
  }

  struct stat st;
  if (lstat(path, &st) != 0) {
    // A path through a file (ENOTDIR) names nothing either: not a server
    // fault.
    if (errno == ENOENT || errno == ENOTDIR) {
      Error::error("[client %s] File does not exist: %s\n",
                   std::string(request->getRemoteAddr()).c_str(), path);
      response->sendError(404, "%s", kNotFound);
    } else {
      Error::error("[client %s] Could not stat file: %s -- %s\n",
                   std::string(request->getRemoteAddr()).c_str(), path, System::getLastError());
      response->sendError(500, "Could not load the requested URL");
    }
    return;
  }
  // A link named by the path is never followed; one on the way may lead
  // anywhere, and must lead inside.
  if (S_ISLNK(st.st_mode) || paths.resolve(docBase, path, st) == PathResolver::Verdict::Outside) {
    response->sendError(404, "%s", kNotFound);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    response->sendRedirect(std::string(request->getRequestURL()) + "/");
    return;
  }
  if (!S_ISREG(st.st_mode) || mappedElsewhere(request, path)) {
    response->sendError(404, "%s", kNotFound);
    return;
  }

  response->setHeader("Accept-Ranges", "bytes");
  response->setDateHeader("Last-Modified", st.st_mtime);
  std::optional<std::string_view> mimeType =
      servletContext ? servletContext->getMimeType(path) : std::nullopt;
  response->setContentType(mimeType.value_or("text/plain"));
  char etag[48];
  writeTag(etag, st.st_mtime, st.st_size);
  response->setHeader("ETag", etag);

  bool listed;
  const char *ifMatch = request->getHeaderMap().get("If-Match");
  if (ifMatch && !namesTag(ifMatch, etag, false, &listed) && listed) {
    response->sendError(412, nullptr);
    return;
  }
  // A header that lists no entity tag at all is ignored, as if absent.
  const char *ifNoneMatch = request->getHeaderMap().get("If-None-Match");
  bool noneMatchGiven = false;
  if (ifNoneMatch) {
    bool matches = namesTag(ifNoneMatch, etag, true, &listed);
    noneMatchGiven = listed;
    if (matches) {
      int method = request->method();
      if (method == HttpRequest::kGet || method == HttpRequest::kHead)
        response->setStatus(304);
      else
        response->sendError(412, nullptr);
      return;
    }
  }
  int64_t modifiedSince = request->getDateHeader("If-Modified-Since");
  if (modifiedSince != -1 && modifiedSince >= st.st_mtime && !noneMatchGiven) {
    response->setStatus(304);
    return;
  }
  int64_t unmodifiedSince = request->getDateHeader("If-Unmodified-Since");
  if (unmodifiedSince != -1 && unmodifiedSince < st.st_mtime) {
    response->sendError(412, nullptr);
    return;
  }

  if (!withBody || st.st_size == 0) {
    response->setContentLength(0);
    return;
  }
  bool compress = request->getAcceptEncoding() == 1 && st.st_size >= kMinCompressSize &&
                  st.st_size <= kMaxCompressSize &&
                  !(mimeType && mimeType->size() >= 12 &&
                    strncasecmp(mimeType->data(), "application/", 12) == 0);
  std::shared_ptr<FileMapping> map = cache.get(compress, path);
  if (map == nullptr) {
    response->sendError(500, "Could not load the requested file");
    return;
  }
  if (map->isCompressed()) response->setHeader("Content-Encoding", "gzip");
  // This answer still sends what was mapped; the next request maps the new
  // content.
  if (!map->isCurrent(st)) map->markForRelease();
  response->setFileMap(std::move(map), cache);
}

}  // namespace

bool DefaultServlet::isNonBlocking(const HttpRequest &request) const {
  int method = request.method();
  if (method != HttpRequest::kGet && method != HttpRequest::kHead) return false;
  const Context *context = request.getContext();
  const char *docBase = context ? context->getDocBase() : nullptr;
  if (docBase == nullptr || localBase_.load(std::memory_order_acquire) != docBase) return false;
  // Asked before the mapping, which gives this servlet the whole path within
  // the context as its servlet path.
  std::string_view relative = request.getRequestURI();
  relative.remove_prefix(std::min(relative.size(), strlen(context->getContextPath())));
  // A directory's welcome file is looked for on disk.
  if (relative.empty() || relative.back() == '/') return false;
  size_t baseLength = strlen(docBase);
  if (baseLength + relative.size() >= kPathSize) return false;
  char path[kPathSize];
  memcpy(path, docBase, baseLength);
  memcpy(path + baseLength, relative.data(), relative.size());
  path[baseLength + relative.size()] = 0;
  // Refusals and failed preconditions may render an error page from disk.
  if (isPrivate(path + baseLength)) return false;
  // Whichever servlet takes the extension, serveResource may refuse the file.
  if (mappedElsewhere(*context, "", path)) return false;
  if (request.getHeader("If-Match") || request.getHeader("If-Unmodified-Since")) return false;
  // The copy that serveResource takes from the cache must be there; a plain
  // copy's length is the file's size.
  const ServletContext *servletContext = context->getServletContext();
  std::optional<std::string_view> mimeType =
      servletContext ? servletContext->getMimeType(path) : std::nullopt;
  bool gzip =
      request.getAcceptEncoding() == 1 && !(mimeType && mimeType->size() >= 12 &&
                                            strncasecmp(mimeType->data(), "application/", 12) == 0);
  if (!gzip) return cache_.cachedLength(false, path) >= 0;
  // Only a file of the compressed size range has a compressed copy.
  if (cache_.cachedLength(true, path) >= 0) return true;
  int64_t size = cache_.cachedLength(false, path);
  return size >= 0 && (size < kMinCompressSize || size > kMaxCompressSize);
}

void DefaultServlet::serve(HttpRequest &request, HttpResponse &response, bool withBody) {
  const Context *context = request.getContext();
  const char *docBase = context ? context->getDocBase() : nullptr;
  // Looked at once per document base, on a worker.
  if (docBase && *docBase && localBase_.load(std::memory_order_relaxed) != docBase &&
      remoteBase_.load(std::memory_order_relaxed) != docBase)
    (File::isLocalFileSystem(docBase) ? localBase_ : remoteBase_).store(docBase);
  serveResource(cache_, paths_, &request, &response, withBody);
}

void DefaultServlet::doGet(HttpRequest &request, HttpResponse &response) {
  serve(request, response, true);
}

void DefaultServlet::doPost(HttpRequest &request, HttpResponse &response) {
  serve(request, response, true);
}

void DefaultServlet::doHead(HttpRequest &request, HttpResponse &response) {
  serve(request, response, false);
}

void DefaultServlet::doOptions(HttpRequest &request, HttpResponse &response) {
  std::string_view servletPath = request.getServletPath();
  if (!servletPath.empty() && servletPath.find('*') == std::string_view::npos) {
    serveResource(cache_, paths_, &request, &response, false);
    return;
  }
  response.setHeader("Accept-Ranges", "bytes");
  response.setContentLength(0);
}

void DefaultServlet::doPut(HttpRequest &, HttpResponse &response) {
  response.sendError(403, nullptr);
}

void DefaultServlet::doDelete(HttpRequest &, HttpResponse &response) {
  response.sendError(403, nullptr);
}

void DefaultServlet::doTrace(HttpRequest &, HttpResponse &response) {
  response.sendError(403, nullptr);
}

}  // namespace yurn
