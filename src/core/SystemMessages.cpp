#include "core/SystemMessages.hpp"

#include <cinttypes>
#include <cstdio>

#include "log/Error.hpp"

namespace ostrane {

namespace {

int byTimestamp(const SystemMessages::Message &a, const SystemMessages::Message &b) {
  return a.timestamp < b.timestamp ? -1 : a.timestamp > b.timestamp;
}
int byTimestampDescending(const SystemMessages::Message &a, const SystemMessages::Message &b) {
  return byTimestamp(b, a);
}

// Text for inside a JSON string. Bytes from 0x7F up pass unchanged, so UTF-8
// passes through byte by byte.
void appendEscaped(std::string &out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
}

void log(int severity, const std::string &text) {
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
  std::string copy(text);
  std::lock_guard<std::mutex> lock(mutex_);
  Message *notice;
  if (auto found = notices_.find(id); found != notices_.end()) {
    notice = found->second.get();
    if (notice->timestamp == timestamp) return;
  } else {
    auto created = std::make_unique<Message>(Message{id, {}, 0, 0});
    notice = created.get();
    notices_.emplace(id, std::move(created));
    try {
      index_.put(notice);
    } catch (...) {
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
  char numbers[96];
  for (const Message &notice : list()) {
    if (out.size() > 1) out += ',';
    snprintf(numbers, sizeof numbers,
             "{\"id\":%" PRId64 ",\"timestamp\":%" PRId64 ",\"severity\":%d,", notice.id,
             notice.timestamp, notice.severity);
    out += numbers;
    out += "\"message\":\"";
    appendEscaped(out, notice.text);
    out += "\"}";
  }
  out += ']';
  return out;
}

}  // namespace ostrane
