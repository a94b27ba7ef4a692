/*
 * Holds one part of a request body and copies its bytes to disk. The body parsers fill it through
 * the inline setters, and the getters then return the stored pointer itself. Terminating the text
 * writes into the body, so the content has to be set first. Writing to a file goes by the stored
 * size, so embedded NULs get through and the terminator stays out.
 */
#include "http/Part.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>
#include <string>

#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "runtime/Runtime.hpp"
#include "system/System.hpp"
#include "util/Arena.hpp"
#include "util/Str.hpp"

namespace yurn {

namespace {

// Whether path has a ".." segment.
bool climbs(const std::string &path) {
  // The search moves on by one character, so overlapping dots are seen too. "a/../b" matches at 2,
  // with a slash on both sides; "a..b" and "..." do not, since their dots are part of a name.
  for (size_t at = path.find(".."); at != std::string::npos; at = path.find("..", at + 1)) {
    const bool starts = at == 0 || path[at - 1] == '/';
    const bool ends = at + 2 == path.size() || path[at + 2] == '/';
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace

Part *Part::alloc(Arena *arena) {
  if (!arena) THROW(AssertException, "%s", "A part needs an arena");
  return new (ARENA_ALLOC(arena, sizeof(Part))) Part(arena);
}

void Part::reset() noexcept {
  name_ = nullptr;
  fileName_ = nullptr;
  contentType_ = kDefaultContentType;
  isaFile_ = false;
  content_ = nullptr;
  size_ = 0;
}

const char *Part::getContent(int64_t *size) {
  if (!size) THROW(AssertException, "%s", "No place given for the content size");
  *size = size_;
  return getContentAsString();
}

const char *Part::getContentAsString() {
  if (content_ == nullptr) return nullptr;
  content_[size_] = 0;
  return content_;
}

void Part::write(const char *fileNameFormat, ...) const {
  if (fileNameFormat == nullptr || *fileNameFormat == 0)
    THROW(AssertException, "%s", "No file name given for the part");
  va_list ap;
  va_start(ap, fileNameFormat);
  std::string name = Str::vformat(fileNameFormat, ap);
  va_end(ap);
  std::string path;
  // Only the caller's own format makes a name absolute: a name that comes
  // in through the arguments (a client's file name) never leaves the logs
  // directory, and cannot climb out of the caller's directory either.
  if (*fileNameFormat == '/') {
    if (climbs(name)) {
      // No system call has failed here, so errno is set by hand to give getLastError() a reason to
      // report.
      errno = EINVAL;
      THROW(IOException, "Part_write: Cannot write to '%s' -- %s", name.c_str(),
            System::getLastError());
    }
    path = name;
  } else {
    path = Str::format("%s/logs/%s", Runtime::Home ? Runtime::Home : ".",
                       File::basename(name.c_str()));
  }
  if (path.size() > static_cast<size_t>(kMaxPath)) path.resize(kMaxPath);
  int fd = File::open(path.c_str(), "w");
  if (fd < 0)
    THROW(IOException, "Part_write: Cannot write to '%s' -- %s", path.c_str(),
          System::getLastError());
  const char *bytes = content_;
  int64_t left = content_ ? size_ : 0;
  while (left > 0) {
    ssize_t n = ::write(fd, bytes, static_cast<size_t>(left));
    // A signal came before any byte was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is taken before File::close(), which could change errno.
      const std::string error = n == 0 ? "no bytes written" : System::getLastError();
      File::close(fd);
      THROW(IOException, "Part_write: error when writing to file -- %s", error.c_str());
    }
    // write() may take less than it was offered: if 4 of 10 bytes went out, the next turn offers
    // the other 6.
    bytes += n;
    left -= n;
  }
  File::close(fd);
}

}  // namespace yurn
