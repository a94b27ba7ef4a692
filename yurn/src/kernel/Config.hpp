#pragma once
// The defaults every context falls back on: the MIME type of each file
// extension and the list of welcome files. They come from the default
// deployment descriptor, conf/web.xml below the home, which the Build reads
// once at bootstrap; a context's own descriptor adds its own, looked up
// before these.
//
// One set per process. It is written on the main thread during bootstrap and
// only read afterwards, by any thread, without a lock.

#include "util/List.hpp"

namespace yurn {

class Config {
 public:
  // Longest extension and MIME type a descriptor may give.
  static constexpr int kMaxMimeText = 255;

  // Creates the empty defaults unless they exist; a second call changes
  // nothing.
  static void init();
  // Drops the defaults. Raises AssertException "The container's defaults are
  // not made yet" when there are none.
  static void destroy();

  // Reads a default deployment descriptor into the defaults, adding to what
  // is there. Raises AssertException "Deployment descriptor path is
  // missing", "Could not read the default deployment
  // descriptor '%s'" when path is not a regular file, and every other error
  // as one AssertException "<text> in '<path>' at line <n>": "XML parse error
  // -- invalid element <%s>", "XML parse error -- invalid element </%s>",
  // "The Parser is not in the correct stop state", "The <%s> text is longer
  // than 255 characters", and the parser's own syntax error text.
  static void parseDeploy(const char *path);

  // Appends the last path component of name, in lower case. Raises
  // AssertException "Welcome file name is missing", and "The container's
  // defaults are not made yet" before init().
  static void addWelcomeFile(const char *name);
  // In the order added. Raises AssertException "The container's defaults are
  // not made yet" before init().
  static const List<const char *> &getWelcomeFiles();

  // Maps the extension to the type, both in lower case; a repeated extension
  // takes the new type. Raises AssertException "File extension is missing",
  // "MIME type is missing", and "The container's defaults are not made yet"
  // before init().
  static void addMimeType(const char *extension, const char *type);
  // The type of the extension after the last "." of path, in any letter
  // case; NULL when there is none or it is not mapped. Raises
  // AssertException "The container's defaults are not made yet" before
  // init().
  static const char *getMimeType(const char *path);
};

}  // namespace yurn
