/*
 * Feeds JSON texts to JSON::parse and checks what comes out: the events handed to the element's
 * handler and the message of an exception. The table and nesting tests go through parse, which
 * points the element's data at a string, lets record append each event to it, and returns it with
 * the message caught, so events delivered before an error can be compared too. The later tests set
 * handlers of their own, to look at pointers and values while parsing is under way or to raise
 * from inside a handler.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "exceptions/Exception.hpp"
#include "json/JSON.hpp"

using namespace yurn;
using ::testing::HasSubstr;
using yurn::test::messageOf;

namespace {

// Appends one event to the string in el->data: its type number, and for the
// types that set a value, the value in parentheses, as in "0(a)" or "1(42)".
void record(JSONElement *el) {
  auto &events = *static_cast<std::string *>(el->data);
  // The blank goes before an event, not after it, so the string never ends in one; the size check
  // in the nesting test counts on that.
  if (!events.empty()) events += ' ';
  events += std::to_string(static_cast<int>(el->type));
  char value[64];
  switch (el->type) {
    case JSONElementType::Key:
    case JSONElementType::String:
      events += std::string("(") + el->value.text + ")";
      return;
    case JSONElementType::Integer:
      snprintf(value, sizeof value, "(%" PRId64 ")", el->value.integer);
      break;
    case JSONElementType::Real:
      // %g keeps six significant digits and drops trailing zeros, so 2.50 is recorded as 2.5 and
      // 1E+05 as 100000.
      snprintf(value, sizeof value, "(%g)", el->value.real);
      break;
    case JSONElementType::Bool:
      snprintf(value, sizeof value, "(%s)", el->value.boolean ? "true" : "false");
      break;
    default:
      // Null and the opening and closing events carry no value; leaving here keeps the unfilled
      // buffer out of the string.
      return;
  }
  events += value;
}

// Both fields can be filled at once: for [1,] events is "8 1(1)" and error tells of the bracket
// that followed.
struct Outcome {
  std::string events;
  std::string error;  // the AssertException's message, "" when none was raised
};

// E is the exception type turned into a message; an exception of an unrelated type leaves parse
// and fails the calling test.
template <typename E = AssertException>
Outcome parse(const std::string &json) {
  Outcome outcome;
  JSONElement el;
  el.data = &outcome.events;
  el.handler = record;
  try {
    JSON::parse(json.c_str(), &el);
  } catch (const E &e) {
    outcome.error = e.message();
  }
  return outcome;
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Event numbers are the values of JSONElementType as record prints them: 6 and 7 enclose an
// object, 8 and 9 an array, 0 is a key. Columns count from 1 and start again after a newline: in
// {"a" 1} the integer stands in column 6, so that is where the missing colon is reported.
TEST(JSONTest, DeliversEventsInDocumentOrderAndReportsErrorsWhereTheTokenBegins) {
  struct Case {
    const char *json;
    const char *events;
    const char *error;
  } cases[] = {
      {"", "", ""},
      {" \t\r\n\n ", "", ""},
      {"42", "1(42)", ""},
      {"-0", "1(0)", ""},
      {"007", "1(7)", ""},
      {"-9223372036854775808", "1(-9223372036854775808)", ""},
      {"1E+05", "2(100000)", ""},
      {"-1.5e-3", "2(-0.0015)", ""},
      {"2.50", "2(2.5)", ""},
      {"\"x\"", "3(x)", ""},
      {"true", "4(true)", ""},
      {"false", "4(false)", ""},
      {"null", "5", ""},
      {"{}", "6 7", ""},
      {"[]", "8 9", ""},
      {"[[]]", "8 8 9 9", ""},
      {"{\"a\":[1,2.5]}", "6 0(a) 8 1(1) 2(2.5) 9 7", ""},
      {"{\"a\":{},\"b\":[true,null],\"c\":\"d\"}", "6 0(a) 6 7 0(b) 8 4(true) 5 9 0(c) 3(d) 7", ""},
      {" { \"\" : [ ] }\n", "6 0() 8 9 7", ""},
      // Escapes are checked, not decoded.
      {"{\"a\\\"b\":1}", "6 0(a\\\"b) 1(1) 7", ""},
      {"[\"\\u00e9\\uABCD\\n\\/\\\\\\b\\f\\r\\t\"]", "8 3(\\u00e9\\uABCD\\n\\/\\\\\\b\\f\\r\\t) 9",
       ""},

      // Syntax errors name the expected tokens only when there are at most four.
      {"[1,]", "8 1(1)", "JSON error at line 1, column 4 -- syntax error, unexpected ']'"},
      {"[", "8", "JSON error at line 1, column 2 -- syntax error, unexpected $end"},
      {"{\"a\":", "6 0(a)", "JSON error at line 1, column 6 -- syntax error, unexpected $end"},
      {"1 2", "1(1)",
       "JSON error at line 1, column 3 -- syntax error, unexpected integer, expecting $end"},
      {"}", "", "JSON error at line 1, column 1 -- syntax error, unexpected '}', expecting $end"},
      {"[]]", "8 9",
       "JSON error at line 1, column 3 -- syntax error, unexpected ']', expecting $end"},
      {"{\"a\" 1}", "6 0(a)",
       "JSON error at line 1, column 6 -- syntax error, unexpected integer, expecting ':'"},
      {"{1:2}", "6",
       "JSON error at line 1, column 2 -- syntax error, unexpected integer, expecting string"},
      {"{", "6",
       "JSON error at line 1, column 2 -- syntax error, unexpected $end, expecting string"},
      {"{\"a\":1,}", "6 0(a) 1(1)",
       "JSON error at line 1, column 8 -- syntax error, unexpected '}', expecting string"},
      {"{\"a\":1 \"b\":2}", "6 0(a) 1(1)",
       "JSON error at line 1, column 8 -- syntax error, unexpected string, expecting '}' or ','"},
      {"[1 2]", "8 1(1)",
       "JSON error at line 1, column 4 -- syntax error, unexpected integer, expecting ',' or "
       "']'"},
      {"[1", "8 1(1)",
       "JSON error at line 1, column 3 -- syntax error, unexpected $end, expecting ',' or ']'"},
      {"{\n\"a\": 1,\n  \"b\" 2}", "6 0(a) 1(1) 0(b)",
       "JSON error at line 3, column 7 -- syntax error, unexpected integer, expecting ':'"},
      {"[1,\r\t2\n\n", "8 1(1) 1(2)",
       "JSON error at line 3, column 1 -- syntax error, unexpected $end, expecting ',' or ']'"},

      // A character that begins no token, reported before the events the
      // token would have allowed.
      {"[\"caf\xc3\xa9\"]", "", "JSON error at line 1, column 2 -- invalid token '\"'"},
      {"[\"caf\\u00e9\"]", "8 3(caf\\u00e9) 9", ""},
      {"\"a\\x\"", "", "JSON error at line 1, column 1 -- invalid token '\"'"},
      {"\"\\u12G4\"", "", "JSON error at line 1, column 1 -- invalid token '\"'"},
      {"\"tab\there\"", "", "JSON error at line 1, column 1 -- invalid token '\"'"},
      {"\"open", "", "JSON error at line 1, column 1 -- invalid token '\"'"},
      {"{\"a\"\x7f", "6 0(a)", "JSON error at line 1, column 5 -- invalid token '\x7f'"},
      {"tru", "", "JSON error at line 1, column 1 -- invalid token 't'"},
      {"TRUE", "", "JSON error at line 1, column 1 -- invalid token 'T'"},
      {"nulll", "5", "JSON error at line 1, column 5 -- invalid token 'l'"},
      {"+1", "", "JSON error at line 1, column 1 -- invalid token '+'"},
      {".5", "", "JSON error at line 1, column 1 -- invalid token '.'"},
      {"1.", "1(1)", "JSON error at line 1, column 2 -- invalid token '.'"},
      {"1e", "1(1)", "JSON error at line 1, column 2 -- invalid token 'e'"},
      {"[-]", "", "JSON error at line 1, column 2 -- invalid token '-'"},
      {"[\f1]", "", "JSON error at line 1, column 2 -- invalid token '\f'"},
      {"\n\n  \v", "", "JSON error at line 3, column 3 -- invalid token '\v'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    Outcome outcome = parse(c.json);
    EXPECT_EQ(outcome.events, c.events);
    EXPECT_EQ(outcome.error, c.error);
  }
}

// The integers lie one step outside the range of int64_t at either end; -9223372036854775808
// itself is accepted in the table above. 1e999 is beyond the largest double.
TEST(JSONTest, NumbersOutOfRangeRaiseNumberFormatExceptionNamingTheNumber) {
  struct Case {
    const char *json;
    const char *events;
    const char *error;
  } cases[] = {
      {"9223372036854775808", "", "For input string 9223372036854775808"},
      {"[1,-9223372036854775809]", "8 1(1)", "For input string -9223372036854775809"},
      {"{\"a\":1e999}", "6 0(a)", "For input string 1e999"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    // Asks for NumberFormatException by type. Its message quotes the number as written and gives
    // no line or column.
    Outcome outcome = parse<NumberFormatException>(c.json);
    EXPECT_EQ(outcome.events, c.events);
    EXPECT_EQ(outcome.error, c.error);
  }
}

// Each call mends just the fault the one before was reported for, so the message shows which check
// comes first: element, then text, then handler.
TEST(JSONTest, PreconditionsAreCheckedInOrder) {
  JSONElement el;
  EXPECT_THAT(messageOf([] { JSON::parse(nullptr, nullptr); }), HasSubstr("element"));
  EXPECT_THAT(messageOf([&] { JSON::parse(nullptr, &el); }), HasSubstr("JSON text"));
  EXPECT_THAT(messageOf([&] { JSON::parse("1", &el); }), HasSubstr("no handler"));
}

TEST(JSONTest, NestingBeyondTheStackIsMemoryExhausted) {
  // Each level takes two stack entries; the stack holds 9999.
  EXPECT_EQ(parse(nested(4999)).error, "");
  Outcome outcome = parse(nested(5000));
  EXPECT_EQ(outcome.error, "JSON error at line 1, column 5000 -- memory exhausted");
  // 4999 events of "8 " less the last blank make 9997 characters: the bracket that overflows the
  // stack gives no event.
  EXPECT_EQ(outcome.events.size(), std::string("8 ").size() * 4999 - 1);
  EXPECT_EQ(parse(std::string(100000, '[')).error,
            "JSON error at line 1, column 5000 -- memory exhausted");
}

// A handler may keep a text's pointer until parse returns: later tokens must
// not overwrite it.
TEST(JSONTest, TextsStayValidUntilParseReturns) {
  std::vector<const char *> texts;
  std::vector<std::string> atEnd;
  JSONElement el;
  el.handler = [&](JSONElement *e) {
    if (e->type == JSONElementType::Key || e->type == JSONElementType::String)
      texts.push_back(e->value.text);
    // ObjectEnd is the last event of this text, so the copies are made after every value was read
    // but before parse returns and the pointers lapse.
    if (e->type == JSONElementType::ObjectEnd) atEnd.assign(texts.begin(), texts.end());
  };
  JSON::parse("{\"a\":1,\"bb\":[2,\"c\"],\"ddd\":true}", &el);
  EXPECT_EQ(atEnd, (std::vector<std::string>{"a", "bb", "c", "ddd"}));
}

// The start of the array still shows the -1 set beforehand; null and the end of the array show the
// 7 left by the integer. A handler must therefore look at the type before the value.
TEST(JSONTest, EventsWithoutValueLeaveTheValueAsItWas) {
  std::vector<int64_t> values;
  JSONElement el;
  el.value.integer = -1;
  el.handler = [&](JSONElement *e) { values.push_back(e->value.integer); };
  JSON::parse("[7,null]", &el);
  EXPECT_EQ(values, (std::vector<int64_t>{-1, 7, 7, 7}));
}

// The first call is for the opening bracket, the second for the integer 1; a count that stays at 2
// shows that no event follows the exception, not even the end of the array.
TEST(JSONTest, HandlerExceptionLeavesParseAfterTheEventsBeforeIt) {
  int calls = 0;
  JSONElement el;
  el.handler = [&](JSONElement *) {
    if (++calls == 2) THROW(IOException, "stop");
  };
  EXPECT_EQ(messageOf<IOException>([&] { JSON::parse("[1,2,3]", &el); }), "stop");
  EXPECT_EQ(calls, 2);
}

}  // namespace
