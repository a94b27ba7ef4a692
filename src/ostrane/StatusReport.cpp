/*
 * Turns one XML status report from an agent into changes on the host, service, group and event
 * records that a CollectorState holds. StatusReport::read brings the text to UTF-8 and parses it,
 * and the parser's events drive a ReportReader, a state machine whose tables list the child
 * elements known in a state. A known child either enters a state of its own or runs a small leaf
 * function on its text. The root element has to come first, since it finds or creates the host
 * that the other handlers write to; service and group elements likewise set the current object for
 * the leaves inside them. Work that needs several leaves together, such as counters, averages and
 * an event's effect on the host, waits for the end tag.
 */
#include "ostrane/StatusReport.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/Config.hpp"
#include "core/Name.hpp"
#include "core/String.hpp"
#include "exceptions/Exception.hpp"
#include "log/Error.hpp"
#include "runtime/Runtime.hpp"
#include "util/Str.hpp"
#include "xml/XMLParser.hpp"

namespace ostrane {

// Sets the receive time and the time frames derived from it together, so that the samples of one
// report share both. It has to run before the reading, which stamps statistics, new hosts and
// status changes with now and checks event times against it.
void CollectorState::receivedAt(std::int64_t time) {
  now = time;
  timeframes = StatisticsAggregate::timeframes(time);
}

namespace {
// A missing text and an empty one count alike; leaves that use this keep the stored value when the
// element has no content.
bool empty(const char *text) { return text == nullptr || *text == '\0'; }
}  // namespace

// The reading of one document: the handlers of the parser's events over the
// state record of the request.
class ReportReader {
 public:
  // Holds references only, so both objects must outlive the reader. One reader serves one
  // document: marked_, cuts_ and namedGroups_ are not reset anywhere.
  ReportReader(StatusReport &report, CollectorState &state) : report_(report), s_(state) {}

  void startElement(const char *tag, const char *const *attributes, const char *text);
  void endElement(const char *tag);
  void endDocument();

  // What a leaf element does with its text and attributes.
  using Leaf = void (*)(ReportReader &, const char *text, const char *const *attributes);
  // A child element known in a state: a container entering its state, or a
  // leaf.
  struct Child {
    const char *name;
    ReaderState enter;  // Start for a leaf
    // Null for a container. startElement chooses between running a leaf and entering a state by
    // this pointer, not by enter.
    Leaf leaf;
  };
  // Each state's parent, the end tag that returns to it, and its children.
  struct StateInfo {
    // An end tag other than this one is ignored in the state, which is how leaves and unknown
    // elements close without changing it. Start, Done and Tavro are treated apart in endElement
    // and do not use it.
    const char *closer;
    ReaderState parent;
    std::span<const Child> children;
  };
  static const StateInfo &info(ReaderState state);

  // Valid only once documentElement has set the host.
  HostObject &host() { return *s_.host; }
  // Valid only after beginService; it goes on pointing to the last service after that element has
  // closed.
  ServiceObject &service() { return *s_.service; }
  CollectorState &state() { return s_; }
  // The name is cut before the lookup, so names that differ only beyond kNameLength share one id.
  std::int64_t nameId(std::string_view name) {
    return report_.names_.id(cut(name, StatusReport::kNameLength, "name"));
  }
  // text, cut to at most limit bytes on a character boundary; a cut is
  // logged as one of what.
  std::string_view cut(std::string_view text, std::size_t limit, const char *what);
  // A host text field takes text (cut to kTextLength) when it differs.
  void replace(std::string &field, const char *text, const char *what);
  // A time of the agent, clamped into the epoch's range.
  std::int64_t time(const char *text, const char *what);
  // A count the reader adds up, clamped so that sums cannot overflow.
  std::int64_t count(const char *text, const char *what);
  // Logs what the reader changed or left out of the report.
  void note(const char *format, ...) __attribute__((format(printf, 2, 3)));
  // The attribute's value, its references decoded as in texts.
  std::optional<std::string> attribute(const char *name, const char *const *attributes);
  // Depends on the type leaf having run: a report has to give a service's type before its read and
  // write elements. Until then a known service answers with the type it had before.
  bool isProcess() const { return s_.service->type == Config::ServiceType::Process; }

  // Statistics of the current service, stamped with the receive time.
  void sample(int type, const char *text, std::string_view descriptor = {}) {
    // Aggregates take the time frames, while the other kinds below are stamped with the receive
    // time alone.
    s_.service->setAggregate(type, cut(descriptor, StatusReport::kTextLength, "descriptor"),
                             s_.timeframes, yurn::Str::parseDouble(text));
  }
  void integer(int type, const char *text, std::string_view descriptor = {}) {
    s_.service->setInt(type, cut(descriptor, StatusReport::kTextLength, "descriptor"), s_.now,
                       yurn::Str::parseInt(text));
  }
  void llong(int type, const char *text) {
    s_.service->setLLong(type, {}, s_.now, yurn::Str::parseLLong(text));
  }
  void real(int type, const char *text) {
    s_.service->setFloat(type, {}, s_.now, yurn::Str::parseFloat(text));
  }
  void dbl(int type, const char *text) {
    s_.service->setDouble(type, {}, s_.now, yurn::Str::parseDouble(text));
  }
  void string(int type, const char *text, std::string_view descriptor = {},
              std::size_t limit = StatusReport::kTextLength) {
    // A null text is stored as an empty string. The descriptor and the text are cut separately,
    // and only the text's limit can be chosen by the caller.
    s_.service->setString(type, cut(descriptor, StatusReport::kTextLength, "descriptor"), s_.now,
                          cut(text ? text : "", limit, "text"));
  }

 private:
  void documentElement(const char *const *attributes);
  void enter(ReaderState next, const char *const *attributes);
  void leave(ReaderState left);
  void beginServices();
  void beginService(const char *const *attributes);
  void beginServiceGroup(const char *const *attributes);
  void endService();
  void endEvent();

