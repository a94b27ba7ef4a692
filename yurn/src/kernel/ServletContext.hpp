#pragma once
// A web application's shared view for its servlets: attributes shared by all
// requests, MIME types and welcome files (the context's own first, then the
// container's defaults), real paths of resources, and logging into the host's
// application log. One per Context, which owns it. At each start of the
// context it reads the application's deployment descriptor,
// WEB-INF/web.xml below the document base (parseConf).
//
// Locking: mutex_ guards the attributes, which any request thread may read and
// write. MIME types and welcome files are written only while the deployment
// descriptor is read at start and read without a lock afterwards.

#include <cstdarg>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/Arena.hpp"
#include "util/List.hpp"
#include "util/Table.hpp"

namespace yurn {

class Context;
class FileInputStream;
class Loader;

class ServletContext {
 public:
  // Longest candidate path of getRealPath.
  static constexpr int kMaxPath = 4095;
  // Longest path of the deployment descriptor, and of an error page's file.
  static constexpr int kMaxDescriptorPath = 255;

  // Texts and tables in arena (the context's); makes sure the container's
  // defaults (Config) exist. Raises AssertException "The servlet context is
  // given no arena".
  explicit ServletContext(Arena *arena);
  ServletContext(const ServletContext &) = delete;
  ServletContext &operator=(const ServletContext &) = delete;

  // The parent context, and with it its loader. Raises AssertException "The
  // servlet context is given no context".
  void setContext(Context *context);
  Context *getContext() const noexcept { return context_; }
  Loader *getLoader() const noexcept { return loader_; }

  // Reads WEB-INF/web.xml below the document base into the context: servlets
  // and their mappings and init parameters, session timeout, MIME types,
  // welcome files, error pages, security constraints and the login
  // configuration. Nothing without a document base; without the file (not a
  // regular file) only the warning "Warning: Deployment descriptor '%s'
  // cannot be loaded\n". A servlet that cannot be loaded or found is
  // reported and reading goes on. Every other fault raises one
  // AssertException "<text> in '<path>' at line <n>", the text being the
  // descriptor's own message ("A value is required for the <%s> element",
  // "XML parse error -- element <%s> not allowed inside <%s>", ...) or one
  // that a setter raised. Raises AssertException "The servlet context has no
  // context", and "The deployment descriptor path '%s' is longer than 255
  // characters".
  void parseConf();

  // The value, or NULL.
  void *getAttribute(std::string_view name) const;
  // Binds name (copied) to value, which stays the caller's, and returns the
  // value it replaces, or NULL; a NULL value removes name.
  void *setAttribute(const std::string &name, void *value);
  // Unbinds name and returns its value, NULL when absent.
  void *removeAttribute(std::string_view name);

  // The parent context's document base and context path; "" for none.
  // Raise AssertException "The servlet context has no context".
  std::string_view getDocumentBase() const;
  std::string_view getContextPath() const;

  // Binds an extension (without ".") to a MIME type, both copied as written;
  // a repeated extension takes the new type.
  void addMimeType(std::string_view extension, std::string_view type);
  // The MIME type for the text after the last "." of path: this
  // application's own, else the container's default; nullopt without a "."
  // or a type. The view stays valid while the context lives.
  std::optional<std::string_view> getMimeType(std::string_view path) const;
  // Puts a copy of name in front of the welcome files.
  void addWelcomeFile(std::string_view name);
  // This application's welcome files (the last added first) when it has any,
  // else the container's defaults. The views stay valid while the context
  // lives.
  std::vector<std::string_view> getWelcomeFiles() const;

  // The resolved file path of a resource (symbolic links, "." and ".."
  // resolved); nullopt for paths below /WEB-INF (any case), without a
  // document base, and when the file does not exist.
  std::optional<std::string> getRealPath(std::string_view path) const;
  // Whether a path below the document base names WEB-INF (in any letter
  // case) or has a ".." segment: such a path is never resolved for a client.
  static bool isOutOfBounds(const char *path) noexcept;
  // A stream on the resource's real path, or NULL when it has none. Raises
  // the stream's IOException.
  std::unique_ptr<FileInputStream> getResourceAsStream(std::string_view path) const;
  // A line in the host's application log; nothing for a NULL format.
  void log(const char *format, ...) __attribute__((format(printf, 2, 3)));

  // "Yurn/2.1.1", whatever the container's name and version.
  static const char *getServerInfo() noexcept { return "Yurn/2.1.1"; }

 private:
  Arena *arena_;
  Context *context_ = nullptr;
  Loader *loader_ = nullptr;
  Table<const char *, const char *> mimeTypes_;
  List<const char *> welcomeFiles_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, void *> attributes_;  // guarded by mutex_
};

}  // namespace yurn
