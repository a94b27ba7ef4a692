/*
 * Checks how a stream takes request heads, bodies and chunks from a descriptor through one buffer.
 * A test writes bytes into one end of a socket pair, may hang up, and compares what the stream
 * returns with the states it reports: peerClosed() for the client's end, isClosed() for a stream
 * given up, isMalformed() for bad chunk framing. On a kept connection the order is hasRequest(),
 * the reads of the body, nextRequest(), and then either the next head or release(), which returns
 * the buffer to the BufferPool when it is not needed. Where no more bytes will come, a timeout of
 * 0 keeps a read from waiting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "NetSupport.hpp"
#include "TestSupport.hpp"
#include "io/BufferPool.hpp"
#include "io/InputStream.hpp"

using namespace yurn;
using namespace yurn::test;
using ::testing::HasSubstr;

namespace {

// A connected pair: the test writes into the peer, the stream reads fd().
class Connection {
 public:
  int fd() const { return pair_.a.get(); }
  // The bytes must go out in a single call, since the tests count on them being there for the next
  // read. With MSG_NOSIGNAL a broken connection shows as a failed check instead of a SIGPIPE that
  // ends the test program.
  void send(const std::string &bytes) {
    ASSERT_EQ(::send(pair_.b.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Closes only the peer's end. Bytes sent before are still delivered, and the end of file comes
  // behind them.
  void hangUp() { pair_.b.reset(); }

 private:
  // Closes both ends with the object. The tests declare it before the stream that borrows fd(), so
  // the descriptor is still open when the stream is destroyed.
  Pair pair_ = socketPair();
};

}  // namespace

// Gives each input once in one piece and once byte by byte, as the result must not depend on how
// the network cuts it.
TEST(InputStream, HeadIsFoundWholeOrByteByByte) {
  struct Case {
    const char *name;
    std::string input;
    // The length of the head, including white space in front and the empty line: 4 + 14 + 4 = 22
    // for the two empty lines. Eleven spaces are tolerated and the twelfth gives -1. A head ends
    // at a line feed followed by another, directly or with one byte between them, so "\nX\n" ends
    // one too.
    int expected;
  } cases[] = {
      {"line ends CR LF", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 27},
      {"bare line feeds", "GET / HTTP/1.1\nHost: a\n\n", 24},
      {"two empty lines in front", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", 22},
      {"eleven spaces in front", std::string(11, ' ') + "GET / HTTP/1.0\r\n\r\n", 29},
      {"twelve spaces in front", std::string(12, ' '), -1},
      {"a line feed, one byte, a line feed", "GET / HTTP/1.0\nX\n", 17},
  };
  for (const Case &c : cases) {
    for (bool bytewise : {false, true}) {
      Connection connection;
      InputStream in(connection.fd());
      char *head = nullptr;
      int result = 0;
      if (bytewise) {
        for (size_t i = 0; i < c.input.size(); i++) {
          connection.send(c.input.substr(i, 1));
          result = in.hasRequest(head);
          if (i + 1 < c.input.size()) {
            // Each shorter prefix must give 0, which means not yet. For the twelve spaces this
            // also shows that eleven alone are no error.
            ASSERT_EQ(result, 0) << c.name << " at byte " << i;
          }
        }
      } else {
        connection.send(c.input);
        result = in.hasRequest(head);
      }
      EXPECT_EQ(result, c.expected) << c.name << (bytewise ? " bytewise" : " whole");
      if (result > 0) {
        EXPECT_EQ(std::string(head, static_cast<size_t>(result)), c.input);
      }
    }
  }
}

// The head and the body arrive together, but hasRequest() consumes only the head. The 3 bytes
// behind it must be served to the body's reader.
TEST(InputStream, BodyBytesAfterTheHeadStayBuffered) {
  Connection connection;
  InputStream in(connection.fd());
  std::string head = "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n";
  connection.send(head + "abc");
  char *start = nullptr;
  EXPECT_EQ(in.hasRequest(start), static_cast<int>(head.size()));
  EXPECT_EQ(in.buffered(), 3);
  char body[4] = {};
  EXPECT_EQ(in.readBytes(body, 3), 3);
  EXPECT_STREQ(body, "abc");
}

TEST(InputStream, OversizedHeadFillsTheBufferAsText) {
  Connection connection;
  InputStream in(connection.fd());
  // Two bytes for the line end bring the line to exactly the size of the buffer, so the buffer is
  // full without an empty line in it, and "more" is left outside.
  std::string line = pattern(InputStream::kBufferSize - 2) + "\r\n";
  connection.send(line + "more");
  char *head = nullptr;
  int result = 0;
  // The socket may hand over the bytes in several reads, each giving 0 until the buffer is full.
  // The bound of 100 makes a stream that never gets there fail instead of looping forever.
  for (int i = 0; i < 100 && result == 0; i++) result = in.hasRequest(head);
  EXPECT_EQ(result, -2);
  // On -2 the head is the whole buffer as a string, ended right behind its last byte, so a caller
  // can still look at the request line.
  EXPECT_EQ(strlen(head), static_cast<size_t>(InputStream::kBufferSize));
  EXPECT_EQ(std::string(head), line);
}

// Returns of -1 need a second look: after a hang-up peerClosed() is set and isClosed() is not,
// after a read error isClosed() is set. Nothing sent yet gives 0.
TEST(InputStream, HeadDetectionTellsNothingYetFromEndAndError) {
  char *head = nullptr;
  {
    Connection connection;
    InputStream in(connection.fd());
    EXPECT_EQ(in.hasRequest(head), 0);
    connection.hangUp();
    EXPECT_EQ(in.hasRequest(head), -1);
    EXPECT_TRUE(in.peerClosed());
    EXPECT_FALSE(in.isClosed());
  }
  Pair pipe = pipePair();
  InputStream in(pipe.b.get());  // reading a write end fails
  EXPECT_EQ(in.hasRequest(head), -1);
  EXPECT_TRUE(in.isClosed());
  EXPECT_EQ(in.read(), -1);
}

// What comes while a request waits for nothing of its client goes behind
// its bytes, none of which moves, and the client's end shows at once: with
// or without bytes before it, until the buffer is full.
TEST(InputStream, ReadAheadKeepsTheBytesBufferedAndSeesTheEnd) {
  // The head takes 38 bytes and the body 3. Both stay in place after they are read, so readAhead()
  // has the buffer's size less 41 bytes to fill.
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n";
  const std::string next = "GET /b HTTP/1.1\r\n\r\n";
  struct Case {
    const char *name;
    std::string later;  // sent after the request's body was read
    bool hangUp;
    // The results of successive readAhead() calls: the number of bytes added, 0 for nothing there
    // yet, -1 for the end or an error, -2 for a full buffer.
    std::vector<int> results;
  } cases[] = {
      {"nothing yet", "", false, {0}},
      {"the client's end", "", true, {-1}},
      {"the next request, then nothing more", next, false, {static_cast<int>(next.size()), 0}},
      {"the next request, then the client's end", next, true, {static_cast<int>(next.size()), -1}},
      {"more than the buffer holds",
       pattern(InputStream::kBufferSize),
       true,
       {InputStream::kBufferSize - static_cast<int>(head.size()) - 3, -2}},
  };
  for (const Case &c : cases) {
    Connection connection;
    InputStream in(connection.fd());
    connection.send(head + "abc");
    char *start = nullptr;
    ASSERT_EQ(in.hasRequest(start), static_cast<int>(head.size())) << c.name;
    char body[3];
    ASSERT_EQ(in.readBytes(body, 3), 3) << c.name;
    if (!c.later.empty()) connection.send(c.later);
    if (c.hangUp) connection.hangUp();
    for (size_t i = 0; i < c.results.size(); i++)
      EXPECT_EQ(in.readAhead(), c.results[i]) << c.name << " read " << i;
    // In the last case the client has hung up too, but with the buffer full the stream has not
    // read as far as its end, so it must not report it.
    EXPECT_EQ(in.peerClosed(), c.results.back() == -1) << c.name;
    EXPECT_FALSE(in.isClosed()) << c.name;
    // The head stays where it was parsed, the bytes taken wait for the next
    // request.
    EXPECT_EQ(std::string(start, head.size()), head) << c.name;
    // nextRequest() drops the finished request, and the bytes read ahead become the next head
    // without another send.
    if (c.later == next) {
      in.nextRequest();
      EXPECT_EQ(in.hasRequest(start), static_cast<int>(next.size())) << c.name;
      EXPECT_EQ(std::string(start, next.size()), next) << c.name;
    }
  }
  Pair pipe = pipePair();
  InputStream failing(pipe.b.get());  // reading a write end fails
  EXPECT_EQ(failing.readAhead(), -1);
  EXPECT_TRUE(failing.isClosed());
}

// Sizes are hexadecimal in either case, so "A" announces 10 bytes. The limit is on digits, not on
// value: "0000005" passes, while "00000005" is too large although it also means 5.
TEST(InputStream, ChunkedBodyDecodes) {
  struct Case {
    const char *name;
    std::string input;
    bool hangUp;
    std::string data;
    // An end inside a size line or its extension closes the stream, with a message. An end inside
    // chunk data or just before a size line is an ordinary end of file, and the data before it is
    // delivered.
    bool closed;
    std::string debug;
  } cases[] = {
      {"two chunks and the last", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", false, "hello world",
       false, ""},
      {"extension and capitals", "A;name=value\r\n0123456789\r\n0\r\n\r\n", false, "0123456789",
       false, ""},
      {"seven digits", "0000005\r\nhello\r\n0\r\n\r\n", false, "hello", false, ""},
      {"eight digits", "00000005\r\nhello\r\n0\r\n\r\n", false, "", true,
       "InputStream: chunk too large\n"},
      {"end inside a size line", "5\r\nhello\r\n6", true, "hello", true,
       "InputStream: Invalid chunk token\n"},
      {"end inside an extension", "5;ext", true, "", true, "InputStream: Invalid chunk token\n"},
      {"end inside chunk data", "5\r\nhel", true, "hel", false, ""},
      {"end before a size line", "5\r\nhello\r\n", true, "hello", false, ""},
  };
  for (const Case &c : cases) {
    Connection connection;
    InputStream in(connection.fd());
    in.setTimeout(0);
    in.setChunked(true);
    connection.send(c.input);
    if (c.hangUp) connection.hangUp();
    std::string data;
    std::string debug = debugOutputOf([&] {
      // The read that meets the last chunk returns -1 and ends the loop, so the CR LF behind it is
      // not part of data.
      for (int b; (b = in.read()) >= 0;) data += static_cast<char>(b);
    });
    EXPECT_EQ(data, c.data) << c.name;
    EXPECT_EQ(in.isClosed(), c.closed) << c.name;
    EXPECT_EQ(debug, c.debug) << c.name;
  }
}

// Framing that is no chunk framing closes the stream at once, as malformed:
// nothing is skipped in search of a size that might follow.
TEST(InputStream, MalformedChunksCloseTheStreamAtOnce) {
  // Data of chunks before the fault is still delivered: "helloXX" with size 5 gives "hello", and
  // only the missing line end behind it is the error. Blanks after the size and bare line feeds
  // are accepted.
  struct Case {
    const char *name;
    std::string input;
    std::string data;
    bool malformed;
    std::string debug;
  } cases[] = {
      {"no hexadecimal size", "zz\r\nhello\r\n0\r\n\r\n", "", true,
       "InputStream: Invalid chunk size\n"},
      {"a size beyond 64 bits", "fffffffffffffffff1\r\nhello\r\n", "", true,
       "InputStream: chunk too large\n"},
      {"letters after the size", "5x\r\nhello\r\n0\r\n\r\n", "", true,
       "InputStream: Invalid chunk size\n"},
      {"data longer than its size", "5\r\nhelloXX\r\n0\r\n\r\n", "hello", true,
       "InputStream: Invalid chunk token\n"},
      {"a CR without LF after data", "5\r\nhello\rX0\r\n\r\n", "hello", true,
       "InputStream: Invalid chunk token\n"},
      {"a line end where a size belongs", "5\r\nhello\r\n\r\n0\r\n\r\n", "hello", true,
       "InputStream: Invalid chunk size\n"},
      {"sizes with blanks and LF line ends", "5 ;a=b\nhello\n0\n\n", "hello", false, ""},
  };
  for (const Case &c : cases) {
    Connection connection;
    InputStream in(connection.fd());
    in.setTimeout(0);
    in.setChunked(true);
    connection.send(c.input);
    std::string data;
    std::string debug = debugOutputOf([&] {
      for (int b; (b = in.read()) >= 0;) data += static_cast<char>(b);
    });
    EXPECT_EQ(data, c.data) << c.name;
    EXPECT_EQ(in.isMalformed(), c.malformed) << c.name;
    // Closed and malformed go together in this table, whereas a closed stream alone may also come
    // from a hang-up or a read error.
    EXPECT_EQ(in.isClosed(), c.malformed) << c.name;
    EXPECT_EQ(debug, c.debug) << c.name;
  }
  // A peer that hangs up inside a size line is no malformed framing.
  Connection connection;
  InputStream in(connection.fd());
  in.setChunked(true);
  connection.send("5");
  connection.hangUp();
  // The capture only keeps the message out of the test's output; what counts are the states
  // afterwards.
  debugOutputOf([&] { EXPECT_EQ(in.read(), -1); });
  EXPECT_TRUE(in.isClosed());
  EXPECT_FALSE(in.isMalformed());
}

// The last chunk turns chunked reading off, so the line end of the trailer comes through as
// ordinary bytes. A caller that wants the next request has to read past it.
TEST(InputStream, LastChunkLeavesTheTrailerAsPlainBytes) {
  Connection connection;
  InputStream in(connection.fd());
  connection.send("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  in.setChunked(true);
  char b[100];
  // Asks for 100 bytes and gets 5 + 6: readBytes() goes on across chunks and stops short at the
  // last one.
  EXPECT_EQ(in.readBytes(b, 100), 11);
  EXPECT_EQ(std::string(b, 11), "hello world");
  EXPECT_FALSE(in.isChunked());
  EXPECT_EQ(in.read(), '\r');
  EXPECT_EQ(in.read(), '\n');
}

// The size 1a arrives as "1", a timeout, then "a". The digit read before the timeout must be kept:
// 0x1a is 26, while "a" alone would mean 10 and cut the data short.
TEST(InputStream, SizeLineCutByATimeoutResumes) {
  Connection connection;
  InputStream in(connection.fd());
  in.setTimeout(0);
  in.setChunked(true);
  connection.send("1");
  EXPECT_EQ(in.read(), -1);
  // A timeout inside a size line is no error, unlike a hang-up at the same place, so the stream
  // stays open for another try.
  EXPECT_FALSE(in.isClosed());
  std::string data = pattern(26);
  connection.send("a\r\n" + data + "\r\n0\r\n\r\n");
  char b[100];
  EXPECT_EQ(in.readBytes(b, 100), 26);
  EXPECT_EQ(std::string(b, 26), data);
  EXPECT_FALSE(in.isChunked());
}

// read() returns -1 for a timeout and for the end alike, so only peerClosed() tells them apart. A
// byte sent before the hang-up is still read first, and the end shows on the read after it.
// readBytes() gives 0 at the end, not -1.
TEST(InputStream, EndStatesAreDistinct) {
  Connection connection;
  InputStream in(connection.fd());
  in.setTimeout(0);
  EXPECT_EQ(in.read(), -1);  // nothing within the timeout
  EXPECT_FALSE(in.isClosed());
  EXPECT_FALSE(in.peerClosed());
  in.setTimeout(20);
  EXPECT_EQ(in.read(), -1);
  EXPECT_FALSE(in.isClosed());
  EXPECT_FALSE(in.peerClosed());
  connection.send("x");
  connection.hangUp();
  EXPECT_EQ(in.read(), 'x');
  EXPECT_EQ(in.read(), -1);
  EXPECT_TRUE(in.peerClosed());
  EXPECT_FALSE(in.isClosed());
  char b[4];
  EXPECT_EQ(in.readBytes(b, 4), 0);
}

// What was read before, kept without its descriptor: the bytes (no more
// than a buffer holds), then the end of file without a wait.
TEST(InputStream, StreamOverBytesGivesThemThenItsEnd) {
  struct Case {
    std::string bytes;
    std::string read;
  } cases[] = {
      {"one\ntwo", "one\ntwo"},
      {"", ""},
      {std::string(InputStream::kBufferSize + 10, 'x'), std::string(InputStream::kBufferSize, 'x')},
  };
  for (const Case &c : cases) {
    // There is no descriptor behind this stream, so fd() is -1 and no read can wait. Of the
    // buffer's size plus 10 bytes the last 10 are dropped.
    InputStream in(c.bytes.data(), static_cast<int>(c.bytes.size()));
    std::string read;
    // A line longer than this array comes back in several pieces, and joining the pieces gives the
    // input again.
    char line[5000];
    while (in.readLine(line, sizeof line)) read += line;
    EXPECT_EQ(read, c.read);
    EXPECT_TRUE(in.peerClosed());
    EXPECT_FALSE(in.isClosed());
    EXPECT_EQ(in.fd(), -1);
  }
}

// The size includes the terminator: 3 gives "ab" of "abcdef", and 1 leaves no room for a
// character, which counts as no line. A NUL ends the line and is not part of it, so a NUL in front
// also gives NULL.
TEST(InputStream, ReadLineStopsAtLineFeedNulOrSize) {
  struct Case {
    std::string input;
    int size;
    const char *expected;  // NULL for no line
  } cases[] = {
      {"ab\ncd\n", 100, "ab\n"},
      {"abcdef", 3, "ab"},
      {"ab", 1, nullptr},
      {std::string("a\0b\n", 4), 100, "a"},
      {std::string("\0b\n", 3), 100, nullptr},
  };
  for (const Case &c : cases) {
    Connection connection;
    InputStream in(connection.fd());
    in.setTimeout(0);
    connection.send(c.input);
    char line[100] = "unchanged";
    char *result = in.readLine(line, c.size);
    if (c.expected == nullptr) {
      EXPECT_EQ(result, nullptr) << c.input;
    } else {
      EXPECT_EQ(result, line);
      EXPECT_STREQ(line, c.expected);
    }
  }
}

// Text ends at a NUL, which is consumed: after "hello" the next call starts at "world". A size of
// 4 leaves room for 3 characters, and a size of 1 returns 0 without taking a byte.
TEST(InputStream, ReadTextTakesWhatArrivesAtOnce) {
  Connection connection;
  InputStream in(connection.fd());
  in.setTimeout(1000);
  connection.send(std::string("hello\0world", 11));
  char text[100];
  EXPECT_EQ(in.readText(text, 1), 0);
  EXPECT_EQ(in.readText(text, sizeof text), 5);
  EXPECT_STREQ(text, "hello");
  EXPECT_EQ(in.readText(text, 4), 3);
  EXPECT_STREQ(text, "wor");
  // Taking only what is there must not change the timeout set by the caller.
  EXPECT_EQ(in.getTimeout(), 1000);
}

// Of 100 bytes, 20 are read and 10 skipped, which leaves 70 in the buffer and data[30] as the next
// byte.
TEST(InputStream, SkipPassesOverBufferedAndArrivingBytes) {
  Connection connection;
  InputStream in(connection.fd());
  std::string data = pattern(100);
  connection.send(data);
  char b[20];
  ASSERT_EQ(in.readBytes(b, 20), 20);
  EXPECT_EQ(in.skip(10), 10);
  EXPECT_EQ(in.buffered(), 70);
  EXPECT_EQ(in.read(), data[30]);
  EXPECT_EQ(in.skip(0), 0);

  std::string more = pattern(20000);
  connection.send(more);
  // That read left 69 bytes of the first block, so the skip uses them up and takes 15000 more from
  // the socket. The next byte is more[15000].
  EXPECT_EQ(in.skip(69 + 15000), 69 + 15000);
  EXPECT_EQ(in.read(), more[15000]);
}

// A skip that cannot be completed returns -1, never a short count. At the end of file peerClosed()
// says why; when the bytes just stop coming, with or without a wait, the stream is closed.
TEST(InputStream, SkipFailsAtEndOfFileOrWhenBytesStopComing) {
  {
    Connection connection;
    InputStream in(connection.fd());
    connection.send(pattern(10));
    connection.hangUp();
    EXPECT_EQ(in.skip(100), -1);
    EXPECT_TRUE(in.peerClosed());
  }
  for (int64_t timeout : {0, 10}) {
    Connection connection;
    InputStream in(connection.fd());
    in.setTimeout(timeout);
    connection.send(pattern(10));
    EXPECT_EQ(in.skip(100), -1) << timeout;
    EXPECT_TRUE(in.isClosed()) << timeout;
  }
}

// Chunked mode, the client's end and buffered bytes belong to what was read and are reset. A read
// error concerns the descriptor itself, so clear() must not make such a stream look usable again.
TEST(InputStream, ClearResetsAllButClosed) {
  Connection connection;
  InputStream in(connection.fd());
  connection.send("x");
  connection.hangUp();
  EXPECT_EQ(in.read(), 'x');
  EXPECT_EQ(in.read(), -1);
  in.setChunked(true);
  in.clear();
  EXPECT_FALSE(in.isChunked());
  EXPECT_FALSE(in.peerClosed());
  EXPECT_EQ(in.buffered(), 0);

  Pair pipe = pipePair();
  InputStream broken(pipe.b.get());
  EXPECT_EQ(broken.read(), -1);
  ASSERT_TRUE(broken.isClosed());
  broken.clear();
  EXPECT_TRUE(broken.isClosed());
}

// All requests are sent at once, and each must come out with its own head and body. A line end in
// front of a head counts as part of it.
TEST(InputStream, NextRequestKeepsPipelinedBytesAndGivesEachHeadTheWholeBuffer) {
  struct Request {
    std::string head;  // leading white space included
    std::string body;
  };
  struct Case {
    const char *name;
    std::vector<Request> requests;
  } cases[] = {
      {"two heads in one read", {{"GET /a HTTP/1.1\r\n\r\n", ""}, {"GET /b HTTP/1.1\r\n\r\n", ""}}},
      {"a body and a line end before the next head",
       {{"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", "abc"},
        {"\r\nGET /b HTTP/1.1\r\n\r\n", ""}}},
      {"heads that together overflow the buffer",
       {{"GET /a HTTP/1.1\r\nX: " + pattern(5000) + "\r\n\r\n", ""},
        {"GET /b HTTP/1.1\r\nX: " + pattern(6000) + "\r\n\r\n", ""}}},
  };
  for (const Case &c : cases) {
    Connection connection;
    InputStream in(connection.fd());
    std::string all;
    for (const Request &r : c.requests) all += r.head + r.body;
    connection.send(all);
    // No more bytes come: a head is found in what is buffered, or not at all.
    connection.hangUp();
    for (const Request &r : c.requests) {
      char *head = nullptr;
      int result = in.hasRequest(head);
      ASSERT_EQ(result, static_cast<int>(r.head.size())) << c.name;
      EXPECT_EQ(std::string(head, static_cast<size_t>(result)), r.head) << c.name;
      std::string body(r.body.size(), '\0');
      EXPECT_EQ(in.readBytes(body.data(), static_cast<int>(body.size())),
                static_cast<int>(body.size()));
      EXPECT_EQ(body, r.body) << c.name;
      // Ends the request so that its place in the buffer can be used again. In the last case one
      // head has over 5000 and the other over 6000 bytes, and the second fits only once the first
      // has made way.
      in.nextRequest();
    }
    char *head = nullptr;
    // With the last request ended, nothing is buffered and the peer is gone, so this is the end
    // and not a wait.
    EXPECT_EQ(in.hasRequest(head), -1) << c.name;
    EXPECT_TRUE(in.peerClosed()) << c.name;
  }
}

TEST(InputStream, ReleaseIsRefusedWhileAnyByteIsBuffered) {
  // What arrived before the release attempt, and what the stream did with it.
  struct Case {
    const char *name;
    std::string sent;
    // Zero skips the read, which leaves the body, if there is one, in the buffer.
    int readBytes;  // after the head, when one is complete
    bool nextRequest;
    bool released;
  } cases[] = {
      {"nothing read yet", "", 0, false, true},
      {"part of a head", "GET / HTTP/1.1\r\nHo", 0, false, false},
      {"leading white space only", "\r\n\r\n", 0, false, false},
      {"a head with its body unread", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 0, false,
       false},
      {"a head and body read, the request not ended",
       "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 2, false, false},
      {"a request ended with nothing after it", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 2,
       true, true},
      {"a request ended with a line end after it",
       "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nab\r\n", 2, true, false},
      {"a request ended with a pipelined one after it",
       "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 0, true, false},
  };
  for (const Case &c : cases) {
    Connection connection;
    InputStream in(connection.fd());
    in.setTimeout(0);
    connection.send(c.sent);
    char *head = nullptr;
    // The result does not matter here. The call makes the stream take a buffer, even when nothing
    // has arrived, so there is a block to give back in the first case.
    in.hasRequest(head);
    char body[8];
    if (c.readBytes > 0) {
      ASSERT_EQ(in.readBytes(body, c.readBytes), c.readBytes) << c.name;
    }
    // Before this call a request that has been read to its end still occupies the buffer: its head
    // may be in use, so release() refuses although buffered() is 0.
    if (c.nextRequest) in.nextRequest();
    int buffered = in.buffered();
    int pooled = BufferPool::available();
    EXPECT_EQ(in.release(), c.released) << c.name;
    // The pool gains exactly one block when the release succeeds and none when it is refused. The
    // count of buffered bytes must be the same afterwards in both cases.
    EXPECT_EQ(BufferPool::available() - pooled, c.released ? 1 : 0) << c.name;
    EXPECT_EQ(in.buffered(), buffered) << c.name;
  }
}

// Takes one stream through several releases, with a block lent and returned each time, and checks
// that heads before, across and after a release come out whole.
TEST(InputStream, ReleasedStreamReadsTheNextRequestsWhole) {
  Connection connection;
  InputStream in(connection.fd());
  in.setTimeout(0);
  std::string first = "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\n";
  std::string second = "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
  std::string third = "GET /c HTTP/1.1\r\nHost: a-longer-name\r\n\r\n";
  connection.send(first + "xyz");
  char *head = nullptr;
  ASSERT_EQ(in.hasRequest(head), static_cast<int>(first.size()));
  char body[4] = {};
  ASSERT_EQ(in.readBytes(body, 3), 3);
  in.nextRequest();
  ASSERT_TRUE(in.release());
  // peek() on a stream without a buffer has to report that nothing is there.
  EXPECT_EQ(in.peek(), -1);
  EXPECT_TRUE(in.release()) << "nothing held";
  // The next head comes in two parts with a release attempt between them:
  // the head straddles it and is found whole.
  EXPECT_EQ(in.hasRequest(head), 0);
  connection.send(second.substr(0, 10));
  EXPECT_EQ(in.hasRequest(head), 0);
  // Ten bytes of the second head are buffered by now and would be lost with the block, so the
  // release is refused and the rest is joined to them.
  EXPECT_FALSE(in.release());
  connection.send(second.substr(10));
  ASSERT_EQ(in.hasRequest(head), static_cast<int>(second.size()));
  EXPECT_EQ(std::string(head, second.size()), second);
  in.nextRequest();
  ASSERT_TRUE(in.release());
  // Another stream takes the block with this one's bytes in it; this one gets
  // a block that held other bytes. Neither sees a stale byte.
  {
    Connection other;
    InputStream reuser(other.fd());
    reuser.setTimeout(0);
    other.send("GET / HTTP/1.0\n\n");
    char *otherHead = nullptr;
    ASSERT_EQ(reuser.hasRequest(otherHead), 16);
    EXPECT_EQ(std::string(otherHead, 16), "GET / HTTP/1.0\n\n");
    // The other stream is still alive and keeps its block, so this one has to get a different one
    // for the third head.
    connection.send(third);
    ASSERT_EQ(in.hasRequest(head), static_cast<int>(third.size()));
    EXPECT_EQ(std::string(head, third.size()), third);
  }
  // A head over the buffer's size is still the buffer as text.
  in.nextRequest();
  ASSERT_TRUE(in.release());
  std::string line = pattern(InputStream::kBufferSize - 2) + "\r\n";
  connection.send(line + "more");
  int result = 0;
  for (int i = 0; i < 100 && result == 0; i++) result = in.hasRequest(head);
  ASSERT_EQ(result, -2);
  EXPECT_EQ(std::string(head), line);
}

// No descriptor is needed, as the arguments are checked before anything is read. Only a word of
// each message is compared, so the rest of its text may change.
TEST(InputStream, PreconditionsSayWhatIsWrong) {
  InputStream in(-1);
  EXPECT_THAT(messageOf([&] { in.setTimeout(-1); }), HasSubstr("negative"));
  EXPECT_THAT(messageOf([&] { in.readLine(nullptr, 10); }), HasSubstr("buffer"));
  EXPECT_THAT(messageOf([&] { in.readText(nullptr, 10); }), HasSubstr("buffer"));
  EXPECT_THAT(messageOf([&] { in.readBytes(nullptr, 10); }), HasSubstr("buffer"));
}