  StatusReport &report_;
  // Owned by the caller, and where the result of the reading is left: host, event, credentials,
  // host groups and the mark that something changed.
  CollectorState &s_;
  // The element's text as the handlers get it: references decoded, cut.
  std::string text_;
  // The groups this report named, and whether its services were marked
  // for a new incarnation already.
  std::unordered_set<std::int64_t> namedGroups_;
  bool marked_ = false;
  // Counts every note asked for, including those no longer logged.
  int cuts_ = 0;
  // The agent id of the document element, for the log before a host is
  // found.
  std::string agent_;
};

namespace {

using R = ReportReader;
using S = ReaderState;
namespace Str = yurn::Str;

// A bit of its own beside the others: endEvent tests it in an event's id, and endService masks it
// out of a service's status. A status of 0x10000 therefore counts as up, one of 0x10200 as down.
constexpr int kInstanceEvent = 0x10000;
// Statistics types the reader writes outside the tables below.
constexpr int kFilesystemServiceTime = 66;
constexpr int kIpAddressChange = 79;

// The cast keeps bytes from 0x80 up from reaching tolower as negative values, which is undefined.
// In the "C" locale only ASCII letters change, so UTF-8 sequences come through intact.
std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Service groups are looked up in this form, so "WEB servers" and "web Servers" both become "Web
// servers" and name one group. Services are looked up in lower case instead.
std::string capitalised(std::string_view text) {
  std::string name = lowerCase(text);
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

// Times an agent reports lie between the epoch and the end of year 9999,
// which every date format of the pages can show; an event's time at most a
// day past the receive time, allowing for the agent's clock.
constexpr std::int64_t kLatestTime = 253402300799;
constexpr std::int64_t kEventClockSkew = 86400;
// Counts that are summed: up to 2^53, exact in a double, so that the sum of
// two never overflows.
constexpr std::int64_t kLargestCount = std::int64_t{1} << 53;
// Cuts logged for one report; the rest are counted only.
constexpr int kLoggedCuts = 8;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Writes c as one to four bytes of UTF-8. The caller has to keep surrogates and values above
// 0x10FFFF out, since nothing is checked here.
void appendCodePoint(std::string &out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC, for example: 0x20AC >> 12 is 2, the middle six bits are 2 and the last six are 0x2C,
    // giving the bytes E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The length of the well-formed UTF-8 character at text[at], 0 when the
// bytes there are none (overlong forms and surrogates included).
std::size_t utf8Length(std::string_view text, std::size_t at) {
  // Plain char may be signed, and the comparisons below need values from 0 to 255.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = byte(at);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  // The range allowed for the second byte. Four lead bytes narrow it, and that alone rules out
  // long overlong forms, surrogates and values past the last code point.
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII; 80 to BF are
  // continuation bytes and begin nothing.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // After E0 a second byte below A0 would encode a value under U+0800, which belongs in two
    // bytes.
    if (c == 0xE0) low = 0xA0;
    // After ED a second byte above 9F would encode U+D800 to U+DFFF, the surrogates.
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // Below 90 the value would be under U+10000 and fit in three bytes.
    if (c == 0xF0) low = 0x90;
    // Above 8F the value would pass U+10FFFF.
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The length is tested first, so that a character broken off at the end of the text yields 0 and
  // is not read past the end.
  if (at + n > text.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
  // The second byte has been checked against its own range, so this starts at the third.
  for (std::size_t i = 2; i < n; i++)
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  return n;
}

// Ascii differs from Utf8 in that no byte from 0x80 up is accepted: each one becomes U+FFFD, even
// where the bytes would form a valid UTF-8 character.
enum class Encoding { Utf8, Latin1, Ascii };

// The encoding the XML declaration names; UTF-8 when it names none or one
// the reader does not know.
Encoding declaredEncoding(std::string_view xml) {
  // The declaration counts only at the very start; after a leading space or line break the
  // document is taken as UTF-8.
  if (!xml.starts_with("<?xml")) return Encoding::Utf8;
  // Without a "?>" find returns npos, and substr then takes the whole text.
  std::string_view declaration = xml.substr(0, xml.find("?>"));
  std::size_t at = declaration.find("encoding");
  if (at == std::string_view::npos) return Encoding::Utf8;
  // Either kind of quote may open the value, and the search for its end looks for the same kind.
  // encoding='ISO-8859-1' gives iso-8859-1 after lower-casing.
  at = declaration.find_first_of("\"'", at);
  if (at == std::string_view::npos) return Encoding::Utf8;
  std::size_t end = declaration.find(declaration[at], at + 1);
  if (end == std::string_view::npos) return Encoding::Utf8;
  std::string name = lowerCase(declaration.substr(at + 1, end - at - 1));
  for (const char *latin1 : {"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "latin-1", "l1"})
    if (name == latin1) return Encoding::Latin1;
  if (name == "us-ascii" || name == "ascii") return Encoding::Ascii;
  return Encoding::Utf8;
}

// The document in UTF-8, decoded as it declares unless a byte-order mark
// said UTF-8 before it; nothing when it is whole UTF-8 as it stands.
std::optional<std::string> toUtf8(std::string_view xml, bool marked) {
  const Encoding encoding = marked ? Encoding::Utf8 : declaredEncoding(xml);
  // Only UTF-8 can turn out to need no work. A document declared as Latin-1 or ASCII goes through
  // the copy below even when all its bytes are ASCII.
  if (encoding == Encoding::Utf8) {
    std::size_t at = 0;
    // Steps from character to character and stops at the first byte that begins none; at then
    // falls short of the size and the copy below repairs the text.
    for (std::size_t n; at < xml.size() && (n = utf8Length(xml, at)) != 0;) at += n;
    // Returning nothing lets read() parse the caller's buffer without a copy.
    if (at == xml.size()) return std::nullopt;
  }
  std::string out;
  // Only a guess at the growth: a Latin-1 byte from 0x80 up takes two bytes, a replaced one three,
  // and the string grows further when it must.
  out.reserve(xml.size() + xml.size() / 8);
  for (std::size_t at = 0; at < xml.size();) {
    const auto c = static_cast<unsigned char>(xml[at]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      at++;
    } else if (encoding == Encoding::Latin1) {
      // Latin-1 byte values are the Unicode code points themselves, so 0xE9 becomes U+00E9, the
      // bytes C3 A9.
      appendCodePoint(out, c);
      at++;
    } else if (std::size_t n = encoding == Encoding::Utf8 ? utf8Length(xml, at) : 0) {
      out.append(xml.substr(at, n));
      at += n;
    } else {
      // One replacement stands for one byte and the scan resumes at the next, so a bad byte does
      // not swallow what follows: FF 41 gives U+FFFD and then "A".
      out += kReplacement;
      at++;
    }
  }
  return out;
}

// text with the five predefined entities and the character references
// replaced; any other ampersand stays as it stands. A reference to no
// character (NUL, a surrogate, beyond U+10FFFF) becomes U+FFFD.
std::string decodeReferences(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  std::string out;
  out.reserve(text.size());
  // A single pass that never looks at its own output. "&amp;lt;" becomes "&lt;" and not "<", which
  // is also why a text must be decoded only once.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t semicolon = text[at] == '&' ? text.find(';', at + 1) : std::string_view::npos;
    // Longer names are no references the reader knows.
    if (semicolon == std::string_view::npos || semicolon - at > 32) {
      out += text[at++];
      continue;
    }
    std::string_view name = text.substr(at + 1, semicolon - at - 1);
    bool decoded = false;
    for (const auto &[entity, character] : kEntities)
      if (name == entity) {
        out += character;
        decoded = true;
      }
    // The size test makes name[1] readable and leaves "&#;" as it stands.
    if (!decoded && name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      // "&#x41;" leaves the digits 41 read in base 16, "&#65;" leaves 65 read in base 10, and both
      // give "A". "&#x;" leaves no digits and is not taken as a number.
      std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint32_t code = 0;
      bool number = !digits.empty();
      for (char d : digits) {
        // Setting bit 0x20 folds A to F onto a to f, so "C" and "c" both give 12. A hex letter in
        // a decimal reference gives -1, and the whole reference then stays undecoded.
        int value = std::isdigit(static_cast<unsigned char>(d))           ? d - '0'
                    : hex && std::isxdigit(static_cast<unsigned char>(d)) ? (d | 0x20) - 'a' + 10
                                                                          : -1;
        if (value < 0) number = false;
        if (!number) break;
        // Stops growing at 0x110000, one past the last code point. The largest step, 0x110000 * 16
        // + 15, fits in 32 bits, so a long row of digits cannot wrap round to a valid character.
        code = std::min<std::uint32_t>(code * (hex ? 16 : 10) + value, 0x110000);
      }
      if (number) {
        // A NUL has to go because leaves receive the text as a C string, which it would end early;
        // surrogates have no valid form in UTF-8.
        if (code == 0 || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
          out += kReplacement;
        else
          appendCodePoint(out, code);
        decoded = true;
      }
    }
    // When nothing was decoded only the ampersand is copied, not the text up to the semicolon. In
    // "a & b &lt;" the first ampersand yields the name " b &lt", which is unknown, and the scan
    // then still reaches the real reference.
    if (decoded)
      at = semicolon + 1;
    else
      out += text[at++];
  }
  return out;
}

// Adds one part to the descriptor of the current port or unix element. Prefix and suffix are
// written even when the text is null, so brackets still come out in pairs if both elements are
// there.
void appendDescriptor(R &r, const char *prefix, const char *text, const char *suffix) {
  std::string &descriptor = r.state().descriptor;
  descriptor += prefix;
  if (text) descriptor += text;
  descriptor += suffix;
}

// The unary plus turns the lambda into the plain function pointer that Leaf is, which works only
// without captures: whatever a leaf needs it must reach through r. The body is variadic so that
// commas in it do not split it into several macro arguments.
#define LEAF(...)                                              \
  +[](R &r, const char *text, const char *const *attributes) { \
    (void)r;                                                   \
    (void)text;                                                \
    (void)attributes;                                          \
    __VA_ARGS__;                                               \
  }
#define CONTAINER(tag, state) \
  Child { tag, state, nullptr }

using Child = R::Child;

// None of these elements is required. A report without services, for instance, leaves the host's
// services and their counters as they were.
const Child kTavro[] = {
    CONTAINER("platform", S::Platform),           CONTAINER("server", S::Server),
    CONTAINER("hostgroups", S::HostGroups),       CONTAINER("services", S::Services),
    CONTAINER("servicegroups", S::ServiceGroups), CONTAINER("event", S::Event)};

// These leaves overwrite the host's values without calling changed(), unlike the poll, the name
// and the address further down.
const Child kPlatform[] = {
    {"cpu", S::Start, LEAF(r.host().platformCpu = Str::parseInt(text))},
    {"name", S::Start, LEAF(r.replace(r.host().platformName, text, "platform name"))},
    {"memory", S::Start, LEAF(r.host().platformMemory = Str::parseLLong(text))},
    {"swap", S::Start, LEAF(r.host().platformSwap = Str::parseLLong(text))},
    {"release", S::Start, LEAF(r.replace(r.host().platformRelease, text, "platform release"))},
    {"version", S::Start, LEAF(r.replace(r.host().platformVersion, text, "platform version"))},
    {"machine", S::Start, LEAF(r.replace(r.host().platformMachine, text, "platform machine"))}};

const Child kServer[] = {CONTAINER("httpd", S::Httpd),
                         CONTAINER("credentials", S::Credentials),
                         // The watchdog takes the allowed delay after a
                         // start from the stored poll: a new one is written,
                         // also after a report that failed past it had
                         // taken it into memory alone.
                         {"poll", S::Start, LEAF({
                            const int poll = Str::parseInt(text);
                            if (poll == r.host().poll && poll == r.host().writtenPoll) return;
                            r.host().poll = poll;
                            r.state().changed();
                          })},
                         {"localhostname", S::Start, LEAF({
                            if (empty(text)) return;
                            std::int64_t id = r.nameId(text);
                            if (!r.host().keepName && id != r.host().nameId) {
                              // With keepName set the agent's name does not replace the stored
                              // one, and an empty element never does. A nameId still 0 at the end
                              // of the document is filled from the peer's name in endDocument.
                              r.host().nameId = id;
                              r.state().changed();
                            }
                          })},
                         {"uptime", S::Start, LEAF(r.host().agentUptime = Str::parseLLong(text))},
                         {"startdelay", S::Start, LEAF(r.host().startDelay = Str::parseInt(text))},
                         {"controlfile", S::Start, LEAF({
                            if (!empty(text)) r.host().controlFileNameId = r.nameId(text);
                          })}};

// An address equal to the stored one returns early, so the change is logged on the agent's service
// only when there is one, with the new address as its text.
const Child kHttpd[] = {{"ssl", S::Start, LEAF(r.host().sslIn = Str::parseInt(text))},
                        {"port", S::Start, LEAF(r.host().portIn = Str::parseInt(text))},
                        {"address", S::Start, LEAF({
                           if (empty(text)) return;
                           std::string address(r.cut(text, StatusReport::kTextLength, "address"));
                           if (Str::isEqual(address.c_str(), r.host().ipAddrIn.c_str())) return;
                           r.host().getTavroService().logString(kIpAddressChange, {}, r.state().now,
                                                                address);
                           r.host().ipAddrIn = address;
                           r.state().changed();
                         })}};

// Both values go to the request's state and not to the host. Only the password leaf sets the
// credentials mark, so a username alone does not count as credentials given.
const Child kCredentials[] = {
    {"username", S::Start, LEAF({
       r.state().username = r.cut(text ? text : "", StatusReport::kTextLength, "username");
     })},
    {"password", S::Start, LEAF({
       r.state().password = r.cut(text ? text : "", StatusReport::kTextLength, "password");
       r.state().credentials = true;
     })}};

// Names are collected only while membership is set, which happens when the report carries an
// incarnation other than the host's.
const Child kHostGroups[] = {{"name", S::Start, LEAF({
                                std::vector<std::string> &names = r.state().hostGroups;
                                if (!r.state().membership || empty(text)) return;
                                if (names.size() >= StatusReport::kHostGroupsPerReport) {
                                  // The list keeps the first names up to the limit and drops the
                                  // later ones. The precision in %.64s keeps one long name from
                                  // filling the note's buffer.
                                  r.note("host group %.64s left out, a report names at most %zu",
                                         text, StatusReport::kHostGroupsPerReport);
                                  return;
                                }
                                names.emplace_back(
                                    r.cut(text, StatusReport::kNameLength, "host group name"));
                              })}};

const Child kServices[] = {CONTAINER("service", S::Service)};

// The numbers are the statistics types a value is stored under. The type element has to precede
// uptime, read and write, whose leaves choose by it: a System service's uptime goes to the host
// instead of a statistic. statusModified moves only when the status passes between zero and
// non-zero, so 0 to 512 stamps it and 512 to 1 does not. A manual monitormode also sets onReboot,
// which a later onreboot element overrides.
const Child kService[] = {
    {"type", S::Start, LEAF(r.service().type = Str::parseInt(text))},
    {"status", S::Start, LEAF({
       auto status = static_cast<std::uint32_t>(Str::parseInt(text));
       ServiceObject &service = r.service();
       if ((service.status == 0) != (status == 0)) service.statusModified = r.state().now;
       service.status = status;
     })},
    {"status_hint", S::Start,
     LEAF(r.service().statusHint = static_cast<std::uint32_t>(Str::parseInt(text)))},
    {"monitor", S::Start, LEAF(r.service().monitoringState = Str::parseInt(text))},
    {"monitormode", S::Start, LEAF({
       r.service().monitoringMode = Str::parseInt(text);
       if (r.service().monitoringMode == ServiceObject::kManualMode)
         r.service().onReboot = ServiceObject::kManualMode;
     })},
    {"onreboot", S::Start, LEAF(r.service().onReboot = Str::parseInt(text))},
    {"pendingaction", S::Start, LEAF(r.service().action = Str::parseInt(text))},
    {"threads", S::Start, LEAF(r.sample(52, text))},
    {"children", S::Start, LEAF(r.sample(14, text))},
    {"fstype", S::Start, LEAF(r.string(53, text))},
    {"fsflags", S::Start, LEAF(if (!empty(text)) r.string(25, text))},
    {"mode", S::Start, LEAF(r.integer(26, text))},
    {"uid", S::Start, LEAF(r.integer(27, text))},
    {"gid", S::Start, LEAF(r.integer(28, text))},
    {"size", S::Start, LEAF(r.llong(29, text))},
    {"checksum", S::Start,
     LEAF({ r.string(32, text, r.attribute("type", attributes).value_or("")); })},
    {"pid", S::Start, LEAF(r.integer(30, text))},
    {"ppid", S::Start, LEAF(r.integer(31, text))},
    {"uptime", S::Start, LEAF({
       if (r.service().type != Config::ServiceType::System) return r.llong(34, text);
       r.host().platformUptime = Str::parseLLong(text);
     })},
    CONTAINER("system", S::System),
    CONTAINER("cpu", S::Cpu),
    CONTAINER("memory", S::Memory),
    CONTAINER("port", S::Port),
    CONTAINER("unix", S::Unix),
    CONTAINER("icmp", S::Icmp),
    CONTAINER("block", S::Block),
    CONTAINER("inode", S::Inode),
    CONTAINER("read", S::Read),
    CONTAINER("write", S::Write),
    CONTAINER("servicetime", S::ServiceTime),
    CONTAINER("program", S::Program),
    CONTAINER("every", S::Every),
    CONTAINER("link", S::Link),
    CONTAINER("timestamps", S::Timestamps)};

// The tags cpu and memory occur here and in kService as well. The current state decides which
// table is searched, so the same tag is stored under other types inside a system element.
const Child kSystem[] = {CONTAINER("load", S::SystemLoad), CONTAINER("cpu", S::SystemCpu),
                         CONTAINER("memory", S::SystemMemory), CONTAINER("swap", S::SystemSwap)};
const Child kSystemLoad[] = {{"avg01", S::Start, LEAF(r.sample(0, text))}};
const Child kSystemCpu[] = {{"user", S::Start, LEAF(r.sample(1, text))},
                            {"system", S::Start, LEAF(r.sample(2, text))},
                            {"wait", S::Start, LEAF(r.sample(3, text))}};
const Child kSystemMemory[] = {{"percent", S::Start, LEAF(r.sample(4, text))},
                               {"kilobyte", S::Start, LEAF(r.llong(5, text))}};
const Child kSystemSwap[] = {{"percent", S::Start, LEAF(r.sample(6, text))},
                             {"kilobyte", S::Start, LEAF(r.llong(7, text))}};
const Child kCpu[] = {{"percent", S::Start, LEAF(r.real(8, text))},
                      {"percenttotal", S::Start, LEAF(r.sample(9, text))}};
const Child kMemory[] = {{"percent", S::Start, LEAF(r.real(10, text))},
                         {"percenttotal", S::Start, LEAF(r.real(11, text))},
                         {"kilobyte", S::Start, LEAF(r.llong(12, text))},
                         {"kilobytetotal", S::Start, LEAF(r.sample(13, text))}};

// The leaves build the descriptor in document order, and responsetime and the certificate use it
// as it is when they are read, so they have to come last. The hostname db, port 80, request
// /index, protocol HTTP and type TCP give "db:80/index [HTTP/TCP]".
const Child kPort[] = {{"hostname", S::Start, LEAF(appendDescriptor(r, "", text, ""))},
                       {"portnumber", S::Start, LEAF(appendDescriptor(r, ":", text, ""))},
                       {"request", S::Start, LEAF(appendDescriptor(r, "", text, ""))},
                       {"protocol", S::Start, LEAF(appendDescriptor(r, " [", text, "/"))},
                       {"type", S::Start, LEAF(appendDescriptor(r, "", text, "]"))},
                       {"responsetime", S::Start, LEAF(r.sample(15, text, r.state().descriptor))},
                       CONTAINER("certificate", S::Certificate)};
// Filed under the descriptor of the enclosing port, which is still there because only the end of
// the port clears it.
const Child kCertificate[] = {{"valid", S::Start, LEAF(r.integer(75, text, r.state().descriptor))}};
// The path /tmp/a.sock and the protocol HTTP give "/tmp/a.sock [HTTP]"; as with a port, the
// response time has to follow them.
const Child kUnix[] = {{"path", S::Start, LEAF(appendDescriptor(r, "", text, ""))},
                       {"protocol", S::Start, LEAF(appendDescriptor(r, " [", text, "]"))},
                       {"responsetime", S::Start, LEAF(r.sample(16, text, r.state().descriptor))}};
const Child kIcmp[] = {{"responsetime", S::Start, LEAF(r.sample(17, text))}};
const Child kBlock[] = {{"percent", S::Start, LEAF(r.sample(18, text))},
                        {"usage", S::Start, LEAF(r.dbl(19, text))},
                        {"total", S::Start, LEAF(r.dbl(20, text))}};
const Child kInode[] = {{"percent", S::Start, LEAF(r.sample(21, text))},
                        {"usage", S::Start, LEAF(r.llong(22, text))},
                        {"total", S::Start, LEAF(r.llong(23, text))}};

// Processes have statistics types of their own for the same elements: the byte count goes to 67
// for a process and to 54 for any other service.
const Child kRead[] = {CONTAINER("bytes", S::ReadBytes),
                       CONTAINER("operations", S::ReadOperations)};
const Child kReadBytes[] = {{"count", S::Start, LEAF(r.sample(r.isProcess() ? 67 : 54, text))},
                            {"total", S::Start, LEAF(r.llong(r.isProcess() ? 68 : 55, text))}};
// The count is used twice: clamped in the state, for the average that endService works out, and as
// a sample parsed afresh from the text.
const Child kReadOperations[] = {{"count", S::Start, LEAF({
                                    r.state().readOperations = r.count(text, "read operations");
                                    r.sample(r.isProcess() ? 69 : 56, text);
                                  })},
                                 {"total", S::Start, LEAF(r.llong(r.isProcess() ? 70 : 57, text))}};
const Child kWrite[] = {CONTAINER("bytes", S::WriteBytes),
                        CONTAINER("operations", S::WriteOperations)};
const Child kWriteBytes[] = {{"count", S::Start, LEAF(r.sample(r.isProcess() ? 71 : 58, text))},
                             {"total", S::Start, LEAF(r.llong(r.isProcess() ? 72 : 59, text))}};
const Child kWriteOperations[] = {
    {"count", S::Start, LEAF({
       r.state().writeOperations = r.count(text, "write operations");
       r.sample(r.isProcess() ? 73 : 60, text);
     })},
    {"total", S::Start, LEAF(r.llong(r.isProcess() ? 74 : 61, text))}};
// Each time is stored as its own statistic and kept in the state as well, since endService needs
// the sum of all four. One that the agent leaves out counts as 0.
const Child kServiceTime[] = {{"read", S::Start, LEAF({
                                 r.real(62, text);
                                 r.state().serviceTimeRead = Str::parseFloat(text);
                               })},
                              {"write", S::Start, LEAF({
                                 r.real(63, text);
                                 r.state().serviceTimeWrite = Str::parseFloat(text);
                               })},
                              {"wait", S::Start, LEAF({
                                 r.real(64, text);
                                 r.state().serviceTimeWait = Str::parseFloat(text);
                               })},
                              {"run", S::Start, LEAF({
                                 r.real(65, text);
                                 r.state().serviceTimeRun = Str::parseFloat(text);
                               })}};

// The output passes the message limit in place of string()'s default, so it is not cut to
// kTextLength.
const Child kProgram[] = {
    {"status", S::Start, LEAF(r.integer(24, text))},
    {"output", S::Start, LEAF(r.string(35, text, {}, StatusReport::kMessageLength))}};
// The type has to come first, as the other leaves look at it: counter and number are taken only
// for cycles, cron only for the two cron types, and the rest is ignored without a note.
const Child kEvery[] = {
    {"type", S::Start, LEAF(r.service().everyType = Str::parseInt(text))},
    {"counter", S::Start, LEAF({
       if (r.service().everyType == ServiceObject::kEveryCycles)
         r.service().everyCycleCounter = Str::parseInt(text);
     })},
    {"number", S::Start, LEAF({
       if (r.service().everyType == ServiceObject::kEveryCycles)
         r.service().everyCycleNumber = Str::parseInt(text);
     })},
    {"cron", S::Start, LEAF({
       int type = r.service().everyType;
       if (type == ServiceObject::kEveryCron || type == ServiceObject::kNotEveryCron)
         r.replace(r.service().everyCron, text, "cron");
     })}};

// In both directions the current bytes and packets are aggregated over the time frames, while
// errors and totals are kept as plain numbers.
const Child kLink[] = {{"state", S::Start, LEAF(r.integer(36, text))},
                       {"speed", S::Start, LEAF(r.llong(37, text))},
                       {"duplex", S::Start, LEAF(r.integer(38, text))},
                       CONTAINER("download", S::Download),
                       CONTAINER("upload", S::Upload)};
const Child kDownload[] = {CONTAINER("bytes", S::DownloadBytes),
                           CONTAINER("packets", S::DownloadPackets),
                           CONTAINER("errors", S::DownloadErrors)};
const Child kDownloadBytes[] = {{"now", S::Start, LEAF(r.sample(39, text))},
                                {"total", S::Start, LEAF(r.llong(40, text))}};
const Child kDownloadPackets[] = {{"now", S::Start, LEAF(r.sample(41, text))},
                                  {"total", S::Start, LEAF(r.llong(42, text))}};
const Child kDownloadErrors[] = {{"now", S::Start, LEAF(r.llong(43, text))},
                                 {"total", S::Start, LEAF(r.llong(44, text))}};
const Child kUpload[] = {CONTAINER("bytes", S::UploadBytes), CONTAINER("packets", S::UploadPackets),
                         CONTAINER("errors", S::UploadErrors)};
const Child kUploadBytes[] = {{"now", S::Start, LEAF(r.sample(45, text))},
                              {"total", S::Start, LEAF(r.llong(46, text))}};
const Child kUploadPackets[] = {{"now", S::Start, LEAF(r.sample(47, text))},
                                {"total", S::Start, LEAF(r.llong(48, text))}};
const Child kUploadErrors[] = {{"now", S::Start, LEAF(r.llong(49, text))},
                               {"total", S::Start, LEAF(r.llong(50, text))}};
// These call setLLong themselves because r.llong would store the parsed number without the
// clamping that r.time does.
const Child kTimestamps[] = {
    {"access", S::Start, LEAF(r.service().setLLong(76, {}, r.state().now, r.time(text, "access")))},
    {"change", S::Start, LEAF(r.service().setLLong(77, {}, r.state().now, r.time(text, "change")))},
    {"modify", S::Start,
     LEAF(r.service().setLLong(78, {}, r.state().now, r.time(text, "modification")))}};

const Child kServiceGroups[] = {CONTAINER("servicegroup", S::ServiceGroup)};
// A member is named in lower case, as beginService does it, so that both get the same name id. The
// service itself need not have been read yet, since only its id is put into the group.
const Child kServiceGroup[] = {{"service", S::Start, LEAF({
                                  if (empty(text)) return;
                                  r.state().serviceGroup->members.put(
                                      static_cast<std::uint64_t>(r.nameId(lowerCase(text))));
                                })}};

// The message is not cut here because startElement has already limited it to kMessageLength. A
// missing service name gives the id 0, and microseconds outside 0 to 999999 become 0.
const Child kEvent[] = {
    {"message", S::Start, LEAF(r.state().event.message = text ? text : "")},
    {"id", S::Start, LEAF(r.state().event.id = static_cast<std::uint32_t>(Str::parseInt(text)))},
    {"service", S::Start,
     LEAF({ r.state().event.serviceNameId = empty(text) ? 0 : r.nameId(lowerCase(text)); })},
    {"action", S::Start, LEAF(r.state().event.action = Str::parseInt(text))},
    {"collected_sec", S::Start, LEAF({
       // A time the agent's clock cannot have given is the receive time.
       std::int64_t sec = Str::parseLLong(text);
       r.state().event.agentSec.reset();
       if (sec < 0 || sec > r.state().now + kEventClockSkew) {
         // With a receive time of 1000000, times up to 1086400 are kept; 1086401 or -1 is replaced
         // by 1000000, and agentSec holds what the agent sent.
         r.note("event time %lld out of range, taken as the receive time",
                static_cast<long long>(sec));
         // Sent again, the event is told by the agent's time.
         r.state().event.agentSec = sec;
         // Has to follow the line above, which still needs the agent's own value.
         sec = r.state().now;
       }
       r.state().event.collectedSec = sec;
     })},
    {"collected_usec", S::Start, LEAF({
       std::int64_t usec = Str::parseLLong(text);
       r.state().event.collectedUsec = usec >= 0 && usec < 1000000 ? usec : 0;
     })},
    {"state", S::Start, LEAF(r.state().event.state = Str::parseInt(text))},
    {"type", S::Start, LEAF(r.state().event.serviceType = Str::parseInt(text))}};

#undef LEAF
#undef CONTAINER

// Indexed by ReaderState.
const std::array<R::StateInfo, static_cast<int>(S::Last) + 1> kStates = {{
    {"", S::Start, {}},                                 // Start
    {"", S::Done, {}},                                  // Done
    {"tavro", S::Done, kTavro},                         // Tavro
    {"platform", S::Tavro, kPlatform},                  // Platform
    {"server", S::Tavro, kServer},                      // Server
    {"httpd", S::Server, kHttpd},                       // Httpd
    {"service", S::Services, kService},                 // Service
    {"services", S::Tavro, kServices},                  // Services
    {"servicegroup", S::ServiceGroups, kServiceGroup},  // ServiceGroup
    {"servicegroups", S::Tavro, kServiceGroups},        // ServiceGroups
    {"hostgroups", S::Tavro, kHostGroups},              // HostGroups
    {"event", S::Tavro, kEvent},                        // Event
    {"system", S::Service, kSystem},                    // System
    {"load", S::System, kSystemLoad},                   // SystemLoad
    {"cpu", S::System, kSystemCpu},                     // SystemCpu
    {"memory", S::System, kSystemMemory},               // SystemMemory
    {"swap", S::System, kSystemSwap},                   // SystemSwap
    {"cpu", S::Service, kCpu},                          // Cpu
    {"memory", S::Service, kMemory},                    // Memory
    {"certificate", S::Port, kCertificate},             // Certificate
    {"port", S::Service, kPort},                        // Port
    {"unix", S::Service, kUnix},                        // Unix
    {"icmp", S::Service, kIcmp},                        // Icmp
    {"block", S::Service, kBlock},                      // Block
    {"inode", S::Service, kInode},                      // Inode
    {"credentials", S::Server, kCredentials},           // Credentials
    {"program", S::Service, kProgram},                  // Program
    {"every", S::Service, kEvery},                      // Every
    {"link", S::Service, kLink},                        // Link
    {"download", S::Link, kDownload},                   // Download
    {"bytes", S::Download, kDownloadBytes},             // DownloadBytes
    {"packets", S::Download, kDownloadPackets},         // DownloadPackets
    {"errors", S::Download, kDownloadErrors},           // DownloadErrors
    {"upload", S::Link, kUpload},                       // Upload
    {"bytes", S::Upload, kUploadBytes},                 // UploadBytes
    {"packets", S::Upload, kUploadPackets},             // UploadPackets
    {"errors", S::Upload, kUploadErrors},               // UploadErrors
    {"read", S::Service, kRead},                        // Read
    {"bytes", S::Read, kReadBytes},                     // ReadBytes
    {"operations", S::Read, kReadOperations},           // ReadOperations
    {"write", S::Service, kWrite},                      // Write
    {"bytes", S::Write, kWriteBytes},                   // WriteBytes
    {"operations", S::Write, kWriteOperations},         // WriteOperations
    {"servicetime", S::Service, kServiceTime},          // ServiceTime
    {"timestamps", S::Service, kTimestamps},            // Timestamps
}};

}  // namespace

// The entry is found by position alone, so kStates has to follow the order of ReaderState exactly.
// An entry out of place would give a state the children and the parent of another.
const ReportReader::StateInfo &ReportReader::info(ReaderState state) {
  return kStates[static_cast<std::size_t>(state)];
}

// An absent attribute gives nothing and an empty one an empty string, which documentElement needs
// to tell a missing id from an empty one. The references are still in the value because read()
// tells the parser to keep them.
std::optional<std::string> ReportReader::attribute(const char *name,
                                                   const char *const *attributes) {
  const char *value = yurn::XMLParser::getAttribute(name, attributes);
  if (!value) return std::nullopt;
  return decodeReferences(value);
}

void ReportReader::note(const char *format, ...) {
  // Lets the first kLoggedCuts notes of a report through and only counts the later ones, so a
  // report full of overlong texts cannot flood the log.
  if (cuts_++ >= kLoggedCuts) return;
  // vsnprintf cuts a longer note to 511 bytes and a closing NUL.
  char what[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(what, sizeof what, format, ap);
  va_end(ap);
  // The id is the report's own text, and so may be what the note quotes
  // (a host group's name).
  const std::string &agent = s_.host ? s_.host->tavroId : agent_;
  // A note made while the id itself is being cut finds agent_ still empty and shows "?".
  yurn::Error::error("Status report from Tavro (tavroid=%s): %s\n",
                     agent.empty() ? "?" : String::forLog(agent).c_str(),
                     String::forLog(what).c_str());
}

// Returns a view into the caller's text, not a copy, so the text has to live as long as the result
// is used. A cut result is not NUL-terminated.
std::string_view ReportReader::cut(std::string_view text, std::size_t limit, const char *what) {
  // Past this line the text is longer than limit, which makes text[limit] below readable.
  if (text.size() <= limit) return text;
  // The text is UTF-8: step back over continuation bytes to a character's
  // first byte.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end--;
  // With a limit of 4, "abc" followed by the bytes C3 A9 is cut to 3: the byte at 4 is a
  // continuation byte, the one at 3 begins the character, and so the whole character goes.
  note("%s of %zu bytes cut to %zu", what, text.size(), end);
  return text.substr(0, end);
}

// A null text counts as an empty one, so an element without content clears the field.
void ReportReader::replace(std::string &field, const char *text, const char *what) {
  std::string_view value = cut(text ? text : "", StatusReport::kTextLength, what);
  if (field != value) field = value;
}

// A time out of range is noted and moved to the nearer bound: -5 becomes 0 and 253402300800
// becomes 253402300799.
std::int64_t ReportReader::time(const char *text, const char *what) {
  std::int64_t time = Str::parseLLong(text);
  if (time >= 0 && time <= kLatestTime) return time;
  note("%s time %lld out of range", what, static_cast<long long>(time));
  return std::clamp<std::int64_t>(time, 0, kLatestTime);
}

// A negative count becomes 0 and so cannot be mistaken for the -1 by which endService knows a
// count that was not reported.
std::int64_t ReportReader::count(const char *text, const char *what) {
  std::int64_t count = Str::parseLLong(text);
  if (count >= 0 && count <= kLargestCount) return count;
  note("%s count %lld out of range", what, static_cast<long long>(count));
  return std::clamp<std::int64_t>(count, 0, kLargestCount);
}

void ReportReader::startElement(const char *tag, const char *const *attributes, const char *text) {
  const int at = static_cast<int>(s_.state);
  if (s_.state == S::Start) {
    // Another root element fails the report before a host is looked up or changed.
    ASSERT_MSG(Str::isEqual(tag, "tavro"),
               "XML start element parse error -- invalid tag <%s> (parser state: %d)", tag, at);
    documentElement(attributes);
    s_.state = S::Tavro;
    return;
  }
  // Elements after the root has closed are logged and otherwise ignored; they do not fail the
  // report.
  if (s_.state == S::Done) {
    yurn::Error::debug("XML start element parse -- invalid tag <%s> (parser state: %d)\n", tag, at);
    return;
  }
  for (const Child &child : info(s_.state).children) {
    if (!Str::isEqual(tag, child.name)) continue;
    if (child.leaf && text) {
      // The parser leaves references in texts; no text is longer than a
      // message.
      std::string_view value = text;
      // Without an ampersand the leaf works straight on the parser's text. text_ is one buffer
      // used again for each element, so a leaf has to copy what it wants to keep.
      if (value.find('&') != std::string_view::npos) {
        text_ = decodeReferences(value);
        value = text_;
      }
      // The cut comes after the decoding; the other way round it could split a reference and leave
      // half of it in the text.
      if (value.size() > StatusReport::kMessageLength) {
        std::string_view kept = cut(value, StatusReport::kMessageLength, tag);
        // When the text was decoded, kept points into text_ itself, and shortening the string in
        // place avoids assigning it from its own buffer. Otherwise the kept part is copied from
        // the parser's text.
        if (value.data() == text_.data())
          text_.resize(kept.size());
        else
          text_.assign(kept);
        // The view is taken again because the string behind it now has another length and perhaps
        // another buffer.
        value = text_;
      }
      // Leaves expect a C string, and a shortened view of the parser's text would not end where
      // the cut is, hence the copy in text_.
      if (value.data() != text) text = text_.c_str();
    }
    // A leaf does not change the state. Its end tag matches no closer of the enclosing state, so
    // endElement passes over it.
    if (child.leaf)
      child.leaf(*this, text, attributes);
    else
      enter(child.enter, attributes);
    return;
  }
  // An unknown element is skipped, its children read as the enclosing
  // element's.
  if (s_.state == S::Tavro)
    yurn::Error::debug("XML parse error -- element <%s> not allowed inside <tavro>\n", tag);
}

// Runs what a container needs before its children are read. The state changes only afterwards, so
// an exception from one of these steps leaves the old state in place.
void ReportReader::enter(ReaderState next, const char *const *attributes) {
  switch (next) {
    case S::HostGroups:
      // The host keeps its earlier incarnation until the root element closes, so this comparison
      // gives the same answer wherever the host groups stand in the document.
      if (host().incarnation != s_.incarnation) s_.membership = true;
      break;
    case S::Services:
      beginServices();
      break;
    case S::Service:
      beginService(attributes);
      break;
    case S::ServiceGroup:
      beginServiceGroup(attributes);
      break;
    default:
      break;
  }
  s_.state = next;
}

void ReportReader::endElement(const char *tag) {
  const int at = static_cast<int>(s_.state);
  switch (s_.state) {
    case S::Start:
    case S::Done:
      yurn::Error::debug("XML end element parse error -- invalid tag <%s> (parser state: %d)\n",
                         tag, at);
      return;
    case S::Tavro:
      // Any end tag here closes the document element: the children are
      // containers, so an unknown child ends the reading.
      if (!Str::isEqual(tag, "tavro"))
        yurn::Error::debug("XML and element parse -- invalid tag <%s> (parser state: %d)\n", tag,
                           at);
      // Written only at the end, because enter, beginServices and beginServiceGroup recognise a
      // new incarnation by comparing the two values. A report that fails earlier leaves the old
      // value, and the next one is then still treated as new.
      host().incarnation = s_.incarnation;
      s_.state = S::Done;
      return;
    default:
      break;
  }
  const StateInfo &current = info(s_.state);
  // Passes over the end tags of leaves and of unknown elements, which never entered a state.
  if (!Str::isEqual(tag, current.closer)) return;
  // The closing work comes before the return to the parent state, while the element's service,
  // event or descriptor is still the current one.
  leave(s_.state);
  s_.state = current.parent;
}

void ReportReader::leave(ReaderState left) {
  switch (left) {
    case S::Service:
      endService();
      break;
    case S::Event:
      endEvent();
      break;
    case S::Port:
    case S::Unix:
      // Without this the next port or unix element would append its parts to the descriptor of
      // this one.
      s_.descriptor.clear();
      break;
    default:
      break;
  }
}

void ReportReader::endDocument() {
  // Fails a document that ended before its root element was closed or that had none.
  ASSERT_MSG(s_.state == S::Done, "The XML Parser is not in the correct stop state");
  // The peer is looked up only when neither the stored host nor the report gave a name. If that
  // yields nothing the id stays 0.
  if (host().nameId == 0) {
    std::string peer = report_.peerName_();
    if (!peer.empty()) host().nameId = nameId(peer);
  }
  // Copied last, because the name id may have been set only just above.
  s_.hostid = host().id;
  s_.event.hostId = host().id;
  s_.event.hostNameId = host().nameId;
}

// Checks the id and the version first, then finds or creates the host, and fills the lookup maps
// last. A report refused for its id, version or permission has not altered a host by then.
void ReportReader::documentElement(const char *const *attributes) {
  const char *version = yurn::Runtime::Version;
  const int major = StatusReport::kMinimumMajor, minor = StatusReport::kMinimumMinor;
  const std::optional<std::string> idAttribute = attribute("id", attributes);
  const char *id = idAttribute ? idAttribute->c_str() : nullptr;
  ASSERT_MSG(id,
             "The id attribute is missing in tavro element -- Ostrane %s requires Tavro %d.%d or "
             "later, please upgrade Tavro",
             version, major, minor);
  ASSERT_MSG(*id,
             "The tavro id attribute is empty -- please remove Tavro's id file and restart "
             "Tavro");
  // The lookup and a new host both use the id as cut here, so an agent with an overlong id finds
  // its own host again next time.
  agent_ = cut(id, StatusReport::kNameLength, "tavro id");
  // From here on id points into agent_, which lives as long as the reader.
  id = agent_.c_str();
  const std::optional<std::string> versionAttribute = attribute("version", attributes);
  const char *agentVersion = versionAttribute ? versionAttribute->c_str() : nullptr;
  // A missing version arrives as a null pointer and shows as "?" in the message.
  ASSERT_MSG(Config::isSupportedVersion(agentVersion),
             "Unsupported Tavro version (%s) -- Ostrane %s requires Tavro %d.%d or later, please "
             "upgrade Tavro",
             agentVersion ? agentVersion : "?", version, major, minor);
  std::optional<std::string> incarnation = attribute("incarnation", attributes);
  // Treated as a time and clamped like one. It stays in the state beside the host's own value
  // until the root element closes.
  s_.incarnation = time(incarnation ? incarnation->c_str() : nullptr, "incarnation");

  // The assignment inside the condition is meant. s_.host is a plain pointer, valid only while
  // borrowed, or created in the other branch, holds the object.
  if ((s_.borrowed = report_.hosts_.getByTavroId(id))) {
    s_.host = s_.borrowed.get();
    s_.disposition = HostDisposition::Unchanged;
    // Checked before the first change to the host, so a refused report leaves it untouched.
    if (!report_.mayCollect_(s_.host->id)) THROW(yurn::ServletException, "Permission denied");
    // A host whose last synchronisation failed is handed on as New although it was found.
    if (s_.host->syncStatus & HostObject::kSyncFailed) s_.disposition = HostDisposition::New;
    // A report revives an Inactive host; an Ignored one stays so.
    if (s_.host->status != Config::HostStatus::Ignored)
      s_.host->status = Config::HostStatus::Active;
  } else {
    // There is no host id to ask about yet, so -1 asks for the permission on any host.
    if (!report_.mayCollect_(-1))
      THROW(yurn::ServletException,
            "Permission denied: collector role with any-host permission is required to be able "
            "to create a new host");
    s_.created = report_.hosts_.newHost();
    s_.host = s_.created.get();
    s_.disposition = HostDisposition::New;
    s_.host->status = Config::HostStatus::Active;
    s_.host->portOut = -1;
    s_.host->tavroId = id;
    s_.host->statusHeartbeat = 1;
    s_.host->statusModified = s_.now;
  }
  s_.host->serviceModified = s_.now;
  replace(s_.host->version, agentVersion, "version");
  // Services and groups are found by name whatever the order of the
  // elements that name them.
  s_.servicesByName.clear();
  // The maps hold plain pointers to objects that the host owns through smart pointers, so they
  // stay valid when the host's lists grow. emplace keeps the first entry if two share a name id.
  for (const auto &service : s_.host->services())
    s_.servicesByName.emplace(service->nameId(), service.get());
  s_.groupsByName.clear();
  for (const auto &group : s_.host->serviceGroups)
    s_.groupsByName.emplace(group->nameid, group.get());
}

void ReportReader::beginServices() {
  HostObject &h = host();
  // A new incarnation may come with a new configuration: what the report
  // does not name again goes at the host's next synchronisation. Once a
  // report: what an earlier element of it named stays.
  if (h.incarnation != s_.incarnation && !marked_) {
    marked_ = true;
    // The agent's own service is spared below and stays unmarked even when the report does not
    // name it.
    const std::int64_t agent = nameId(Name::kAgent);
    for (const auto &service : h.services()) {
      if (!service->stored() || service->nameId() == agent) continue;
      // Only a mark at this point: beginService takes it back for each service the report names,
      // and those that keep it are the ones the new configuration dropped.
      service->setFlags(service->flags() | ServiceObject::kDelete);
      for (const auto &statistics : service->statistics()) statistics->data().setStale(true);
    }
    for (const auto &group : h.serviceGroups) {
      // A group named before the services element has already been emptied and refilled by
      // beginServiceGroup; clearing it here would lose the members just read.
      if (namedGroups_.contains(group->nameid)) continue;
      group->members.clear();
      // A group that was never stored is only emptied, not marked for deletion.
      if (group->flags & ServiceGroupObject::kStored) group->flags |= ServiceGroupObject::kDelete;
    }
    s_.membership = true;
    s_.changed();
  }
  // The counters start again from zero, and endService raises exactly one of them for each
  // service, so they add up to the number of service elements read.
  h.serviceUp = h.serviceDown = h.serviceUnmonitorAuto = h.serviceUnmonitorManual = 0;
}

void ReportReader::beginService(const char *const *attributes) {
  const std::optional<std::string> name = attribute("name", attributes);
  ASSERT_MSG(name && !name->empty(), "The service element has no name");
  // Lower case makes the lookup independent of how the agent spells the name, and has to match
  // what the group and event leaves do with service names.
  std::int64_t id = nameId(lowerCase(*name));
  auto found = s_.servicesByName.find(id);
  if (found != s_.servicesByName.end()) {
    s_.service = found->second;
    // Takes back the mark that beginServices may have set. That always runs first, since a service
    // element is known only inside services.
    s_.service->setFlags(s_.service->flags() & ~ServiceObject::kDelete);
    // A service that is in memory but was never stored still has to be written, so it counts as a
    // change even though it was found.
    if (!s_.service->stored()) s_.changed();
  } else {
    s_.service = &host().addService(id);
    // Entered at once, so a second element of the same name in this report finds this service and
    // does not add another.
    s_.servicesByName.emplace(id, s_.service);
    s_.changed();
  }
}

void ReportReader::beginServiceGroup(const char *const *attributes) {
  const std::optional<std::string> name = attribute("name", attributes);
  ASSERT_MSG(name && !name->empty(), "The servicegroup element has no name");
  std::int64_t id = nameId(capitalised(*name));
  // True for the first element with this name in the report. A second one adds its members to the
  // group and does not clear those already read.
  const bool first = namedGroups_.insert(id).second;
  auto found = s_.groupsByName.find(id);
  if (found != s_.groupsByName.end()) {
    s_.serviceGroup = found->second;
    // Needed when the services came first and beginServices has marked the group.
    s_.serviceGroup->flags &= ~ServiceGroupObject::kDelete;
    // A new incarnation's groups have the members it names, also when they
    // come before the services that clear the others.
    if (first && host().incarnation != s_.incarnation) {
      s_.serviceGroup->members.clear();
      s_.changed();
    }
    if (!(s_.serviceGroup->flags & ServiceGroupObject::kStored)) s_.changed();
  } else {
    auto group = std::make_unique<ServiceGroupObject>();
    group->nameid = id;
    // The pointer is taken before the move; the object itself stays where it is when its owner
    // goes into the host's list.
    s_.serviceGroup = group.get();
    host().serviceGroups.push_back(std::move(group));
    s_.groupsByName.emplace(id, s_.serviceGroup);
    s_.changed();
  }
}

void ReportReader::endService() {
  HostObject &h = host();
  const ServiceObject &service = *s_.service;
  // State 0 is not monitored, and either of the two manual settings decides which of the two
  // counters it goes to.
  if (service.monitoringState == 0) {
    if (service.monitoringMode == ServiceObject::kManualMode ||
        service.onReboot == ServiceObject::kManualMode)
      h.serviceUnmonitorManual++;
    else
      h.serviceUnmonitorAuto++;
  } else if (service.monitoringState == ServiceObject::kInitializing) {
    h.serviceUp++;
  } else if (service.status & ~static_cast<std::uint32_t>(kInstanceEvent)) {
    h.serviceDown++;
  } else {
    h.serviceUp++;
  }
  // Both counts still at -1 mean that the agent reported no operations, and then no average is
  // written at all.
  if (service.type == Config::ServiceType::Filesystem &&
      (s_.readOperations != -1 || s_.writeOperations != -1)) {
    // A count the agent left out adds no operations.
    std::int64_t operations = std::max<std::int64_t>(s_.readOperations, 0) +
                              std::max<std::int64_t>(s_.writeOperations, 0);
    // The cast makes the whole sum run in double. Times of 30 and 10 with 15 reads and 5 writes
    // give 40 / 20, an average of 2.
    double time = static_cast<double>(s_.serviceTimeRead) + s_.serviceTimeWrite +
                  s_.serviceTimeWait + s_.serviceTimeRun;
    // No operations give an average of 0 and avoid a division by zero.
    double average = operations > 0 ? time / static_cast<double>(operations) : 0;
    s_.service->setAggregate(kFilesystemServiceTime, {}, s_.timeframes, average);
  }
  // Reset after every service, not only after file systems, so that the next one does not inherit
  // these times and counts.
  s_.serviceTimeRead = s_.serviceTimeWrite = s_.serviceTimeWait = s_.serviceTimeRun = 0;
  s_.readOperations = s_.writeOperations = -1;
}

void ReportReader::endEvent() {
  HostObject &h = host();
  ReportedEvent &event = s_.event;
  // An Ignored host keeps its status, and its event goes on with the id 0.
  if (h.status == Config::HostStatus::Ignored) {
    event.id = 0;
    return;
  }
  // Both comparisons are strict, so an event that is late or sent again cannot undo a newer status
  // change. On a new host statusModified is the receive time, and only an event dated after it
  // gets through.
  if ((event.id & kInstanceEvent) && event.serviceType == Config::ServiceType::System &&
      event.collectedSec > h.incarnation && event.collectedSec > h.statusModified) {
    // documentElement has already made the host Active for this report, so a Stop has to be
    // applied here, after it, to leave the host Inactive.
    if (event.action == Config::Action::Stop)
      h.status = Config::HostStatus::Inactive;
    else if (event.action == Config::Action::Restart || event.action == Config::Action::Start)
      h.status = Config::HostStatus::Active;
    // Moves on for other actions too, although those leave the status as it is.
    h.statusModified = event.collectedSec;
    s_.changed();
  }
}

StatusReport::StatusReport(Hosts &hosts, Name &names, MayCollect mayCollect, PeerName peerName)
    : hosts_(hosts),
      names_(names),
      mayCollect_(std::move(mayCollect)),
      peerName_(std::move(peerName)) {
  // The checks look at the members, because the parameters have already been moved from.
  ASSERT_MSG(mayCollect_, "The collector permission check is missing");
  ASSERT_MSG(peerName_, "The peer name lookup is missing");
}

// xml has to be NUL-terminated, and state must have its receive time set. When an exception ends
// the reading, nothing here takes back what was already changed on the host in memory.
void StatusReport::read(const char *xml, CollectorState &state) {
  ReportReader reader(*this, state);
  // XML allows a byte-order mark before the document; the parser does not.
  const bool marked = std::string_view(xml).starts_with("\xEF\xBB\xBF");
  // The mark is three bytes long. marked is passed on because it overrides the encoding the
  // declaration names.
  if (marked) xml += 3;
  // Every database stores UTF-8 only.
  std::optional<std::string> utf8 = toUtf8(xml, marked);
  // The converted text belongs to utf8, which has to live until the parsing is over.
  if (utf8) xml = utf8->c_str();
  // The reader's address is what the handlers below get back as data. They have no captures, as
  // the parser takes plain functions, and so each casts it back.
  std::unique_ptr<yurn::XMLParser> parser = yurn::XMLParser::createFromBuffer(xml, &reader);
  // The reader decodes attributes as it decodes texts, each once.
  parser->keepAttributeEntities();
  // Sets the state whatever the record held before, so that the root element is the first thing
  // accepted.
  parser->setStartDocumentHandler(
      [](void *data) { static_cast<ReportReader *>(data)->state().state = ReaderState::Start; });
  parser->setStartElementHandler(
      [](const char *name, const char *const *attributes, const char *text, void *data) {
        static_cast<ReportReader *>(data)->startElement(name, attributes, text);
      });
  parser->setEndElementHandler(
      [](const char *name, void *data) { static_cast<ReportReader *>(data)->endElement(name); });
  parser->setEndDocumentHandler(
      [](void *data) { static_cast<ReportReader *>(data)->endDocument(); });
  // Malformed XML is raised as an exception and so reaches the caller in the same way as a failed
  // check in a handler.
  parser->setErrorHandler([](const char *message, void *) {
    THROW(yurn::AssertException, "XML parse error -- %s", message);
  });
  // The handlers run inside this call, while reader and the converted text are still alive.
  parser->parse();
}

}  // namespace ostrane
