/*
 * Checks how Logger stamps, buffers, rotates, throttles and recovers, and how Error sends messages
 * to a Logger of its own and to standard error. Time comes from fakeNow, which Logger reads
 * through fakeClock, so a test moves the clock by storing a value and gets exact rotation
 * suffixes, retry pauses and repeat counts. Failures are provoked with real paths: a missing
 * directory makes opening fail, while /dev/full opens but refuses what is written. Many loggers
 * live in an inner block, because closing one writes out its buffer before the file is read.
 * Error's logger is shared by the whole process, so a test that leaves one open must end with
 * Error::destroy().
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.hpp"
#include "event/Reactor.hpp"
#include "exceptions/Exception.hpp"
#include "log/Error.hpp"
#include "log/Logger.hpp"
#include "system/Time.hpp"

using namespace yurn;
using namespace yurn::test;
using ::testing::HasSubstr;

namespace {

// Atomic because writer threads and the reactor's thread may read the clock through fakeClock
// while a test moves it.
std::atomic<int64_t> fakeNow{0};
int64_t fakeClock() { return fakeNow.load(); }

int64_t utc(int year, int month, int day, int hour, int minute, int second) {
  return Time::build(year, month, day, hour, minute, second);
}

// A fresh directory and a fixed clock for each test; timestamps in UTC, so
// that the local time they show is known.
class LoggerTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // tzset() makes the C library take up the changed TZ. With another zone the expected 10:40:00
    // would come out shifted by its offset.
    setenv("TZ", "UTC", 1);
    tzset();
    fakeNow = utc(2026, 12, 12, 10, 40, 0);
    Logger::setClock(fakeClock);
  }
  // The clock is set for the whole class, not for one logger, so it has to be undone after the
  // test.
  void TearDown() override { Logger::setClock(nullptr); }
};

// An empty format must drop the space after the timestamp as well, giving the same line as
// timestamps switched off. The entry reaches the file when the inner block closes the logger, so
// the contents are compared only after it.
TEST_F(LoggerTest, TimestampPrecedesTheEntryUnlessItIsEmptyOrOff) {
  struct Case {
    const char *format;  // NULL: timestamps off
    const char *expected;
  } cases[] = {
      {Logger::kTimestampFormat, "2026-12-12 10:40:00 entry 1\n"},
      {"%d/%m", "12/12 entry 1\n"},
      {"", "entry 1\n"},
      {nullptr, "entry 1\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.format ? c.format : "off");
    std::string file = path("log");
    // The cases share one path, so what the case before wrote must go first.
    std::filesystem::remove(file);
    {
      Logger logger(file.c_str());
      if (c.format)
        logger.setTimeStampFormat(c.format);
      else
        logger.setTimestamp(false);
      logger.log("entry %d\n", 1);
    }
    EXPECT_EQ(fileContents(file), c.expected);
  }
}

// Covers both log and flog. The logger is closed before the check: while it is open, a buffered
// entry would leave the file empty too and the test would prove nothing.
TEST_F(LoggerTest, EmptyOrNullFormatsWriteNothing) {
  std::string file = path("log");
  {
    Logger logger(file.c_str());
    const char *empty = "";
    logger.log(nullptr);
    logger.log(empty);
    logger.flog(nullptr);
    logger.flog(empty);
  }
  EXPECT_EQ(fileContents(file), "");
}

TEST_F(LoggerTest, AttributesHaveTheirDefaultsAndChecks) {
  std::string file = path("log");
  Logger logger(file.c_str());
  EXPECT_STREQ(logger.getFileName(), file.c_str());
  EXPECT_EQ(logger.getTimeStampFormat(), "%Y-%m-%d %H:%M:%S");
  EXPECT_TRUE(logger.getTimestamp());
  EXPECT_FALSE(logger.getRotate());
  // messageOf hands back the text of the exception raised, and only the telling word is compared,
  // so the rest of the wording may change.
  EXPECT_THAT(messageOf([&] { logger.setTimeStampFormat(nullptr); }), HasSubstr("format"));
  EXPECT_THAT(messageOf([] { Logger bad(""); }), HasSubstr("path"));
  EXPECT_THAT(messageOf([] { Logger bad(nullptr); }), HasSubstr("path"));
}

TEST_F(LoggerTest, BufferedEntriesReachTheFileAtTheTimedFlush) {
  std::string file = path("log");
  Logger logger(file.c_str());
  logger.setTimestamp(false);
  logger.log("one\n");
  logger.flog("two\n");
  // Nothing may have reached the file yet; this is what tells buffering apart from writing at
  // once. The entries of log and flog then come out together, in the order of the calls.
  EXPECT_EQ(fileContents(file), "");
  logger.flushTimed();
  EXPECT_EQ(fileContents(file), "one\ntwo\n");
  logger.log("three\n");
  logger.flush();
  EXPECT_EQ(fileContents(file), "one\ntwo\nthree\n");
}

// Switching to unbuffered must not lose or reorder what is already waiting: the earlier entry has
// to stand before the new one. The file is read while the logger is still open, so closing cannot
// have written it.
TEST_F(LoggerTest, UnbufferedEntriesAreInTheFileWhenTheCallReturns) {
  std::string file = path("log");
  Logger logger(file.c_str());
  logger.setTimestamp(false);
  logger.log("buffered\n");
  logger.setUnbuffered();
  logger.log("now\n");
  EXPECT_EQ(fileContents(file), "buffered\nnow\n");
}

TEST_F(LoggerTest, OpeningFailureRaisesTheStreamsError) {
  std::string file = path("missing/log");
  EXPECT_EQ(messageOf<IOException>([&] { Logger logger(file.c_str()); }),
            "Error opening '" + file + "' for writing: No such file or directory");
}

// The boundary lies strictly after the given time: midnight itself yields the next midnight, so a
// rotation at the boundary does not schedule itself again for the same instant. Weeks turn on
// Sunday, so Saturday 12 December 2026 gives the 13th, and Sunday the 13th gives the 20th. Months
// go to the first of the next month, so 31 January gives 1 February and never runs into a day that
// February lacks.
TEST_F(LoggerTest, NextRotationIsTheNextUtcBoundary) {
  using P = Logger::Period;
  struct Case {
    const char *name;
    int64_t now;
    P period;
    int64_t expected;
  } cases[] = {
      {"day at 23:59:30", utc(2026, 12, 12, 23, 59, 30), P::Day, utc(2026, 12, 13, 0, 0, 0)},
      {"day at midnight", utc(2026, 12, 13, 0, 0, 0), P::Day, utc(2026, 12, 14, 0, 0, 0)},
      {"day at year end", utc(2026, 12, 31, 12, 0, 0), P::Day, utc(2027, 1, 1, 0, 0, 0)},
      {"week on Saturday", utc(2026, 12, 12, 10, 0, 0), P::Week, utc(2026, 12, 13, 0, 0, 0)},
      {"week on Sunday", utc(2026, 12, 13, 0, 0, 0), P::Week, utc(2026, 12, 20, 0, 0, 0)},
      {"week across months", utc(2026, 12, 31, 8, 0, 0), P::Week, utc(2027, 1, 3, 0, 0, 0)},
      {"month on 31 January", utc(2026, 1, 31, 18, 0, 0), P::Month, utc(2026, 2, 1, 0, 0, 0)},
      {"month in a leap year", utc(2024, 1, 31, 18, 0, 0), P::Month, utc(2024, 2, 1, 0, 0, 0)},
      {"month in December", utc(2026, 12, 12, 10, 0, 0), P::Month, utc(2027, 1, 1, 0, 0, 0)},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Logger::nextRotation(c.now, c.period), c.expected) << c.name;
  }
  // Times count in seconds: from 23:59:30 to midnight is 30.
  EXPECT_EQ(
      Logger::nextRotation(utc(2026, 12, 12, 23, 59, 30), P::Day) - utc(2026, 12, 12, 23, 59, 30),
      30);
  // Without a period there is no boundary to compute, so the call raises instead of returning a
  // time.
  EXPECT_THAT(messageOf([] { Logger::nextRotation(0, Logger::Period::None); }),
              HasSubstr("rotation period"));
}

TEST_F(LoggerTest, PeriodWordsAreCaseInsensitiveAndOthersAreRejected) {
  for (const char *word : {"day", "WEEK", "Month"}) {
    Logger logger(path("log").c_str());
    logger.setRotate(word);
    EXPECT_TRUE(logger.getRotate()) << word;
  }
  Logger logger(path("log").c_str());
  EXPECT_EQ(messageOf([&] { logger.setRotate("year"); }), "Invalid period year");
  EXPECT_EQ(messageOf([&] { logger.setRotate(""); }), "Invalid period ");
  EXPECT_EQ(messageOf([&] { logger.setRotate(nullptr); }), "Invalid period null");
  // A rejected word must leave rotation off, not half set.
  EXPECT_FALSE(logger.getRotate());
}

// The suffix is the date on the clock when rotate() runs, not the day the entries were written:
// "before" is logged on the 12th and ends up in .20261213. A file already bearing that name is
// replaced, so its old line must be gone.
TEST_F(LoggerTest, RotationRenamesAfterTheNewDayAndReopens) {
  std::string file = path("access.log");
  std::string rotated = file + ".20261213";
  writeFile(rotated, "an older file of the same name\n");
  Logger logger(file.c_str());
  logger.setTimestamp(false);
  logger.setRotate("day");
  logger.log("before\n");
  fakeNow = utc(2026, 12, 13, 0, 0, 0);
  logger.rotate();
  logger.log("after\n");
  logger.flush();
  EXPECT_EQ(fileContents(rotated), "before\n");
  EXPECT_EQ(fileContents(file), "after\n");
  EXPECT_FALSE(logger.isFailing());
  // The reopened file keeps the logger's buffering.
  logger.log("buffered\n");
  // Still only the earlier text, since the new entry waits in the buffer.
  EXPECT_EQ(fileContents(file), "after\n");
}

TEST_F(LoggerTest, RenameFailureIsReportedAndTheFileKeepsItsName) {
  std::string file = path("log");
  Logger logger(file.c_str());
  logger.setTimestamp(false);
  logger.setUnbuffered();
  // Taking the file away under the open logger makes the rename fail. The logger must still open
  // the path again, which creates the file anew for the next entry.
  std::filesystem::remove(file);
  testing::internal::CaptureStderr();
  logger.rotate();
  std::string reported = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reported, "Logger: Could not rename logfile " + file + " to " + file +
                          ".20261212 -- No such file or directory\n");
  logger.log("still logging\n");
  EXPECT_EQ(fileContents(file), "still logging\n");
}

// With the directory gone, the rename and the reopening both fail, and each is reported. The entry
// logged in the same second adds no report but is counted as lost. The clock has not moved by
// then, so the gap later starts and ends at 10:40:00.
TEST_F(LoggerTest, ReopenFailureIsReportedAndRetriedAfterThePause) {
  std::filesystem::create_directory(path("sub"));
  std::string file = path("sub/log");
  Logger logger(file.c_str());
  logger.setTimestamp(false);
  logger.setUnbuffered();
  logger.setRotate("day");
  std::filesystem::remove_all(path("sub"));
  testing::internal::CaptureStderr();
  logger.rotate();
  logger.log("dropped\n");
  std::string reported = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reported, "Logger: Could not rename logfile " + file + " to " + file +
                          ".20261212 -- No such file or directory\n"
                          "Logger: Could not reopen log file " +
                          file + " -- Error opening '" + file +
                          "' for writing: No such file or directory\n");
  EXPECT_TRUE(logger.isFailing());

  std::filesystem::create_directory(path("sub"));
  // Moves the clock to the end of the pause, the first moment at which an entry may make the
  // logger open its file again.
  fakeNow = fakeNow + Logger::kRetryPause;
  logger.log("back\n");
  EXPECT_FALSE(logger.isFailing());
  EXPECT_EQ(fileContents(file),
            "Logger: 1 entries lost between 2026-12-12 10:40:00 and 2026-12-12 10:40:00\n"
            "back\n");
}

// A full file system, and then room again: the path names /dev/full, then a
// file. A failed logger takes up its file again after the pause, or at once
// at a rotation, and first writes how many entries it lost and when.
TEST_F(LoggerTest, FailedLoggerWritesAgainAndFirstTellsTheGap) {
  const int64_t t0 = fakeNow;
  struct Case {
    const char *name;
    bool buffered;
    bool rotate;           // room comes back with a rotation, else after the pause
    const char *reported;  // the report's start
    std::string expected;
  } cases[] = {
      {"unbuffered", false, false, "Logger ",
       "Logger: 4 entries lost between 2026-12-12 10:40:00 and 2026-12-12 10:40:06\nback\n"},
      {"buffered", true, false, "Error flushing Logger ",
       "Logger: 4 entries lost between 2026-12-12 10:40:00 and 2026-12-12 10:40:06\nback\n"},
      {"rotated", false, true, "Logger ",
       "Logger: 3 entries lost between 2026-12-12 10:40:00 and 2026-12-12 10:40:05\n"
       "fourth\nback\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = path("log");
    std::filesystem::remove(file);
    std::filesystem::remove(file + ".20261212");
    // The link opens like an ordinary log but fails with "No space left on device" when written
    // to. Removing or renaming the link later lets the same path become a regular file.
    ASSERT_EQ(symlink("/dev/full", file.c_str()), 0);
    fakeNow = t0;
    Logger logger(file.c_str());
    logger.setTimestamp(false);
    if (!c.buffered) logger.setUnbuffered();
    // Sets the clock to t0 + at before logging. A buffered logger is flushed each time, since it
    // would not notice the full device until its buffer is written.
    auto write = [&](int64_t at, const char *text) {
      fakeNow = t0 + at;
      logger.log("%s", text);
      if (c.buffered) logger.flushTimed();
    };
    testing::internal::CaptureStderr();
    write(0, "first\n");
    write(1, "second\n");
    // Tried again after the pause, while the disk is still full.
    write(Logger::kRetryPause, "third\n");
    EXPECT_TRUE(logger.isFailing());
    // Room again; a rotation moves the link away.
    if (c.rotate) {
      fakeNow = t0 + 6;
      logger.rotate();
    } else {
      std::filesystem::remove(file);
    }
    write(6, "fourth\n");
    write(2 * Logger::kRetryPause, "back\n");
    logger.flush();
    // One report for the whole failure, even though the attempt at second 5 failed again.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              c.reported + file + " -- No space left on device\n");
    EXPECT_FALSE(logger.isFailing());
    EXPECT_EQ(fileContents(file), c.expected);
    // Told once.
    write(2 * Logger::kRetryPause + 1, "more\n");
    logger.flush();
    EXPECT_EQ(fileContents(file), c.expected + "more\n");
  }
}

// After the first report, neither further flushes nor the failed new attempt after the pause may
// print anything, and the logger stays failing throughout.
TEST_F(LoggerTest, FlushFailureIsReportedOnceWhileItLasts) {
  Logger logger("/dev/full");
  logger.log("entry\n");
  const std::string failure = "Error flushing Logger /dev/full -- No space left on device\n";

  testing::internal::CaptureStderr();
  logger.flush();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), failure);
  EXPECT_TRUE(logger.isFailing());

  testing::internal::CaptureStderr();
  logger.flushTimed();
  logger.log("dropped\n");
  fakeNow = fakeNow + Logger::kRetryPause;
  logger.log("tried again\n");
  logger.flushTimed();
  logger.flushTimed();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(logger.isFailing());
}

// The error log is a Logger too: a failure of any other log reaches it.
TEST_F(LoggerTest, FailuresOfOtherLogsAreReportedInTheErrorLog) {
  std::string errorLog = path("error.log");
  Error::init(errorLog.c_str());
  {
    // The inner block closes this log while the error log still exists. The second request fails
    // in the same way but must add no second line to the error log.
    Logger access("/dev/full");
    access.setUnbuffered();
    testing::internal::CaptureStderr();
    access.log("request\n");
    access.log("request\n");
    testing::internal::GetCapturedStderr();
  }
  Error::destroy();
  EXPECT_EQ(fileContents(errorLog),
            "2026-12-12 10:40:00 Logger /dev/full -- No space left on device\n");
}

// In one second at most kRepeatsPerSecond copies of an entry are written, and the rest are only
// counted: with 15 over the limit, the count reads 15. The count is written before whatever ends
// the run, so the order in the file stays true. log and flog share this record, as the entry from
// flog ends a run made by log.
TEST_F(LoggerTest, RepeatedEntriesBeyondTheLimitAreCounted) {
  std::string file = path("log");
  const int64_t t0 = fakeNow;
  std::string expected;
  auto lines = [](const char *line, int count) {
    std::string text;
    for (int i = 0; i < count; i++) text += line;
    return text;
  };
  {
    Logger logger(file.c_str());
    logger.setTimestamp(false);
    logger.setUnbuffered();
    for (int i = 0; i < Logger::kRepeatsPerSecond + 15; i++) logger.log("same %d\n", 1);
    expected += lines("same 1\n", Logger::kRepeatsPerSecond);
    EXPECT_EQ(fileContents(file), expected);
    // Another entry brings the count first.
    logger.flog("other\n");
    expected += "last message repeated 15 times\nother\n";
    EXPECT_EQ(fileContents(file), expected);
    // So does the same entry in a later second.
    for (int i = 0; i < Logger::kRepeatsPerSecond + 2; i++) logger.log("again\n");
    fakeNow = t0 + 1;
    logger.log("again\n");
    expected +=
        lines("again\n", Logger::kRepeatsPerSecond) + "last message repeated 2 times\nagain\n";
    EXPECT_EQ(fileContents(file), expected);
    // Or the flush, once the run has ended; and so does closing.
    for (int i = 0; i < Logger::kRepeatsPerSecond + 2; i++) logger.log("again\n");
    fakeNow = t0 + 2;
    logger.flushTimed();
    // The "again" that opened this second already used one place, so of the limit + 2 that follow,
    // limit - 1 are written and 3 are counted.
    expected += lines("again\n", Logger::kRepeatsPerSecond - 1) + "last message repeated 3 times\n";
    EXPECT_EQ(fileContents(file), expected);
    for (int i = 0; i < Logger::kRepeatsPerSecond + 4; i++) logger.log("last\n");
  }
  expected += lines("last\n", Logger::kRepeatsPerSecond) + "last message repeated 4 times\n";
  EXPECT_EQ(fileContents(file), expected);
}

TEST_F(LoggerTest, ErrorLogIsUnbufferedAndOptional) {
  std::string file = path("error.log");
  // Holds only when the tests run before this one have released their error log.
  ASSERT_EQ(Error::getLogger(), nullptr);
  Error::init(file.c_str());
  ASSERT_NE(Error::getLogger(), nullptr);
  EXPECT_STREQ(Error::getLogger()->getFileName(), file.c_str());
  testing::internal::CaptureStderr();
  Error::error("failure %d -- %s\n", 1, "reason");
  // The file gets a timestamp, while the copy on standard error checked below has none. Reading
  // before destroy() shows that the entry was written at once.
  EXPECT_EQ(fileContents(file), "2026-12-12 10:40:00 failure 1 -- reason\n");
  Error::destroy();
  EXPECT_EQ(Error::getLogger(), nullptr);
  // Without an error log the message still reaches standard error, and the file stays as it was.
  Error::error("after %d\n", 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "failure 1 -- reason\nafter 2\n");
  EXPECT_EQ(fileContents(file), "2026-12-12 10:40:00 failure 1 -- reason\n");
  Error::destroy();
}

// A failed init does not fall back on the log opened before: that one is gone too, and getLogger()
// returns null.
TEST_F(LoggerTest, ErrorLogThatCannotBeOpenedLeavesNone) {
  Error::init(path("error.log").c_str());
  std::string missing = path("missing/error.log");
  EXPECT_EQ(messageOf<IOException>([&] { Error::init(missing.c_str()); }),
            "Error opening '" + missing + "' for writing: No such file or directory");
  EXPECT_EQ(Error::getLogger(), nullptr);
  EXPECT_THAT(messageOf([] { Error::init(nullptr); }), HasSubstr("error log"));
}

// The failure of the error log cannot be told in that log itself. Its report comes out ahead of
// the message that met it, and the second message brings no further report.
TEST_F(LoggerTest, ErrorLogFailureGoesToStandardErrorOnly) {
  Error::init("/dev/full");
  testing::internal::CaptureStderr();
  Error::error("lost\n");
  Error::error("also lost\n");
  std::string reported = testing::internal::GetCapturedStderr();
  Error::destroy();
  EXPECT_EQ(reported, "Logger /dev/full -- No space left on device\nlost\nalso lost\n");
}

// Six threads log while this one rotates five times, and each entry must turn up whole in one of
// the six files. The texts differ in thread or entry number, so the repeat limit never steps in
// with a line of its own.
TEST_F(LoggerTest, ConcurrentWritersKeepEntriesWholeAcrossRotations) {
  constexpr int kThreads = 6;
  constexpr int kEntries = 300;
  constexpr int kRotations = 5;
  std::string file = path("log");
  {
    Logger logger(file.c_str());
    logger.setTimestamp(false);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; t++) {
      writers.emplace_back([&logger, t] {
        for (int i = 0; i < kEntries; i++) logger.log("thread %d entry %d end\n", t, i);
      });
    }
    for (int r = 1; r <= kRotations; r++) {
      // A new day for each rotation gives each renamed file its own suffix, .20261213 to
      // .20261217. A suffix used twice would replace the earlier file and lose its entries.
      fakeNow = utc(2026, 12, 12 + r, 0, 0, 0);
      logger.rotate();
      logger.flushTimed();
    }
    // The writers hold a reference to the logger, so they must have ended before the block
    // destroys it.
    for (std::thread &w : writers) w.join();
  }
  std::vector<std::string> files = {file};
  for (int r = 1; r <= kRotations; r++) files.push_back(file + ".202612" + std::to_string(12 + r));
  int lines = 0;
  for (const std::string &f : files) {
    std::istringstream in(fileContents(f));
    for (std::string line; std::getline(in, line); lines++) {
      int t, i;
      // Room for the three characters %3s may store and the closing zero.
      char end[4] = {};
      ASSERT_EQ(sscanf(line.c_str(), "thread %d entry %d %3s", &t, &i, end), 3) << line;
      ASSERT_STREQ(end, "end") << line;
    }
  }
  // 6 * 300 = 1800. The count also catches two entries run together on one line, which the pattern
  // could accept because %3s stops after "end".
  EXPECT_EQ(lines, kThreads * kEntries);
}

// The reactor's timer rotates the file at the boundary; the logger goes away
// while the loop still runs.
TEST_F(LoggerTest, RotationTimerFiresAtTheBoundary) {
  Reactor *reactor = Reactor::getInstance();
  std::thread loop([reactor] { reactor->start(); });
  std::string file = path("log");
  {
    // Set before setRotate, so that the next boundary is midnight, one second ahead. The old entry
    // is logged before the clock moves on, and the test then waits for the timer instead of
    // calling rotate().
    fakeNow = utc(2026, 12, 12, 23, 59, 59);
    Logger logger(file.c_str());
    logger.setTimestamp(false);
    logger.setUnbuffered();
    logger.setRotate("day");
    logger.log("old day\n");
    fakeNow = utc(2026, 12, 13, 0, 0, 0);
    EXPECT_TRUE(eventually([&] { return fileContents(file + ".20261213") == "old day\n"; }));
    logger.log("new day\n");
  }
  // Stop, join, then free: the loop's thread uses the reactor until start() returns.
  reactor->stop();
  loop.join();
  Reactor::free();
  EXPECT_EQ(fileContents(file), "new day\n");
}

}  // namespace
