#pragma once
// One log file: an optional timestamp in front of each entry, output buffered
// and written out every 10 seconds by a timer of the event reactor, and an
// optional rotation at every UTC day, week or month boundary, when the file
// is renamed after the new period's first day and opened again.
//
// Failures go to standard error only, never to the error log (which is a
// Logger itself and may be the one failing). A write failure, a failure of
// the timed flush or of reopening the file at rotation disables the logger
// for good: later entries are dropped silently.
//
// Locking: mutex_ guards the stream, the format, the timer keys and the
// period. The reactor calls the timer handlers with its own mutex held and
// they then take mutex_, so nothing here calls into the reactor while holding
// mutex_. log() and vlog() may be called from any thread; flog() takes no
// lock and serves a logger whose only writer is the reactor thread.

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace yurn {

class FileOutputStream;
class Timer;

class Logger {
 public:
  static constexpr uint64_t kBufferSize = 32768;
  // Milliseconds between the timed flushes of a buffered logger.
  static constexpr uint64_t kFlushInterval = 10000;
  // Room for a formatted timestamp, terminating NUL included.
  static constexpr size_t kTimestampSize = 256;
  static constexpr const char *kTimestampFormat = "%Y-%m-%d %H:%M:%S";

  enum class Period { None, Day, Week, Month };
  // Seconds since the epoch.
  using Clock = int64_t (*)();

  // Opens path for appending (created 0644 or tighter when missing), with
  // timestamps, a buffer of kBufferSize bytes and the timed flush. Raises
  // AssertException for a NULL or empty path and the IOException of the file stream,
  // "Error opening '%s' for writing: %s".
  explicit Logger(const char *path);
  // Cancels the timers, writes out what is buffered and closes the file.
  ~Logger();
  Logger(const Logger &) = delete;
  Logger &operator=(const Logger &) = delete;

  // Rotates the file at every boundary of period: "day", "week" or "month"
  // in any letter case. Raises AssertException "Invalid period %s" (NULL
  // shows as "null").
  void setRotate(const char *period);
  bool getRotate() const noexcept { return rotating_.load(); }
  // Every entry goes to the file at once; ends the timed flush.
  void setUnbuffered();
  void setTimestamp(bool timestamp) noexcept { timestamp_.store(timestamp); }
  bool getTimestamp() const noexcept { return timestamp_.load(); }
  // The strftime format of the timestamp, in local time. Raises
  // AssertException for NULL.
  void setTimeStampFormat(const char *format);
  std::string getTimeStampFormat() const;
  const char *getFileName() const noexcept { return fileName_.c_str(); }
  bool isDisabled() const noexcept { return disabled_.load(); }

  // Writes one entry: the timestamp and a blank when timestamps are on and
  // the timestamp is not empty, then the text (no newline is added). A NULL
  // or empty format writes nothing. A write failure is reported as "Logger
  // %s -- %s\n" and disables the logger; running out of memory is reported
  // the same way and drops only this entry.
  void log(const char *format, ...) __attribute__((format(printf, 2, 3)));
  void vlog(const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
  // The same without the lock, for a logger with one writer thread.
  void flog(const char *format, ...) __attribute__((format(printf, 2, 3)));
  // Writes out what is buffered unless disabled; a failure is reported as
  // "Error flushing Logger %s -- %s\n" and leaves the logger enabled.
  void flush();

  // What the flush timer does: writes out what is buffered; a failure is
  // reported as flush() does and disables the logger. Reported again at
  // every call while it lasts.
  void flushTimed();
  // What the rotation timer does: renames the file to "<name>.YYYYMMDD" (the
  // current UTC date, replacing a file of that name), opens the name again
  // and, while rotating and enabled, schedules the next rotation.
  void rotate();

  // The first boundary of period after now: the next UTC midnight, Sunday
  // 00:00 (a week later on a Sunday) or first of the month. Raises
  // AssertException for Period::None.
  static int64_t nextRotation(int64_t now, Period period);
  // Replaces the clock of timestamps and rotation (Time::now); nullptr
  // restores it. For tests.
  static void setClock(Clock clock) noexcept { clock_.store(clock); }

 private:
  static int64_t now();
  static void flushHandler(Timer *timer);
  static void rotationHandler(Timer *timer);
  void writeEntry(const char *format, va_list ap);
  // Closes and drops the stream, reporting a failure unless the logger is
  // disabled. Needs mutex_.
  void closeStream();
  // Schedules the rotation timer at the next boundary, replacing the one
  // scheduled before. Takes the reactor's mutex, then mutex_.
  void scheduleRotation();

  static inline std::atomic<Clock> clock_{nullptr};

  const std::string fileName_;
  std::atomic<bool> disabled_{false};
  std::atomic<bool> rotating_{false};
  std::atomic<bool> buffered_{true};
  std::atomic<bool> timestamp_{true};
  mutable std::mutex mutex_;
  // Guarded by mutex_ (flog reads the stream and format without it).
  std::unique_ptr<FileOutputStream> stream_;  // none after a failed reopen
  std::string timestampFormat_ = kTimestampFormat;
  Period period_ = Period::None;
  // Reactor keys, -1 when none is scheduled.
  int64_t flushTimer_ = -1;
  int64_t rotationTimer_ = -1;
  // Set by the destructor: a rotation finishing now schedules no other.
  bool closing_ = false;
};

}  // namespace yurn
