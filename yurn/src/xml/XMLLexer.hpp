#pragma once
// The tokenizer of XMLParser, which alone uses it. It reads a NUL-terminated
// text in place or an InputStream in blocks, byte for byte: no decoding of
// encodings, entities or character references.
//
// Two modes. In markup (the start, and after every token but '>') blanks are
// skipped, comments, declarations and processing instructions are skipped
// whole, and tags, names, attribute names and quoted values are tokens. After
// '>' the lexer is in content mode, where the text or CDATA section that
// follows is one STRING token, trimmed; an empty CDATA section gives none.
//
// A comment, declaration or processing instruction may not hold another
// opening of its own kind: the lexer then writes "Error: Nested ... not
// allowed at line: %d" through Error::error and returns the Undefined token,
// which the parser refuses. Input that ends inside one of them, inside a text
// or inside a CDATA section ends the document.
//
// Lines count the line feeds read: from 1 for a stream, from 0 for a text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace yurn {

class InputStream;

// Tokens in the order in which a syntax error lists the expected ones.
enum class XMLToken : uint8_t {
  End,        // end of input, or a NUL byte in markup
  Undefined,  // any other byte: a lone "/" or "=", a control character
  Less,       // "<" not followed by "/", "!" or "?"
  CloseTag,   // "</"
  EndTag,     // "/>"
  Name,       // bytes above 0x20 but " / < = >
  Key,        // the same, " allowed, where blanks and "=" follow
  Value,      // "=", blanks, then a value in double quotes or apostrophes
  String,     // text or CDATA in content mode
  Greater,    // ">"
};

class XMLLexer {
 public:
  // Frees a token value.
  struct Free {
    void operator()(char *s) const noexcept;
  };
  // The heap value of a Name, Key or Value token.
  using Value = std::unique_ptr<char, Free>;

  // Bytes asked of the stream at a time.
  static constexpr int kBlockSize = 2048;

  // Reads stream (not owned) from its current position. Raises
  // AssertException for a NULL stream.
  explicit XMLLexer(InputStream *stream);
  // Reads text in place; it must outlive the lexer. Raises AssertException
  // for NULL.
  explicit XMLLexer(const char *xml);
  XMLLexer(const XMLLexer &) = delete;
  XMLLexer &operator=(const XMLLexer &) = delete;

  // The next token; End again and again once the input has ended.
  XMLToken nextToken();
  // The value of the last Name, Key or Value token (without the blanks and
  // quotes around a value), handed over to the caller; null for other tokens
  // and once taken.
  Value takeValue() noexcept { return std::move(value_); }
  // The text of the last String token; valid until the next call of
  // nextToken.
  const char *text() const noexcept { return text_.c_str(); }
  int getLine() const noexcept { return line_; }
  // The input from the start of the last token to the end of what was read,
  // up to a NUL byte; "eof" for a text, and for a stream once its end was
  // reached.
  std::string_view getErrorContext() const noexcept;
  // Name of a token as syntax errors show it.
  static const char *name(XMLToken token) noexcept;

 private:
  enum class Mode { Markup, Content };
  // What peek returns past the end of the input.
  static constexpr int kEndOfInput = -1;
  // Constructs of markup that are skipped whole.
  enum class Skipped { Comment, Declaration, Directive };

  // The byte offset bytes after the cursor, reading on as needed; kEndOfInput
  // past the end.
  int peek(size_t offset) {
    if (cursor_ + offset < limit_) return data_[cursor_ + offset];
    return peekOnward(offset);
  }
  int peekOnward(size_t offset);
  // Reads the next block behind the bytes from the token start on; false
  // when nothing more came.
  bool fill();
  bool lookingAt(const char *s);
  XMLToken advance(size_t length, XMLToken token) {
    cursor_ += length;
    return token;
  }
  // Steps over c when it is the white space at the cursor, counting lines;
  // whether it was.
  bool skipSpace(int c) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    if (c == '\n') line_++;
    cursor_++;
    return true;
  }
  // Marks the end of the input reached and releases the read buffer.
  XMLToken end();
  XMLToken markup();
  // The token of content mode; none when markup mode takes over at the
  // cursor.
  std::optional<XMLToken> content();
  // Skips what the cursor is inside of; none when it was closed, else End or
  // the Undefined of a nested opening.
  std::optional<XMLToken> skip(Skipped what);
  XMLToken quotedValue();
  XMLToken word();
  bool lookingAtCData();
  XMLToken textToken();
  // None for an empty section.
  std::optional<XMLToken> cdata();
  // Trims the collected text.
  XMLToken string();
  Value copy(size_t from, size_t length) const;

  InputStream *stream_ = nullptr;
  // The read buffer of a stream; released at the end of the input.
  std::unique_ptr<unsigned char[]> buffer_;
  size_t capacity_ = 0;
  // The buffer or the text; offsets below count from here.
  const unsigned char *data_ = nullptr;
  size_t tokenStart_ = 0;
  size_t cursor_ = 0;
  size_t limit_ = 0;
  // Nothing follows limit_.
  bool ended_ = false;
  // The end was reached: only End follows.
  bool exhausted_ = false;
  bool fromString_ = false;
  int line_ = 0;
  Mode mode_ = Mode::Markup;
  Value value_;
  std::string text_;
};

}  // namespace yurn
