#pragma once
// The fixed vocabularies of the monitoring model: service types, host states,
// event types and their texts, event states, actions, action selectors,
// permission bits, rule operators and the reports' time ranges, and the test
// of an agent's version. Every code is a small integer stored in the database
// and sent in JSON; the texts are what the web pages, reports and alert
// messages show. All tables are constant and every function is a pure lookup,
// callable from any thread. Returned texts are the module's constants.
//
// Not the web server's deployment-descriptor reader (yurn/src/kernel/Config).

#include <cstdint>
#include <span>

namespace ostrane::Config {

// The type of a service; bit n of a service-type mask stands for type n.
namespace ServiceType {
enum Code : int {
  Filesystem = 0,
  Directory = 1,
  File = 2,
  Process = 3,
  Host = 4,
  System = 5,
  Fifo = 6,
  Program = 7,
  Net = 8,
  Last = Net,
};
}

// The state of an event.
namespace EventState {
enum Code : int { Succeeded = 0, Failed = 1, Changed = 2, NotChanged = 3, Initializing = 4 };
}

// The status of a host.
namespace HostStatus {
enum Code : int { Active = 0, Inactive = 1, Ignored = 2 };
}

// The permission bits of a role row.
namespace Permission {
enum Code : int { Collector = 1, View = 2, ServiceActions = 4 };
}

// What an event reports was done, and what a user may ask an agent to do.
namespace Action {
enum Code : int {
  Ignored = 0,
  Alert = 1,
  Restart = 2,
  Stop = 3,
  Exec = 4,
  Unmonitor = 5,
  Start = 6,
  Monitor = 7,
};
}

// How a rule's action row delivers an alert.
namespace ActionSelector {
enum Code : int {
  MailToUser = 0,
  MailToAddress = 1,
  MessageToUser = 2,
  MessageToAddress = 3,
  Program = 4,
  Last = Program,
};
}

// How a rule combines its rows: fire when any row matches, or when none does.
namespace Operator {
enum Code : int { Any = 0, None = 1 };
}

// The time ranges of the reports.
namespace Range {
enum Code : int {
  Today = 0,
  Now = 1,
  Hour = 2,
  Day = 3,
  Week = 4,
  Month = 5,
  ThreeMonths = 6,
  SixMonths = 7,
  Year = 8,
  ThreeYears = 9,
  All = 10,
  Custom = 11,
  None = 12,
  Last = None,
};
}

// The event types: single bits of a 32-bit word, stored as an event's
// "event" column and as the failed and changed bits of a service's status.
// NoEvent and All are the pseudo types of rule rows and filters.
namespace Event {
enum Code : uint32_t {
  NoEvent = 0x0,
  Checksum = 0x1,
  Resource = 0x2,
  Timeout = 0x4,
  Timestamp = 0x8,
  Size = 0x10,
  Connection = 0x20,
  Permission = 0x40,
  Uid = 0x80,
  Gid = 0x100,
  Existence = 0x200,
  ValidType = 0x400,
  Data = 0x800,
  Execution = 0x1000,
  FilesystemFlags = 0x2000,
  Ping = 0x4000,
  Content = 0x8000,
  Instance = 0x10000,
  Action = 0x20000,
  Pid = 0x40000,
  PPid = 0x80000,
  Heartbeat = 0x100000,
  Status = 0x200000,
  Uptime = 0x400000,
  Link = 0x800000,
  Speed = 0x1000000,
  Saturation = 0x2000000,
  ByteIn = 0x4000000,
  ByteOut = 0x8000000,
  PacketIn = 0x10000000,
  PacketOut = 0x20000000,
  All = 0x7fffffff,
};
}

// One row of the event table.
struct EventType {
  uint32_t bit;
  const char *name;
  const char *failed;     // the text of an event in state Failed
  const char *succeeded;  // ... in state Succeeded
  const char *changed;    // ... in state Changed
  uint32_t serviceTypes;  // bit n set when the event type applies to service type n
};

// The 32 rows of the event table ordered by name, "No event" and "All
// events" last; the order decides getDescriptionServiceStatus.
std::span<const EventType> events() noexcept;

// The texts of the codes above; null for a code outside its table (also for a
// combination of permission bits).
const char *getDescriptionService(int type) noexcept;
// The text of a service of that type without failures ("Running", ...).
const char *getDescriptionServiceState(int type) noexcept;
const char *getDescriptionEventState(int state) noexcept;
const char *getDescriptionHostStatus(int status) noexcept;
const char *getDescriptionPermission(int bit) noexcept;
const char *getDescriptionAction(int action) noexcept;
const char *getDescriptionActionSelector(int selector) noexcept;
const char *getDescriptionOperator(int op) noexcept;
// The text of a time range. Raises AssertException for a range outside
// Range::Today to Range::Last.
const char *getDescriptionRange(int range);

// The text of the event type whose bit equals event: by state, 0 (Succeeded)
// its succeeded text, 1 (Failed) its failed text, 2 (Changed) its changed
// text, -1 its name. Null for an unknown event or any other state.
const char *getDescriptionEvent(uint32_t event, int state) noexcept;
// The service-type mask of the event type whose bit equals event; 0 when
// unknown.
uint32_t getEventServiceMap(uint32_t event) noexcept;
// The one-line status of a service of type whose failing event types are
// status and whose changed ones are hint: the state text when status is 0,
// else the text of the first table row sharing a bit with status (its changed
// text when the row also shares a bit with hint), "Unknown" when none does.
const char *getDescriptionServiceStatus(int type, uint32_t status, uint32_t hint) noexcept;

// The action code of an action word, compared ignoring letter case; 0
// (Ignored) for null or an unknown word.
int getIdAction(const char *word) noexcept;

// True when an agent of this version can be managed: a text beginning with
// "major.minor" of at least 5.2. False for null and empty.
bool isSupportedVersion(const char *version) noexcept;

}  // namespace ostrane::Config
