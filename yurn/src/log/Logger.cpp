#include "log/Logger.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <new>
#include <utility>

#include "event/Reactor.hpp"
#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "io/FileOutputStream.hpp"
#include "log/Error.hpp"
#include "system/System.hpp"
#include "system/Time.hpp"
#include "util/Str.hpp"
#include "util/VaCall.hpp"

namespace yurn {

namespace {

Logger::Period parsePeriod(const char *period) {
  if (Str::isEqual(period, "day")) return Logger::Period::Day;
  if (Str::isEqual(period, "week")) return Logger::Period::Week;
  if (Str::isEqual(period, "month")) return Logger::Period::Month;
  THROW(AssertException, "Invalid period %s", period ? period : "null");
}

const char *checkedPath(const char *path) {
  ASSERT_MSG(path && *path, "The log file path is missing or empty");
  return path;
}

// The room for formatting entries that a logger keeps between entries.
constexpr size_t kKeptEntrySize = 65536;

// time in local time as the default timestamp format shows it.
std::string localTime(int64_t time) {
  char text[Logger::kTimestampSize] = "";
  time_t seconds = static_cast<time_t>(time);
  struct tm local = {};
  if (localtime_r(&seconds, &local)) strftime(text, sizeof text, Logger::kTimestampFormat, &local);
  return text;
}

// An exception's message, or the system's error text when it has none.
const char *reason(const std::exception &e) {
  return *e.what() ? e.what() : System::getLastError();
}

}  // namespace

Logger::Logger(const char *path) : fileName_(checkedPath(path)) {
  stream_ = std::make_unique<FileOutputStream>(File("%s", path));
  stream_->setBufferSize(kBufferSize);
  Reactor *reactor = Reactor::getInstance();
  Timer *timer = reactor->createTimer();
  timer->setData(this);
  timer->setHandler(flushHandler);
  int64_t key = reactor->scheduleTimer(timer, kFlushInterval, kFlushInterval);
  {
    std::lock_guard lock(mutex_);
    flushTimer_ = key;
  }
  Error::debug("Log file '%s' opened\n", path);
}

Logger::~Logger() {
  int64_t flushKey, rotationKey;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    flushKey = flushTimer_;
    rotationKey = rotationTimer_;
    flushTimer_ = rotationTimer_ = Reactor::NoKey;
  }
  // A handler running now holds the reactor's mutex until it returns, so the
  // cancels below also wait for it; a rotation finishing meanwhile sees
  // closing_ and cancels the timer it scheduled itself.
  if (flushKey != Reactor::NoKey || rotationKey != Reactor::NoKey) {
    Reactor *reactor = Reactor::getInstance();
    if (flushKey != Reactor::NoKey) reactor->cancelTimer(flushKey);
    if (rotationKey != Reactor::NoKey) reactor->cancelTimer(rotationKey);
  }
  {
    std::lock_guard lock(mutex_);
    closeStream();
  }
  Error::debug("Log file '%s' closed\n", fileName_.c_str());
}

void Logger::report(const char *format, ...) {
  std::string text;
  VA_CALL(ap, format, text = Str::vformat(format, ap));
  if (errorLog_)
    Error::warn("%s", text.c_str());
  else
    Error::error("%s", text.c_str());
}

void Logger::openStream() {
  auto stream = std::make_unique<FileOutputStream>(File("%s", fileName_.c_str()));
  stream->setBufferSize(buffered_ ? kBufferSize : 0);
  stream_ = std::move(stream);
}

void Logger::closeStream() {
  if (!stream_) return;
  try {
    if (suppressed_ > 0 && !failing_) writeOut({}, now());
    stream_->close();
    confirmed();
  } catch (const std::exception &e) {
    // A failing logger reported its failure already.
    if (!failing_) fail("Logger %s -- %s\n", reason(e), now());
  }
  stream_.reset();
}

int64_t Logger::now() {
  Clock clock = clock_.load();
  return clock ? clock() : Time::now();
}

int64_t Logger::nextRotation(int64_t now, Period period) {
  ASSERT_MSG(period != Period::None, "No rotation period is set");
  Time boundary = Time::at(now);
  boundary.setHour(0).setMinutes(0).setSeconds(0);
  switch (period) {
    case Period::Day:
      boundary.addDays(1);
      break;
    case Period::Week:
      boundary.addDays(7 - boundary.getWeekDay());
      break;
    case Period::Month:
      boundary.setDay(1).addMonths(1);
      break;
    case Period::None:
      break;
  }
  return boundary.getTime();
}

