#include "ostrane/CollectorServlet.hpp"

#include <memory>
#include <string>
#include <utility>

#include "SQLException.hpp"
#include "core/AccessManager.hpp"
#include "core/Event.hpp"
#include "core/Events.hpp"
#include "core/HostGroupObject.hpp"
#include "core/Hosts.hpp"
#include "core/Name.hpp"
#include "core/String.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/Part.hpp"
#include "log/Error.hpp"
#include "net/InetAddress.hpp"
#include "ostrane/HeartbeatTask.hpp"
#include "ostrane/StatusReport.hpp"
#include "system/Time.hpp"

namespace ostrane {

namespace {

// Statistics type of the agent service's log of the host's address.
constexpr int kIpAddressChange = 79;

// The address a report came from, logged with it and stored as the host's
// address when it has none.
void setIpAddrIn(yurn::HttpRequest &request, CollectorState &state) {
  HostObject &host = *state.host;
  if (!host.ipAddrIn.empty()) return;
  std::string address(request.getRemoteAddr());
  host.getTavroService().logString(kIpAddressChange, {}, state.now, address);
  if (host.ipAddrIn != address) host.ipAddrIn = address;
}

// The agent's credentials take the stored ones' place when they differ in
// any byte: a password differing only in letter case is another password.
void setCredentials(CollectorState &state) {
  if (!state.credentials) return;
  HostObject &host = *state.host;
  if (state.username && host.uname != *state.username) host.uname = *state.username;
  if (state.password && host.password != *state.password) host.password = *state.password;
}

// Whether host's row, if it has one, may hold another poll than the host.
bool pollUnwritten(const HostObject &host) {
  return (host.syncStatus & (HostObject::kStored | HostObject::kMaybeStored)) &&
         host.poll != host.writtenPoll;
}

}  // namespace

CollectorServlet::CollectorServlet(AccessManager &access, Hosts &hosts, HostGroups &hostGroups,
                                   Name &names, Events &events, bool debug,
                                   std::filesystem::path logs, DefaultSkew defaultSkew, Clock now)
    : access_(access),
      hosts_(hosts),
      hostGroups_(hostGroups),
      names_(names),
      events_(events),
      debug_(debug),
      logs_(std::move(logs)),
      defaultSkew_(std::move(defaultSkew)),
      now_(now ? std::move(now) : Clock([] { return yurn::Time::now(); })) {}

void CollectorServlet::doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  CollectorState state;
  state.userid = access_.getUserid(request);
  state.receivedAt(now_());
  std::string peer(request.getRemoteAddr());
  if (state.userid == -1) {
    yurn::Error::error("Request from [%s] has invalid principal\n", peer.c_str());
    response.sendError(403, "No known user made this request");
    return;
  }
  yurn::Part *part = request.getPart("XML");
  const char *xml = part ? part->getContentAsString() : nullptr;
  if (xml == nullptr) {
    yurn::Error::error("Request from [%s] does not contain expected data\n", peer.c_str());
    response.sendError(400, "The request holds no status report");
    return;
  }

  const std::int64_t userid = state.userid;
  StatusReport report(
      hosts_, names_,
      [&](std::int64_t hostid) {
        return access_.checkHostPermission(hostid, userid, AccessManager::kCollectorAccess);
      },
      [&request] {
        if (yurn::InetAddress *connection = request.getInetAddress())
          connection->setEnableLookups(true);
        return std::string(request.getRemoteHost());
      });
  try {
    report.read(xml, state);
    // The host's row keeps its last report within the allowed delay: after
    // a crash a silent host's alert names no report long before its last.
    if (state.disposition == HostDisposition::Unchanged) {
      const HostObject &host = *state.host;
      if (host.serviceModified - host.writtenServiceModified >
          HeartbeatTask::allowedDelay(host.poll, host.serviceSkew, defaultSkew_()))
        state.disposition = HostDisposition::ReportTime;
    }
  } catch (const yurn::Exception &e) {
    // A half-read report stores nothing; a cached host goes back to the
    // cache as it is, a new one is dropped.
    if (state.disposition == HostDisposition::New) state.disposition = HostDisposition::Discard;
    if (state.disposition == HostDisposition::Changed)
      state.disposition = HostDisposition::Unchanged;
    fail(request, response, *part, state, e.name(), e.message(), e.file(), e.function(), e.line());
  }
  if (!settleHost(request, state)) {
    // Nothing of the report was kept: sent again, it finds the host.
    yurn::Error::error(
        "Request from [%s] came while another report of its agent made the host -- answered "
        "503, to be sent again\n",
        std::string(request.getRemoteAddr()).c_str());
    response.sendError(503, "The agent's host was being made by another report, send it again");
    return;
  }

