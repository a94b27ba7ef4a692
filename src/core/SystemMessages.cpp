/*
 * Keeps at most one notice for each id and gives out copies of them, newest first, as a list or as
 * JSON. notices_ owns the messages while index_ is given plain pointers to the same objects for
 * the ordering, so the two must change together under mutex_ and a message must leave the index
 * before the map frees it. Setting a notice also logs it, after its markup has been stripped.
 */
#include "core/SystemMessages.hpp"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <utility>

#include "core/String.hpp"
#include "log/Error.hpp"

namespace ostrane {

namespace {

int byTimestamp(const SystemMessages::Message &a, const SystemMessages::Message &b) {
  // Compares instead of subtracting, because the difference of two 64-bit timestamps may not fit
  // an int.
  return a.timestamp < b.timestamp ? -1 : a.timestamp > b.timestamp;
}
int byTimestampDescending(const SystemMessages::Message &a, const SystemMessages::Message &b) {
  return byTimestamp(b, a);
}

// A notice as the console and the log read it: its text without the markup
// that the web page shows (links), the entities of its names decoded and
// without trailing white space.
std::string plain(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&#34;", '"'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string out;
  // One pass that does not look at its own output again: "&amp;lt;" becomes "&lt;" and not "<". A
  // text like "<b>Tom</b> &amp; Jo" comes out as "Tom & Jo".
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '<') {
      std::size_t end = text.find('>', at);
      // A tag that is never closed drops the rest of the text.
      if (end == std::string_view::npos) break;
      at = end + 1;
      continue;
    }
    if (text[at] == '&') {
      // An ampersand that starts none of the listed entities falls through and is copied as it
      // stands.
      auto entity = std::find_if(std::begin(kEntities), std::end(kEntities),
                                 [&](const auto &e) { return text.substr(at).starts_with(e.first); });
      if (entity != std::end(kEntities)) {
        out += entity->second;
        at += entity->first.size();
        continue;
      }
    }
    out += text[at++];
  }
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

// A notice may quote agents' texts (a host's name): one line of the log
// whatever they hold.
void log(int severity, const std::string &notice) {
  // Stripping comes first, so that forLog() sees the characters that are really printed, decoded
  // ones included.
  const std::string text = String::forLog(plain(notice));
  switch (severity) {
    case SystemMessages::Warning:
      yurn::Error::warn("System Warning: %s\n", text.c_str());
      break;
    case SystemMessages::Info:
    case SystemMessages::Notice:
      yurn::Error::debug("System Message: %s\n", text.c_str());
      break;
    case SystemMessages::Error:
      yurn::Error::error("System Error: %s\n", text.c_str());
      break;
    default:
      break;
  }
}

}  // namespace

SystemMessages::SystemMessages() : index_(byTimestamp, byTimestampDescending, 100) {}

SystemMessages::~SystemMessages() = default;

void SystemMessages::set(int64_t id, int severity, int64_t timestamp, std::string_view text) {
  // Copied before the lock is taken: a failed allocation leaves the board unchanged, and the text
  // is only moved in below.
  std::string copy(text);
  std::lock_guard<std::mutex> lock(mutex_);
  Message *notice;
  if (auto found = notices_.find(id); found != notices_.end()) {
    notice = found->second.get();
    // The text is not compared: a producer with a new text for the same timestamp has to call
    // unset() first.
    if (notice->timestamp == timestamp) return;
  } else {
    auto created = std::make_unique<Message>(Message{id, {}, 0, 0});
    // The pointer stays good after the move into the map, since the message itself stays where it
    // is on the heap.
    notice = created.get();
    notices_.emplace(id, std::move(created));
    try {
      index_.put(notice);
    } catch (...) {
      // Takes the map entry back, so that no notice is left that the index does not know.
      notices_.erase(id);
      throw;
    }
  }
  notice->text = std::move(copy);
  notice->timestamp = timestamp;
  notice->severity = severity;
  log(severity, notice->text);
}

void SystemMessages::unset(int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto notice = notices_.find(id);
  if (notice == notices_.end()) return;
  // Before the erase, which frees the message that the index refers to.
  index_.remove(notice->second.get());
  notices_.erase(notice);
}

int64_t SystemMessages::has(int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto notice = notices_.find(id);
  return notice == notices_.end() ? 0 : notice->second->timestamp;
}

std::vector<SystemMessages::Message> SystemMessages::list() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Message> messages;
  messages.reserve(notices_.size());
  index_.map(SortDirection::Descending, [&](Message &notice) { messages.push_back(notice); });
  return messages;
}

std::string SystemMessages::json() {
  std::string out = "[";
  // The longest head takes 83 characters, with two 20-character ids and timestamps and an
  // 11-character severity, so it fits with its terminator.
  char numbers[96];
  for (const Message &notice : list()) {
    // More than the opening bracket means that an object was already written.
    if (out.size() > 1) out += ',';
    snprintf(numbers, sizeof numbers,
             "{\"id\":%" PRId64 ",\"timestamp\":%" PRId64 ",\"severity\":%d,", notice.id,
             notice.timestamp, notice.severity);
    out += numbers;
    out += "\"message\":\"";
    String::appendJSON(out, notice.text);
    out += "\"}";
  }
  out += ']';
  return out;
}

}  // namespace ostrane
