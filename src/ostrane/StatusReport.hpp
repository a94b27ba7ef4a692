#pragma once
// The reader of an agent's status report: the XML document an agent POSTs to
// the collector, read from memory as a stream of parser events straight into
// the reporting host, its services with their statistics, its service groups
// and the host-group names and event the report carries. No tree of the
// document is built; the reader is a state machine (ReaderState) whose state
// is the element it stands in.
//
// The host is found by the agent id of the document element, held for
// writing while the report is read, or made when it is new; what happens to
// it afterwards (saved, released or dropped) is the collector's, told by the
// disposition the reader leaves in CollectorState.
//
// What comes from the agent is made sound where it enters: the document is
// decoded to UTF-8 as its declaration says (ISO-8859-1 and US-ASCII; UTF-8
// otherwise), bytes the encoding does not allow becoming U+FFFD; the texts
// have their predefined entities and character references decoded, the
// attributes (whose entities the parser decodes) their references; names
// are cut to kNameLength bytes, other texts to kTextLength and event
// messages and program output to kMessageLength, always on a character
// boundary; at most kHostGroupsPerReport host-group names are taken; times
// outside the epoch and counts that could overflow a sum are clamped. Each
// cut is written to the error log.
//
// One report, one thread: a CollectorState belongs to the request that reads
// it. The reader takes the model's locks as the host module demands: the
// host's write borrow from the lookup until the collector's host step, the
// name mutex inside it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/HostObject.hpp"
#include "core/Hosts.hpp"
#include "core/StatisticsAggregate.hpp"

namespace ostrane {

class Name;

// Where the reader stands: the element that opened the state.
enum class ReaderState : int {
  Start = 0,  // before the document element
  Done = 1,   // after it
  Tavro = 2,
  Platform = 3,
  Server = 4,
  Httpd = 5,
  Service = 6,
  Services = 7,
  ServiceGroup = 8,
  ServiceGroups = 9,
  HostGroups = 10,
  Event = 11,
  System = 12,
  SystemLoad = 13,
  SystemCpu = 14,
  SystemMemory = 15,
  SystemSwap = 16,
  Cpu = 17,
  Memory = 18,
  Certificate = 19,
  Port = 20,
  Unix = 21,
  Icmp = 22,
  Block = 23,
  Inode = 24,
  Credentials = 25,
  Program = 26,
  Every = 27,
  Link = 28,
  Download = 29,
  DownloadBytes = 30,
  DownloadPackets = 31,
  DownloadErrors = 32,
  Upload = 33,
  UploadBytes = 34,
  UploadPackets = 35,
  UploadErrors = 36,
  Read = 37,
  ReadBytes = 38,
  ReadOperations = 39,
  Write = 40,
  WriteBytes = 41,
  WriteOperations = 42,
  ServiceTime = 43,
  Timestamps = 44,
  Last = Timestamps,
};

// What happens to the host once the document is read.
enum class HostDisposition : int {
  None = 0,        // nothing found or made
  New = 2,         // made by this report, or its last synchronisation failed: save
  Changed = 3,     // identity, services or groups changed: update
  Unchanged = 4,   // give the borrow back
  Discard = 5,     // drop a host this report made; give a cached one back
  ReportTime = 6,  // unchanged but for its last report time: update that alone
};

// The event a report carries, as read; copied into the event store's record
// after the report.
struct ReportedEvent {
  std::int64_t collectedSec = 0;
  std::int64_t collectedUsec = 0;
  // The agent's time when collectedSec is the receive time in its place.
  std::optional<std::int64_t> agentSec;
  std::optional<std::string> message;
  std::int64_t hostId = 0;
  std::int64_t hostNameId = 0;
  std::int64_t serviceNameId = 0;
  std::int32_t serviceType = 0;
  std::int32_t state = 0;
  std::uint32_t id = 0;  // the event bit; 0: no event
  std::int32_t action = 0;
};

// The per-request record of one report.
struct CollectorState {
  ReaderState state = ReaderState::Start;
  std::int64_t userid = -1;
  // Filled in at the end of the document: 0 after a failed read.
  std::int64_t hostid = 0;
  // The receive time and its timeframes on every statistics level.
  std::int64_t now = 0;
  StatisticsAggregate::Timeframes timeframes{};
  // The target text of the port or unix-socket test being read.
  std::string descriptor;

