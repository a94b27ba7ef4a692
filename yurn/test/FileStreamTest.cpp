/*
 * Runs the buffered output and input streams against real files in a scratch directory, and
 * against /dev/full and a directory to bring about system errors. Output collects in a buffer
 * until a flush, a close, a query of the size or the end of the stream writes it, so many tests
 * compare the file before and after such a step. A failed read or write closes the stream, which
 * keeps the reason and raises it again on later use. Closing twice is allowed, and reaching the
 * end of input is an ordinary result and not a failure.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "TestSupport.hpp"
#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "io/FileInputStream.hpp"
#include "io/FileOutputStream.hpp"

using namespace yurn;
using namespace yurn::test;

namespace {

using FileStreamTest = ScratchDirTest;
using ::testing::HasSubstr;

TEST_F(FileStreamTest, OutputAppendsOrTruncatesExistingContent) {
  struct Case {
    FileOutputStream::Mode mode;
    const char *expected;
  } cases[] = {
      {FileOutputStream::Mode::Append, "old new"},
      {FileOutputStream::Mode::Truncate, "new"},
  };
  for (const Case &c : cases) {
    std::string file = path("out");
    // Each case starts from the same content, as the case before has changed the file.
    writeFile(file, "old ");
    {
      FileOutputStream out(File("%s", file.c_str()), c.mode);
      out.print("%s", "new");
      EXPECT_TRUE(out.close());
    }
    EXPECT_EQ(fileContents(file), c.expected);
  }
  writeFile(path("out"), "old");
  // create() empties an existing file. The stream is a temporary that ends with this statement,
  // and its buffered byte is written at that moment, without an explicit close.
  FileOutputStream::create(File("%s", path("out").c_str()))->write("x", 1);
  EXPECT_EQ(fileContents(path("out")), "x");
}

TEST_F(FileStreamTest, OutputCreatesFilesWith0644WhateverTheMask) {
  // A mask of 0 takes no permission away, so the mode found is exactly the one the stream asked
  // for.
  UmaskGuard open(0);
  FileOutputStream out(File("%s", path("new").c_str()));
  EXPECT_EQ(File::mod(path("new").c_str()) & 0777, 0644);
}

TEST_F(FileStreamTest, OutputBuffersUntilFlushOrCloseUnlessBufferSizeIsZero) {
  std::string file = path("out");
  FileOutputStream out(File("%s", file.c_str()));
  EXPECT_EQ(out.getBufferSize(), FileOutputStream::kBufferSize);
  // The byte waits in the buffer, so the file is still empty; flush() returns the number of bytes
  // it wrote.
  out.print("%d", 1);
  EXPECT_EQ(fileContents(file), "");
  EXPECT_EQ(out.flush(), 1);
  EXPECT_EQ(fileContents(file), "1");

  // With a buffer size of zero print and write go straight to the file.
  out.setBufferSize(0);
  out.print("%d", 2);
  EXPECT_EQ(fileContents(file), "12");
  out.write("3", 1);
  EXPECT_EQ(fileContents(file), "123");

  out.setBufferSize(FileOutputStream::kBufferSize);
  out.write("4", 1);
  // Three bytes are in the file and one is in the buffer. Without the flush the size would be
  // reported as 3.
  EXPECT_EQ(out.size(), 4);  // flushes first
  out.write("5", 1);
  out.close();
  EXPECT_EQ(fileContents(file), "12345");
}

// A null format, empty text, null data and a length of zero or less write nothing and raise
// nothing, even where data and length contradict each other.
TEST_F(FileStreamTest, OutputIgnoresEmptyFormatsAndData) {
  std::string file = path("out");
  FileOutputStream out(File("%s", file.c_str()));
  out.print(nullptr);
  out.print("%s", "");
  out.write(nullptr, 5);
  out.write("abc", 0);
  out.write("abc", -1);
  out.close();
  EXPECT_EQ(fileContents(file), "");
}

// Opening fails in the constructor or in create(), so no half-open stream results. The message
// tells the path and whether it was for reading or writing.
TEST_F(FileStreamTest, OpenFailuresNameThePath) {
  std::string missing = path("no/such/file");
  std::string expected = ": No such file or directory";
  EXPECT_EQ(messageOf<IOException>([&] { FileOutputStream out(File("%s", missing.c_str())); }),
            "Error opening '" + missing + "' for writing" + expected);
  EXPECT_EQ(messageOf<IOException>([&] { FileOutputStream::create(File("%s", missing.c_str())); }),
            "Error opening '" + missing + "' for writing" + expected);
  EXPECT_EQ(messageOf<IOException>([&] { FileInputStream in(File("%s", missing.c_str())); }),
            "Error opening '" + missing + "' for reading" + expected);
}

TEST_F(FileStreamTest, WriteFailureRaisesEveryTimeAndCloseStillReleasesTheDescriptor) {
  // Opening /dev/full succeeds, but each write to it fails with "No space left on device".
  FileOutputStream out(File("/dev/full"));
  // This succeeds because the text just goes into the buffer; the failure appears at the flush.
  out.print("%s", "buffered");
  EXPECT_FALSE(out.isClosed());
  EXPECT_EQ(messageOf<IOException>([&] { out.flush(); }), "No space left on device");
  EXPECT_TRUE(out.isClosed());
  // The stream stays unusable with the same reason, whatever errno is now.
  errno = 0;
  EXPECT_EQ(messageOf<IOException>([&] { out.print("%s", "more"); }), "No space left on device");
  EXPECT_EQ(messageOf<IOException>([&] { out.write("x", 1); }), "No space left on device");
  // Output that never reached the file is not reported as a success.
  EXPECT_EQ(messageOf<IOException>([&] { out.close(); }), "No space left on device");
  EXPECT_TRUE(out.close());
}

TEST_F(FileStreamTest, UnbufferedWriteFailureRaisesAtTheCall) {
  FileOutputStream out(File("/dev/full"));
  // Without a buffer there is nothing to postpone, so print itself raises.
  out.setBufferSize(0);
  EXPECT_EQ(messageOf<IOException>([&] { out.print("%s", "x"); }), "No space left on device");
}

// Closing again returns true, while reading, writing and flushing raise the text for a bad
// descriptor. pos() is the exception: it answers -1 instead of raising.
TEST_F(FileStreamTest, ClosedStreamsRefuseIO) {
  std::string file = path("data");
  writeFile(file, "abc");
  FileOutputStream out(File("%s", file.c_str()));
  EXPECT_TRUE(out.close());
  EXPECT_TRUE(out.isClosed());
  EXPECT_TRUE(out.close());
  EXPECT_EQ(messageOf<IOException>([&] { out.print("%s", "x"); }), "Bad file descriptor");
  EXPECT_EQ(messageOf<IOException>([&] { out.flush(); }), "Bad file descriptor");

  FileInputStream in(File("%s", file.c_str()));
  EXPECT_TRUE(in.close());
  EXPECT_TRUE(in.isClosed());
  EXPECT_TRUE(in.close());
  char buffer[8];
  EXPECT_EQ(messageOf<IOException>([&] { in.read(); }), "Bad file descriptor");
  EXPECT_EQ(messageOf<IOException>([&] { in.readBytes(buffer, 8); }), "Bad file descriptor");
  EXPECT_EQ(messageOf<IOException>([&] { in.readLine(buffer, 8); }), "Bad file descriptor");
  EXPECT_EQ(in.pos(), -1);
}

// The system gives a newly opened file the lowest free descriptor number, so the open below gets
// one that a stream has just released. If a destructor closed its old number again, it would close
// this unrelated file.
TEST_F(FileStreamTest, DestroyingAClosedStreamLeavesItsOldDescriptorNumberAlone) {
  std::string file = path("data");
  writeFile(file, "abc");
  int reused;
  {
    FileInputStream in(File("%s", file.c_str()));
    FileOutputStream out(File("%s", file.c_str()));
    in.close();
    out.close();
    reused = open(file.c_str(), O_RDONLY);
    ASSERT_GE(reused, 0);
  }
  // fcntl returns -1 for a descriptor that is not open, so another result shows that the
  // destructors left it alone.
  EXPECT_NE(fcntl(reused, F_GETFD), -1);
  close(reused);
}

TEST_F(FileStreamTest, CompressedOutputIsGzipOfAnEmptyFileOnly) {
  std::string file = path("out.gz");
  {
    auto out = FileOutputStream::create(File("%s", file.c_str()));
    // Compression has to be switched on while the file is empty, before the first output, so that
    // the whole file is one compressed stream.
    out->startCompress(6);
    EXPECT_TRUE(out->isCompressed());
    for (int i = 0; i < 1000; i++) out->print("line %d\n", i);
    // The file can be unpacked as a whole only after close(), which completes the compressed data.
    out->close();
  }
  std::string expected;
  for (int i = 0; i < 1000; i++) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(gunzip(fileContents(file)), expected);

  // Opened without a mode the stream appends, so it finds the compressed content written above and
  // refuses.
  FileOutputStream append(File("%s", file.c_str()));
  EXPECT_EQ(messageOf<IOException>([&] { append.startCompress(6); }),
            "File not empty. Compress append is not supported");
  EXPECT_FALSE(append.isCompressed());

  FileOutputStream buffered(File("%s", path("buffered").c_str()));
  buffered.print("%s", "text");
  // The buffered text is written out first, so the file is no longer empty.
  EXPECT_EQ(messageOf<IOException>([&] { buffered.startCompress(6); }),
            "File not empty. Compress append is not supported");

  auto fresh = FileOutputStream::create(File("%s", path("fresh").c_str()));
  // The file is empty here, so the level itself is what is refused; zlib's highest level is 9.
  EXPECT_THAT(messageOf([&] { fresh->startCompress(10); }), HasSubstr("level 10"));
}

// Zero is a valid timeout; the check refuses values below it.
TEST_F(FileStreamTest, TimeoutsMustNotBeNegative) {
  std::string file = path("data");
  writeFile(file, "");
  FileOutputStream out(File("%s", file.c_str()));
  FileInputStream in(File("%s", file.c_str()));
  out.setTimeout(0);
  in.setTimeout(5);
  EXPECT_EQ(out.getTimeout(), 0);
  EXPECT_EQ(in.getTimeout(), 5);
  EXPECT_THAT(messageOf([&] { out.setTimeout(-1); }), HasSubstr("negative"));
  EXPECT_THAT(messageOf([&] { in.setTimeout(-1); }), HasSubstr("negative"));
}

// The end of input shows as null from readLine, -1 from read and 0 from readBytes, and the stream
// stays open. readLine keeps the newline, so "two" without one tells that the file ended there.
TEST_F(FileStreamTest, ReadingToTheEndIsNotAnError) {
  std::string file = path("data");
  writeFile(file, "one\ntwo");
  {
    FileInputStream in(File("%s", file.c_str()));
    char line[16];
    EXPECT_STREQ(in.readLine(line, sizeof line), "one\n");
    EXPECT_STREQ(in.readLine(line, sizeof line), "two");
    EXPECT_EQ(in.readLine(line, sizeof line), nullptr);
    EXPECT_EQ(in.read(), -1);
    EXPECT_FALSE(in.isClosed());
  }
  {
    FileInputStream in(File("%s", file.c_str()));
    EXPECT_EQ(in.read(), 'o');
    char bytes[16];
    // The file has 7 bytes and one has been read. A request for 16 returns the 6 that remain and
    // not an error.
    EXPECT_EQ(in.readBytes(bytes, sizeof bytes), 6);
    EXPECT_EQ(std::string(bytes, 6), "ne\ntwo");
    EXPECT_EQ(in.readBytes(bytes, sizeof bytes), 0);
  }
}

TEST_F(FileStreamTest, ReadFailureRaisesTheSystemError) {
  // The path is the scratch directory itself: it can be opened for reading, but reading from it
  // fails.
  FileInputStream in(File("%s", path().c_str()));
  EXPECT_EQ(messageOf<IOException>([&] { in.read(); }), "Is a directory");
  EXPECT_TRUE(in.isClosed());
  // As with output, the reason comes from the stream, although errno no longer holds it.
  errno = 0;
  EXPECT_EQ(messageOf<IOException>([&] { in.read(); }), "Is a directory");
}

// The whence letters count from the start ('a'), the current position ('c') or the end ('e'). A
// target past the end is held at the end: from 10, 95 more would be 105 and becomes 100. A target
// before the start, such as -101 from the end, and an unknown letter give -1 with EINVAL.
TEST_F(FileStreamTest, SeekMovesWithinTheFileAndDropsBufferedInput) {
  std::string file = path("data");
  std::string content;
  for (int i = 0; i < 100; i++) content += static_cast<char>('A' + i % 26);
  writeFile(file, content);
  struct Case {
    off_t start;  // absolute position before the seek
    off_t offset;
    char whence;
    off_t expected;
    int error;
  } cases[] = {
      {0, 10, 'a', 10, 0},      {0, 100, 'a', 100, 0},      {0, 1000, 'a', 100, 0},
      {0, -1, 'a', -1, EINVAL}, {10, 5, 'c', 15, 0},        {10, -10, 'c', 0, 0},
      {10, 95, 'c', 100, 0},    {0, -10, 'e', 90, 0},       {0, 0, 'e', 100, 0},
      {0, 5, 'e', 100, 0},      {0, -101, 'e', -1, EINVAL}, {0, 0, 'x', -1, EINVAL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(1, c.whence) + " " + std::to_string(c.offset));
    FileInputStream in(File("%s", file.c_str()));
    ASSERT_EQ(in.seek(c.start, 'a'), c.start);
    // Cleared so that a successful seek can be shown to leave errno at 0.
    errno = 0;
    EXPECT_EQ(in.seek(c.offset, c.whence), c.expected);
    EXPECT_EQ(errno, c.error);
    // After a seek to 15 the next byte is content[15], 'P'; at 100, the end, read() gives -1.
    if (c.expected >= 0) {
      // The next byte comes from the new position, not from the old buffer.
      EXPECT_EQ(in.read(), c.expected < 100 ? content[c.expected] : -1);
    }
  }
}

TEST_F(FileStreamTest, PosCountsReadAheadAndRewindStartsOver) {
  std::string file = path("data");
  writeFile(file, "abcdef");
  FileInputStream in(File("%s", file.c_str()));
  EXPECT_EQ(in.pos(), 0);
  EXPECT_EQ(in.read(), 'a');
  // pos() reports how far the file has been read into the buffer, not how much the caller has
  // taken: one byte was asked for, but all six were fetched.
  EXPECT_EQ(in.pos(), 6);
  // rewind() must also discard the buffer, or the next byte would be 'b'.
  EXPECT_TRUE(in.rewind());
  EXPECT_EQ(in.read(), 'a');
  EXPECT_EQ(in.read(), 'b');
}

}  // namespace
