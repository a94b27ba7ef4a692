/*
 * Holds the last reported state of one service and moves it between memory and its row in the
 * table service. Values enter through load() or through the typed setters, which share one
 * find-or-create path keeping a single statistic per type and descriptor. Insert and update bind
 * their common columns through bindState(), and a failed write is logged and returned as false.
 * The id stays 0 until takeId() draws one and hands it to the statistics. led() and statusText()
 * derive the display from the same fields.
 */
#include "core/ServiceObject.hpp"

#include <strings.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "Connection.hpp"
#include "PreparedStatement.hpp"
#include "ResultSet.hpp"
#include "core/Config.hpp"
#include "core/Failure.hpp"
#include "core/Sequence.hpp"
#include "core/String.hpp"
#include "exceptions/Exception.hpp"
#include "log/Error.hpp"
#include "system/Time.hpp"

namespace ostrane {

namespace {

// Sizes are compared first because strncasecmp() takes one length for both: eth0 matches ETH0 but
// not eth01. The empty test keeps a null data() pointer away from it.
bool sameDescriptor(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || strncasecmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

ServiceObject::ServiceObject(ServiceHost &host, std::int64_t nameId)
    : host_(host), nameId_(nameId) {
  ASSERT_MSG(nameId >= 0, "A service name id cannot be negative (%lld)",
             static_cast<long long>(nameId));
}

std::unique_ptr<ServiceObject> ServiceObject::load(ServiceHost &host, dunnel::ResultSet &row) {
  auto s = std::make_unique<ServiceObject>(host, row.getLLong("nameid"));
  s->id_ = row.getLLong("id");
  s->flags_ = kStored;
  s->createdAt = row.getLLong("created_at");
  s->updatedAt = row.getLLong("updated_at");
  // bindState() writes the unsigned bits as an int, so a set top bit can come back negative; the
  // cast restores it, -2147483648 giving 0x80000000.
  s->status = static_cast<std::uint32_t>(row.getLLong("status"));
  s->type = row.getInt("type");
  s->monitoringState = row.getInt("monitoringstate");
  s->monitoringMode = row.getInt("monitoringmode");
  s->onReboot = row.getInt("onreboot");
  s->statusModified = row.getLLong("statusmodified");
  s->everyType = row.getInt("everytype");
  s->everyCycleNumber = row.getInt("everycyclenumber");
  s->everyCycleCounter = row.getInt("everycyclecounter");
  s->everyCron = row.getString("everycron").value_or("");
  return s;
}

void ServiceObject::setStored(std::int64_t id) {
  id_ = id;
  flags_ |= kStored;
}

const Statistics *ServiceObject::statistics(int type, std::string_view descriptor) const {
  for (const auto &st : statistics_)
    if (st->type() == type && sameDescriptor(st->descriptor(), descriptor)) return st.get();
  return nullptr;
}

Statistics *ServiceObject::statistics(int type, std::string_view descriptor) {
  // as_const picks the const overload; without it the method would call itself without end.
  return const_cast<Statistics *>(std::as_const(*this).statistics(type, descriptor));
}

Statistics &ServiceObject::addStatistics(std::unique_ptr<Statistics> statistics) {
  ASSERT_MSG(statistics, "No statistic to add to service %lld", static_cast<long long>(id_));
  // The lookup returns the first match, so a second statistic with the same key would be hidden
  // behind it.
  ASSERT_MSG(!this->statistics(statistics->type(), statistics->descriptor()),
             "Service %lld has statistic %d '%.*s' already", static_cast<long long>(id_),
             statistics->type(), static_cast<int>(statistics->descriptor().size()),
             statistics->descriptor().data());
  statistics_.push_back(std::move(statistics));
  return *statistics_.back();
}

// Compares addresses, not keys, so another service's statistic of equal type and descriptor is not
// mistaken for one held here.
std::unique_ptr<Statistics> ServiceObject::takeStatistics(const Statistics &statistics) {
  auto found = std::find_if(statistics_.begin(), statistics_.end(),
                            [&](const auto &st) { return st.get() == &statistics; });
  if (found == statistics_.end()) return nullptr;
  // Moved out before the erase, which would otherwise destroy the statistic.
  std::unique_ptr<Statistics> taken = std::move(*found);
  statistics_.erase(found);
  return taken;
}

template <typename Set>
void ServiceObject::set(int type, std::string_view descriptor, StatisticsData::Kind kind,
                        Set &&set) {
  // The lookup ignores kind: the one passed in counts only for a new statistic, and an existing
  // one keeps its own.
  Statistics *st = statistics(type, descriptor);
  if (!st) {
    st = &addStatistics(std::make_unique<Statistics>(type, kind, descriptor));
    st->setServiceId(id_);
  }
  set(*st);
  // Reached only when the setter did not throw, so a rejected value leaves the stale mark as it
  // was.
  st->data().setStale(false);
}

void ServiceObject::setString(int type, std::string_view descriptor, std::int64_t time,
                              std::string_view value) {
  set(type, descriptor, StatisticsData::String, [&](Statistics &st) { st.setString(time, value); });
}

// Shares the String kind with setString(), so both reach the same statistic for one type and
// descriptor and differ only in the call made on it.
void ServiceObject::logString(int type, std::string_view descriptor, std::int64_t time,
                              std::string_view value) {
  set(type, descriptor, StatisticsData::String, [&](Statistics &st) { st.logString(time, value); });
}

void ServiceObject::setInt(int type, std::string_view descriptor, std::int64_t time,
                           std::int32_t value) {
  set(type, descriptor, StatisticsData::Int, [&](Statistics &st) { st.setInt(time, value); });
}

void ServiceObject::setLLong(int type, std::string_view descriptor, std::int64_t time,
                             std::int64_t value) {
  set(type, descriptor, StatisticsData::LLong, [&](Statistics &st) { st.setLLong(time, value); });
}

void ServiceObject::setFloat(int type, std::string_view descriptor, std::int64_t time,
                             float value) {
  set(type, descriptor, StatisticsData::Float, [&](Statistics &st) { st.setFloat(time, value); });
}

void ServiceObject::setDouble(int type, std::string_view descriptor, std::int64_t time,
                              double value) {
  set(type, descriptor, StatisticsData::Double, [&](Statistics &st) { st.setDouble(time, value); });
}

void ServiceObject::setAggregate(int type, std::string_view descriptor,
                                 const StatisticsAggregate::Timeframes &timeframes, double value) {
  set(type, descriptor, StatisticsData::Aggregate,
      [&](Statistics &st) { st.setAggregate(timeframes, value); });
}

// executeSave() binds parameters 1 to 5 and bindState() 6 to 16, in the column order given here. A
// new state column has to go into both statements and into bindState(), and it shifts the id
// parameter of the update.
dunnel::PreparedStatement &ServiceObject::prepareSave(dunnel::Connection &con) {
  return con.prepareStatement(
      "INSERT INTO service (id, created_at, updated_at, nameid, hostid, status, statushint, "
      "type, monitoringstate, monitoringmode, onreboot, statusmodified, everytype, "
      "everycyclenumber, everycyclecounter, everycron) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?, ?, ?, ?);");
}

// Leaves created_at, nameid and hostid as inserted. The state columns are parameters 2 to 12, the
// id is 13.
dunnel::PreparedStatement &ServiceObject::prepareUpdate(dunnel::Connection &con) {
  return con.prepareStatement(
      "UPDATE service SET updated_at=?, status=?, statushint=?, type=?, monitoringstate=?, "
      "monitoringmode=?, onreboot=?, statusmodified=?, everytype=?, everycyclenumber=?, "
      "everycyclecounter=?, everycron=? WHERE id=?;");
}

dunnel::PreparedStatement &ServiceObject::prepareDelete(dunnel::Connection &con) {
  return con.prepareStatement("DELETE FROM service WHERE id=?;");
}

namespace {

// Binds the columns from status to everycron, from parameter first on; the
// schedule's fields that do not apply to its type are written empty.
void bindState(dunnel::PreparedStatement &p, int first, const ServiceObject &s) {
  bool cycles = s.everyType == ServiceObject::kEveryCycles;
  bool cron =
      s.everyType == ServiceObject::kEveryCron || s.everyType == ServiceObject::kNotEveryCron;
  p.setInt(first, static_cast<int>(s.status));
  p.setInt(first + 1, static_cast<int>(s.statusHint));
  p.setInt(first + 2, s.type);
  p.setInt(first + 3, s.monitoringState);
  p.setInt(first + 4, s.monitoringMode);
  p.setInt(first + 5, s.onReboot);
  p.setLLong(first + 6, s.statusModified);
  p.setInt(first + 7, s.everyType);
  // A service switched to kEveryCron with everyCycleNumber still 5 writes 0 here, while the field
  // in memory keeps its 5.
  p.setInt(first + 8, cycles ? s.everyCycleNumber : 0);
  p.setInt(first + 9, cycles ? s.everyCycleCounter : 0);
  p.setString(first + 10, cron ? std::string_view(s.everyCron) : std::string_view());
}

}  // namespace

void ServiceObject::logFailure(const char *what, std::int64_t hostId, std::int64_t id) {
  Failure f = Failure::current();
  // The database's message may quote the row's texts, the agent's.
  yurn::Error::error("Service: database %s error (hostid=%lld, serviceid=%lld) -- %s: %s\n", what,
                     static_cast<long long>(hostId), static_cast<long long>(id), f.name.c_str(),
                     String::forLog(f.message).c_str());
}

bool ServiceObject::executeSave(dunnel::PreparedStatement &save, Sequence &sequence) {
  if (stored()) return true;
  try {
    takeId(sequence);
    // Each attempt stamps both times anew, so createdAt belongs to the insert that succeeded, not
    // to the first try.
    createdAt = updatedAt = yurn::Time::now();
    save.setLLong(1, id_);
    save.setLLong(2, createdAt);
    save.setLLong(3, updatedAt);
    save.setLLong(4, nameId_);
    save.setLLong(5, host_.hostId());
    bindState(save, 6, *this);
    save.execute();
    // Set only after execute(), so a failed insert leaves the service unstored and the next call
    // inserts again.
    flags_ = (flags_ | kStored) & ~kMaybeStored;
    return true;
  } catch (...) {
    logFailure("insert");
    return false;
  }
}

std::int64_t ServiceObject::takeId(Sequence &sequence) {
  if (id_ == 0) {
    id_ = sequence.next();
    // Statistics made before this point carry service id 0; those made later get the id in set().
    for (const auto &st : statistics_) st->setServiceId(id_);
  }
  return id_;
}

// Does not test stored(): the WHERE clause needs the id of an existing row. updatedAt moves on
// even when the write fails.
bool ServiceObject::executeUpdate(dunnel::PreparedStatement &update) {
  try {
    updatedAt = yurn::Time::now();
    update.setLLong(1, updatedAt);
    bindState(update, 2, *this);
    update.setLLong(13, id_);
    update.execute();
    return true;
  } catch (...) {
    logFailure("update");
    return false;
  }
}

bool ServiceObject::executeDelete(std::int64_t hostId, std::int64_t id,
                                  dunnel::PreparedStatement &remove) {
  try {
    remove.setLLong(1, id);
    remove.execute();
    return true;
  } catch (...) {
    logFailure("delete", hostId, id);
    return false;
  }
}

bool ServiceObject::executeDelete(dunnel::PreparedStatement &remove) {
  const bool ok = !stored() || executeDelete(host_.hostId(), id_, remove);
  for (const auto &st : statistics_)
    if (st->id() != 0) host_.removeStatistics(*st);
  return ok;
}

ServiceObject::Led ServiceObject::led() const {
  // The host is asked first: without its reports the service's last values say nothing current, so
  // they must not colour the result.
  if (host_.hostStatus() == Config::HostStatus::Inactive || host_.hostHeartbeat() == 0) return Grey;
  if (monitoringState == 0) {
    if (monitoringMode == kManualMode || onReboot == 1 || onReboot == 2) return Grey;
    return Orange;
  }
  // A monitoringState of 3 contains the initializing bit and ends here, whatever status holds.
  if (monitoringState & kInitializing) return Grey;
  if (status == 0) return Green;
  // Only an exact match with the hint gives Orange: status 2 with hint 2 is Orange, status 6 with
  // hint 2 is Red.
  return status == statusHint ? Orange : Red;
}

std::string ServiceObject::statusText() const {
  std::string text;
  if (host_.hostStatus() == Config::HostStatus::Inactive || host_.hostHeartbeat() == 0) {
    text = "Offline";
  } else if (monitoringState == 0) {
    text = "Not monitored";
    if (monitoringMode == kManualMode || onReboot == 2) text += " (manual)";
  } else if (monitoringState & kInitializing) {
    text = "Initializing";
  } else {
    // A type or action outside the code tables has no text: that piece is
    // left out.
    if (const char *state = Config::getDescriptionServiceStatus(type, status, statusHint))
      text = state;
    if (monitoringState & kWaiting) text += " (Waiting)";
  }
  // Applies after each branch above, so an offline service shows its pending action too. Action 0,
  // or one without a description, adds nothing.
  if (const char *pending = action != 0 ? Config::getDescriptionAction(action) : nullptr) {
    text += " - ";
    text += pending;
    text += " pending";
  }
  // Counts bytes: a text of 300 is cut to 255, one of 255 stays whole.
  if (text.size() > kStatusSize - 1) text.resize(kStatusSize - 1);
  return text;
}

}  // namespace ostrane
