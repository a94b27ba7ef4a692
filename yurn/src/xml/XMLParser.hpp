#pragma once
// The system's XML reader: an event parser for a small subset of XML. It reads
// the control file and the deployment descriptors from file URLs, the agents'
// status reports from memory and the replies of an XMPP server from a socket.
// No tree is built: each element calls startElement with its name, its
// attributes and the text that directly follows its start tag, and
// endElement at its end tag (or right after startElement for "<a/>").
//
// What is accepted: any sequence of sibling elements (none, or several at the
// top level); an element holds at most one text, which comes first, followed
// by child elements. Structure is checked, names are not: an end tag is not
// compared with its start tag. Comments, declarations and processing
// instructions (the XML declaration among them) are skipped where markup may
// stand; there is no namespace, DTD, encoding or character reference support.
// Text and CDATA are handed over trimmed and never decoded; attribute values
// lose the blanks and quotes around them, then &quot; &apos; &lt; &gt; and
// last &amp; are decoded (exact case), so '&amp;lt;' gives "&lt;".
//
// A syntax error stops the parse: the error handler, when set, gets once
// "Parse error at line [%d] near \"%-.29s%s\" -- %s" (at most 255 characters)
// with the line, the input at the offending token (read from a stream; "eof"
// for a text or at the end of a stream), "..." when more followed, and
// "syntax error, unexpected X[, expecting Y[ or Z...]]" naming up to four
// expected tokens, or "memory exhausted" when the parse stack reaches
// kMaxDepth states. Each open element holds one, and so does each self-closed
// sibling, while an element closed by an end tag holds three until its parent
// ends: some 9990 levels of nesting, or 3331 such siblings under one parent,
// are the most a document can have.
//
// Names, values, text and the attribute array belong to the parser and live
// only during the handler's call; a handler that keeps anything copies it.
// A parser parses one document once, on one thread; parsers share no state.

#include <array>
#include <functional>
#include <memory>

#include "xml/XMLLexer.hpp"

namespace yurn {

class InputStream;
class URL;

class XMLParser {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Every handler gets the user data given at creation as its last argument.
  using StartDocumentHandler = std::function<void(void *userData)>;
  // attributes: name, value, name, value, ..., NULL; text NULL when the start
  // tag is not followed by text.
  using StartElementHandler = std::function<void(const char *name, const char *const *attributes,
                                                 const char *text, void *userData)>;
  using EndElementHandler = std::function<void(const char *name, void *userData)>;
  using EndDocumentHandler = std::function<void(void *userData)>;
  using ErrorHandler = std::function<void(const char *message, void *userData)>;

  // Attributes an element may have.
  static constexpr int kMaxAttributes = 32;
  // Slots of the attribute array: the pairs and the closing NULL.
  static constexpr int kAttributeSlots = 2 * kMaxAttributes + 1;
  static constexpr int kInitialDepth = 200;
  static constexpr int kMaxDepth = 10000;
  // Characters of an error handler's message.
  static constexpr int kMessageLimit = 255;

  // Parses what url's input stream gives (URL::getInputStream); the parser
  // owns url. Raises AssertException for a null url, and what opening the stream
  // raises, url being freed then.
  XMLParser(std::unique_ptr<URL> url, void *userData);
  // Parses the NUL-terminated xml in place; it must outlive the parser.
  // Raises AssertException for NULL.
  static std::unique_ptr<XMLParser> createFromBuffer(const char *xml, void *userData);
  // Parses stream (not owned) from its current position. Raises
  // AssertException for a NULL stream.
  static std::unique_ptr<XMLParser> createFromStream(InputStream *stream, void *userData);
  // For the factories.
  XMLParser(Key, std::unique_ptr<XMLLexer> lexer, void *userData);
  ~XMLParser();
  XMLParser(const XMLParser &) = delete;
  XMLParser &operator=(const XMLParser &) = delete;

  // Each stores its handler; an empty one raises AssertException with the
  // handler's name ("startDocument", ...).
  void setStartDocumentHandler(StartDocumentHandler startDocument);
  void setStartElementHandler(StartElementHandler startElement);
  void setEndElementHandler(EndElementHandler endElement);
  void setEndDocumentHandler(EndDocumentHandler endDocument);
  void setErrorHandler(ErrorHandler errorHandler);
  // Hands attribute values over as they stand, entities and all: for a
  // caller that decodes every reference itself, so that none is decoded
  // twice.
  void keepAttributeEntities() noexcept { decodeAttributes_ = false; }

  // Calls startDocument, parses the whole input and calls endDocument, also
  // after a syntax error; true when there was none and the stack sufficed.
  // An element with more than kMaxAttributes attributes raises
  // AssertException "XMLParser: Element attribute table size exceeded. The
  // maximum number of attributes in a <tag> is 65". What a handler raises
  // leaves at once; endDocument is not called then.
  bool parse();
  // The line the lexer is at, for the callers' own messages: from 1 for a
  // stream, from 0 for a buffer. A start tag without text is delivered once
  // the token after it was read, so its handler may see that token's line.
  int getCurrentLine() const noexcept { return lexer_->getLine(); }
  // The value of the first attribute whose name equals name in any letter
  // case, or NULL.
  static const char *getAttribute(const char *name, const char *const *attributes);

 private:
  // The automaton of one parse.
  class Run;

  void storeAttribute(XMLLexer::Value name, XMLLexer::Value value);
  void clearAttributes() noexcept;
  void startElement(const char *name, const char *text);
  void endElement(const char *name);
  void error(const char *reason);

  void *userData_;
  // Before the lexer, which reads its stream.
  std::unique_ptr<URL> url_;
  std::unique_ptr<XMLLexer> lexer_;
  StartDocumentHandler startDocument_;
  StartElementHandler startElement_;
  EndElementHandler endElement_;
  EndDocumentHandler endDocument_;
  ErrorHandler errorHandler_;
  bool decodeAttributes_ = true;
  // The attributes of the element being read, handed to every startElement.
  int attributeCount_ = 0;
  std::array<XMLLexer::Value, 2 * kMaxAttributes> attributeText_;
  std::array<const char *, kAttributeSlots> attributes_{};
};

}  // namespace yurn
