#pragma once
// The board of system notices that the web interface shows to
// administrators: a user's weak or default password, agents reporting under
// one id, a new release. Each notice has a key chosen by its producer (a
// user's or host's id, or a negative constant), so that a producer replaces
// or withdraws its own notice without knowing the others'. Kept in memory
// only; the board starts empty.
//
// Locking: mutex_ guards notices_ and index_; each call holds it for its
// whole run and calls nothing of another module under it but the log.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/Index.hpp"

namespace ostrane {

class SystemMessages {
 public:
  // Keys of the release notices; user and host ids are positive.
  static constexpr int64_t kNewAgentRelease = -1;
  static constexpr int64_t kNewServerRelease = -2;

  // 0 and 1 informational, 2 warning, 3 error.
  enum Severity : int { Info = 0, Notice = 1, Warning = 2, Error = 3 };

  struct Message {
    int64_t id;
    std::string text;   // may hold HTML links: escaped for JSON, not for HTML
    int64_t timestamp;  // epoch seconds, the producer's (a release's date)
    int severity;
  };

  SystemMessages();
  ~SystemMessages();
  SystemMessages(const SystemMessages &) = delete;
  SystemMessages &operator=(const SystemMessages &) = delete;

  // Sets the notice of id, unless it holds this timestamp already: then
  // nothing changes, so that a producer repeating itself neither replaces
  // the text nor logs again. A set notice is logged by severity, its text
  // as plain text on one line (no tags, entities decoded, controls and the
  // backslash as \xNN): a warning "System Warning: <text>" on standard
  // error, 0 or 1 "System Message: <text>" as debug output, 3 "System
  // Error: <text>" to the error log, any other severity not at all.
  void set(int64_t id, int severity, int64_t timestamp, std::string_view text);
  // Withdraws the notice of id, when there is one.
  void unset(int64_t id);
  // The timestamp of the notice of id, 0 when there is none.
  int64_t has(int64_t id);
  // Copies of every notice, newest first (equal timestamps in no fixed
  // order).
  std::vector<Message> list();
  // list() as a JSON array of objects {"id","timestamp","severity","message"}.
  std::string json();

 private:
  std::mutex mutex_;
  std::unordered_map<int64_t, std::unique_ptr<Message>> notices_;  // guarded by mutex_
  Index<Message> index_;                                           // guarded by mutex_
};

}  // namespace ostrane
