#include "xml/XMLParser.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exceptions/Exception.hpp"
#include "net/URL.hpp"
#include "util/Str.hpp"

namespace yurn {

namespace {

constexpr int kTokenCount = static_cast<int>(XMLToken::Greater) + 1;
// Characters of the error context a message shows; "..." marks a longer one.
constexpr size_t kContextShown = 29;
// A syntax error names at most this many expected tokens, else none.
constexpr int kMaxExpected = 4;

// The LALR(1) automaton of the grammar
//   document:     statement
//   statement:    start_tag statement end_tag statement
//              |  closing_tag statement
//              |  %empty
//   start_tag:    '<' NAME atttrib_list '>'  |  '<' NAME atttrib_list '>' STRING
//   end_tag:      CLOSE_TAG NAME '>'
//   closing_tag:  '<' NAME atttrib_list END_TAG
//   atttrib_list: %empty  |  atttrib_list attribute
//   attribute:    KEY VALUE
// A state whose only action is a reduction reduces without reading the next
// token, so a self-closing tag, an end tag or a tag with text is delivered
// before the lexer goes on; a state that shifts and reduces reads the next
// token first and reduces on any token it cannot shift, so "<a>" is delivered
// once the token after it is read. Errors are found only in states without a
// reduction, and the syntax error lists those states' shifts.
enum class State : uint8_t {
  Start,           // document: . statement
  Document,        // document: statement .
  Finish,          // $accept: document . $end
  Accepted,        // $accept: document $end .
  Open,            // start_tag, closing_tag: '<' . NAME atttrib_list ...
  Named,           // start_tag, closing_tag: '<' NAME . atttrib_list ...
  Attributes,      // ... atttrib_list . ('>' [STRING] | END_TAG)  |  atttrib_list . attribute
  Key,             // attribute: KEY . VALUE
  KeyValue,        // attribute: KEY VALUE .
  Attribute,       // atttrib_list: atttrib_list attribute .
  StartTag,        // start_tag: '<' NAME atttrib_list '>' .  |  ... '>' . STRING
  StartTagText,    // start_tag: '<' NAME atttrib_list '>' STRING .
  SelfClosing,     // closing_tag: '<' NAME atttrib_list END_TAG .
  Content,         // statement: start_tag . statement end_tag statement
  Body,            // statement: start_tag statement . end_tag statement
  Close,           // end_tag: CLOSE_TAG . NAME '>'
  CloseNamed,      // end_tag: CLOSE_TAG NAME . '>'
  EndTag,          // end_tag: CLOSE_TAG NAME '>' .
  Siblings,        // statement: start_tag statement end_tag . statement
  Element,         // statement: start_tag statement end_tag statement .
  AfterClosing,    // statement: closing_tag . statement
  ClosingElement,  // statement: closing_tag statement .
};
constexpr int kStateCount = static_cast<int>(State::ClosingElement) + 1;

enum class Symbol : uint8_t {
  Document,
  Statement,
  StartTag,
  EndTag,
  ClosingTag,
  AttributeList,
  Attribute,
};

enum class Rule : uint8_t {
  Document,
  Element,
  Closing,
  Empty,
  StartTag,
  StartTagText,
  EndTag,
  ClosingTag,
  NoAttributes,
  AddAttribute,
  Attribute,
};

struct Production {
  Symbol lhs;
  size_t length;
};
// The symbol a rule makes and the number of states its right side pops.
constexpr Production production(Rule rule) {
  switch (rule) {
    case Rule::Document:
      return {Symbol::Document, 1};
    case Rule::Element:
      return {Symbol::Statement, 4};
    case Rule::Closing:
      return {Symbol::Statement, 2};
    case Rule::Empty:
      return {Symbol::Statement, 0};
    case Rule::StartTag:
      return {Symbol::StartTag, 4};
    case Rule::StartTagText:
      return {Symbol::StartTag, 5};
    case Rule::EndTag:
      return {Symbol::EndTag, 3};
    case Rule::ClosingTag:
      return {Symbol::ClosingTag, 4};
    case Rule::NoAttributes:
      return {Symbol::AttributeList, 0};
    case Rule::AddAttribute:
      return {Symbol::AttributeList, 2};
    case Rule::Attribute:
      return {Symbol::Attribute, 2};
  }
  return {Symbol::Document, 0};  // not reached: every rule is handled above
}

constexpr std::optional<State> shift(State state, XMLToken token) {
  auto on = [token](XMLToken expected, State to) -> std::optional<State> {
    if (token == expected) return to;
    return std::nullopt;
  };
  switch (state) {
    case State::Start:
    case State::Content:
    case State::Siblings:
    case State::AfterClosing:
      return on(XMLToken::Less, State::Open);
    case State::Finish:
      return on(XMLToken::End, State::Accepted);
    case State::Open:
      return on(XMLToken::Name, State::Named);
    case State::Attributes:
      if (token == XMLToken::Greater) return State::StartTag;
      if (token == XMLToken::EndTag) return State::SelfClosing;
      return on(XMLToken::Key, State::Key);
    case State::Key:
      return on(XMLToken::Value, State::KeyValue);
    case State::StartTag:
      return on(XMLToken::String, State::StartTagText);
    case State::Body:
      return on(XMLToken::CloseTag, State::Close);
    case State::Close:
      return on(XMLToken::Name, State::CloseNamed);
    case State::CloseNamed:
      return on(XMLToken::Greater, State::EndTag);
    default:
      return std::nullopt;
  }
}

// The reduction a state makes on any token it does not shift.
constexpr std::optional<Rule> reduction(State state) {
  switch (state) {
    case State::Start:
    case State::Content:
    case State::Siblings:
    case State::AfterClosing:
      return Rule::Empty;
    case State::Document:
      return Rule::Document;
    case State::Named:
      return Rule::NoAttributes;
    case State::KeyValue:
      return Rule::Attribute;
    case State::Attribute:
      return Rule::AddAttribute;
    case State::StartTag:
      return Rule::StartTag;
    case State::StartTagText:
      return Rule::StartTagText;
    case State::SelfClosing:
      return Rule::ClosingTag;
    case State::EndTag:
      return Rule::EndTag;
    case State::Element:
      return Rule::Element;
    case State::ClosingElement:
      return Rule::Closing;
    default:
      return std::nullopt;
  }
}

constexpr auto kReadsToken = [] {
  std::array<bool, kStateCount> reads{};
  for (int state = 0; state < kStateCount; state++)
    for (int token = 0; token < kTokenCount; token++)
      if (shift(State(state), XMLToken(token))) reads[state] = true;
  return reads;
}();

// The state after the symbol a reduction made, from the state it uncovered.
constexpr State go(State state, Symbol symbol) {
  switch (symbol) {
    case Symbol::Document:
      return State::Finish;
    case Symbol::Statement:
      switch (state) {
        case State::Content:
          return State::Body;
        case State::Siblings:
          return State::Element;
        case State::AfterClosing:
          return State::ClosingElement;
        default:
          return State::Document;
      }
    case Symbol::StartTag:
      return State::Content;
    case Symbol::EndTag:
      return State::Siblings;
    case Symbol::ClosingTag:
      return State::AfterClosing;
    case Symbol::AttributeList:
      return State::Attributes;
    case Symbol::Attribute:
      return State::Attribute;
  }
  return State::Start;  // not reached: every symbol is handled above
}

InputStream *open(URL *url) {
  ASSERT_MSG(url, "The URL is missing");
  return url->getInputStream();
}

}  // namespace

class XMLParser::Run {
 public:
  explicit Run(XMLParser &parser) : parser_(parser), lexer_(*parser.lexer_) {
    stack_.reserve(kInitialDepth);
  }

