#include "log/Logger.hpp"

#include <ctime>
#include <exception>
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

void Logger::closeStream() {
  if (!stream_) return;
  try {
    stream_->close();
  } catch (const std::exception &e) {
    // A disabled logger reported its failure already.
    if (!disabled_) Error::warn("Logger %s -- %s\n", fileName_.c_str(), reason(e));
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
  if (!disabled_) scheduleRotation();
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
  if (disabled_ || !format || !*format || !stream_) return;
  try {
    if (timestamp_) {
      char stamp[kTimestampSize];
      time_t time = static_cast<time_t>(now());
      struct tm local = {};
      if (localtime_r(&time, &local) &&
          strftime(stamp, sizeof stamp, timestampFormat_.c_str(), &local) > 0)
        stream_->print("%s ", stamp);
    }
    stream_->vprint(format, ap);
  } catch (const IOException &e) {
    disabled_ = true;
    Error::warn("Logger %s -- %s\n", fileName_.c_str(), e.message());
  } catch (const MemoryException &e) {
    Error::warn("Logger %s -- %s\n", fileName_.c_str(), e.message());
  }
}

void Logger::flush() {
  if (disabled_) return;
  std::lock_guard lock(mutex_);
  if (!stream_) return;
  try {
    stream_->flush();
  } catch (const std::exception &e) {
    Error::warn("Error flushing Logger %s -- %s\n", fileName_.c_str(), reason(e));
  }
}

void Logger::flushTimed() {
  std::lock_guard lock(mutex_);
  if (!stream_) return;
  try {
    stream_->flush();
  } catch (const std::exception &e) {
    disabled_ = true;
    Error::warn("Error flushing Logger %s -- %s\n", fileName_.c_str(), reason(e));
  }
}

void Logger::rotate() {
  bool reschedule;
  int64_t pending = Reactor::NoKey;
  {
    std::lock_guard lock(mutex_);
    Time today = Time::at(now());
    std::string rotated = Str::format("%s.%d%02d%02d", fileName_.c_str(), today.getYear(),
                                      today.getMonth(), today.getDay());
    closeStream();
    if (!File::rename(fileName_.c_str(), rotated.c_str()))
      Error::warn("Logger: Could not rename logfile %s to %s -- %s\n", fileName_.c_str(),
                  rotated.c_str(), System::getLastError());
    try {
      auto stream = std::make_unique<FileOutputStream>(File("%s", fileName_.c_str()));
      stream->setBufferSize(buffered_ ? kBufferSize : 0);
      stream_ = std::move(stream);
    } catch (const IOException &e) {
      disabled_ = true;
      Error::warn("Logger: Could not reopen log file %s -- %s\n", fileName_.c_str(), e.message());
    } catch (const MemoryException &e) {
      Error::warn("Logger %s -- %s\n", fileName_.c_str(), e.message());
    }
    reschedule = rotating_ && !disabled_ && !closing_;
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
