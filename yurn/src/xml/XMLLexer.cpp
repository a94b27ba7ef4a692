/*
 * Splits XML from a stream or a string into tokens. nextToken works in two modes: content reads
 * character data and CDATA, while markup reads what stands inside tags and skips comments,
 * declarations and directives. A '>' switches to content, and a '<' or the end of a text switches
 * back. Look-ahead goes through peek, which may refill and move the buffer, so positions are held
 * as offsets, not pointers. tokenStart_ marks the oldest byte that a refill must keep.
 */
#include "xml/XMLLexer.hpp"

#include <algorithm>
#include <cstring>

#include "exceptions/Exception.hpp"
#include "io/InputStream.hpp"
#include "log/Error.hpp"
#include "util/Mem.hpp"
#include "util/Str.hpp"

namespace yurn {

namespace {

// Indexed by the numeric value of XMLToken in name(), so the order must follow that enumeration.
constexpr const char *kTokenNames[] = {
    "$end", "$undefined", "'<'", "CLOSE_TAG", "END_TAG", "NAME", "KEY", "VALUE", "STRING", "'>'",
};

constexpr const char kCDataOpening[] = "<![cdata[";

// Bytes of a name; an attribute name may also hold the double quote.
constexpr bool isKeyByte(int c) { return c > 0x20 && c != '/' && c != '<' && c != '=' && c != '>'; }

constexpr bool isBlank(int c) { return c == ' ' || c == '\t'; }

constexpr int lower(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

}  // namespace

void XMLLexer::Free::operator()(char *s) const noexcept { Mem::free(s); }

XMLLexer::XMLLexer(InputStream *stream) : stream_(stream), line_(1) {
  ASSERT_MSG(stream, "The input stream is missing");
}

// The text is not copied and must outlive the lexer. ended_ starts true, so peekOnward does not
// call fill and no stream is needed.
XMLLexer::XMLLexer(const char *xml)
    : data_(reinterpret_cast<const unsigned char *>(xml)), ended_(true), fromString_(true) {
  ASSERT_MSG(xml, "The XML text is missing");
  limit_ = strlen(xml);
}

const char *XMLLexer::name(XMLToken token) noexcept { return kTokenNames[static_cast<int>(token)]; }

std::string_view XMLLexer::getErrorContext() const noexcept {
  if (fromString_ || !buffer_) return "eof";
  const char *start = reinterpret_cast<const char *>(data_ + tokenStart_);
  // The loaded bytes need not end in a NUL, so limit_ bounds the length. The view points into the
  // read buffer and may run past the token, up to a NUL or the end of what is loaded.
  return std::string_view(start, strnlen(start, limit_ - tokenStart_));
}

int XMLLexer::peekOnward(size_t offset) {
  while (cursor_ + offset >= limit_)
    if (ended_ || !fill()) return kEndOfInput;
  return data_[cursor_ + offset];
}

bool XMLLexer::fill() {
  size_t kept = limit_ - tokenStart_;
  // A block must fit behind the kept bytes. The buffer at least doubles, so
  // that a token longer than a block is not copied over and over.
  if (capacity_ - kept < kBlockSize) {
    size_t capacity = std::max(kept + kBlockSize, 2 * capacity_);
    auto larger = std::make_unique_for_overwrite<unsigned char[]>(capacity);
    if (kept > 0) memcpy(larger.get(), buffer_.get() + tokenStart_, kept);
    buffer_ = std::move(larger);
    capacity_ = capacity;
  } else if (kept > 0 && tokenStart_ > 0) {
    memmove(buffer_.get(), buffer_.get() + tokenStart_, kept);
  }
  data_ = buffer_.get();
  // Must come before tokenStart_ is reset. With tokenStart_ 100, cursor_ 110 and limit_ 120, 20
  // bytes are kept and cursor_ becomes 10, so an offset from cursor_ still names the same byte.
  cursor_ -= tokenStart_;
  tokenStart_ = 0;
  limit_ = kept;
  int n = stream_->readBytes(buffer_.get() + kept, kBlockSize);
  if (n > 0) limit_ += static_cast<size_t>(n);
  // A short read, or a failed one, is the end of the input.
  if (n < kBlockSize) ended_ = true;
  return n > 0;
}

bool XMLLexer::lookingAt(const char *s) {
  for (size_t i = 0; s[i]; i++)
    if (peek(i) != static_cast<unsigned char>(s[i])) return false;
  return true;
}

XMLToken XMLLexer::end() {
  exhausted_ = true;
  // With exhausted_ set, nextToken returns before it looks at data_, so the read buffer can go at
  // once; the error context is then "eof".
  if (!fromString_) {
    buffer_.reset();
    data_ = nullptr;
    capacity_ = tokenStart_ = cursor_ = limit_ = 0;
  }
  return XMLToken::End;
}

XMLLexer::Value XMLLexer::copy(size_t from, size_t length) const {
  Value value(static_cast<char *>(ALLOC(static_cast<int64_t>(length) + 1)));
  memcpy(value.get(), data_ + from, length);
  value.get()[length] = 0;
  return value;
}

XMLToken XMLLexer::nextToken() {
  value_.reset();
  if (exhausted_) return XMLToken::End;
  if (mode_ == Mode::Content)
    if (std::optional<XMLToken> token = content()) return *token;
  return markup();
}

XMLToken XMLLexer::markup() {
  for (;;) {
    tokenStart_ = cursor_;
    int c = peek(0);
    if (skipSpace(c)) continue;
    switch (c) {
      case kEndOfInput:
        return end();
      case 0:
        // The cursor stays on the NUL byte, so a further call finds it again and returns End once
        // more.
        return XMLToken::End;
      case '<':
        switch (peek(1)) {
          case '/':
            return advance(2, XMLToken::CloseTag);
          case '?':
            cursor_ += 2;
            if (std::optional<XMLToken> token = skip(Skipped::Directive)) return *token;
            continue;
          case '!':
            if (peek(2) == '-' && peek(3) == '-') {
              cursor_ += 4;
              if (std::optional<XMLToken> token = skip(Skipped::Comment)) return *token;
            } else {
              cursor_ += 2;
              if (std::optional<XMLToken> token = skip(Skipped::Declaration)) return *token;
            }
            continue;
          default:
            return advance(1, XMLToken::Less);
        }
      case '/':
        if (peek(1) == '>') return advance(2, XMLToken::EndTag);
        return advance(1, XMLToken::Undefined);
      case '>':
        mode_ = Mode::Content;
        return advance(1, XMLToken::Greater);
      case '=':
        return quotedValue();
      default:
        if (c > 0x20) return word();
        return advance(1, XMLToken::Undefined);
    }
  }
}

// Returns no token once the closing mark is found and passed, and markup then reads on. Otherwise
// a token ends the search: End when the input runs out, Undefined for a nested opening.
std::optional<XMLToken> XMLLexer::skip(Skipped what) {
  const char *close = what == Skipped::Comment ? "-->" : what == Skipped::Declaration ? ">" : "?>";
  const char *nested = what == Skipped::Comment       ? "<!--"
                       : what == Skipped::Declaration ? "<!"
                                                      : "<?";
  for (;;) {
    // The token starts anew at each byte, so that the read buffer does not
    // keep what was skipped; a nested opening is then the error context.
    tokenStart_ = cursor_;
    int c = peek(0);
    if (c == kEndOfInput) return end();
    if (lookingAt(close)) {
      cursor_ += strlen(close);
      return std::nullopt;
    }
    if (lookingAt(nested)) {
      switch (what) {
        case Skipped::Comment:
          Error::error("Error: Nested xml comment not allowed at line: %d\n", line_);
          break;
        case Skipped::Declaration:
          Error::error("Error: Nested DTD not allowed at line: %d\n", line_);
          break;
        case Skipped::Directive:
          Error::error("Error: Nested directive not allowed at line: %d\n", line_);
          break;
      }
      return advance(strlen(nested), XMLToken::Undefined);
    }
    if (c == '\n') line_++;
    cursor_++;
  }
}

// "=" alone when no well-formed quoted value follows.
XMLToken XMLLexer::quotedValue() {
  size_t quote = 1;
  while (peek(quote) == ' ' || peek(quote) == '\t' || peek(quote) == '\r') quote++;
  int q = peek(quote);
  if (q == '"' || q == '\'') {
    for (size_t i = quote + 1;; i++) {
      int c = peek(i);
      if (c == q) {
        // Offsets count from the "=". For ="ab" the closing quote is at i = 4, so the four bytes
        // after the "=" are copied, both quotes among them, and advance passes five. Blanks before
        // the opening quote are copied too; unquote strips them with the quotes.
        value_ = copy(cursor_ + 1, i);
        Str::unquote(value_.get());
        return advance(i + 1, XMLToken::Value);
      }
      if (c < 0x20) break;  // the end of the input included
    }
  }
  return advance(1, XMLToken::Undefined);
}

XMLToken XMLLexer::word() {
  size_t run = 0;
  while (isKeyByte(peek(run))) run++;
  // Blanks may stand between a key and its "=", which is left for quotedValue. With id = "x" run
  // is 2, equals is 3, and the next token starts at the "=".
  size_t equals = run;
  while (isBlank(peek(equals))) equals++;
  if (peek(equals) == '=') {
    value_ = copy(cursor_, run);
    return advance(equals, XMLToken::Key);
  }
  // A plain name ends before a double quote, unlike a key. The peeks above have loaded these
  // bytes, so data_ can be read directly.
  size_t name = 0;
  while (name < run && data_[cursor_ + name] != '"') name++;
  if (name == 0) return advance(1, XMLToken::Undefined);
  value_ = copy(cursor_, name);
  return advance(name, XMLToken::Name);
}

std::optional<XMLToken> XMLLexer::content() {
  for (;;) {
    tokenStart_ = cursor_;
    int c = peek(0);
    if (skipSpace(c)) continue;
    switch (c) {
      case kEndOfInput:
        return end();
      case '<':
        if (lookingAtCData()) {
          cursor_ += strlen(kCDataOpening);
          return cdata();
        }
        mode_ = Mode::Markup;
        return std::nullopt;
      default:
        return textToken();
    }
  }
}

bool XMLLexer::lookingAtCData() {
  for (size_t i = 0; kCDataOpening[i]; i++)
    if (lower(peek(i)) != kCDataOpening[i]) return false;
  return true;
}

// The token start stays at the first byte, which the error context then shows.
XMLToken XMLLexer::textToken() {
  text_.clear();
  for (;;) {
    // Taken anew in each round, because the peek at the end of the loop may refill and move the
    // buffer.
    size_t from = cursor_;
    while (cursor_ < limit_ && data_[cursor_] != '<') {
      if (data_[cursor_] == '\n') line_++;
      cursor_++;
    }
    text_.append(reinterpret_cast<const char *>(data_ + from), cursor_ - from);
    if (cursor_ < limit_) break;
    // Text that reaches the end of the input without a '<' is dropped, and End is returned
    // instead.
    if (peek(0) == kEndOfInput) return end();
  }
  mode_ = Mode::Markup;
  return string();
}

std::optional<XMLToken> XMLLexer::cdata() {
  text_.clear();
  for (;;) {
    int c = peek(0);
    if (c == kEndOfInput) return end();
    // Tested at each "]", so in "a]]]>" the first one still belongs to the text and the section
    // ends at the second.
    if (c == ']' && lookingAt("]]>")) break;
    if (c == '\n') line_++;
    text_.push_back(static_cast<char>(c));
    cursor_++;
  }
  cursor_ += 3;
  mode_ = Mode::Markup;
  // An empty section gives no token, and nextToken goes on in markup within the same call.
  if (text_.empty()) return std::nullopt;
  return string();
}

XMLToken XMLLexer::string() {
  Str::trim(text_.data());
  // trim shortens the characters by writing a NUL and cannot change the string's own length, which
  // is brought in line here.
  text_.resize(strlen(text_.c_str()));
  return XMLToken::String;
}

}  // namespace yurn