void Logger::setRotate(const char *period) {
  Period parsed = parsePeriod(period);
  {
    std::lock_guard lock(mutex_);
    period_ = parsed;
    rotating_ = true;
  }
  scheduleRotation();
}

void Logger::scheduleRotation() {
  Period period;
  {
    std::lock_guard lock(mutex_);
    period = period_;
  }
  Reactor *reactor = Reactor::getInstance();
  Timer *timer = reactor->createTimer();
  timer->setData(this);
  timer->setHandler(rotationHandler);
  int64_t start = now();
  int64_t key = reactor->scheduleTimer(
      timer, static_cast<uint64_t>(nextRotation(start, period) - start) * 1000, 0);
  int64_t replaced;
  {
    std::lock_guard lock(mutex_);
    if (closing_) {
      replaced = key;
    } else {
      replaced = rotationTimer_;
      rotationTimer_ = key;
    }
  }
  // In the rotation handler the replaced key is the one-shot timer that just
  // fired, whose record is already free: cancelling it does nothing.
  if (replaced != Reactor::NoKey) reactor->cancelTimer(replaced);
}

void Logger::setUnbuffered() {
  int64_t key;
  {
    std::lock_guard lock(mutex_);
    buffered_ = false;
    if (stream_) stream_->setBufferSize(0);
    key = flushTimer_;
    flushTimer_ = Reactor::NoKey;
  }
  if (key != Reactor::NoKey) Reactor::getInstance()->cancelTimer(key);
}

void Logger::setTimeStampFormat(const char *format) {
  ASSERT_MSG(format, "The timestamp format is missing");
  std::lock_guard lock(mutex_);
  timestampFormat_ = format;
}

std::string Logger::getTimeStampFormat() const {
  std::lock_guard lock(mutex_);
  return timestampFormat_;
}

void Logger::log(const char *format, ...) { VA_CALL(ap, format, vlog(format, ap)); }

void Logger::vlog(const char *format, va_list ap) {
  std::lock_guard lock(mutex_);
  writeEntry(format, ap);
}

void Logger::flog(const char *format, ...) { VA_CALL(ap, format, writeEntry(format, ap)); }

void Logger::writeEntry(const char *format, va_list ap) {
  if (!format || !*format) return;
  int64_t time = now();
  try {
    // Formatted into the space the entries before left, so that a steady
    // stream of entries allocates nothing.
    va_list copy;
    va_copy(copy, ap);
    entry_.resize(entry_.capacity());
    int length = vsnprintf(entry_.data(), entry_.size() + 1, format, copy);
    va_end(copy);
    if (length < 0) return;
    if (static_cast<size_t>(length) > entry_.size()) {
      entry_.resize(static_cast<size_t>(length));
      vsnprintf(entry_.data(), entry_.size() + 1, format, ap);
    } else {
      entry_.resize(static_cast<size_t>(length));
    }
  } catch (const std::bad_alloc &) {
    report("Logger %s -- %s\n", fileName_.c_str(), System::getError(ENOMEM));
    return;
  }
  if (time == lastTime_ && entry_ == last_) {
    if (++repeats_ > kRepeatsPerSecond) {
      suppressed_++;
      return;
    }
  } else {
    entry_.swap(last_);
    // entry_ holds the entry before now: one very long entry is not kept.
    if (entry_.capacity() > kKeptEntrySize) std::string().swap(entry_);
    lastTime_ = time;
    repeats_ = 1;
  }
  // From here on last_ holds the entry.
  if ((failing_ && !retry(time)) || !stream_) {
    drop(1, time);
    return;
  }
  try {
    writeOut(last_, time);
  } catch (const IOException &e) {
    fail("Logger %s -- %s\n", e.message(), time);
    drop(1, time);
  } catch (const MemoryException &e) {
    report("Logger %s -- %s\n", fileName_.c_str(), e.message());
  }
}

void Logger::writeTimestamp(int64_t time) {
  if (!timestamp_) return;
  char stamp[kTimestampSize];
  time_t seconds = static_cast<time_t>(time);
  struct tm local = {};
  if (localtime_r(&seconds, &local) &&
      strftime(stamp, sizeof stamp, timestampFormat_.c_str(), &local) > 0)
    stream_->print("%s ", stamp);
}

