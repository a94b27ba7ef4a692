#pragma once
// One log file: an optional timestamp in front of each entry, output buffered
// and written out every 10 seconds by a timer of the event reactor, and an
// optional rotation at every UTC day, week or month boundary, when the file
// is renamed after the new period's first day and opened again.
//
// Failures: a failed write or flush is reported once, through the error log
// (Error::error) for every logger but the error log itself, whose failures go
// to standard error only, since reporting them through the error log would
// write to this very logger. The logger then fails: it drops entries, counting
// them, and at the first entry at least kRetryPause seconds later, or at the
// next rotation, opens the file again. The first line it writes then tells
// the gap: "Logger: <n> entries lost between <time> and <time>". The count of
// a buffered logger includes the entries buffered since its last flush, some
// of which may have reached the file.
//
// Repeats: beyond kRepeatsPerSecond identical consecutive entries within one
// second, the same entry is dropped and counted; the next entry that differs,
// the same one in a later second, a flush in a later second or the closing
// first writes "last message repeated <n> times".
//
// Locking: mutex_ guards everything below it, the stream and the failure and
// repeat counts included. The reactor calls the timer handlers with its own
// mutex held and they then take mutex_, so nothing here calls into the
// reactor while holding mutex_. Failure reports are written while mutex_ is
// held, so the lock order is any logger's mutex_, then the error log's: the
// error log never reports to itself and takes no other logger's lock. log()
// and vlog() may be called from any thread; flog() takes no lock and serves a
// logger whose only writer is the reactor thread.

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
  // Seconds a failed logger waits before it opens its file again.
  static constexpr int64_t kRetryPause = 5;
  // Identical consecutive entries written within one second before the rest
  // are dropped and counted.
  static constexpr int kRepeatsPerSecond = 10;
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
  // Makes this logger the error log: its failures go to standard error only.
  void setErrorLog() noexcept { errorLog_.store(true); }
  void setTimestamp(bool timestamp) noexcept { timestamp_.store(timestamp); }
  bool getTimestamp() const noexcept { return timestamp_.load(); }
  // The strftime format of the timestamp, in local time. Raises
  // AssertException for NULL.
  void setTimeStampFormat(const char *format);
  std::string getTimeStampFormat() const;
  const char *getFileName() const noexcept { return fileName_.c_str(); }
  // Whether the last write, flush or reopening failed and entries are being
  // dropped until the file can be written again.
  bool isFailing() const noexcept { return failing_.load(); }

  // Writes one entry: the timestamp and a blank when timestamps are on and
  // the timestamp is not empty, then the text (no newline is added). A NULL
  // or empty format writes nothing. A write failure is reported as "Logger
  // %s -- %s\n" and makes the logger fail (see above); running out of memory
  // is reported the same way and drops only this entry.
  void log(const char *format, ...) __attribute__((format(printf, 2, 3)));
  void vlog(const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
  // The same without the lock, for a logger with one writer thread.
  void flog(const char *format, ...) __attribute__((format(printf, 2, 3)));
  // Writes out what is buffered unless failing; a failure is reported as
  // "Error flushing Logger %s -- %s\n" and makes the logger fail.
  void flush();

  // What the flush timer does: the same as flush().
  void flushTimed();
  // What the rotation timer does: renames the file to "<name>.YYYYMMDD" (the
  // current UTC date, replacing a file of that name), opens the name again,
  // which ends a failure, and, while rotating, schedules the next rotation.
  // Reports "Logger: Could not rename logfile %s to %s -- %s\n" and "Logger:
  // Could not reopen log file %s -- %s\n"; the latter makes the logger fail.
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
  // Needs mutex_ (or the single writer of flog).
  void writeEntry(const char *format, va_list ap);
  // Writes the gap and repeat lines that are due, then text. Raises the
  // stream's IOException. Needs mutex_.
  void writeOut(const std::string &text, int64_t time);
  // The timestamp and a blank, when timestamps are on. Needs mutex_.
  void writeTimestamp(int64_t time);
  // What is written so far is in the file. Needs mutex_.
  void confirmed();
  // Counts count entries as dropped at time. Needs mutex_.
  void drop(uint64_t count, int64_t time);
  // Reports a write or flush failure (once per failure) and drops the
  // entries buffered since the last flush. Needs mutex_.
  void fail(const char *format, const char *reason, int64_t time);
  // Opens the file again once kRetryPause has passed; whether it is open.
  // Needs mutex_.
  bool retry(int64_t time);
  // Opens the file with the logger's buffering. Raises the stream's
  // IOException. Needs mutex_.
  void openStream();
  // Writes out a pending repeat count and closes and drops the stream,
  // reporting a failure unless the logger is failing. Needs mutex_.
  void closeStream();
  // To standard error for the error log, else through Error::error.
  void report(const char *format, ...) __attribute__((format(printf, 2, 3)));
  // Schedules the rotation timer at the next boundary, replacing the one
  // scheduled before. Takes the reactor's mutex, then mutex_.
  void scheduleRotation();

  static inline std::atomic<Clock> clock_{nullptr};

  const std::string fileName_;
  std::atomic<bool> failing_{false};
  std::atomic<bool> rotating_{false};
  std::atomic<bool> buffered_{true};
  std::atomic<bool> timestamp_{true};
  std::atomic<bool> errorLog_{false};
  mutable std::mutex mutex_;
  // Guarded by mutex_ (flog uses them without it).
  std::unique_ptr<FileOutputStream> stream_;  // none after a failed opening
  std::string timestampFormat_ = kTimestampFormat;
  // The entry being written and the one before, for the repeat check.
  std::string entry_;
  std::string last_;
  int64_t lastTime_ = 0;
  int repeats_ = 0;          // identical entries written in lastTime_'s second
  uint64_t suppressed_ = 0;  // identical entries dropped since
  // Entries written to the stream since its last flush, and when the first.
  uint64_t unflushed_ = 0;
  int64_t unflushedSince_ = 0;
  // Entries dropped while failing, the first and last at lostFrom_ and
  // lostUntil_; kept after the gap line is written until a flush confirms it.
  uint64_t lost_ = 0;
  int64_t lostFrom_ = 0;
  int64_t lostUntil_ = 0;
  bool gapWritten_ = false;
  int64_t retryAt_ = 0;
  // The failure is reported; cleared once output reaches the file again.
  bool reported_ = false;
  Period period_ = Period::None;
  // Reactor keys, -1 when none is scheduled.
  int64_t flushTimer_ = -1;
  int64_t rotationTimer_ = -1;
  // Set by the destructor: a rotation finishing now schedules no other.
  bool closing_ = false;
};

}  // namespace yurn
