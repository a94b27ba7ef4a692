#pragma once
// One state change of a service, as an agent reported it or as the server
// detected it (a lost heartbeat): the record that the collector and the
// heartbeat task hand to the event store (Events::save), and that the rule
// manager builds from stored rows when it applies changed rules. A plain
// value with one owner; no lock.

#include <cstdint>
#include <optional>
#include <string>

namespace ostrane {

struct Event {
  // Event states (code table "es").
  static constexpr std::int32_t kSucceeded = 0;
  static constexpr std::int32_t kFailed = 1;
  static constexpr std::int32_t kChanged = 2;
  static constexpr std::int32_t kNotChanged = 3;
  static constexpr std::int32_t kInitializing = 4;

  // Event bits that supersede more than their own kind.
  // The agent was started or stopped: ends every active event of its host.
  static constexpr std::int32_t kTavroInstance = 0x10000;
  // An action was done on a service: ends every active event of the service.
  static constexpr std::int32_t kAction = 0x20000;
  // The server lost or regained the agent's reports; no service status
  // carries this bit.
  static constexpr std::int32_t kTavroHeartbeat = 0x100000;

  // Epoch seconds and the microseconds within that second.
  std::int64_t collectedsec = 0;
  std::int64_t collectedusec = 0;
  // The seconds the agent gave when they could not be taken (more than a
  // day ahead, before 1970) and collectedsec is the receive time instead:
  // a copy sent again is told by them. Stored as collectedusec, modulo
  // 1,000,000 (Events).
  std::optional<std::int64_t> agentSec;
  // The agent's message; none is stored as NULL.
  std::optional<std::string> message;
  // The row id, 0 until the store gives it one.
  std::int64_t id = 0;
  std::int64_t hostid = 0;
  // Name id of the host's name; for the rules only, not stored.
  std::int64_t hostNameId = 0;
  // Filled in by the store from the service it finds.
  std::int64_t serviceid = 0;
  std::int64_t serviceNameId = 0;
  // Service type 0..8.
  std::int32_t servicetype = 0;
  // One of the states above.
  std::int32_t state = 0;
  // One bit of the event-type table.
  std::int32_t event = 0;
  // The action code the agent reports it took.
  std::int32_t action = 0;
  // Of the watchdog's events: the heartbeat its host moves to, written to
  // the host's row with the event's actions, so that a stop or a crash
  // before they are queued leaves the host to be raised again.
  std::optional<std::int32_t> heartbeat;

  // The stored active events that this one ends when it is stored.
  enum class Ends { Nothing, HostEvents, ServiceEvents, SameKind };
  // An instance event ends every event of its host; an action event every
  // one of its service; any other succeeded event, and a lost heartbeat,
  // those of its bit on its service. A host has one lost heartbeat active:
  // one found active while its host's row says the heartbeat is good never
  // had its actions queued (a stop or a crash came first), and the watchdog
  // raises it again.
  Ends ends() const noexcept;
  // Whether this event, stored after the row of earlier, ends that row.
  bool endsRow(const Event &earlier) const noexcept;
  // Whether the stored row is active, given the service's status bits: a
  // failure the service still has, or a lost heartbeat.
  bool activeWith(std::uint32_t serviceStatus) const noexcept;
};

}  // namespace ostrane