  // After a failed read the host id is 0: neither memberships nor an event
  // belong to any host then.
  if (state.hostid == 0) return;
  if (state.membership) hostGroups_.reportGroups(state.hostid, state.hostGroups);
  const ReportedEvent &reported = state.event;
  // Heartbeat events are the server's own, made when an agent falls silent.
  if (reported.id == 0 || reported.id == static_cast<std::uint32_t>(Event::kTavroHeartbeat)) return;
  auto event = std::make_unique<Event>();
  event->collectedsec = reported.collectedSec;
  event->collectedusec = reported.collectedUsec;
  event->agentSec = reported.agentSec;
  event->message = reported.message;
  event->hostid = reported.hostId;
  event->hostNameId = reported.hostNameId;
  event->serviceNameId = reported.serviceNameId;
  event->servicetype = reported.serviceType;
  event->state = reported.state;
  event->event = static_cast<std::int32_t>(reported.id);
  event->action = reported.action;
  // Acknowledged only once stored: the agent sends the report again.
  if (!events_.store(std::move(event))) {
    yurn::Error::error(
        "Request from [%s] carried an event that could not be stored -- answered 503, to be sent "
        "again\n",
        std::string(request.getRemoteAddr()).c_str());
    response.sendError(503, "The report's event could not be stored, send it again");
  }
}

bool CollectorServlet::waitForPoll() {
  // A few at once: a whole fleet changing its poll while host rows are held
  // elsewhere would hold every worker a bound, and the reports of the other
  // agents with them, till the watchdog took those for silent. The others
  // are answered with their writes queued, as any change is.
  if (pollWaits_.fetch_add(1) < kPollWaits) return true;
  pollWaits_--;
  return false;
}

bool CollectorServlet::settleHost(yurn::HttpRequest &request, CollectorState &state) {
  switch (state.disposition) {
    case HostDisposition::New:
    case HostDisposition::Changed:
      setIpAddrIn(request, state);
      setCredentials(state);
      state.host = nullptr;
      if (!state.created && pollUnwritten(*state.borrowed) && waitForPoll()) {
        // After a crash the watchdog gives the host the allowed delay of
        // the poll its row holds: the agent, told its report was taken,
        // would be paged at the old one. A failed write is answered as
        // before: logged, the host marked, its next report writes it. So
        // is one not done within a bound: on SQLite each write queued ahead
        // may wait its own for a lock held elsewhere.
        struct Waited {
          std::atomic<int> &waits;
          ~Waited() { waits--; }
        } waited{pollWaits_};
        Hosts::Written written;
        hosts_.update(std::move(state.borrowed), written);
        try {
          written.get(hosts_.lockWait());
        } catch (const dunnel::SQLException &) {
        }
      } else if (!state.created) {
        hosts_.update(std::move(state.borrowed));
      } else if (!hosts_.save(std::move(state.created))) {
        state.hostid = 0;
        state.membership = false;
        return false;
      }
      break;
    case HostDisposition::ReportTime:
      state.host = nullptr;
      hosts_.updateReportTime(std::move(state.borrowed));
      break;
    case HostDisposition::Unchanged:
      state.host = nullptr;
      state.borrowed.giveBack();
      break;
    case HostDisposition::None:
    case HostDisposition::Discard:
      state.host = nullptr;
      state.borrowed.giveBack();
      state.created.reset();
      state.membership = false;
      break;
  }
  return true;
}

void CollectorServlet::fail(yurn::HttpRequest &request, yurn::HttpResponse &response,
                            const yurn::Part &part, CollectorState &state, const char *name,
                            const char *message, const char *file, const char *function, int line) {
  char stamp[yurn::Time::kStampSize];
  bool dumped = false;
  if (debug_) {
    yurn::Time::stamp(stamp);
    // Part::write takes a format beginning with "/" as the whole path.
    std::string directory =
        std::filesystem::absolute(logs_).lexically_normal().relative_path().string();
    try {
      part.write("/%s/error.%s.xml", directory.c_str(), stamp);
      dumped = true;
    } catch (const yurn::Exception &e) {
      yurn::Error::error("%s: %s\n", e.name(), e.message());
    }
  }
  std::string peer(request.getRemoteAddr());
  // The message and the id may carry the report's own texts.
  const std::string tavroid = state.host ? String::forLog(state.host->tavroId) : "?";
  yurn::Error::error(
      "%s: %s (%s %s %d) when processing message posted from Tavro at host '%s' (tavroid=%s)"
      "%s%s%s\n",
      name, String::forLog(message).c_str(), file, function, line, peer.c_str(), tavroid.c_str(),
      dumped ? " -- data dumped to error." : "", dumped ? stamp : "", dumped ? ".xml" : "");
  response.sendError(500, "%s: %s", name, message);
}

}  // namespace ostrane
