// The release feed as the update check reads it, text fetched from outside.
// Besides the sanitizers, checks that every failure is the reader's or the
// parser's own, that the texts keep within their records, and that a
// release's notice opens no markup but its one link, to a web address.

#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "exceptions/Exception.hpp"
#include "ostrane/ReleaseFeed.hpp"

namespace {

constexpr const char *kLinkEnd = "\" target=\"_blank\" rel=\"noopener noreferrer\">changelog</a>\n";

bool hasMarkup(const std::string &text) { return text.find_first_of("<>\"'") != std::string::npos; }

void checkAnnouncement(const ostrane::Release &release) {
  if (release.version.size() >= ostrane::Release::kVersionSize ||
      release.changelog.size() >= ostrane::Release::kChangelogSize)
    __builtin_trap();
  std::string notice = ostrane::ReleaseFeed::announcement("Ostrane", release);
  std::size_t link = notice.find(", see <a href=\"");
  if (link != std::string::npos) {
    std::size_t from = link + 15;
    std::size_t end = notice.find('"', from);
    if (end == std::string::npos || notice.substr(end) != kLinkEnd) __builtin_trap();
    std::string href = notice.substr(from, end - from);
    if ((strncasecmp(href.c_str(), "http://", 7) != 0 &&
         strncasecmp(href.c_str(), "https://", 8) != 0) ||
        hasMarkup(href))
      __builtin_trap();
    notice.erase(link);
  } else {
    notice.pop_back();  // the line's end
  }
  if (hasMarkup(notice)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Exactly the input and its terminating NUL, so that any read past the end
  // shows.
  auto text = std::make_unique<char[]>(size + 1);
  memcpy(text.get(), data, size);
  text[size] = 0;

  ostrane::ReleaseFeed feed;
  try {
    feed.read(text.get());
  } catch (const yurn::AssertException &e) {
    if (strlen(e.message()) == 0) __builtin_trap();
  } catch (const yurn::NumberFormatException &e) {
    if (strncmp(e.message(), "For input string ", 17) != 0) __builtin_trap();
  }
  if (feed.state < ostrane::ReleaseFeed::Start || feed.state > ostrane::ReleaseFeed::Changelog)
    __builtin_trap();
  checkAnnouncement(feed.server);
  checkAnnouncement(feed.agent);
  return 0;
}
