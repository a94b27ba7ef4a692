#pragma once
// An alert rule as the rule manager holds it in memory, and the matching of
// one event against it. A rule fires for an event when its operator is
// "any" and one of its rows matches, or "none" and no row does; a row
// matches when each of its six sets is empty or holds the event's value
// (host id, host group, service name id, service group, state, event bit).
// The group conditions ask the hosts, so matching takes no lock of its own
// and the caller must hold no host. Plain values; the rule manager guards
// them.

#include <cstdint>
#include <string>
#include <vector>

#include "util/Bit.hpp"

namespace ostrane {

class Hosts;
struct Event;

struct RuleRow {
  std::int64_t id = 0;
  yurn::Bit hosts;          // host ids
  yurn::Bit hostgroups;     // host group ids
  yurn::Bit services;       // service name ids
  yurn::Bit servicegroups;  // service-group name ids
  yurn::Bit states;         // event states, each as a signed int
  yurn::Bit events;         // event bits

  // Whether all six conditions hold for event, tested cheapest first; the
  // group lookups run only for a row with that condition.
  bool matches(const Event &event, Hosts &hosts) const;
};

struct ActionRow {
  // Action selectors.
  static constexpr int kMailToUser = 0;
  static constexpr int kMailToAddress = 1;
  static constexpr int kMessageToUser = 2;
  static constexpr int kMessageToAddress = 3;
  static constexpr int kProgram = 4;
  static constexpr int kLast = 4;

  std::int64_t id = 0;
  int action = 0;
  // Seconds; above 0 the action is done again while the event stays active.
  int repetition = 0;
  // Seconds a program may run.
  int timeout = 0;
};

struct Rule {
  static constexpr int kAny = 0;
  static constexpr int kNone = 1;

  std::int64_t id = 0;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  std::string description;
  bool active = false;
  int op = kAny;
  // Ascending row id.
  std::vector<RuleRow> rows;
  // In the order the database gave them.
  std::vector<ActionRow> actions;

  // Whether one row matches event; false for a rule without rows.
  bool matchAny(const Event &event, Hosts &hosts) const;
  // Whether the rule fires for event: operator "any" and a row matches, or
  // "none" and no row does; never for another operator. Activity and times
  // are the caller's.
  bool fires(const Event &event, Hosts &hosts) const;
};

}  // namespace ostrane
