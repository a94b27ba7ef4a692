#include "json/JSON.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exceptions/Exception.hpp"
#include "util/Mem.hpp"
#include "util/Str.hpp"

namespace yurn {

namespace {

// In the order the syntax error lists expected tokens: "expecting '}' or ','".
enum class Token : uint8_t {
  End,
  True,
  False,
  Null,
  Integer,
  Real,
  String,
  LeftBrace,
  RightBrace,
  Comma,
  LeftBracket,
  RightBracket,
  Colon,
};
constexpr int kTokenCount = 13;
constexpr const char *kTokenName[kTokenCount] = {
    "$end", "true", "false", "null", "integer", "real", "string",
    "'{'",  "'}'",  "','",   "'['",  "']'",     "':'",
};

// Every error message is cut to this many characters.
constexpr size_t kMessageLimit = 255;
constexpr size_t kInitialDepth = 200;
// The stack has room for this many entries; filling it is exhaustion.
constexpr size_t kMaxDepth = 10000;

struct Position {
  long long line = 1;
  long long column = 1;
};

[[noreturn]] void fail(Position at, const char *reason) {
  char message[kMessageLimit + 1];
  snprintf(message, sizeof message, "JSON error at line %lld, column %lld -- %s", at.line,
           at.column, reason);
  THROW(AssertException, "%s", message);
}

constexpr bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr bool isHexDigit(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reads tokens from the parser's copy of the text. A string token is
// terminated in place over its closing quote, so its text lives as long as the
// copy; a number is converted at once, its end terminated only for the time
// of the conversion.
class Scanner {
 public:
  explicit Scanner(char *text) : next_(text) {}

  // The next token, white space and line breaks skipped. Raises the "invalid
  // token" error and NumberFormatException.
  Token scan() {
    for (;;) {
      start_ = at_;
      const char *begin = next_;
      switch (*next_) {
        case 0:
          return Token::End;
        case ' ':
        case '\t':
        case '\r':
          do next_++;
          while (*next_ == ' ' || *next_ == '\t' || *next_ == '\r');
          at_.column += next_ - begin;
          break;
        case '\n':
          do {
            next_++;
            at_.line++;
          } while (*next_ == '\n');
          at_.column = 1;
          break;
        case '{':
          return punctuation(Token::LeftBrace);
        case '}':
          return punctuation(Token::RightBrace);
        case '[':
          return punctuation(Token::LeftBracket);
        case ']':
          return punctuation(Token::RightBracket);
        case ',':
          return punctuation(Token::Comma);
        case ':':
          return punctuation(Token::Colon);
        case 't':
          return word("true", Token::True);
        case 'f':
          return word("false", Token::False);
        case 'n':
          return word("null", Token::Null);
        case '"':
          return string();
        default:
          if (*next_ == '-' || isDigit(*next_)) return number();
          invalid();
      }
    }
  }

  // Where the last token began; for End, the end of the text.
  Position start() const { return start_; }
  // The value of the last String, Integer or Real token.
  const char *text() const { return text_; }
  int64_t integer() const { return integer_; }
  double real() const { return real_; }

 private:
  Token advance(size_t length, Token token) {
    next_ += length;
    at_.column += static_cast<long long>(length);
    return token;
  }

  Token punctuation(Token token) { return advance(1, token); }

  Token word(const char *word, Token token) {
    size_t length = strlen(word);
    if (strncmp(next_, word, length) != 0) invalid();
    return advance(length, token);
  }

  // Printable ASCII and the escapes; anything else leaves the opening quote
  // as an invalid token.
  Token string() {
    char *p = next_ + 1;
    while (*p != '"') {
      unsigned char c = *p;
      if (c == '\\') {
        if (p[1] == 'u') {
          for (int i = 2; i < 6; i++)
            if (!isHexDigit(p[i])) invalid();
          p += 6;
        } else if (p[1] != 0 && strchr("\"\\/bfnrt", p[1])) {
          p += 2;
        } else {
          invalid();
        }
      } else if (c >= 32 && c <= 126) {
        p++;
      } else {
        invalid();
      }
    }
    *p = 0;
    text_ = next_ + 1;
    return advance(p + 1 - next_, Token::String);
  }

  // The longest of integer and real that matches; "1." and "1e" are the
  // integer 1 followed by an invalid token.
  Token number() {
    char *p = next_;
    if (*p == '-') p++;
    if (!isDigit(*p)) invalid();
    while (isDigit(*p)) p++;
    bool isReal = false;
    if (*p == '.' && isDigit(p[1])) {
      for (p += 2; isDigit(*p);) p++;
      isReal = true;
    }
    if (*p == 'e' || *p == 'E') {
      char *q = p + 1;
      if (*q == '+' || *q == '-') q++;
      if (isDigit(*q)) {
        while (isDigit(*q)) q++;
        p = q;
        isReal = true;
      }
    }
    // Terminated so that an out-of-range message names just the number.
    char held = *p;
    *p = 0;
    if (isReal)
      real_ = Str::parseDouble(next_);
    else
      integer_ = Str::parseLLong(next_);
    *p = held;
    return advance(p - next_, isReal ? Token::Real : Token::Integer);
  }

  [[noreturn]] void invalid() const {
    char token[2] = {*next_, 0};
    fail(start_, Str::format("invalid token '%s'", token).c_str());
  }

  char *next_;
  Position at_;
  Position start_;
  const char *text_ = nullptr;
  int64_t integer_ = 0;
  double real_ = 0;
};

// The LALR(1) automaton of the grammar
//   text:     %empty | value
//   value:    string | integer | real | true | false | null | object | array
//   object:   '{' '}' | '{' <start> members '}'
//   members:  member | members ',' member
//   member:   string <key> ':' value
//   array:    '[' ']' | '[' <start> elements ']'
//   elements: value | elements ',' value
// A state whose only action is a reduction reduces without reading the next
// token, so scalar and key events arrive before the next token is scanned; a
// state that has shifts and a reduction reduces on any token it cannot shift,
// so "{1" delivers the object start before failing. Errors are found only in
// states without a reduction, and the syntax error lists those states' shifts.
enum class State : uint8_t {
  Start,        // . text $end
  Text,         // text . $end
  Accepted,     // text $end .
  TopValue,     // text: value .
  StringValue,  // value: string .  (and likewise the other scalars)
  IntegerValue,
  RealValue,
  TrueValue,
  FalseValue,
  NullValue,
  ObjectValue,   // value: object .
  ArrayValue,    // value: array .
  ObjectOpen,    // object: '{' . '}'  |  '{' . <start> members '}'
  EmptyObject,   // object: '{' '}' .
  ObjectBody,    // object: '{' <start> . members '}'
  MemberKey,     // member: string . <key> ':' value
  KeyDelivered,  // member: string <key> . ':' value
  MemberColon,   // member: string <key> ':' . value
  MemberValue,   // member: string <key> ':' value .
  FirstMember,   // members: member .
  Members,       // object: '{' <start> members . '}'  |  members: members . ',' member
  ObjectClose,   // object: '{' <start> members '}' .
  MemberComma,   // members: members ',' . member
  NextMember,    // members: members ',' member .
  ArrayOpen,     // array: '[' . ']'  |  '[' . <start> elements ']'
  EmptyArray,    // array: '[' ']' .
  ArrayBody,     // array: '[' <start> . elements ']'
  FirstElement,  // elements: value .
  Elements,      // array: '[' <start> elements . ']'  |  elements: elements . ',' value
  ArrayClose,    // array: '[' <start> elements ']' .
  ElementComma,  // elements: elements ',' . value
  NextElement,   // elements: elements ',' value .
};
constexpr int kStateCount = static_cast<int>(State::NextElement) + 1;

enum class Symbol : uint8_t {
  Text,
  Value,
  Object,
  ObjectStart,
  Members,
  Member,
  Key,
  Array,
  ArrayStart,
  Elements,
};

enum class Rule : uint8_t {
  EmptyText,
  Text,
  String,
  Integer,
  Real,
  True,
  False,
  Null,
  ObjectValue,
  ArrayValue,
  EmptyObject,
  ObjectStart,
  Object,
  FirstMember,
  NextMember,
  Key,
  Member,
  EmptyArray,
  ArrayStart,
  Array,
  FirstElement,
  NextElement,
};

struct Production {
  Symbol lhs;
  size_t length;
};
// The symbol a rule makes and the number of states its right side pops.
constexpr Production production(Rule rule) {
  switch (rule) {
    case Rule::EmptyText:
      return {Symbol::Text, 0};
    case Rule::Text:
      return {Symbol::Text, 1};
    case Rule::String:
    case Rule::Integer:
    case Rule::Real:
    case Rule::True:
    case Rule::False:
    case Rule::Null:
    case Rule::ObjectValue:
    case Rule::ArrayValue:
      return {Symbol::Value, 1};
    case Rule::EmptyObject:
      return {Symbol::Object, 2};
    case Rule::ObjectStart:
      return {Symbol::ObjectStart, 0};
    case Rule::Object:
      return {Symbol::Object, 4};
    case Rule::FirstMember:
      return {Symbol::Members, 1};
    case Rule::NextMember:
      return {Symbol::Members, 3};
    case Rule::Key:
      return {Symbol::Key, 0};
    case Rule::Member:
      return {Symbol::Member, 4};
    case Rule::EmptyArray:
      return {Symbol::Array, 2};
    case Rule::ArrayStart:
      return {Symbol::ArrayStart, 0};
    case Rule::Array:
      return {Symbol::Array, 4};
    case Rule::FirstElement:
      return {Symbol::Elements, 1};
    case Rule::NextElement:
      return {Symbol::Elements, 3};
  }
  return {Symbol::Text, 0};  // not reached: every rule is handled above
}

constexpr std::optional<State> startOfValue(Token token) {
  switch (token) {
    case Token::String:
      return State::StringValue;
    case Token::Integer:
      return State::IntegerValue;
    case Token::Real:
      return State::RealValue;
    case Token::True:
      return State::TrueValue;
    case Token::False:
      return State::FalseValue;
    case Token::Null:
      return State::NullValue;
    case Token::LeftBrace:
      return State::ObjectOpen;
    case Token::LeftBracket:
      return State::ArrayOpen;
    default:
      return std::nullopt;
  }
}

constexpr std::optional<State> shift(State state, Token token) {
  auto on = [token](Token expected, State to) -> std::optional<State> {
    if (token == expected) return to;
    return std::nullopt;
  };
  switch (state) {
    case State::Start:
    case State::MemberColon:
    case State::ArrayBody:
    case State::ElementComma:
      return startOfValue(token);
    case State::Text:
      return on(Token::End, State::Accepted);
    case State::ObjectOpen:
      return on(Token::RightBrace, State::EmptyObject);
    case State::ObjectBody:
    case State::MemberComma:
      return on(Token::String, State::MemberKey);
    case State::KeyDelivered:
      return on(Token::Colon, State::MemberColon);
    case State::Members:
      if (token == Token::Comma) return State::MemberComma;
      return on(Token::RightBrace, State::ObjectClose);
    case State::ArrayOpen:
      return on(Token::RightBracket, State::EmptyArray);
    case State::Elements:
      if (token == Token::Comma) return State::ElementComma;
      return on(Token::RightBracket, State::ArrayClose);
    default:
      return std::nullopt;
  }
}

// The reduction a state makes on any token it does not shift.
constexpr std::optional<Rule> reduction(State state) {
  switch (state) {
    case State::Start:
      return Rule::EmptyText;
    case State::TopValue:
      return Rule::Text;
    case State::StringValue:
      return Rule::String;
    case State::IntegerValue:
      return Rule::Integer;
    case State::RealValue:
      return Rule::Real;
    case State::TrueValue:
      return Rule::True;
    case State::FalseValue:
      return Rule::False;
    case State::NullValue:
      return Rule::Null;
    case State::ObjectValue:
      return Rule::ObjectValue;
    case State::ArrayValue:
      return Rule::ArrayValue;
    case State::ObjectOpen:
      return Rule::ObjectStart;
    case State::EmptyObject:
      return Rule::EmptyObject;
    case State::MemberKey:
      return Rule::Key;
    case State::MemberValue:
      return Rule::Member;
    case State::FirstMember:
      return Rule::FirstMember;
    case State::ObjectClose:
      return Rule::Object;
    case State::NextMember:
      return Rule::NextMember;
    case State::ArrayOpen:
      return Rule::ArrayStart;
    case State::EmptyArray:
      return Rule::EmptyArray;
    case State::FirstElement:
      return Rule::FirstElement;
    case State::ArrayClose:
      return Rule::Array;
    case State::NextElement:
      return Rule::NextElement;
    default:
      return std::nullopt;
  }
}

constexpr auto kReadsToken = [] {
  std::array<bool, kStateCount> reads{};
  for (int state = 0; state < kStateCount; state++)
    for (int token = 0; token < kTokenCount; token++)
      if (shift(State(state), Token(token))) reads[state] = true;
  return reads;
}();

// The state after the symbol a reduction made, from the state it uncovered.
State go(State state, Symbol symbol) {
  switch (symbol) {
    case Symbol::Text:
      return State::Text;
    case Symbol::Value:
      switch (state) {
        case State::MemberColon:
          return State::MemberValue;
        case State::ArrayBody:
          return State::FirstElement;
        case State::ElementComma:
          return State::NextElement;
        default:
          return State::TopValue;
      }
    case Symbol::Object:
      return State::ObjectValue;
    case Symbol::ObjectStart:
      return State::ObjectBody;
    case Symbol::Members:
      return State::Members;
    case Symbol::Member:
      return state == State::MemberComma ? State::NextMember : State::FirstMember;
    case Symbol::Key:
      return State::KeyDelivered;
    case Symbol::Array:
      return State::ArrayValue;
    case Symbol::ArrayStart:
      return State::ArrayBody;
    case Symbol::Elements:
      return State::Elements;
  }
  return State::Start;  // not reached: every symbol is handled above
}

class Parser {
 public:
  Parser(char *text, JSONElement *el) : scanner_(text), el_(el) { stack_.reserve(kInitialDepth); }

  void run() {
    push(State::Start);
    Token token = Token::End;
    bool haveToken = false;
    for (;;) {
      State state = stack_.back();
      if (kReadsToken[static_cast<int>(state)]) {
        if (!haveToken) {
          token = scanner_.scan();
          haveToken = true;
        }
        if (std::optional<State> next = shift(state, token)) {
          if (*next == State::Accepted) return;
          push(*next);
          haveToken = false;
          continue;
        }
      }
      std::optional<Rule> rule = reduction(state);
      if (!rule) syntaxError(state, token);
      reduce(*rule);
    }
  }

 private:
  void push(State state) {
    stack_.push_back(state);
    if (stack_.size() >= kMaxDepth) fail(scanner_.start(), "memory exhausted");
  }

  void deliver(JSONElementType type) {
    el_->type = type;
    el_->handler(el_);
  }

  // A rule's event belongs to the token just shifted: its reduction runs
  // before the next token is read.
  void reduce(Rule rule) {
    switch (rule) {
      case Rule::String:
        el_->value.text = scanner_.text();
        deliver(JSONElementType::String);
        break;
      case Rule::Integer:
        el_->value.integer = scanner_.integer();
        deliver(JSONElementType::Integer);
        break;
      case Rule::Real:
        el_->value.real = scanner_.real();
        deliver(JSONElementType::Real);
        break;
      case Rule::True:
      case Rule::False:
        el_->value.boolean = rule == Rule::True;
        deliver(JSONElementType::Bool);
        break;
      case Rule::Null:
        deliver(JSONElementType::Null);
        break;
      case Rule::EmptyObject:
        deliver(JSONElementType::ObjectStart);
        deliver(JSONElementType::ObjectEnd);
        break;
      case Rule::ObjectStart:
        deliver(JSONElementType::ObjectStart);
        break;
      case Rule::Object:
        deliver(JSONElementType::ObjectEnd);
        break;
      case Rule::Key:
        el_->value.text = scanner_.text();
        deliver(JSONElementType::Key);
        break;
      case Rule::EmptyArray:
        deliver(JSONElementType::ArrayStart);
        deliver(JSONElementType::ArrayEnd);
        break;
      case Rule::ArrayStart:
        deliver(JSONElementType::ArrayStart);
        break;
      case Rule::Array:
        deliver(JSONElementType::ArrayEnd);
        break;
      default:
        break;
    }
    Production made = production(rule);
    stack_.resize(stack_.size() - made.length);
    push(go(stack_.back(), made.lhs));
  }

  // Names the expected tokens only when there are at most four of them.
  [[noreturn]] void syntaxError(State state, Token token) {
    std::string reason = "syntax error, unexpected ";
    reason += kTokenName[static_cast<int>(token)];
    const char *expected[4];
    int count = 0;
    for (int candidate = 0; candidate < kTokenCount; candidate++) {
      if (!shift(state, Token(candidate))) continue;
      if (count == 4) {
        count = 0;
        break;
      }
      expected[count++] = kTokenName[candidate];
    }
    for (int i = 0; i < count; i++) {
      reason += i == 0 ? ", expecting " : " or ";
      reason += expected[i];
    }
    fail(scanner_.start(), reason.c_str());
  }

  Scanner scanner_;
  JSONElement *el_;
  std::vector<State> stack_;
};

}  // namespace

void JSON::parse(const char *json, JSONElement *el) {
  ASSERT_MSG(el, "The element is missing");
  ASSERT_MSG(json, "The JSON text is missing");
  ASSERT_MSG(el->handler, "The element has no handler");
  size_t size = strlen(json) + 1;
  std::unique_ptr<char, void (*)(void *)> copy(
      static_cast<char *>(ALLOC(static_cast<int64_t>(size))), Mem::free);
  memcpy(copy.get(), json, size);
  Parser(copy.get(), el).run();
}

}  // namespace yurn
