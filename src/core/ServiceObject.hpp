#pragma once
// One service of a monitored host as its agent last reported it: state bits,
// monitoring state, check schedule, pending action, event count and its
// statistics. A service lives only inside its host; the host's lock guards it
// (write lock for the setters and the writes, read lock for led(), status()
// and statistics()). It has no lock of its own.
//
// The host's synchronisation writes services to the table "service" through
// the prepare/execute pairs: one statement per run and connection, one
// execute per service. An execute never throws for a database error: it logs
// one line and returns false, and the service keeps its flags, so the next
// synchronisation repeats the same write.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/Statistics.hpp"
#include "core/StatisticsAggregate.hpp"
#include "core/StatisticsData.hpp"

namespace dunnel {
class Connection;
class PreparedStatement;
class ResultSet;
}  // namespace dunnel

namespace ostrane {

class Sequence;

// What a service needs of its host. The host implements it and outlives its
// services.
class ServiceHost {
 public:
  virtual std::int64_t hostId() const = 0;
  // 1 inactive, 2 ignored.
  virtual int hostStatus() const = 0;
  // 0 while the agent's reports are missing.
  virtual int hostHeartbeat() const = 0;
  // Drops a stored statistic from the host's statistics-by-id table.
  virtual void removeStatistics(const Statistics &statistics) = 0;

 protected:
  ~ServiceHost() = default;
};

class ServiceObject {
 public:
  // flags
  static constexpr std::uint32_t kStored = 0x1;
  // Its row may exist: HostObject::kMaybeStored.
  static constexpr std::uint32_t kMaybeStored = 0x2;
  static constexpr std::uint32_t kDelete = 0x8;
  // monitoringState bits besides "monitored" (non-zero)
  static constexpr int kInitializing = 0x2;
  static constexpr int kWaiting = 0x4;
  static constexpr int kManualMode = 2;
  // everyType
  static constexpr int kEveryCycle = 0, kEveryCycles = 1, kEveryCron = 2, kNotEveryCron = 3;

  enum Led { Red = 0, Orange = 1, Green = 2, Grey = 3 };
  static constexpr std::size_t kStatusSize = 256;

  // A service of host not yet stored. Raises AssertException for a negative
  // name id.
  ServiceObject(ServiceHost &host, std::int64_t nameId);
  ServiceObject(const ServiceObject &) = delete;
  ServiceObject &operator=(const ServiceObject &) = delete;

  // A stored service of host from a row of "SELECT * FROM service"; its
  // statusHint is 0 until the next report.
  static std::unique_ptr<ServiceObject> load(ServiceHost &host, dunnel::ResultSet &row);

  ServiceHost &host() const { return host_; }
  std::uint32_t flags() const { return flags_; }
  void setFlags(std::uint32_t flags) { flags_ = flags; }
  bool stored() const { return flags_ & kStored; }
  // For a service read from its row.
  void setStored(std::int64_t id);
  // 0 until the first insert.
  std::int64_t id() const { return id_; }
  std::int64_t nameId() const { return nameId_; }

  // Plain fields, as the report reader and the loading set them.
  std::int32_t events = 0;
  std::uint32_t status = 0;
  std::uint32_t statusHint = 0;
  std::int32_t type = 0;
  std::int32_t monitoringState = 0;
  std::int32_t monitoringMode = 0;
  std::int32_t onReboot = 0;
  std::int32_t action = 0;
  std::int64_t statusModified = 0;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  std::string everyCron;
  std::int32_t everyType = 0;
  std::int32_t everyCycleNumber = 0;
  std::int32_t everyCycleCounter = 0;

  // The statistic of type and descriptor, or NULL. No descriptor and an
  // empty one are the same; others compare ignoring letter case.
  Statistics *statistics(int type, std::string_view descriptor);
  const Statistics *statistics(int type, std::string_view descriptor) const;
  // Every statistic, those of one type in the order of their creation.
  const std::vector<std::unique_ptr<Statistics>> &statistics() const { return statistics_; }
  // Adds a statistic made elsewhere (loading). Raises AssertException when
  // one of the same type and descriptor is there.
  Statistics &addStatistics(std::unique_ptr<Statistics> statistics);
  // Makes room for count more statistics (loading, which knows how many).
  void reserveStatistics(std::size_t count) { statistics_.reserve(statistics_.size() + count); }
  // Takes statistics out and hands it over; null when it is not this
  // service's. The host's table is the caller's to mend.
  std::unique_ptr<Statistics> takeStatistics(const Statistics &statistics);

  // Setters: find or make the statistic of type and descriptor with the data
  // kind of the value, hand it the value and clear its stale mark. Each
  // raises AssertException when the statistic holds another kind.
  void setString(int type, std::string_view descriptor, std::int64_t time, std::string_view value);
  void logString(int type, std::string_view descriptor, std::int64_t time, std::string_view value);
  void setInt(int type, std::string_view descriptor, std::int64_t time, std::int32_t value);
  void setLLong(int type, std::string_view descriptor, std::int64_t time, std::int64_t value);
  void setFloat(int type, std::string_view descriptor, std::int64_t time, float value);
  void setDouble(int type, std::string_view descriptor, std::int64_t time, double value);
  void setAggregate(int type, std::string_view descriptor,
                    const StatisticsAggregate::Timeframes &timeframes, double value);

  // Statements on con, reusable for every service of a run. Each raises the
  // SQLException of the prepare.
  static dunnel::PreparedStatement &prepareSave(dunnel::Connection &con);
  static dunnel::PreparedStatement &prepareUpdate(dunnel::Connection &con);
  static dunnel::PreparedStatement &prepareDelete(dunnel::Connection &con);

  // Inserts the row unless stored (true without work then), taking an id
  // from sequence first when it has none; the id stays when the insert
  // fails, so a retry inserts the same id. The statistics get the id.
  bool executeSave(dunnel::PreparedStatement &save, Sequence &sequence);
  // The id of the row, taken from sequence as executeSave takes it when the
  // service has none (the statistics get it too): for an insert written
  // elsewhere, whose success setFlags() marks.
  std::int64_t takeId(Sequence &sequence);
  // Rewrites the row with whatever the service holds.
  bool executeUpdate(dunnel::PreparedStatement &update);
  // Deletes the row when stored (no statement otherwise) and, whatever the
  // result, drops the stored statistics from the host's table: the caller
  // drops the service afterwards. Statistics, aggregate and event rows stay.
  bool executeDelete(dunnel::PreparedStatement &remove);
  // The delete of the row alone, for service id of host hostId gone from
  // memory: true on success.
  static bool executeDelete(std::int64_t hostId, std::int64_t id,
                            dunnel::PreparedStatement &remove);

  Led led() const;
  // At most kStatusSize - 1 bytes.
  std::string statusText() const;

 private:
  template <typename Set>
  void set(int type, std::string_view descriptor, StatisticsData::Kind kind, Set &&set);
  void logFailure(const char *what) const { logFailure(what, host_.hostId(), id_); }
  static void logFailure(const char *what, std::int64_t hostId, std::int64_t id);

  // After the public fields' odd number of 32-bit words, so that it takes
  // no room of its own.
  std::uint32_t flags_ = 0;
  ServiceHost &host_;
  std::int64_t id_ = 0;
  std::int64_t nameId_;
  std::vector<std::unique_ptr<Statistics>> statistics_;
};

}  // namespace ostrane
