/*
 * Checks the bytes an OutputStream puts on a socket, plain, chunked, gzipped or from a mapped
 * file, and its state when the peer stalls or goes away. Tests write into one end of a socket pair
 * and read the other: SOCK_SEQPACKET keeps each write a message of its own, which shows how output
 * was grouped, while SOCK_STREAM joins them. When output first has to leave, the stream calls
 * commit() on its FakeResponse, which hands back the head to send before the body. The helpers
 * chunked() and dechunked() build and undo the framing apart from the stream's own code.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NetSupport.hpp"
#include "TestSupport.hpp"
#include "io/Chain.hpp"
#include "io/File.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "util/Arena.hpp"

using namespace yurn;
using namespace yurn::test;
using ::testing::HasSubstr;

namespace {

// Ends in the blank line that closes a head, so the first size line or body byte follows directly.
const std::string kHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// The messages waiting on fd.
std::vector<std::string> messages(int fd) {
  std::vector<std::string> out;
  // Kept between calls: the tests call this after every small write.
  static std::vector<char> buffer(1 << 20);
  for (;;) {
    // On a SOCK_SEQPACKET socket each call takes one message and would cut one longer than the
    // buffer. The loop relies on recv returning, not waiting, once nothing is left.
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    out.emplace_back(buffer.data(), static_cast<size_t>(n));
  }
  return out;
}

// For tests that care about the bytes but not about how they were grouped into writes.
std::string received(int fd) {
  std::string out;
  for (const std::string &m : messages(fd)) out += m;
  return out;
}

// The chunked form of body as a stream frames it: one chunk per node of
// 1450 bytes, the first line without a leading line end when opening is set.
std::string chunked(const std::string &body, bool opening) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 1450) {
    size_t n = std::min<size_t>(1450, body.size() - at);
    char line[16];
    // The line end that closes a chunk travels with the next size line, so the result ends right
    // after the last data byte.
    snprintf(line, sizeof line, opening ? "%zx\r\n" : "\r\n%zx\r\n", n);
    opening = false;
    out += line + body.substr(at, n);
  }
  return out;
}

// The body that a chunked body carries; what follows a cut chunk is left out.
std::string dechunked(const std::string &wire) {
  std::string body;
  // For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1 and the data at 8; the line end found
  // there moves at to 10, where size 0 stops the loop.
  for (size_t at = 0; at < wire.size();) {
    size_t end = wire.find("\r\n", at);
    if (end == at) end = wire.find("\r\n", at += 2);  // the line end after a chunk
    if (end == std::string::npos) break;
    size_t size = std::stoul(wire.substr(at, end - at), nullptr, 16);
    if (size == 0 || end + 2 + size > wire.size()) break;
    body += wire.substr(end + 2, size);
    at = end + 2 + size;
  }
  return body;
}

// Plays the response a stream asks about gzip and tells to commit, and keeps what it was told. The
// stream is given a pointer to it, so tests declare it ahead of the stream.
class FakeResponse : public OutputStream::Response {
 public:
  void commit(OutputStream &stream) override {
    // Counted because a second commit would send the head twice.
    commits++;
    headers.print("%s", kHead.c_str());
    stream.commit(headers);
  }
  bool acceptsGzip() override { return gzip; }
  void setHeader(const char *name, const char *value) override { fields[name] = value; }
  void removeHeader(const char *name) override { fields.erase(name); }

  bool gzip = true;
  int commits = 0;
  std::map<std::string, std::string> fields;
  Chain headers;
};

}  // namespace

TEST(OutputStream, ChunkedResponseGoesOutWithItsHeadersInOneVectoredWrite) {
  Pair pair = socketPair(SOCK_SEQPACKET);
  FakeResponse response;
  OutputStream out(pair.a.get());
  // Above the 3000 bytes written, so nothing leaves before flush().
  out.setBufferSize(8192);
  out.setResponse(&response);
  out.setChunked(true);
  std::string body = pattern(3000);
  out.write(body.data(), 3000);
  std::string expected = kHead + "5aa\r\n" + body.substr(0, 1450) + "\r\n5aa\r\n" +
                         body.substr(1450, 1450) + "\r\n64\r\n" + body.substr(2900);
  // flush() returns every byte sent, head and size lines included, whereas getBytesWritten() below
  // counts the body alone.
  EXPECT_EQ(out.flush(), static_cast<int64_t>(expected.size()));
  EXPECT_EQ(messages(pair.b.get()), std::vector<std::string>{expected});
  out.endChunked();
  // The line end closing the last chunk (2), "0" with its line end (3) and the blank line (2).
  EXPECT_EQ(out.flush(), 7);
  EXPECT_EQ(messages(pair.b.get()), std::vector<std::string>{"\r\n0\r\n\r\n"});
  EXPECT_EQ(out.getBytesWritten(), 3000);
  EXPECT_EQ(response.commits, 1);
  EXPECT_EQ(out.buffered(), 0u);
}

TEST(OutputStream, BufferLimitWriteOutCommitsFirst) {
  Pair pair = socketPair(SOCK_SEQPACKET);
  FakeResponse response;
  OutputStream out(pair.a.get());
  out.setResponse(&response);
  std::string body = pattern(2000);
  out.write(body.data(), 2000);  // the 1450-byte buffer fills once
  // The write-out at the limit takes the head along. The stream is not set to chunked here,
  // whatever the fixed head says, so the body follows bare.
  EXPECT_EQ(messages(pair.b.get()), std::vector<std::string>{kHead + body.substr(0, 1450)});
  EXPECT_EQ(out.buffered(), 550u);
  // Only the rest of the body, since the head went out earlier.
  EXPECT_EQ(out.flush(), 550);
  EXPECT_EQ(messages(pair.b.get()), std::vector<std::string>{body.substr(1450)});
  EXPECT_EQ(out.getBytesWritten(), 2000);
  EXPECT_EQ(response.commits, 1);
}

TEST(OutputStream, ChunkedWireForms) {
  using Act = std::function<void(OutputStream &)>;
  // An action and exactly what must arrive because of it; an empty wire means that nothing may
  // have left yet.
  struct Step {
    Act act;
    std::string wire;
  };
  struct Case {
    const char *name;
    bool withResponse;
    std::vector<Step> steps;
    int64_t bytesWritten;
  };
  auto write = [](std::string s) { return [s](OutputStream &o) { o.write(s.data(), s.size()); }; };
  auto flush = [](OutputStream &o) { o.flush(); };
  auto end = [](OutputStream &o) {
    o.endChunked();
    o.flush();
  };
  auto writeAndEnd = [&](std::string s) {
    // Copies s and end, since the returned function is called after this one has returned.
    return [=](OutputStream &o) {
      o.write(s.data(), s.size());
      end(o);
    };
  };
  // Right after a head the first size line has no line end before it, as the head already ends in
  // one. Later size lines, and the terminator after a chunk, start with the one that closes the
  // previous chunk.
  Case cases[] = {
      {"headers, no body, terminator", true, {{end, kHead + "0\r\n\r\n"}}, 0},
      {"body and terminator in one write-out",
       true,
       {{writeAndEnd("hello"), kHead + "5\r\nhello\r\n0\r\n\r\n"}},
       5},
      {"headers flushed alone, then body",
       true,
       {{flush, kHead}, {write("hello"), ""}, {flush, "5\r\nhello"}, {end, "\r\n0\r\n\r\n"}},
       5},
      {"headers flushed alone, then terminator", true, {{flush, kHead}, {end, "0\r\n\r\n"}}, 0},
      {"no response: every size line opens with a line end",
       false,
       {{write("hello"), ""},
        {flush, "\r\n5\r\nhello"},
        {writeAndEnd("ab"), "\r\n2\r\nab\r\n0\r\n\r\n"}},
       7},
  };
  for (const Case &c : cases) {
    Pair pair = socketPair(SOCK_STREAM);
    FakeResponse response;
    OutputStream out(pair.a.get());
    out.setBufferSize(8192);
    if (c.withResponse) out.setResponse(&response);
    out.setChunked(true);
    for (const Step &step : c.steps) {
      step.act(out);
      // Read after each step, so bytes that leave too early fail the step that let them out.
      EXPECT_EQ(received(pair.b.get()), step.wire) << c.name;
    }
    EXPECT_EQ(out.getBytesWritten(), c.bytesWritten) << c.name;
  }
}

TEST(OutputStream, PartialWriteOutsContinueWhereTheyStopped) {
  Pair pair = socketPair(SOCK_STREAM);
  int small = 4096;
  // Keeps the socket from taking the 200000 bytes in one go.
  ASSERT_EQ(setsockopt(pair.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  FakeResponse response;
  OutputStream out(pair.a.get());
  // High enough that write() leaves everything to flush().
  out.setBufferSize(1 << 30);
  // With no time to wait, flush() returns after the part the socket took.
  out.setTimeout(0);
  out.setResponse(&response);
  out.setChunked(true);
  std::string first = pattern(200000);
  out.write(first.data(), static_cast<int64_t>(first.size()));
  int64_t total = static_cast<int64_t>(kHead.size() + chunked(first, true).size());

  int64_t n = out.flush();
  EXPECT_GT(n, 0);
  EXPECT_LT(n, total);
  // Head and framing count as buffered too, so sent and waiting bytes add up to the total.
  EXPECT_EQ(out.buffered(), static_cast<uint64_t>(total - n));

  // Bytes written meanwhile form chunks of their own behind the framed ones.
  std::string second = pattern(100, 'A');
  // The first body ends in a chunk of 1350 bytes (200000 less 137 times 1450). These 100 would fit
  // into that node's 1450, but its size line is already framed, so they need a chunk of their own.
  out.write(second.data(), 100);
  out.endChunked();
  std::string wire = received(pair.b.get());
  // Flushing and reading take turns because the socket takes more only once it is drained. The
  // limit on rounds turns a stall into a failure, not an endless loop.
  for (int rounds = 0; out.buffered() > 0 && rounds < 100000; rounds++) {
    EXPECT_GE(out.flush(), 0);
    wire += received(pair.b.get());
  }
  EXPECT_EQ(wire, kHead + chunked(first, true) + "\r\n64\r\n" + second + "\r\n0\r\n\r\n");
  EXPECT_EQ(out.getBytesWritten(), 200100);
}

TEST(OutputStream, FailedWriteClosesTheStreamForGood) {
  Pair pair = socketPair(SOCK_STREAM);
  OutputStream out(pair.a.get());
  // With the reading end gone, the next write to the socket fails.
  pair.b.reset();
  out.write("abc", 3);
  EXPECT_EQ(out.flush(), -1);
  EXPECT_TRUE(out.isClosed());
  out.write("def", 3);
  out.print("%s", "ghi");
  // Nine bytes were offered but three are buffered: what comes after the failure is not added.
  EXPECT_EQ(out.buffered(), 3u);
  EXPECT_EQ(out.flush(), -1);
}

TEST(OutputStream, WriteGivesUpWhenThePeerStopsReading) {
  // Covers giving up at once and giving up after a short wait.
  for (int64_t timeout : {0, 5}) {
    Pair pair = socketPair(SOCK_STREAM);
    OutputStream out(pair.a.get());
    out.setTimeout(timeout);
    // Far more than a socket pair takes while nobody reads.
    std::string data = pattern(4 << 20);
    out.write(data.data(), static_cast<int64_t>(data.size()));
    // No flush() was called: the write itself passes the buffer limit, tries to send and closes
    // the stream.
    EXPECT_TRUE(out.isClosed()) << timeout;
    EXPECT_LT(out.getBytesWritten(), static_cast<int64_t>(data.size()));
  }
}

// Held, a stream commits and frames where a write-out would but writes
// nothing, and never gives up, however much the peer leaves untaken; released
// and flushed, it sends the bytes a stream never held sends.
TEST(OutputStream, HeldStreamSendsLaterWhatItWouldHaveSent) {
  // The random part hardly shrinks under gzip and the pattern does, so the compressed run has
  // plenty to hold as well.
  std::string body = randomBytes(300000) + pattern(700000);
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    // Sends the body through a fresh stream, held or not, and returns all that arrived, head
    // included.
    auto wire = [&](bool held) {
      Pair pair = socketPair(SOCK_STREAM);
      FakeResponse response;
      OutputStream out(pair.a.get());
      // A stream that is not held would give up at the first stall, which a held one must not do.
      out.setTimeout(0);
      out.setResponse(&response);
      out.setChunked(true);
      if (gzip) out.startCompress(6);
      out.hold(held);
      std::string sent;
      for (size_t at = 0; at < body.size(); at += 1000) {
        out.write(body.data() + at, 1000);
        // A stream not held writes out as it goes: it must not stall.
        if (!held) sent += received(pair.b.get());
      }
      if (held) {
        EXPECT_EQ(received(pair.b.get()), "");
        // The head is committed although nothing has reached the socket.
        EXPECT_EQ(response.commits, 1);
        EXPECT_FALSE(out.isClosed());
        // Plain output is the body plus head and size lines, so more than the body. Gzip cannot
        // shrink the 300000 random bytes much, hence the lower bound of 250000.
        EXPECT_GT(out.buffered(), gzip ? 250000u : body.size());
        out.hold(false);
        // Holding must not leave a different buffer limit behind.
        EXPECT_EQ(out.getBufferSize(), OutputStream::kBufferSize);
      }
      // Comes before endChunked(), as the last gzip bytes belong in chunks ahead of the
      // terminator.
      out.end();
      out.endChunked();
      for (int rounds = 0; out.buffered() > 0 && rounds < 100000; rounds++) {
        EXPECT_GE(out.flush(), 0);
        sent += received(pair.b.get());
      }
      return sent;
    };
    // The same head and body; the chunks may be cut elsewhere.
    std::string plain = wire(false);
    std::string held = wire(true);
    // rfind from position 0 matches only at the start, so this checks for a prefix; the substr
    // calls below need it to hold.
    ASSERT_EQ(plain.rfind(kHead, 0), 0u);
    ASSERT_EQ(held.rfind(kHead, 0), 0u);
    std::string plainBody = dechunked(plain.substr(kHead.size()));
    std::string heldBody = dechunked(held.substr(kHead.size()));
    if (gzip) {
      plainBody = gunzip(plainBody);
      heldBody = gunzip(heldBody);
    }
    EXPECT_EQ(plainBody.size(), body.size());
    // Compared as a bool so that a mismatch does not print a megabyte of bytes; the sizes above
    // give the first hint.
    EXPECT_TRUE(plainBody == body);
    EXPECT_EQ(heldBody.size(), body.size());
    EXPECT_TRUE(heldBody == body);
  }
}

TEST(OutputStream, BufferSizeZeroWritesOutEveryWrite) {
  Pair pair = socketPair(SOCK_STREAM);
  OutputStream out(pair.a.get());
  out.setBufferSize(0);
  EXPECT_EQ(out.getBufferSize(), 0u);
  // No flush() follows: with a limit of 0 the write itself must send the bytes.
  out.print("%d", 42);
  EXPECT_EQ(received(pair.b.get()), "42");
  EXPECT_EQ(out.buffered(), 0u);
}

TEST(OutputStream, StartCompressDependsOnCommitAndTheRequest) {
  // Without a response there is nobody to ask and no header to set, so compression simply starts.
  // With one, the request must accept gzip and the head must not have gone out.
  struct Case {
    const char *name;
    bool withResponse;
    bool accepts;
    bool committed;
    bool result;
    bool header;
  } cases[] = {
      {"no response", false, false, false, true, false},
      {"accepting request", true, true, false, true, true},
      {"refusing request", true, false, false, false, false},
      {"after commit", true, true, true, false, false},
  };
  for (const Case &c : cases) {
    Pair pair = socketPair(SOCK_STREAM);
    FakeResponse response;
    response.gzip = c.accepts;
    OutputStream out(pair.a.get());
    if (c.withResponse) out.setResponse(&response);
    // An empty flush() still commits the head, after which Content-Encoding could no longer be
    // added to it.
    if (c.committed) out.flush();
    EXPECT_EQ(out.startCompress(6), c.result) << c.name;
    EXPECT_EQ(out.isCompressed(), c.result) << c.name;
    EXPECT_EQ(response.fields.count("Content-Encoding") == 1, c.header) << c.name;
    if (c.header) {
      EXPECT_EQ(response.fields["Content-Encoding"], "gzip");
    }
  }
}

TEST(OutputStream, GzipChunkedBodyDecodesAndInflatesBack) {
  Pair pair = socketPair(SOCK_STREAM);
  std::string body = randomBytes(60000) + pattern(60000);
  int64_t bytesWritten = 0;
  // Writes on a thread of its own while this one reads, so that a full socket does not stall the
  // body. The response and stream live and end inside the thread.
  std::thread writer([&] {
    FakeResponse response;
    OutputStream out(pair.a.get());
    out.setBufferSize(8192);
    out.setResponse(&response);
    out.setChunked(true);
    out.startCompress(6);
    for (size_t at = 0; at < body.size(); at += 1000) out.write(body.data() + at, 1000);
    out.end();
    out.endChunked();
    out.flush();
    bytesWritten = out.getBytesWritten();
    // Closes the writing end, so the reader meets the end of the stream if a terminator is
    // missing.
    pair.a.reset();
  });
  InputStream in(pair.b.get());
  char line[256];
  std::string head;
  while (in.readLine(line, sizeof line) && std::string(line) != "\r\n") head += line;
  // The loop stops at the blank line without adding it, so it is put back for the comparison.
  EXPECT_EQ(head + "\r\n", kHead);
  // Set only now, because the head itself is not chunked.
  in.setChunked(true);
  std::string compressed;
  char buffer[4096];
  while (in.isChunked()) {
    int n = in.readBytes(buffer, sizeof buffer);
    if (n <= 0) break;
    compressed.append(buffer, n);
  }
  writer.join();
  // Tells a body that ended in its terminator from one where reading merely stopped.
  EXPECT_FALSE(in.isChunked());  // the last chunk arrived
  // The two bytes every gzip stream starts with.
  EXPECT_EQ(compressed.substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(gunzip(compressed), body);
  // Counts the body as sent, after compression and without size lines, not the 120000 bytes put
  // in. Reading the variable is sound only after join().
  EXPECT_EQ(bytesWritten, static_cast<int64_t>(compressed.size()));
}

TEST(OutputStream, ClearDropsOutputCountAndEncoding) {
  Pair pair = socketPair(SOCK_STREAM);
  FakeResponse response;
  OutputStream out(pair.a.get());
  out.setResponse(&response);
  ASSERT_TRUE(out.startCompress(6));
  // Random bytes do not shrink, so there is compressed output to drop and a count to reset.
  std::string body = randomBytes(50000);
  out.write(body.data(), static_cast<int64_t>(body.size()));
  out.clear();
  EXPECT_EQ(out.buffered(), 0u);
  EXPECT_EQ(out.getBytesWritten(), 0);
  EXPECT_FALSE(out.isCompressed());
  // The header set by startCompress() has to go as well, or a plain body would be announced as
  // gzip.
  EXPECT_EQ(response.fields.count("Content-Encoding"), 0u);
}

TEST(OutputStream, ReleaseFreesTheBufferOnlyWhenNothingIsOwed) {
  Pair pair = socketPair(SOCK_SEQPACKET);
  OutputStream out(pair.a.get());
  out.setBufferSize(8192);
  EXPECT_TRUE(out.release()) << "nothing made yet";
  out.write("abc", 3);
  EXPECT_FALSE(out.release()) << "bytes buffered";
  EXPECT_EQ(out.flush(), 3);
  EXPECT_TRUE(out.release());
  EXPECT_EQ(out.buffered(), 0u);
  EXPECT_EQ(messages(pair.b.get()), std::vector<std::string>{"abc"});

  // A chunked body's terminator is owed until it goes out.
  out.setChunked(true);
  std::string body = pattern(3000);
  out.write(body.data(), 3000);
  // No response is set, so even the first size line opens with a line end.
  EXPECT_EQ(out.flush(), static_cast<int64_t>(chunked(body, false).size()));
  EXPECT_EQ(received(pair.b.get()), chunked(body, false));
  // The body is still open, but nothing is waiting in the buffer. The terminator below still
  // starts with a line end, so the framing goes on correctly after a release.
  EXPECT_TRUE(out.release());
  out.endChunked();
  EXPECT_FALSE(out.release()) << "the terminator";
  EXPECT_EQ(out.flush(), 7);
  EXPECT_EQ(messages(pair.b.get()).back(), "\r\n0\r\n\r\n");
  EXPECT_TRUE(out.release());
  out.setChunked(false);

  // Gzip mode holds deflate output that is not in the buffer yet.
  ASSERT_TRUE(out.startCompress(6));
  EXPECT_FALSE(out.release()) << "gzip mode";
  out.write(body.data(), 3000);
  // Moves the rest of the gzip stream into the buffer, which is why release() is refused until the
  // flush.
  out.stopCompress();
  EXPECT_FALSE(out.release()) << "the gzip stream's bytes";
  ASSERT_GT(out.flush(), 0);
  std::string compressed = received(pair.b.get());
  EXPECT_EQ(gunzip(compressed), body);
  EXPECT_TRUE(out.release());

  // What follows a release goes out as before.
  out.write("next", 4);
  EXPECT_EQ(out.flush(), 4);
  EXPECT_EQ(messages(pair.b.get()), std::vector<std::string>{"next"});

  // Nodes that are arena memory go only with the arena.
  Arena arena;
  // Declared after the arena, so the stream goes first and its nodes stay valid until then.
  OutputStream inArena(pair.a.get(), &arena);
  EXPECT_TRUE(inArena.release()) << "no node";
  inArena.write("x", 1);
  EXPECT_EQ(inArena.flush(), 1);
  // Nothing is owed here; the node alone is the reason for the refusal.
  EXPECT_FALSE(inArena.release());
}

TEST(OutputStream, EmptyOrMissingFormatPrintsNothing) {
  Pair pair = socketPair(SOCK_STREAM);
  OutputStream out(pair.a.get());
  out.print("%s", "");
  const char *empty = "";
  out.print(empty);
  out.print(nullptr);
  // A null pointer is ignored even with a length that is not zero.
  out.write(nullptr, 10);
  EXPECT_EQ(out.buffered(), 0u);
  // Nothing to send gives 0, unlike the -1 of a closed stream.
  EXPECT_EQ(out.flush(), 0);
}

TEST(OutputStream, PreconditionsSayWhatIsWrong) {
  // The checks concern settings alone, so no socket is needed.
  OutputStream out(-1);
  EXPECT_THAT(messageOf([&] { out.setTimeout(-1); }), HasSubstr("negative"));
  // The nearest values on either side of the allowed range.
  for (int level : {-1, 10})
    EXPECT_THAT(messageOf([&] { out.startCompress(level); }), HasSubstr("between 0 and 9"));
  out.setTimeout(0);
  EXPECT_EQ(out.getTimeout(), 0);
}

TEST(OutputStream, MappedFileGoesOutFromTheMapping) {
  ScratchDir dir;
  ASSERT_TRUE(dir.made());
  std::string content = pattern(5000, 'A');
  std::string path = dir.write("mapped", content);
  {
    File file("%s", path.c_str());
    std::shared_ptr<FileMapping> map = file.map("r");
    ASSERT_TRUE(map);
    Pair pair = socketPair(SOCK_STREAM);
    OutputStream out(pair.a.get());
    // Holds the 5010 bytes back, so that text, mapping and text wait together and their order
    // shows.
    out.setBufferSize(1 << 20);
    out.write("head:", 5);
    out.setFileMap(*map);
    out.write(":tail", 5);
    // The mapped bytes count as buffered like those written.
    EXPECT_EQ(out.buffered(), 5000u + 10);
    EXPECT_EQ(out.flush(), 5010);
    EXPECT_EQ(received(pair.b.get()), "head:" + content + ":tail");
    // The node is back to its own storage.
    out.write(pattern(3000).data(), 3000);
    out.flush();
    EXPECT_EQ(received(pair.b.get()), pattern(3000));
    // The 3000 bytes written afterwards must not have landed in the mapping.
    EXPECT_EQ(std::string(map->address(), 5000), content);
  }
}
