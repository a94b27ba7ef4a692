#pragma once
// One part of a request body: a field or file of a multipart/form-data body,
// or a whole XML or JSON body (named "XML" or "JSON"). Its content is not
// copied: it points into the request's stored body and stays valid until the
// request ends; it may hold NUL bytes. Names and types likewise point into
// the body or are constants.
//
// A part lives in the request's arena and is never freed on its own. One
// thread (the one serving the request); no locks.

#include <cstdint>

namespace yurn {

class Arena;

class Part {
 public:
  static constexpr const char *kDefaultContentType = "text/plain";
  // Longest path write() builds.
  static constexpr int kMaxPath = 4095;

  // A new empty part in arena with content type "text/plain". Raises
  // AssertException when arena is null.
  static Part *alloc(Arena *arena);
  Part(const Part &) = delete;
  Part &operator=(const Part &) = delete;

  // Empties the part for filling it again: no name, file name or content,
  // type "text/plain"; the arena stays.
  void reset() noexcept;

  // The form field's name, or "XML" / "JSON".
  const char *getName() const noexcept { return name_; }
  const char *getContentType() const noexcept { return contentType_; }
  int64_t getSize() const noexcept { return size_; }
  // A multipart part with a file name, or a whole XML or JSON body.
  bool isaFile() const noexcept { return isaFile_; }
  // The client's file name when isaFile(), else NULL.
  const char *getFileName() const noexcept { return isaFile_ ? fileName_ : nullptr; }
  // Stores the size in *size, writes a NUL after the content and returns it;
  // NULL for a part without content. Raises AssertException when size is
  // null.
  const char *getContent(int64_t *size);
  // The content as a text: a NUL is written after it. NULL without content.
  const char *getContentAsString();
  Arena *getArena() const noexcept { return arena_; }

  // Writes the content to the file named by the printf-style format,
  // creating or truncating it. A format beginning with "/" names the file
  // itself (a name whose arguments add a ".." segment is refused); any other
  // name is reduced to its last path component and placed in the directory
  // <Runtime::Home>/logs/. Raises AssertException for a NULL or empty
  // format, and IOException "Part_write: Cannot write to '%s'
  // -- %s" when the file cannot be opened or "Part_write: error when writing
  // to file -- %s" when a write fails.
  void write(const char *fileNameFormat, ...) const __attribute__((format(printf, 2, 3)));

  // For the body parsers: the texts are kept as given (not copied).
  void setName(const char *name) noexcept { name_ = name; }
  // Also makes the part a file.
  void setFileName(const char *fileName) noexcept {
    fileName_ = fileName;
    isaFile_ = true;
  }
  void setContentType(const char *contentType) noexcept { contentType_ = contentType; }
  void setFile(bool isaFile) noexcept { isaFile_ = isaFile; }
  // content[size] must be writable: the getters terminate the content there.
  void setContent(char *content, int64_t size) noexcept {
    content_ = content;
    size_ = size;
  }

 private:
  explicit Part(Arena *arena) noexcept : arena_(arena) {}

  const char *name_ = nullptr;
  const char *fileName_ = nullptr;
  const char *contentType_ = kDefaultContentType;
  bool isaFile_ = false;
  char *content_ = nullptr;
  int64_t size_ = 0;
  Arena *arena_;
};

}  // namespace yurn
