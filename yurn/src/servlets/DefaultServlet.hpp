#pragma once
// The built-in servlet that every context maps at "/": it sends the file that
// the request's servlet path names below the context's document base. A
// directory path is redirected to the same path with a "/" appended; a path
// ending in "/" is served by its first welcome file that exists (a server
// page among them, extension "csp" or "php", is redirected to instead).
// Conditional requests are answered from the entity tag
// "\"<mtime>-<size>\"" and the modification time; files go out from the
// file cache the servlet is given without copying, gzip-compressed when the
// client takes gzip and the file is of a suitable size and type. Ranges are
// not served, although "Accept-Ranges: bytes" is announced.
//
// Never sent: paths below /WEB-INF or /META-INF in any letter case, symbolic
// links, files whose real path (every link on the way resolved) lies outside
// the document base or below its WEB-INF or META-INF, and files whose own
// extension is mapped to another servlet of the context (so that
// "/dir.d/page.csp", which the mapping hands to this servlet, does not give a
// template's source away). PUT, DELETE and TRACE answer 403.
//
// Handlers run on connector workers, or on an event loop for a request that
// isNonBlocking accepts; the servlet keeps no state but whether its document
// base lies on a local file system and where the paths it served lead (a
// resolver that locks for itself), and the file cache locks and counts for
// itself, so many requests may send the same file at once. A request makes
// one lstat of its file; the resolver resolves the path again only when
// that stat tells another file or a change.

#include <atomic>

#include "kernel/PathResolver.hpp"
#include "kernel/Servlet.hpp"

namespace yurn {

class FileCache;

class DefaultServlet : public Servlet {
 public:
  // The name every context knows it by.
  static constexpr const char *kName = "DefaultServlet";

  // Sends files from cache, which must outlive the servlet and its responses.
  explicit DefaultServlet(FileCache &cache) : cache_(cache) {}

  // The file with its body.
  void doGet(HttpRequest &request, HttpResponse &response) override;
  // As GET.
  void doPost(HttpRequest &request, HttpResponse &response) override;
  // The file's headers without body.
  void doHead(HttpRequest &request, HttpResponse &response) override;
  // As HEAD for a path; for "*" or an empty path only "Accept-Ranges: bytes"
  // and "Content-Length: 0".
  void doOptions(HttpRequest &request, HttpResponse &response) override;
  // 403 without message: the servlet never writes.
  void doPut(HttpRequest &request, HttpResponse &response) override;
  void doDelete(HttpRequest &request, HttpResponse &response) override;
  void doTrace(HttpRequest &request, HttpResponse &response) override;

  // True when GET or HEAD would be answered from what is in memory: a path
  // (not a directory's, not private, its extension mapped to no servlet, no
  // If-Match or If-Unmodified-Since that could fail into an error page)
  // whose copy that the handler takes (plain, or gzip for a client that
  // takes it and a file of the compressed size range and type) is cached and
  // not marked stale, below a document base on a local file system (looked
  // at by the first request served on a worker). The handler still looks the
  // file up (lstat) to revalidate it, as on every request; for a file it read
  // a moment ago on a local file system the kernel answers that from its
  // caches. No system call, no lock held for long.
  bool isNonBlocking(const HttpRequest &request) const override;

 private:
  void serve(HttpRequest &request, HttpResponse &response, bool withBody);

  FileCache &cache_;
  PathResolver paths_;
  // The document base last found on a local file system, and on another.
  std::atomic<const char *> localBase_{nullptr};
  std::atomic<const char *> remoteBase_{nullptr};
};

}  // namespace yurn