  // True when the whole input was accepted; errors are reported.
  bool operator()() {
    if (!push(State::Start)) return false;
    XMLToken token = XMLToken::End;
    XMLLexer::Value value;
    bool haveToken = false;
    for (;;) {
      State state = stack_.back().state;
      if (kReadsToken[static_cast<int>(state)]) {
        if (!haveToken) {
          token = lexer_.nextToken();
          value = lexer_.takeValue();
          haveToken = true;
        }
        if (std::optional<State> next = shift(state, token)) {
          if (*next == State::Accepted) return true;
          if (!push(*next, std::move(value))) return false;
          haveToken = false;
          continue;
        }
      }
      std::optional<Rule> rule = reduction(state);
      if (!rule) {
        syntaxError(state, token);
        return false;
      }
      if (!reduce(*rule)) return false;
    }
  }

 private:
  // A state and the value of the token it was entered by.
  struct Entry {
    State state;
    XMLLexer::Value value;
  };

  // False when the stack is full, which is reported.
  bool push(State state, XMLLexer::Value value = nullptr) {
    stack_.push_back({state, std::move(value)});
    if (stack_.size() < kMaxDepth) return true;
    parser_.error("memory exhausted");
    return false;
  }

  const char *valueAt(size_t fromTop) const { return stack_[stack_.size() - fromTop].value.get(); }

  // Names are freed as their entries go, after the element's handlers
  // returned or raised.
  bool reduce(Rule rule) {
    switch (rule) {
      case Rule::Attribute: {
        size_t top = stack_.size();
        parser_.storeAttribute(std::move(stack_[top - 2].value), std::move(stack_[top - 1].value));
        break;
      }
      case Rule::StartTag:
        parser_.startElement(valueAt(3), nullptr);
        break;
      case Rule::StartTagText:
        parser_.startElement(valueAt(4), lexer_.text());
        break;
      case Rule::ClosingTag:
        parser_.startElement(valueAt(3), nullptr);
        parser_.endElement(valueAt(3));
        break;
      case Rule::EndTag:
        parser_.endElement(valueAt(2));
        break;
      default:
        break;
    }
    Production made = production(rule);
    stack_.erase(stack_.end() - static_cast<std::ptrdiff_t>(made.length), stack_.end());
    return push(go(stack_.back().state, made.lhs));
  }