  // The reporting host: a cached one borrowed for writing, or one this
  // report made, private to the request until it is saved. host points at
  // whichever is set.
  Hosts::WriteBorrow borrowed;
  std::unique_ptr<HostObject> created;
  HostObject *host = nullptr;
  ServiceObject *service = nullptr;
  ServiceGroupObject *serviceGroup = nullptr;
  HostDisposition disposition = HostDisposition::None;
  // The host's agent-origin host-group memberships follow this report.
  bool membership = false;
  std::int64_t incarnation = 0;
  ReportedEvent event;
  // The agent's own HTTP credentials; credentials is set by a password.
  bool credentials = false;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::vector<std::string> hostGroups;
  // Filesystem operation counts of the current service, -1 when none came,
  // and its service times, for the average service time.
  std::int64_t readOperations = -1;
  std::int64_t writeOperations = -1;
  float serviceTimeRead = 0, serviceTimeWrite = 0, serviceTimeWait = 0, serviceTimeRun = 0;
  // The host's services and groups by name id, so that a report of many
  // services finds each in constant time.
  std::unordered_map<std::int64_t, ServiceObject *> servicesByName;
  std::unordered_map<std::int64_t, ServiceGroupObject *> groupsByName;

  // Sets the receive time and its timeframes.
  void receivedAt(std::int64_t time);
  // The report counts as a change of the host unless the host is new.
  void changed() {
    if (disposition != HostDisposition::New) disposition = HostDisposition::Changed;
  }
};

class StatusReport {
 public:
  // Whether the reporting user holds "Collector access" for host id (-1:
  // for any host).
  using MayCollect = std::function<bool(std::int64_t hostId)>;
  // The peer's host name, asked only for a host without a name.
  using PeerName = std::function<std::string()>;

  // Bounds of what one report may carry, in bytes (see above); every
  // column of the schema takes them.
  static constexpr std::size_t kNameLength = 255;
  static constexpr std::size_t kTextLength = 1024;
  static constexpr std::size_t kMessageLength = 8192;
  static constexpr std::size_t kHostGroupsPerReport = 64;
  // Agent versions below this one are refused.
  static constexpr int kMinimumMajor = 5;
  static constexpr int kMinimumMinor = 2;

  // Reads into the hosts of hosts, names interned in names, for the user
  // whose rights mayCollect tells. All must outlive the reader.
  StatusReport(Hosts &hosts, Name &names, MayCollect mayCollect, PeerName peerName);
  StatusReport(const StatusReport &) = delete;
  StatusReport &operator=(const StatusReport &) = delete;

  // Reads the NUL-terminated document xml into state (which it does not
  // reset: the caller sets userid and the receive time). What stops the
  // read is raised, with state holding what was done so far:
  // AssertException for an agent without id or of an unsupported version
  // ("Unsupported Tavro version (%s) -- Ostrane %s requires Tavro %d.%d or
  // later, please upgrade Tavro"), a first element other than tavro ("XML
  // start element parse error -- invalid tag <%s> (parser state: %d)"), a
  // syntax error ("XML parse error -- %s") or a document that does not end
  // after its element ("The XML Parser is not in the correct stop state");
  // NumberFormatException for a number that is missing or not one;
  // ServletException "Permission denied" for a host the user may not report
  // for, and "Permission denied: collector role with any-host permission is
  // required to be able to create a new host" for a new one.
  void read(const char *xml, CollectorState &state);

 private:
  friend class ReportReader;
  Hosts &hosts_;
  Name &names_;
  MayCollect mayCollect_;
  PeerName peerName_;
};

}  // namespace ostrane
