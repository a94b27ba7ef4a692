// The update check's release list, text fetched from outside, through the
// event parser. Besides the sanitizers, checks that every failure is one of
// the parser's own, and that the events of an accepted text, written out
// again, parse to the same events.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "exceptions/Exception.hpp"
#include "json/JSON.hpp"

using yurn::JSONElement;
using yurn::JSONElementType;

namespace {

struct Event {
  JSONElementType type;
  std::string text;
  int64_t integer = 0;
  double real = 0;
  bool boolean = false;

  bool operator==(const Event &other) const {
    return type == other.type && text == other.text && integer == other.integer &&
           memcmp(&real, &other.real, sizeof real) == 0 && boolean == other.boolean;
  }
};

void record(JSONElement *el) {
  Event event{el->type, {}};
  switch (el->type) {
    case JSONElementType::Key:
    case JSONElementType::String:
      event.text = el->value.text;
      break;
    case JSONElementType::Integer:
      event.integer = el->value.integer;
      break;
    case JSONElementType::Real:
      event.real = el->value.real;
      break;
    case JSONElementType::Bool:
      event.boolean = el->value.boolean;
      break;
    default:
      break;
  }
  static_cast<std::vector<Event> *>(el->data)->push_back(std::move(event));
}

// Parses text; false when the parser refused it with one of its own errors.
bool parse(const char *text, std::vector<Event> &events) {
  JSONElement el;
  el.data = &events;
  el.handler = record;
  try {
    yurn::JSON::parse(text, &el);
    return true;
  } catch (const yurn::AssertException &e) {
    if (strncmp(e.message(), "JSON error at line ", 19) != 0 || strlen(e.message()) > 255)
      __builtin_trap();
  } catch (const yurn::NumberFormatException &e) {
    if (strncmp(e.message(), "For input string ", 17) != 0) __builtin_trap();
  }
  return false;
}

// The events as text again; traps on brackets that do not nest.
std::string write(const std::vector<Event> &events) {
  std::string out;
  std::vector<bool> first;  // per open bracket: nothing written inside yet
  bool afterKey = false;
  for (const Event &e : events) {
    bool closes = e.type == JSONElementType::ObjectEnd || e.type == JSONElementType::ArrayEnd;
    if (!closes && !afterKey && !first.empty()) {
      if (!first.back()) out += ',';
      first.back() = false;
    }
    afterKey = false;
    char number[64];
    switch (e.type) {
      case JSONElementType::Key:
        out += '"' + e.text + "\":";
        afterKey = true;
        break;
      case JSONElementType::String:
        out += '"' + e.text + '"';
        break;
      case JSONElementType::Integer:
        snprintf(number, sizeof number, "%lld", static_cast<long long>(e.integer));
        out += number;
        break;
      case JSONElementType::Real:
        // Always with an exponent, so that it reads back as a real.
        snprintf(number, sizeof number, "%.17e", e.real);
        out += number;
        break;
      case JSONElementType::Bool:
        out += e.boolean ? "true" : "false";
        break;
      case JSONElementType::Null:
        out += "null";
        break;
      case JSONElementType::ObjectStart:
      case JSONElementType::ArrayStart:
        out += e.type == JSONElementType::ObjectStart ? '{' : '[';
        first.push_back(true);
        break;
      case JSONElementType::ObjectEnd:
      case JSONElementType::ArrayEnd:
        if (first.empty()) __builtin_trap();
        out += e.type == JSONElementType::ObjectEnd ? '}' : ']';
        first.pop_back();
        break;
    }
  }
  if (!first.empty() || afterKey) __builtin_trap();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Exactly the input and its terminating NUL, so that any read past the end
  // shows.
  auto text = std::make_unique<char[]>(size + 1);
  memcpy(text.get(), data, size);
  text[size] = 0;

  std::vector<Event> events;
  if (!parse(text.get(), events)) return 0;
  std::vector<Event> again;
  if (!parse(write(events).c_str(), again) || again != events) __builtin_trap();
  return 0;
}
