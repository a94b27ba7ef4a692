/*
 * Turns the numeric codes of the monitoring model into display texts, and also maps an action word
 * back to its code and tests a version text. Codes that count up from 0 index a constant array
 * through lookup(), so the order of each array fixes which text a stored code gets. Event types
 * are single bits instead, so they are searched for in kEvents: find() wants the exact value,
 * while getDescriptionServiceStatus() takes the first row that overlaps a mask. The tables are
 * constant, so calls need no order and no lock.
 */
#include "core/Config.hpp"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>

#include "exceptions/Exception.hpp"

namespace ostrane::Config {

namespace {

// The failed text stands before the succeeded one, although the state codes run the other way. In
// the last column 0x18 is bits 3 and 4, so Connection applies to Process and Host. The All row
// must stay last: it overlaps every bit from 0 to 30 and would hide any row after it from a search
// by mask.
constexpr EventType kEvents[] = {
    {Event::Action, "Action", "Action done", "Action done", "Action done", 0x1ff},
    {Event::ByteIn, "ByteIn", "Download bytes exceeded", "Download bytes ok",
     "Download bytes changed", 0x100},
    {Event::ByteOut, "ByteOut", "Upload bytes exceeded", "Upload bytes ok", "Upload bytes changed",
     0x100},
    {Event::Checksum, "Checksum", "Checksum failed", "Checksum succeeded", "Checksum changed", 0x4},
    {Event::Connection, "Connection", "Connection failed", "Connection succeeded",
     "Connection changed", 0x18},
    {Event::Content, "Content", "Content failed", "Content succeeded", "Content match", 0x4},
    {Event::Data, "Data", "Data access error", "Data access succeeded", "Data access changed",
     0x18f},
    {Event::Execution, "Execution", "Execution failed", "Execution succeeded", "Execution changed",
     0x1ff},
    {Event::FilesystemFlags, "Filesystem flags", "Filesystem flags failed",
     "Filesystem flags succeeded", "Filesystem flags changed", 0x1},
    {Event::Gid, "GID", "GID failed", "GID succeeded", "GID changed", 0x47},
    {Event::Heartbeat, "Tavro heartbeat", "Heartbeat failed", "Heartbeat recovery",
     "Heartbeat changed", 0x20},
    {Event::Ping, "Ping", "ICMP failed", "ICMP succeeded", "ICMP changed", 0x10},
    {Event::Instance, "Tavro instance", "Tavro instance failed", "Tavro instance succeeded",
     "Tavro instance changed", 0x20},
    {Event::ValidType, "Valid type", "Invalid type", "Type succeeded", "Type changed", 0x46},
    {Event::Link, "Link", "Link down", "Link up", "Link changed", 0x100},
    {Event::Existence, "Existence", "Does not exist", "Exists", "Existence changed", 0x8f},
    {Event::PacketIn, "PacketIn", "Download packets exceeded", "Download packets ok",
     "Download packets changed", 0x100},
    {Event::PacketOut, "PacketOut", "Upload packets exceeded", "Upload packets ok",
     "Upload packets changed", 0x100},
    {Event::Permission, "Permissions", "Permission failed", "Permission succeeded",
     "Permission changed", 0x47},
    {Event::Pid, "PID", "PID failed", "PID succeeded", "PID changed", 0x8},
    {Event::PPid, "PPID", "PPID failed", "PPID succeeded", "PPID changed", 0x8},
    {Event::Resource, "Resource limit", "Resource limit matched", "Resource limit succeeded",
     "Resource limit changed", 0x29},
    {Event::Saturation, "Saturation", "Saturation exceeded", "Saturation ok", "Saturation changed",
     0x100},
    {Event::Size, "Size", "Size failed", "Size succeeded", "Size changed", 0x4},
    {Event::Speed, "Speed", "Speed failed", "Speed ok", "Speed changed", 0x100},
    {Event::Status, "Status", "Status failed", "Status succeeded", "Status changed", 0x80},
    {Event::Timeout, "Timeout", "Timeout", "Timeout recovery", "Timeout changed", 0x1ff},
    {Event::Timestamp, "Timestamp", "Timestamp failed", "Timestamp succeeded", "Timestamp changed",
     0x46},
    {Event::Uid, "UID", "UID failed", "UID succeeded", "UID changed", 0x47},
    {Event::Uptime, "Uptime", "Uptime failed", "Uptime succeeded", "Uptime changed", 0x8},
    {Event::NoEvent, "No event", "No event", "No event", "No event", 0x0},
    {Event::All, "All events", "All events", "All events", "All events", 0xffffffff},
};

constexpr const char *kServices[] = {"Filesystem", "Directory", "File",    "Process", "Host",
                                     "System",     "Fifo",      "Program", "Net"};
// Parallel to kServices: entry n belongs to service type n, so both arrays must grow together.
constexpr const char *kServiceStates[] = {
    "Accessible", "Accessible", "Accessible", "Running", "Online with all services",
    "Running",    "Accessible", "Status ok",  "OK"};
constexpr const char *kEventStates[] = {"Succeeded", "Failed", "Changed", "Not changed",
                                        "Initializing"};
constexpr const char *kHostStatuses[] = {"Active", "Inactive", "Ignored"};
constexpr const char *kActions[] = {"Ignored", "Alert",     "Restart", "Stop",
                                    "Exec",    "Unmonitor", "Start",   "Monitor"};
// The index of the word found is the code getIdAction() returns, so the order must follow Action.
constexpr const char *kActionWords[] = {"ignored", "alert",     "restart", "stop",
                                        "exec",    "unmonitor", "start",   "monitor"};
constexpr const char *kActionSelectors[] = {"Send mail to user", "Send mail to address",
                                            "Send instant message to user",
                                            "Send instant message to address", "Execute program"};
constexpr const char *kOperators[] = {"any", "none"};
constexpr const char *kRanges[] = {"today", "now",      "hour",     "day",  "week",
                                   "month", "3 months", "6 months", "year", "3 years",
                                   "all",   "custom",   "none"};

// These stop the build when a code is added without its text. They compare sizes only, so two
// swapped entries still compile.
static_assert(std::size(kActionSelectors) == ActionSelector::Last + 1);
static_assert(std::size(kRanges) == Range::Last + 1);
static_assert(std::size(kServices) == ServiceType::Last + 1);

// N is deduced from the array, so the bound follows the table as it grows; code 9 on the nine
// entries of kServices gives null.
template <size_t N>
const char *lookup(const char *const (&texts)[N], int code) noexcept {
  return code >= 0 && static_cast<size_t>(code) < N ? texts[code] : nullptr;
}

// Compares the whole value, not shared bits: 0x6, Resource and Timeout together, finds nothing,
// while 0 finds the NoEvent row.
const EventType *find(uint32_t event) noexcept {
  for (const EventType &row : kEvents)
    if (row.bit == event) return &row;
  return nullptr;
}

// A decimal integer at *p, after white space and a sign as scanf takes
// them; clamped to the int range. False when no digit follows.
bool scanInt(const char *&p, long &value) noexcept {
  char *end = nullptr;
  errno = 0;
  value = strtol(p, &end, 10);
  if (end == p) return false;
  // On overflow strtol returns the nearest limit of long, so the clamp covers those numbers too.
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  p = end;
  return true;
}

}  // namespace

std::span<const EventType> events() noexcept { return kEvents; }

const char *getDescriptionService(int type) noexcept { return lookup(kServices, type); }

const char *getDescriptionServiceState(int type) noexcept { return lookup(kServiceStates, type); }

const char *getDescriptionEventState(int state) noexcept { return lookup(kEventStates, state); }

const char *getDescriptionHostStatus(int status) noexcept { return lookup(kHostStatuses, status); }

// A switch and not a table, since the codes are the bits 1, 2 and 4; the combination 3 matches no
// case.
const char *getDescriptionPermission(int bit) noexcept {
  switch (bit) {
    case Permission::Collector:
      return "Collector access";
    case Permission::View:
      return "View";
    case Permission::ServiceActions:
      return "Service Actions";
  }
  return nullptr;
}

const char *getDescriptionAction(int action) noexcept { return lookup(kActions, action); }

const char *getDescriptionActionSelector(int selector) noexcept {
  return lookup(kActionSelectors, selector);
}

const char *getDescriptionOperator(int op) noexcept { return lookup(kOperators, op); }

const char *getDescriptionRange(int range) {
  ASSERT_MSG(range >= Range::Today && range <= Range::Last, "The time range %d is outside 0 to %d",
             range, static_cast<int>(Range::Last));
  // Needs no lookup(): the assertion has refused other values, and the static_assert ties the
  // table's size to Range.
  return kRanges[range];
}

const char *getDescriptionEvent(uint32_t event, int state) noexcept {
  const EventType *row = find(event);
  if (!row) return nullptr;
  // NotChanged and Initializing have no text in a row, so they end in the null below.
  switch (state) {
    case -1:
      return row->name;
    case EventState::Succeeded:
      return row->succeeded;
    case EventState::Failed:
      return row->failed;
    case EventState::Changed:
      return row->changed;
  }
  return nullptr;
}

uint32_t getEventServiceMap(uint32_t event) noexcept {
  const EventType *row = find(event);
  // The NoEvent row also holds 0, so a caller can't tell it from an unknown event.
  return row ? row->serviceTypes : 0;
}

const char *getDescriptionServiceStatus(int type, uint32_t status, uint32_t hint) noexcept {
  if (status == 0) return getDescriptionServiceState(type);
  // Table order decides, not bit order: status 0x18 holds Timestamp (0x8) and Size (0x10), and the
  // Size row stands earlier, giving "Size failed", or "Size changed" when hint has 0x10 too.
  // NoEvent's 0 overlaps nothing. The All row catches whatever else lies in bits 0 to 30, so
  // "Unknown" is left for a status of bit 31 alone.
  for (const EventType &row : kEvents)
    if (row.bit & status) return row.bit & hint ? row.changed : row.failed;
  return "Unknown";
}

int getIdAction(const char *word) noexcept {
  if (!word) return Action::Ignored;
  // "Restart" matches index 2, which is Action::Restart. An unknown word gives the same 0 as
  // "ignored".
  for (size_t i = 0; i < std::size(kActionWords); i++)
    if (strcasecmp(word, kActionWords[i]) == 0) return static_cast<int>(i);
  return Action::Ignored;
}

bool isSupportedVersion(const char *version) noexcept {
  if (!version || !*version) return false;
  const char *p = version;
  long major = 0, minor = 0;
  // The order matters: for "5" the character after the number is the terminator, not a dot, so the
  // test ends before the second scan could read past the text.
  if (!scanInt(p, major) || *p++ != '.' || !scanInt(p, minor)) return false;
  // The parts are compared as numbers, so 5.10 passes and 5.1 doesn't, while 6.0 passes on its
  // major alone. Whatever follows the minor is not read, so 5.2.1 counts as 5.2.
  return major > 5 || (major == 5 && minor >= 2);
}

}  // namespace ostrane::Config