void Logger::writeOut(const std::string &text, int64_t time) {
  if (lost_ > 0 && !gapWritten_) {
    writeTimestamp(time);
    stream_->print("Logger: %llu entries lost between %s and %s\n",
                   static_cast<unsigned long long>(lost_), localTime(lostFrom_).c_str(),
                   localTime(lostUntil_).c_str());
    gapWritten_ = true;
  }
  if (suppressed_ > 0) {
    writeTimestamp(time);
    stream_->print("last message repeated %llu times\n",
                   static_cast<unsigned long long>(suppressed_));
    suppressed_ = 0;
  }
  if (!text.empty()) {
    writeTimestamp(time);
    stream_->write(text.data(), static_cast<int64_t>(text.size()));
    if (unflushed_++ == 0) unflushedSince_ = time;
  }
  // Unbuffered, the lines are in the file once written.
  if (!buffered_) confirmed();
}

void Logger::confirmed() {
  unflushed_ = 0;
  reported_ = false;
  if (gapWritten_) {
    lost_ = 0;
    gapWritten_ = false;
  }
}

void Logger::drop(uint64_t count, int64_t time) {
  if (count == 0) return;
  if (lost_ == 0 || time < lostFrom_) lostFrom_ = time;
  if (lost_ == 0 || time > lostUntil_) lostUntil_ = time;
  lost_ += count;
}

void Logger::fail(const char *format, const char *reason, int64_t time) {
  // Retries that fail again are not reported: one line per failure, however
  // long it lasts.
  if (!reported_) report(format, fileName_.c_str(), reason);
  reported_ = true;
  failing_ = true;
  retryAt_ = time + kRetryPause;
  // A gap line still buffered went with the rest: it is written again.
  gapWritten_ = false;
  drop(unflushed_, unflushedSince_);
  unflushed_ = 0;
}

bool Logger::retry(int64_t time) {
  // A clock set back by more than the pause does not hold the logger back.
  if (time < retryAt_ && time >= retryAt_ - kRetryPause) return false;
  retryAt_ = time + kRetryPause;
  // The old stream refuses every write after its failure.
  closeStream();
  try {
    openStream();
  } catch (const std::exception &) {
    return false;
  }
  failing_ = false;
  return true;
}

void Logger::flush() {
  std::lock_guard lock(mutex_);
  if (failing_ || !stream_) return;
  int64_t time = now();
  try {
    // A run of repeats that has ended is counted now, not at the next entry.
    if (suppressed_ > 0 && time != lastTime_) writeOut({}, time);
    stream_->flush();
    confirmed();
  } catch (const std::exception &e) {
    fail("Error flushing Logger %s -- %s\n", reason(e), time);
  }
}

void Logger::flushTimed() { flush(); }

void Logger::rotate() {
  bool reschedule;
  int64_t pending = Reactor::NoKey;
  {
    std::lock_guard lock(mutex_);
    int64_t time = now();
    Time today = Time::at(time);
    std::string rotated = Str::format("%s.%d%02d%02d", fileName_.c_str(), today.getYear(),
                                      today.getMonth(), today.getDay());
    closeStream();
    if (!File::rename(fileName_.c_str(), rotated.c_str()))
      report("Logger: Could not rename logfile %s to %s -- %s\n", fileName_.c_str(),
             rotated.c_str(), System::getLastError());
    try {
      openStream();
      failing_ = false;
    } catch (const IOException &e) {
      report("Logger: Could not reopen log file %s -- %s\n", fileName_.c_str(), e.message());
      failing_ = true;
      retryAt_ = time + kRetryPause;
    } catch (const MemoryException &e) {
      report("Logger %s -- %s\n", fileName_.c_str(), e.message());
      failing_ = true;
      retryAt_ = time + kRetryPause;
    }
    reschedule = rotating_ && !closing_;
    if (!reschedule) std::swap(pending, rotationTimer_);
  }
  if (reschedule) {
    scheduleRotation();
  } else if (pending != Reactor::NoKey) {
    // A timer still due when rotate() was called directly; from the handler
    // the key is the fired timer's and cancels nothing.
    Reactor::getInstance()->cancelTimer(pending);
  }
}

void Logger::flushHandler(Timer *timer) { static_cast<Logger *>(timer->getData())->flushTimed(); }

void Logger::rotationHandler(Timer *timer) { static_cast<Logger *>(timer->getData())->rotate(); }

}  // namespace yurn