  // Names the expected tokens only when there are at most kMaxExpected.
  void syntaxError(State state, XMLToken token) {
    std::string reason = "syntax error, unexpected ";
    reason += XMLLexer::name(token);
    const char *expected[kMaxExpected];
    int count = 0;
    for (int candidate = 0; candidate < kTokenCount; candidate++) {
      if (!shift(state, XMLToken(candidate))) continue;
      if (count == kMaxExpected) {
        count = 0;
        break;
      }
      expected[count++] = XMLLexer::name(XMLToken(candidate));
    }
    for (int i = 0; i < count; i++) {
      reason += i == 0 ? ", expecting " : " or ";
      reason += expected[i];
    }
    parser_.error(reason.c_str());
  }

  XMLParser &parser_;
  XMLLexer &lexer_;
  std::vector<Entry> stack_;
};

XMLParser::XMLParser(std::unique_ptr<URL> url, void *userData)
    : userData_(userData),
      url_(std::move(url)),
      lexer_(std::make_unique<XMLLexer>(open(url_.get()))) {}

XMLParser::XMLParser(Key, std::unique_ptr<XMLLexer> lexer, void *userData)
    : userData_(userData), lexer_(std::move(lexer)) {}

XMLParser::~XMLParser() = default;

std::unique_ptr<XMLParser> XMLParser::createFromBuffer(const char *xml, void *userData) {
  return std::make_unique<XMLParser>(Key(), std::make_unique<XMLLexer>(xml), userData);
}

std::unique_ptr<XMLParser> XMLParser::createFromStream(InputStream *stream, void *userData) {
  return std::make_unique<XMLParser>(Key(), std::make_unique<XMLLexer>(stream), userData);
}

void XMLParser::setStartDocumentHandler(StartDocumentHandler startDocument) {
  ASSERT_MSG(startDocument, "The start document handler is missing");
  startDocument_ = std::move(startDocument);
}

void XMLParser::setStartElementHandler(StartElementHandler startElement) {
  ASSERT_MSG(startElement, "The start element handler is missing");
  startElement_ = std::move(startElement);
}

void XMLParser::setEndElementHandler(EndElementHandler endElement) {
  ASSERT_MSG(endElement, "The end element handler is missing");
  endElement_ = std::move(endElement);
}

void XMLParser::setEndDocumentHandler(EndDocumentHandler endDocument) {
  ASSERT_MSG(endDocument, "The end document handler is missing");
  endDocument_ = std::move(endDocument);
}

void XMLParser::setErrorHandler(ErrorHandler errorHandler) {
  ASSERT_MSG(errorHandler, "The error handler is missing");
  errorHandler_ = std::move(errorHandler);
}

bool XMLParser::parse() {
  if (startDocument_) startDocument_(userData_);
  bool parsed = Run(*this)();
  if (endDocument_) endDocument_(userData_);
  return parsed;
}

const char *XMLParser::getAttribute(const char *name, const char *const *attributes) {
  if (attributes)
    for (int i = 0; attributes[i]; i += 2)
      if (Str::isEqual(attributes[i], name)) return attributes[i + 1];
  return nullptr;
}

void XMLParser::storeAttribute(XMLLexer::Value name, XMLLexer::Value value) {
  if (attributeCount_ == 2 * kMaxAttributes)
    THROW(AssertException,
          "XMLParser: Element attribute table size exceeded. The maximum number of attributes in "
          "a <tag> is %d",
          kAttributeSlots);
  // Each entity is longer than its character, so the value shrinks in place.
  if (decodeAttributes_) {
    char *text = value.get();
    Str::replace(&text, "&quot;", "\"");
    Str::replace(&text, "&apos;", "'");
    Str::replace(&text, "&lt;", "<");
    Str::replace(&text, "&gt;", ">");
    Str::replace(&text, "&amp;", "&");
  }
  for (XMLLexer::Value *part : {&name, &value}) {
    attributes_[attributeCount_] = part->get();
    attributeText_[attributeCount_++] = std::move(*part);
  }
  attributes_[attributeCount_] = nullptr;
}

void XMLParser::clearAttributes() noexcept {
  for (int i = 0; i < attributeCount_; i++) {
    attributeText_[i].reset();
    attributes_[i] = nullptr;
  }
  attributeCount_ = 0;
}

void XMLParser::startElement(const char *name, const char *text) {
  if (startElement_) startElement_(name, attributes_.data(), text, userData_);
  clearAttributes();
}

void XMLParser::endElement(const char *name) {
  if (endElement_) endElement_(name, userData_);
}

void XMLParser::error(const char *reason) {
  if (!errorHandler_) return;
  std::string_view context = lexer_->getErrorContext();
  std::string message =
      Str::format("Parse error at line [%d] near \"%.*s%s\" -- %s", lexer_->getLine(),
                  static_cast<int>(std::min(context.size(), kContextShown)), context.data(),
                  context.size() > kContextShown ? "..." : "", reason);
  if (message.size() > static_cast<size_t>(kMessageLimit)) message.resize(kMessageLimit);
  errorHandler_(message.c_str(), userData_);
}

}  // namespace yurn
