#pragma once
// The release feed that the update check fetches: one JSON object of two
// products, the server under "ostrane" and the agent under "tavro", each
// {"date":<epoch seconds>,"version":"<text>","changelog":"<address>"}, keys
// in any letter case and order. Read through the event parser with a small
// state machine; any other key or value type, an array, or a second value
// fails the read. Texts come out with their JSON escapes decoded and cut to
// the record's size. Also the notice that announces a release, which is
// shown as HTML: the version entity-encoded, the change log linked only when
// it is an http or https address.
//
// A reader belongs to one thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrane {

struct Release {
  // Bytes kept of the texts, less one.
  static constexpr std::size_t kVersionSize = 32;
  static constexpr std::size_t kChangelogSize = 256;

  std::int64_t date = 0;
  std::string version;
  std::string changelog;
};

class ReleaseFeed {
 public:
  // Where a read stopped; the numbers show in the messages.
  enum State : int {
    Start = 0,
    Done = 1,
    Top = 2,
    Product = 3,
    Date = 4,
    Version = 5,
    Changelog = 6
  };

  // Reads text into server and agent; state tells where it stopped, Done
  // for a whole object (an empty or blank text leaves it at Start). A key
  // given twice keeps its later value. Raises AssertException "Invalid JSON
  // start: %d", "Unsupported JSON element: %s", "Invalid JSON type: %d",
  // "Unsupported JSON element in product object: %s", "Invalid JSON element
  // type in the product object: %d", "Invalid date type: %d", "Invalid
  // version type: %d", "Invalid changelog type: %d" and "Invalid parser
  // state: %d" (the event's or the state's number), and what JSON::parse
  // raises; what was read before stays.
  void read(const char *text);

  // "New <product> version <version> is available, see <a href=...>
  // changelog</a>\n", without the link when the change log is not a web
  // address.
  static std::string announcement(std::string_view product, const Release &release);

  Release server;
  Release agent;
  int state = Start;
};

}  // namespace ostrane
