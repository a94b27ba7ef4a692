/*
 * Exercises the path of a request body: it is written into a store, in memory or in a spool file,
 * closed, handed to a request and parsed there into parameters and parts. The fixture's store()
 * runs these steps in order for a finished body, while tests of failures, counters or half-written
 * bodies call HttpStore directly. Spool files have no name, so the fixture finds them through the
 * open descriptors of the process. Runtime::WorkDir and Runtime::Home are shared by the whole
 * process, so the fixture points them at a scratch directory and puts them back afterwards. The
 * last two tests work on a Part without a store.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NetSupport.hpp"
#include "ServletSupport.hpp"
#include "TestSupport.hpp"
#include "http/HttpExchange.hpp"
#include "http/HttpLexer.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpStore.hpp"
#include "http/Part.hpp"
#include "io/File.hpp"
#include "net/InetAddress.hpp"
#include "runtime/Runtime.hpp"

namespace yurn {
namespace {

using test::messageOf;

// gzip of data (or the zlib form), as a client compresses a body.
std::string compress(const std::string &data, int windowBits = 31) {
  // zlib reads windowBits 31 as 15 plus 16: the largest window, wrapped in a gzip header and
  // trailer. Plain 15 gives the zlib form instead.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound comes after deflateInit2 because the bound depends on the stream's settings. With
  // that much room one deflate call with Z_FINISH takes the whole input and must end in
  // Z_STREAM_END; total_out then cuts the string down to the bytes produced.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A connection from 127.0.0.1 with the exchange of a request on it; the work
// directory and the home directory are a fresh scratch directory.
class HttpStoreTest : public test::ScratchDirTest {
 protected:
  // The largest declared length that stays in memory: 32768 bytes do, 32769 go to a spool file.
  // Some tests pass 10 instead, which forces a file even for a short body.
  static constexpr int kBufferLimit = 32768;
  // Cap on the size after inflating. It lies far above the largest body used here, 2000000 bytes,
  // so it matters only where a test passes a limit of its own.
  static constexpr int64_t kLimit = 51200000;

  void SetUp() override {
    ScratchDirTest::SetUp();
    // The old values are saved before anything is replaced, as TearDown has no other source for
    // them. The new pointers borrow the characters of path(), so they are good only while the
    // scratch path lives.
    savedWorkDir_ = Runtime::WorkDir;
    savedHome_ = Runtime::Home;
    Runtime::WorkDir = path().c_str();
    Runtime::Home = path().c_str();
    // PartWrite expects its files with relative names in this directory, so it has to exist
    // beforehand.
    mkdir(path("logs").c_str(), 0755);
    test::Connected made = test::connected();
    // The fixture holds the client's end for the whole test, so the connection keeps an open peer.
    // renew() has to come last, since it builds the exchange on connection_.
    client_ = std::move(made.client);
    connection_ = std::move(made.connection);
    renew();
  }
  void TearDown() override {
    // The exchange ends while WorkDir and Home still name the scratch directory; only then do the
    // old values return.
    exchange_.reset();
    Runtime::WorkDir = savedWorkDir_;
    Runtime::Home = savedHome_;
  }

  // A store for a body of body.size() bytes, written in pieces as the
  // connector reads them and closed; NULL when a write failed.
  HttpStore *store(HttpBodyType type, const std::string &body, int encoding = 0,
                   int bufferLimit = kBufferLimit, int64_t limit = kLimit) {
    // The declared length is the size of what is sent. For a gzip body that is the compressed
    // size, and it is this size that is weighed against bufferLimit.
    HttpStore *S = HttpStore::alloc(*exchange_, type, static_cast<int64_t>(body.size()),
                                    bufferLimit, encoding, limit);
    EXPECT_NE(S, nullptr);
    if (S == nullptr) return nullptr;
    // A body of 32769 bytes goes in as four pieces of 8192 and one of a single byte. An empty body
    // skips the loop and is still closed.
    for (size_t at = 0; at < body.size(); at += 8192) {
      if (!S->write(body.data() + at,
                    static_cast<int64_t>(std::min<size_t>(8192, body.size() - at)))) {
        // After a failed write the store is still the caller's to dispose of. It is destroyed
        // here, so the request never gets to see it and the test gets only NULL.
        S->destroy();
        return nullptr;
      }
    }
    // close() adds the terminator behind the body, so it has to precede the handing over: from
    // setStore() on, asking the request for parts or parameters may parse the store.
    EXPECT_TRUE(S->close());
    request->setStore(S);
    return S;
  }

  // Ends the request and makes the next one on the connection.
  void renew() {
    // emplace() destroys the former exchange before it makes the next one. Pointers taken from the
    // former request are dead after that, which is why request is fetched again at once.
    exchange_.emplace(*connection_);
    request = exchange_->getRequest();
  }
  HttpExchange &exchange() { return *exchange_; }

  std::string parameters() const { return test::parametersOf(request); }

  // Entries of the work directory named as spool files.
  std::vector<std::string> spoolNames() const {
    // Lists names in the directory, not open files: a spool file that is open but has no name does
    // not show up here and is found by openSpools() instead.
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(path())) {
      std::string name = entry.path().filename();
      if (name.find("-postdata-") != std::string::npos) names.push_back(name);
    }
    return names;
  }
  // The files this process holds open in the work directory that have no name
  // there: descriptor to content.
  std::map<int, std::string> openSpools() const {
    // On Linux each entry of /proc/self/fd is a link to the open file, and the link of a file
    // without a name ends in " (deleted)". Both the directory in front and that ending must match,
    // which leaves out sockets, libraries and named files.
    std::map<int, std::string> spools;
    const std::string deleted = " (deleted)";
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      std::string target = std::filesystem::read_symlink(entry.path(), error);
      // A link that cannot be read is skipped rather than thrown on. The size is compared before
      // the ending, because the unsigned subtraction would wrap around for a target shorter than "
      // (deleted)".
      if (error || target.rfind(path() + "/", 0) != 0 || target.size() < deleted.size() ||
          target.compare(target.size() - deleted.size(), deleted.size(), deleted) != 0)
        continue;
      // The link's own name is the descriptor number, which a test can use to replace the
      // descriptor. Reading through the link opens the file anew, so the offset of the store's
      // descriptor does not move.
      spools[std::stoi(entry.path().filename())] = test::fileContents(entry.path());
    }
    return spools;
  }
  // The contents of the open spool files.
  std::vector<std::string> spoolContents() const {
    // Ordered by descriptor number, as the map is, and not by the order in which the stores were
    // made.
    std::vector<std::string> contents;
    for (const auto &[fd, content] : openSpools()) contents.push_back(content);
    return contents;
  }

  // The parts in body order as name|file name|type|content.
  std::string parts() {
    std::vector<std::string> all;
    request->getParts().map([&](Part *part) {
      int64_t size;
      // The content is copied by its size, so a NUL byte within a part shows up in the result
      // instead of ending it.
      const char *content = part->getContent(&size);
      const char *fileName = part->getFileName();
      // Inserting in front reverses the order in which map() visits, which turns the latest part
      // first into body order. A part without a file name shows "-" in that place.
      all.insert(all.begin(), std::string(part->getName()) + "|" + (fileName ? fileName : "-") +
                                  "|" + part->getContentType() + "|" +
                                  std::string(content, static_cast<size_t>(size)));
    });
    std::string joined;
    for (const std::string &part : all) joined += (joined.empty() ? "" : "; ") + part;
    return joined;
  }

  // Borrowed from exchange_ and replaced by each renew(); it is never freed here.
  HttpRequest *request;

 private:
  const char *savedWorkDir_;
  const char *savedHome_;
  test::Fd client_;
  std::unique_ptr<InetAddress> connection_;
  // Declared after the connection, so that even without TearDown's reset() it would be destroyed
  // before the connection it refers to.
  std::optional<HttpExchange> exchange_;
};

// The limit is inclusive: 32768 declared bytes against a limit of 32768 need no file. Uploaded and
// stored sizes agree because nothing is inflated.
TEST_F(HttpStoreTest, BodyAtTheBufferLimitStaysInMemory) {
  HttpStore *S = store(kBodyXml, std::string(kBufferLimit, 'x'));
  ASSERT_NE(S, nullptr);
  EXPECT_TRUE(S->isMemoryStore());
  EXPECT_TRUE(spoolContents().empty());
  EXPECT_EQ(S->getStoredDataSize(), kBufferLimit);
  EXPECT_EQ(S->getUploadedDataSize(), kBufferLimit);
  EXPECT_EQ(S->getRemainingDataSize(), 0);
}

// One byte over the limit is enough for a file. The file then holds 32770 bytes, the body and its
// terminator, while the part reports 32769, so the terminator must not be counted as content.
TEST_F(HttpStoreTest, LargerBodyIsSpooledAndParsedThroughItsMapping) {
  const std::string body = test::pattern(kBufferLimit + 1);
  HttpStore *S = store(kBodyXml, body);
  ASSERT_NE(S, nullptr);
  EXPECT_FALSE(S->isMemoryStore());
  // The terminator written by close() follows the body in the file, which
  // lies in the work directory without a name there.
  EXPECT_EQ(spoolContents(), std::vector<std::string>{body + std::string(1, '\0')});
  EXPECT_TRUE(spoolNames().empty());
  Part *part = request->getPart("XML");
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->getSize(), static_cast<int64_t>(body.size()));
  EXPECT_EQ(part->getContentAsString(), body);
  // Ending the request is all it takes to drop the spool file; the test calls neither remove() nor
  // destroy().
  HttpExchange::end(*request, nullptr);
  EXPECT_TRUE(spoolContents().empty());
}

// Looks for a name at each stage, after alloc(), in the middle of the body and after close(),
// since a name that existed only for a while would be missed by a single look at the end. The
// buffer limit of 10 puts both the plain and the gzip body into a file.
TEST_F(HttpStoreTest, ASpoolFileNeverHasANameACrashCouldLeaveBehind) {
  const std::string body = test::pattern(2000000);
  for (int encoding : {HttpRequest::kIdentity, HttpRequest::kGzip}) {
    SCOPED_TRACE(encoding == HttpRequest::kGzip ? "gzip" : "plain");
    renew();
    const std::string sent = encoding == HttpRequest::kGzip ? compress(body) : body;
    HttpStore *S = HttpStore::alloc(exchange(), kBodyXml, static_cast<int64_t>(sent.size()), 10,
                                    encoding, kLimit);
    ASSERT_NE(S, nullptr);
    ASSERT_FALSE(S->isMemoryStore());
    EXPECT_EQ(spoolNames(), std::vector<std::string>{});
    const size_t half = sent.size() / 2;
    ASSERT_TRUE(S->write(sent.data(), static_cast<int64_t>(half)));
    EXPECT_EQ(spoolNames(), std::vector<std::string>{});
    ASSERT_TRUE(S->write(sent.data() + half, static_cast<int64_t>(sent.size() - half)));
    EXPECT_TRUE(S->close());
    EXPECT_EQ(spoolNames(), std::vector<std::string>{});
    request->setStore(S);
    Part *part = request->getPart("XML");
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->getContentAsString(), body);
    HttpExchange::end(*request, nullptr);
    EXPECT_TRUE(spoolContents().empty());
  }
}

// Follows the count of bytes still due: 4 declared, 2 after "ab". The 3 bytes of "cde" exceed that
// and are refused as a whole, with nothing taken from them, so "cd" still fits and brings the
// count to 0. A write of no bytes succeeds and changes nothing.
TEST_F(HttpStoreTest, PlainBodyIsReadOnlyUpToItsContentLength) {
  HttpStore *S = HttpStore::alloc(exchange(), kBodyForm, 4, kBufferLimit, 0, kLimit);
  ASSERT_NE(S, nullptr);
  EXPECT_TRUE(S->write("", 0));
  EXPECT_TRUE(S->write("ab", 2));
  EXPECT_EQ(S->getRemainingDataSize(), 2);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(S->write("cde", 3));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Client is sending more data than declared in Content-Length\n");
  EXPECT_TRUE(S->write("cd", 2));
  EXPECT_EQ(S->getRemainingDataSize(), 0);
  S->destroy();
}

// Four rounds: memory and file, each with the gzip and the zlib form, both of which pass under
// kGzip. In memory the store grows to 100000 bytes although the buffer limit is 32768, because
// only the compressed length decides where the body goes.
TEST_F(HttpStoreTest, GzipBodyIsStoredInflated) {
  const std::string body = test::pattern(100000);
  for (int bufferLimit : {kBufferLimit, 10}) {
    for (int windowBits : {31, 15}) {
      const std::string compressed = compress(body, windowBits);
      HttpStore *S = store(kBodyJson, compressed, HttpRequest::kGzip, bufferLimit);
      ASSERT_NE(S, nullptr);
      EXPECT_EQ(S->isMemoryStore(), bufferLimit == kBufferLimit);
      EXPECT_EQ(S->getUploadedDataSize(), static_cast<int64_t>(compressed.size()));
      EXPECT_EQ(S->getStoredDataSize(), static_cast<int64_t>(body.size()));
      EXPECT_EQ(S->getRemainingDataSize(), 0);
      // Parses through the store itself, not through the request, which stays the same for the
      // four rounds. Each round removes its own store at the end.
      S->parse(request);
      Part *part = request->getParts().toArray().front();
      EXPECT_STREQ(part->getName(), "JSON");
      EXPECT_EQ(part->getContentAsString(), body);
      S->remove();
    }
  }
}

// With n compressed bytes and n + 3 declared, the uploaded count stops at n, where the gzip stream
// ends, and the 3 bytes of "xyz" remain outstanding. The write as a whole still succeeds and
// stores just "hello".
TEST_F(HttpStoreTest, BytesAfterTheGzipStreamAreNotUploaded) {
  const std::string compressed = compress("hello");
  HttpStore *S = HttpStore::alloc(exchange(), kBodyXml, static_cast<int64_t>(compressed.size()) + 3,
                                  kBufferLimit, HttpRequest::kGzip, kLimit);
  ASSERT_NE(S, nullptr);
  const std::string sent = compressed + "xyz";
  EXPECT_TRUE(S->write(sent.data(), static_cast<int64_t>(sent.size())));
  EXPECT_EQ(S->getUploadedDataSize(), static_cast<int64_t>(compressed.size()));
  EXPECT_EQ(S->getRemainingDataSize(), 3);
  EXPECT_EQ(S->getStoredDataSize(), 5);
  S->destroy();
}

// Tests both sides of the limit with the same body: 100000 inflated bytes pass a limit of 100000
// and fail one of 99999. isTooLarge() is what tells this failure from corrupt data.
TEST_F(HttpStoreTest, InflatedBodyMayNotPassTheLimit) {
  const std::string body = test::pattern(100000);
  const std::string compressed = compress(body);
  for (int bufferLimit : {kBufferLimit, 10}) {
    // Exactly the limit is accepted.
    HttpStore *fits = store(kBodyXml, compressed, HttpRequest::kGzip, bufferLimit, 100000);
    ASSERT_NE(fits, nullptr);
    EXPECT_FALSE(fits->isTooLarge());
    fits->remove();

    HttpStore *S = HttpStore::alloc(exchange(), kBodyXml, static_cast<int64_t>(compressed.size()),
                                    bufferLimit, HttpRequest::kGzip, 99999);
    ASSERT_NE(S, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(S->write(compressed.data(), static_cast<int64_t>(compressed.size())));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[client 127.0.0.1] inflated request body exceeds 99999 bytes\n");
    EXPECT_TRUE(S->isTooLarge());
    // One byte past the limit is enough to know that the body is too large, so no more than 100000
    // bytes may have been stored when the write fails.
    EXPECT_LE(S->getStoredDataSize(), 99999 + 1);
    S->destroy();
    EXPECT_TRUE(spoolContents().empty());
  }
}

// The declared length, 26 bytes, is over the limit of 10 and below 32768, so the two rounds reach
// the file and the memory reader, whose messages differ. Looking for the text at position 0 tests
// only the beginning of the message, and isTooLarge() must stay false.
TEST_F(HttpStoreTest, CorruptGzipFails) {
  for (int bufferLimit : {kBufferLimit, 10}) {
    const std::string junk = "plain text, not compressed";
    HttpStore *S = HttpStore::alloc(exchange(), kBodyXml, static_cast<int64_t>(junk.size()),
                                    bufferLimit, HttpRequest::kGzip, kLimit);
    ASSERT_NE(S, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(S->write(junk.data(), static_cast<int64_t>(junk.size())));
    const std::string error = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        error.rfind(bufferLimit == 10 ? "[client 127.0.0.1] compressed stream file error -- "
                                      : "[client 127.0.0.1] compressed stream buffer error -- ",
                    0),
        0u)
        << error;
    EXPECT_FALSE(S->isTooLarge());
    S->destroy();
  }
}

// The file is made in alloc(), not at the first write, so a bad work directory shows as NULL
// before a byte of the body is read. TearDown puts WorkDir back.
TEST_F(HttpStoreTest, SpoolFileCannotBeCreated) {
  Runtime::WorkDir = "/nonexistent-directory";
  testing::internal::CaptureStderr();
  EXPECT_EQ(HttpStore::alloc(exchange(), kBodyForm, kBufferLimit + 1, kBufferLimit, 0, kLimit),
            nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cannot create temp file '/nonexistent-directory/Yurn-postdata-XXXXXX' -- No such "
            "file or directory\n");
}

// The written bytes are in the file before close(), and without a terminator. A second destroy()
// on the same store must find nothing left to do.
TEST_F(HttpStoreTest, DestroyRemovesAnOpenSpoolFile) {
  HttpStore *S =
      HttpStore::alloc(exchange(), kBodyForm, kBufferLimit + 10, kBufferLimit, 0, kLimit);
  ASSERT_NE(S, nullptr);
  ASSERT_TRUE(S->write("abc", 3));
  EXPECT_EQ(spoolContents(), std::vector<std::string>{"abc"});
  S->destroy();
  S->destroy();
  EXPECT_TRUE(spoolContents().empty());
}

// The connector's count of its descriptors: a spool file counts from its
// making to its removal, once however often it is removed; a body in memory
// or a spool file that could not be made not at all.
TEST_F(HttpStoreTest, ASpoolFileCountsWhileItIsOpen) {
  // The count goes 0 for the memory store, 2 with both spool files, 1 after the first is removed
  // and then destroyed, 0 after the second. The failed alloc() at the end must leave it at 0.
  std::atomic<int> open{0};
  HttpStore *memory =
      HttpStore::alloc(exchange(), kBodyForm, kBufferLimit, kBufferLimit, 0, kLimit, &open);
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(open, 0);
  HttpStore *first =
      HttpStore::alloc(exchange(), kBodyForm, kBufferLimit + 1, kBufferLimit, 0, kLimit, &open);
  HttpStore *second = HttpStore::alloc(exchange(), kBodyXml, kBufferLimit + 1, kBufferLimit,
                                       HttpRequest::kGzip, kLimit, &open);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(open, 2);
  first->remove();
  first->destroy();
  EXPECT_EQ(open, 1);
  second->destroy();
  memory->remove();
  EXPECT_EQ(open, 0);
  Runtime::WorkDir = "/nonexistent-directory";
  testing::internal::CaptureStderr();
  EXPECT_EQ(
      HttpStore::alloc(exchange(), kBodyForm, kBufferLimit + 1, kBufferLimit, 0, kLimit, &open),
      nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(open, 0);
}

// The body is 3 + 32768 bytes, just enough for a spool file. The mapping then has to fail in
// parsing, long after the writes went well, and no parameter may come out of it.
TEST_F(HttpStoreTest, UnmappableSpoolFileParsesNothing) {
  HttpStore *S = store(kBodyForm, "a=1" + std::string(kBufferLimit, ' '));
  ASSERT_NE(S, nullptr);
  // The spool file's descriptor comes to name a directory instead.
  std::map<int, std::string> spools = openSpools();
  ASSERT_EQ(spools.size(), 1u);
  test::Fd directory(open(path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // dup2 closes the spool file and puts the directory under the same number, so the store goes on
  // using a descriptor that no longer names its file.
  ASSERT_EQ(dup2(directory.get(), spools.begin()->first), spools.begin()->first);
  testing::internal::CaptureStderr();
  request->parseStore();
  const std::string error = testing::internal::GetCapturedStderr();
  EXPECT_EQ(error, "HttpStore_parse: Could not map post data file " + path("Yurn-postdata-XXXXXX") +
                       " -- Invalid argument\n");
  EXPECT_EQ(parameters(), "");
}

// The body has a NUL in the middle and 8 bytes in all, so its length is passed explicitly. The
// whole body becomes one part, named after its type and treated as a file.
TEST_F(HttpStoreTest, XmlAndJsonBodiesAreOnePart) {
  struct Case {
    HttpBodyType type;
    const char *parts;
  } cases[] = {{kBodyXml, "XML|XML|text/xml|<a>\0</a>"},
               {kBodyJson, "JSON|JSON|application/json|<a>\0</a>"}};
  for (const Case &c : cases) {
    renew();
    ASSERT_NE(store(c.type, std::string("<a>\0</a>", 8)), nullptr);
    // strlen stops at the NUL behind "<a>"; the 5 more bytes are that NUL and the four of "</a>".
    EXPECT_EQ(parts(), std::string(c.parts, strlen(c.parts) + 5)) << c.parts;
    EXPECT_TRUE(request->getParts().toArray().front()->isaFile());
  }
}

// Only "&" separates pairs, so "a=1;b=2" is one parameter. A piece without "=" or with an empty
// name is dropped and its neighbours are kept. The first "=" splits, which makes "a==1" a value of
// "=1". Values are decoded and names are not: "a+b=c+d" keeps the name "a+b" and gives the value
// "c d".
TEST_F(HttpStoreTest, FormBodies) {
  struct Case {
    const char *body;
    const char *parameters;
  } cases[] = {
      {"a=1&b=2", "a=1&b=2"}, {"a=1&&b=2", "a=1&b=2"},
      {"&a=1", "a=1"},        {"a&b=2", "b=2"},
      {"a=", "a="},           {"=1", ""},
      {"=1&b=2", "b=2"},      {"a==1", "a==1"},
      {"a+b=c+d", "a+b=c d"}, {"a%20b=c%20d", "a%20b=c d"},
      {"a=1\r\n", "a=1\r\n"}, {"a=1 &b=2", "a=1 &b=2"},
      {"a=1;b=2", "a=1;b=2"}, {"a b=1", "b=1"},
      {"a =1", "a =1"},       {"a=1&b", "a=1"},
      {"\r\n\t#a=1", "a=1"},  {"", ""},
  };
  for (const Case &c : cases) {
    renew();
    std::string body = c.body;
    // For the empty body no store is set at all, so parseStore() has to cope with a request that
    // has none.
    if (!body.empty()) {
      ASSERT_NE(store(kBodyForm, body), nullptr);
    }
    request->parseStore();
    EXPECT_EQ(parameters(), c.parameters) << c.body;
  }
}

// Only white space may precede the first boundary. Later a boundary counts only behind CR LF, so
// "x\n--XyZ" stays content, while text after the boundary on its line is ignored. A part the body
// cuts off is dropped and the finished ones before it are kept. An empty name or file name drops
// just that part.
TEST_F(HttpStoreTest, MultipartBodies) {
  const std::string type = "multipart/form-data; boundary=XyZ";
  const std::string field = "Content-Disposition: form-data; name=\"a\"\r\n\r\n";
  struct Case {
    std::string contentType;
    std::string body;
    std::string parts;
    // What the parser says in debug mode. Some bodies yield no part and no message either, so an
    // empty text does not mean that parts were found.
    const char *debug;
  } cases[] = {
      {type, "--XyZ\r\n" + field + "hello\r\n--XyZ--\r\n", "a|-|text/plain|hello", ""},
      {type,
       "\r\n\n  --XyZ trailing\r\nContent-Disposition: form-data; name=\"f\"; "
       "filename=\"x.txt\"\r\nContent-Type:  text/csv \r\n\r\n1,2\r\n3\r\n--XyZ\r\n" +
           field + "v\r\n--XyZ--",
       "f|x.txt|text/csv|1,2\r\n3; a|-|text/plain|v", ""},
      {type,
       "--XyZ\r\ncontent-disposition:FORM-DATA;NAME=\"A\" ;FILENAME = \"B\"\r\n\r\nc\r\n--XyZ--",
       "A|B|text/plain|c", ""},
      {type, "--XyZ\r\nContent-Disposition: form-data; xname=\"q\"\r\n\r\nc\r\n--XyZ--",
       "q|-|text/plain|c", ""},
      {type,
       "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\"\r\n\r\nc\r\n--XyZ\r\n"
       "Content-Disposition: form-data; name=\"\"\r\n\r\nc\r\n--XyZ\r\n" +
           field + "kept\r\n--XyZ--",
       "a|-|text/plain|kept", ""},
      {type, "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nc\r\n--XyZ--", "",
       "Invalid header format\n"},
      {type, "--XyZ\r\nX-Other: 1\r\n" + field + "c\r\n--XyZ--", "", "Invalid header format\n"},
      {type,
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Other: 1\r\n\r\nv\r\n--XyZ--",
       "a|-|text/plain|\r\nv", ""},
      {type, "--XyZ\r\n" + field + "a=\"x\\\"\r\n--XyZabc\r\n" + field + "b\r\n--XyZ--",
       "a|-|text/plain|a=\"x\\\"; a|-|text/plain|b", ""},
      {type, "--XyZ\r\n" + field + "x\n--XyZ\r\ny\r\n--XyZ--", "a|-|text/plain|x\n--XyZ\r\ny", ""},
      {type, "--XyZ\r\n" + field + std::string("a\0b", 3) + "\r\n--XyZ--",
       "a|-|text/plain|" + std::string("a\0b", 3), ""},
      {type, "--XyZ\r\n" + field + "1\r\n--XyZ\r\n" + field + "2\r\n--XyZ\r\n",
       "a|-|text/plain|1; a|-|text/plain|2", ""},
      {type, "--XyZ\r\n" + field + "1\r\n--XyZ\r\n" + field + "cut off", "a|-|text/plain|1", ""},
      {type, "--XyZ\r\n" + field + "1\r\n--XyZ--\r\n" + field + "2\r\n--XyZ--", "a|-|text/plain|1",
       ""},
      {"multipart/form-data; boundary=\"XyZ\"", "--XyZ\r\n" + field + "1\r\n--XyZ--", "", ""},
      {"multipart/form-data; boundary=XyZ ; charset=x", "--XyZ\r\n" + field + "1\r\n--XyZ--", "",
       ""},
      {"multipart/form-data; BOUNDARY = XyZ;x", "--XyZ\r\n" + field + "1\r\n--XyZ--",
       "a|-|text/plain|1", ""},
      {type, "text\r\n--XyZ\r\n" + field + "1\r\n--XyZ--", "",
       "Invalid multipart/form-data format\n"},
      {type, "--Other\r\n" + field + "1\r\n--XyZ--", "", ""},
      {type, "--XyZ", "", "Invalid multipart/form-data format\n"},
      {type, "--XyZ\r\nContent-Type: Multipart/Mixed; boundary=q\r\n\r\n", "",
       "multipart/mixed is not supported\n"},
      {"multipart/form-data", "--XyZ\r\n", "", "Invalid Content-Type, boundary token not found\n"},
      {"multipart/form-data; boundary", "--\r\n", "", "Invalid multipart/form-data format\n"},
      {type, "--XyZ\r\nContent-Disposition: form-data; name=\"a", "", ""},
      {type, "--XyZ\r\n" + field + "1\r\n--X", "", ""},
  };
  for (const Case &c : cases) {
    renew();
    request->addHeader("Content-Type", c.contentType.c_str());
    ASSERT_NE(store(kBodyMultipart, c.body), nullptr);
    // The first getParts() parses the store, so it has to run inside the capture. The call in
    // parts() then only reads the parts already made; parsing again would list them twice.
    const std::string debug = test::debugOutputOf([this] { request->getParts(); });
    EXPECT_EQ(parts(), c.parts) << c.body;
    EXPECT_EQ(debug, c.debug) << c.body;
    // The header keeps what the client sent.
    EXPECT_EQ(request->getContentType(), c.contentType);
  }
}

// Walks one part through its setters and back. setFile(false) hides the file name that was set,
// and reset() returns to the state after alloc(), with text/plain as the type, but keeps the
// arena.
TEST_F(HttpStoreTest, PartFields) {
  Arena *arena = request->getArena();
  Part *part = Part::alloc(arena);
  EXPECT_STREQ(part->getContentType(), "text/plain");
  EXPECT_EQ(part->getContentAsString(), nullptr);
  part->setName("n");
  part->setFileName("f");
  EXPECT_STREQ(part->getFileName(), "f");
  part->setFile(false);
  EXPECT_EQ(part->getFileName(), nullptr);
  part->setContentType("text/csv");
  char content[] = "abcdef";
  // Three of the six characters are set, and reading gives "abc" with an end behind it, not
  // "abcdef".
  part->setContent(content, 3);
  int64_t size = 0;
  EXPECT_STREQ(part->getContent(&size), "abc");
  EXPECT_EQ(size, 3);
  EXPECT_THAT(messageOf([part] { part->getContent(nullptr); }), testing::HasSubstr("size"));
  part->reset();
  EXPECT_EQ(part->getName(), nullptr);
  EXPECT_EQ(part->getSize(), 0);
  EXPECT_FALSE(part->isaFile());
  EXPECT_STREQ(part->getContentType(), "text/plain");
  EXPECT_EQ(part->getArena(), arena);
  EXPECT_THAT(messageOf([] { Part::alloc(nullptr); }), testing::HasSubstr("arena"));
}

// The content is 11 bytes with a NUL after the first 6, so a file that held only "report" would
// show a write that stopped there. Files from relative names land in logs, with the directories in
// the name cut off.
TEST_F(HttpStoreTest, PartWrite) {
  Part *part = Part::alloc(request->getArena());
  char content[] = "report\0body";
  part->setContent(content, 11);
  const std::string expected(content, 11);
  part->write("report.xml");
  EXPECT_EQ(test::fileContents(path("logs/report.xml")), expected);
  // Without removing the file, the next write could do nothing and the old content would still
  // match.
  unlink(path("logs/report.xml").c_str());
  part->write("../x/%s", "report.xml");
  EXPECT_EQ(test::fileContents(path("logs/report.xml")), expected);
  // A name that arrives as an argument stays in the logs directory.
  part->write("%s", path("elsewhere.xml").c_str());
  EXPECT_EQ(test::fileContents(path("logs/elsewhere.xml")), expected);
  EXPECT_FALSE(File::existFile(path("elsewhere.xml").c_str()));
  // Only the caller's own format makes the name absolute.
  part->write("%s/r.xml", path().c_str());
  EXPECT_EQ(test::fileContents(path("logs/r.xml")), expected);
  // The format brings the leading slash, so the argument starts behind its own: "/" and "tmp/d"
  // make "/tmp/d/r.xml".
  part->write("/%s/r.xml", path().c_str() + 1);
  EXPECT_EQ(test::fileContents(path("r.xml")), expected);

  const char *noFormat = nullptr;
  EXPECT_THAT(messageOf([&] { part->write(noFormat); }), testing::HasSubstr("file name"));
  const char *empty = "";
  EXPECT_THAT(messageOf([&] { part->write(empty); }), testing::HasSubstr("file name"));
  // An absolute name with ".." in it is refused as an invalid argument, and a missing directory is
  // reported, not created.
  EXPECT_EQ(messageOf<IOException>([&] { part->write("/%s/../r.xml", path().c_str() + 1); }),
            "Part_write: Cannot write to '" + path() + "/../r.xml' -- Invalid argument");
  EXPECT_EQ(messageOf<IOException>([&] { part->write("/%s/none/r.xml", path().c_str() + 1); }),
            "Part_write: Cannot write to '" + path() + "/none/r.xml' -- No such file or directory");
}

}  // namespace
}  // namespace yurn
