// Agents' status reports and XMPP replies, documents from outside, through the
// XML event parser. Besides the sanitizers, checks that every failure is one
// of the parser's own, that a document read from a stream gives the events
// and errors of the same bytes read from memory, and that the events of an
// accepted document, written out again, parse to the same events.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exceptions/Exception.hpp"
#include "io/InputStream.hpp"
#include "xml/XMLParser.hpp"

using yurn::XMLParser;

namespace {

struct Event {
  bool start;
  std::string name;
  std::vector<std::string> attributes;  // name, value, name, value, ...
  std::optional<std::string> text;

  bool operator==(const Event &) const = default;
};

struct Outcome {
  std::vector<Event> events;
  bool parsed = false;
  std::string error;      // the error handler's message without its frame
  std::string exception;  // the message of an exception out of parse

  bool operator==(const Outcome &) const = default;
};

constexpr const char kFrame[] = "Parse error at line [";
constexpr const char kAttributeLimit[] =
    "XMLParser: Element attribute table size exceeded. The maximum number of attributes in a "
    "<tag> is 65";

// Parses with the handlers filling outcome, which must be the parser's user
// data.
void run(XMLParser &parser, Outcome &outcome) {
  parser.setStartElementHandler(
      [](const char *name, const char *const *attributes, const char *text, void *data) {
        Event event{true, name, {}, std::nullopt};
        int count = 0;
        for (; attributes[count]; count++) event.attributes.push_back(attributes[count]);
        if (count % 2 != 0 || count > 2 * XMLParser::kMaxAttributes) __builtin_trap();
        if (text) event.text = text;
        static_cast<Outcome *>(data)->events.push_back(std::move(event));
      });
  parser.setEndElementHandler([](const char *name, void *data) {
    static_cast<Outcome *>(data)->events.push_back(Event{false, name, {}, std::nullopt});
  });
  parser.setErrorHandler([](const char *message, void *data) {
    auto &outcome = *static_cast<Outcome *>(data);
    // Once, in the frame, within the limit. The reason follows the last
    // "\" -- ", as the context may hold one and no reason does.
    std::string text = message;
    if (!outcome.error.empty() || text.rfind(kFrame, 0) != 0 ||
        text.size() > XMLParser::kMessageLimit)
      __builtin_trap();
    size_t reason = text.rfind("\" -- ");
    if (reason == std::string::npos) __builtin_trap();
    outcome.error = text.substr(reason + 5);
  });
  try {
    outcome.parsed = parser.parse();
  } catch (const yurn::AssertException &e) {
    if (strcmp(e.message(), kAttributeLimit) != 0) __builtin_trap();
    outcome.exception = e.message();
  }
  if (outcome.parsed != (outcome.error.empty() && outcome.exception.empty())) __builtin_trap();
}

Outcome parseBuffer(const char *xml) {
  Outcome outcome;
  run(*XMLParser::createFromBuffer(xml, &outcome), outcome);
  return outcome;
}

Outcome parseStream(const uint8_t *data, size_t size) {
  int fd = memfd_create("xml", MFD_CLOEXEC);
  if (fd < 0 || (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) ||
      lseek(fd, 0, SEEK_SET) != 0)
    __builtin_trap();
  Outcome outcome;
  {
    yurn::InputStream stream(fd);
    run(*XMLParser::createFromStream(&stream, &outcome), outcome);
  }
  close(fd);
  return outcome;
}

// A value that unquotes and decodes to value.
std::string quoted(const std::string &value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '&')
      out += "&amp;";
    else if (c == '"')
      out += "&quot;";
    else if (c == '\'')
      out += "&apos;";
    else
      out += c;
  }
  return out + "\"";
}

// The events as a document. Names follow a blank so that none is read as
// the start of a comment or declaration; a text that holds "<" or is empty
// goes as CDATA.
std::string write(const std::vector<Event> &events) {
  std::string out;
  for (const Event &e : events) {
    if (!e.start) {
      out += "</ " + e.name + ">";
      continue;
    }
    out += "< " + e.name;
    for (size_t i = 0; i < e.attributes.size(); i += 2)
      out += " " + e.attributes[i] + "=" + quoted(e.attributes[i + 1]);
    out += ">";
    if (e.text) {
      if (e.text->empty())
        out += "<![CDATA[ ]]>";
      else if (e.text->find('<') != std::string::npos)
        out += "<![CDATA[" + *e.text + "]]>";
      else
        out += *e.text;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Exactly the input and its terminating NUL, so that any read past the end
  // shows.
  auto text = std::make_unique<char[]>(size + 1);
  memcpy(text.get(), data, size);
  text[size] = 0;

  Outcome outcome = parseBuffer(text.get());
  // A NUL byte ends a text, but is a byte of a stream.
  if (memchr(data, 0, size) == nullptr && !(parseStream(data, size) == outcome)) __builtin_trap();
  if (outcome.parsed) {
    Outcome again = parseBuffer(write(outcome.events).c_str());
    if (!again.parsed || again.events != outcome.events) __builtin_trap();
  }
  return 0;
}
