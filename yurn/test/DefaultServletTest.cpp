// The static-file servlet behind a real connector: an engine with one host
// whose default context serves a scratch document base, the reactor loop on a
// thread of its own, and clients speaking raw HTTP over the loopback.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "NetSupport.hpp"
#include "ServletSupport.hpp"
#include "TestSupport.hpp"
#include "event/Reactor.hpp"
#include "http/HttpConnector.hpp"
#include "io/FileCache.hpp"
#include "kernel/Context.hpp"
#include "kernel/Engine.hpp"
#include "kernel/Host.hpp"
#include "kernel/Loader.hpp"
#include "kernel/Service.hpp"
#include "kernel/ServletContext.hpp"
#include "kernel/Wrapper.hpp"
#include "log/Error.hpp"
#include "server/Builtins.hpp"
#include "serverpages/ServerPageServlet.hpp"
#include "servlets/DefaultServlet.hpp"
#include "system/Time.hpp"

namespace yurn {
namespace {

using test::kPatience;
using test::Reply;

// Error pages are matched by this fragment and not as a whole, so the tests leave the rest of the
// page open.
constexpr const char *kNotFound = "The requested URL was not found on this server";
// The modification time given to files whose validators a test predicts.
constexpr int64_t kMtime = 1700000000;

// Formats the time into a local buffer; the std::string returned is built before that buffer goes
// out of scope. The extra byte is for the end of the text.
std::string httpDate(int64_t time) {
  char text[Time::kStrSize + 1];
  return Time::str(time, text);
}

// Starts a complete server for each test and takes it down again. Tests write documents with put,
// send requests with ask, and compare the reply with validators computed by etag and httpDate. The
// server runs on other threads, so a test sees its work only through replies, the error log, and
// the state of cache_.
class DefaultServletTest : public testing::Test {
 protected:
  // Order matters here: the container is fully configured before start, the port is known only
  // after start, and the loop begins once there is an engine to serve. A failed assertion leaves
  // at once, and GoogleTest then skips the test body but still calls TearDown.
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    docs_ = dir_.path("docs");
    std::filesystem::create_directory(docs_);
    // The log lies beside the document base, not below it, so no URL of the context names it
    // directly.
    Error::init(dir_.path("error.log").c_str());
    engine_ = std::make_unique<Engine>();
    engine_->setService(std::make_unique<Service>());
    auto made = std::make_unique<Host>();
    made->setName("localhost");
    made->setAppBase(dir_.path().c_str());
    // Ownership moves into the engine; the raw pointer stays usable because the engine keeps the
    // host alive.
    Host *host = engine_->addHost(std::move(made));
    engine_->setDefaultHost(host);
    auto context = std::make_unique<Context>();
    Builtins::install(*context, cache_);
    std::string docBase = docs_;
    // Only the context gets the link as its base. docs_ keeps naming the real directory, so tests
    // write their files in the same way in both setups.
    if (linkedBase_) {
      docBase = dir_.path("linked-base");
      std::filesystem::create_directory_symlink(docs_, docBase);
    }
    context->setDocBase(docBase.c_str());
    // From here on the host owns the context, and context_ is a plain view that must not be used
    // after engine_ is reset.
    context_ = host->setDefaultContext(std::move(context));
    ServletContext *servletContext = context_->getServletContext();
    servletContext->addMimeType("css", "text/css");
    servletContext->addMimeType("js", "application/javascript");
    servletContext->addMimeType("html", "text/html");
    // Tried in the opposite order: index.csp first.
    servletContext->addWelcomeFile("index.html");
    servletContext->addWelcomeFile("index.csp");
    HttpConnector *connector =
        engine_->getService()->addConnector(std::make_unique<HttpConnector>());
    // Port 0 lets the system pick a free port, so test runs side by side do not collide on a fixed
    // number.
    connector->setPort(0);
    connector->setBindAddress("127.0.0.1");

    engine_->start();
    // Read after start, because the number exists only once the socket is bound.
    port_ = connector->getLocalPort();
    ASSERT_GT(port_, 0);
    ASSERT_TRUE(test::startReactorLoop(loop_));
  }

  void TearDown() override {
    // Teardown runs from the outside in: first the loop that feeds the engine, then the engine,
    // then the log it may write to, and the reactor last.
    test::stopReactorLoop(loop_);
    // Null when SetUp gave up before creating the engine, since GoogleTest calls TearDown in that
    // case too.
    if (engine_) engine_->stop();
    engine_.reset();
    Error::destroy();
    Reactor::free();
  }

  // One request on its own connection, which the server closes after it.
  Reply ask(const std::string &method, const std::string &path, const std::string &extra = "") {
    return test::ask(port_, method, path, extra);
  }

  // Writes a document below the document base, with its directories, and
  // gives it the modification time mtime (now when 0).
  std::string put(const std::string &name, const std::string &content, int64_t mtime = kMtime) {
    std::string path = docs_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    test::writeFile(path, content);
    // Must follow the write, which itself sets the modification time to now.
    if (mtime) setMtime(path, mtime);
    return path;
  }
  // A function of its own returning void, because a fatal assertion cannot be used in one that
  // returns a value, as put does. On failure it leaves only this function, and the caller goes on.
  static void setMtime(const std::string &path, int64_t mtime) {
    struct utimbuf times = {static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
  }
  // Builds the entity tag expected for a file from its time in seconds and its size, quotes
  // included: time 1700000000 and size 5 give "1700000000-5". Two versions that agree in both
  // therefore share a tag.
  static std::string etag(int64_t mtime, size_t size) {
    return "\"" + std::to_string(mtime) + "-" + std::to_string(size) + "\"";
  }

  // Reads the whole log again on each call, so lines from earlier requests of the same test are
  // still in it.
  std::string errorLog() const { return test::fileContents(dir_.path("error.log")); }

  // A document base with links that lead out of it, into its private
  // directory, and to places inside it; each path is asked for and answered
  // as expected.
  void expectLinksStayInside() {
    // A sibling of docs_ in the scratch directory: readable by the server process, yet not below
    // the document base.
    std::string outside = dir_.path("outside");
    std::filesystem::create_directory(outside);
    test::writeFile(outside + "/passwd", "root:x:0:0");
    test::writeFile(outside + "/index.html", "outside index");
    std::filesystem::create_directory_symlink(outside, docs_ + "/etclink");
    std::filesystem::create_symlink(outside + "/passwd", docs_ + "/passwd.txt");
    put("WEB-INF/web.xml", "<web-app/>");
    // This link stays inside the document base but leads to a private directory. The URL
    // /conf/web.xml does not contain the private name, so the refusal has to come from where the
    // path leads.
    std::filesystem::create_directory_symlink(docs_ + "/WEB-INF", docs_ + "/conf");
    put("real/page.txt", "inside page");
    put("real/index.html", "inside index");
    std::filesystem::create_directory_symlink(docs_ + "/real", docs_ + "/inlink");
    std::filesystem::create_symlink(docs_ + "/real/page.txt", docs_ + "/pagelink.txt");
    struct Case {
      const char *path;
      int status;
      const char *body;
    } cases[] = {
        {"/etclink/passwd", 404, kNotFound},
        {"/etclink/", 404, kNotFound},
        {"/etclink", 404, kNotFound},
        {"/passwd.txt", 404, kNotFound},
        {"/conf/web.xml", 404, kNotFound},
        {"/real/page.txt", 200, "inside page"},
        // A directory link on the way is followed; a link named by the path
        // itself never is.
        {"/inlink/page.txt", 200, "inside page"},
        {"/inlink/", 200, "inside index"},
        {"/pagelink.txt", 404, kNotFound},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.path);
      Reply reply = ask("GET", c.path);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_NE(reply.body.find(c.body), std::string::npos) << reply.body;
      // These two words occur only in the files outside the document base, so finding either one
      // means content leaked, whatever the status says.
      EXPECT_EQ(reply.body.find("root:"), std::string::npos);
      EXPECT_EQ(reply.body.find("outside"), std::string::npos);
    }
  }

  test::ScratchDir dir_;
  std::string docs_;
  // The context's document base is a link to docs_.
  bool linkedBase_ = false;
  // The files of the context's static file servlet; it outlives the engine.
  FileCache cache_;
  // Declared after cache_ and so destroyed before it, since members go in reverse order; this
  // holds even if TearDown did not reset it.
  std::unique_ptr<Engine> engine_;
  Context *context_ = nullptr;
  int port_ = 0;
  std::thread loop_;
};

// Checks status, body and headers of plain replies, with POST answered like GET. For hello.txt the
// content is "content of hello.txt", 20 bytes, so the length is 20 and the tag "1700000000-20".
TEST_F(DefaultServletTest, SendsFileWithValidatorsAndContentType) {
  struct Case {
    const char *method;
    const char *name;
    const char *type;
  } cases[] = {
      {"GET", "hello.txt", "text/plain"},  // no MIME mapping for "txt"
      {"GET", "style.css", "text/css"},
      {"GET", "sub.d/README", "text/plain"},
      {"POST", "style.css", "text/css"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.name);
    std::string content = std::string("content of ") + c.name;
    put(c.name, content);
    Reply reply = ask(c.method, std::string("/") + c.name);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, content);
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(reply.header("Content-Type"), c.type);
    EXPECT_EQ(reply.header("ETag"), etag(kMtime, content.size()));
    EXPECT_EQ(reply.header("Last-Modified"), httpDate(kMtime));
    EXPECT_EQ(reply.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(reply.header("Content-Encoding"), "<none>");
  }
}

// Files that exist but must not be shown get the same 404 page as missing ones. Only the log tells
// them apart: a path that names nothing is logged, a hidden one is not.
TEST_F(DefaultServletTest, PrivateMissingAndSpecialPathsAnswerNotFound) {
  put("WEB-INF/web.xml", "<web-app/>");
  put("web-inf/web.xml", "<web-app/>");
  put("Web-Inf/notes.txt", "private");
  std::string target = put("hello.txt", "hello");
  std::filesystem::create_symlink(target, docs_ + "/link.txt");
  // Reaches this servlet (the mapping looks at the first "."), but is a
  // server page's source.
  put("dir.d/page.csp", "<?cs var:Secret ?>");
  put("dir.d/Page.CSP", "<?cs var:Secret ?>");
  struct Case {
    const char *path;
    bool logged;  // "File does not exist" on the error log
  } cases[] = {
      {"/WEB-INF/web.xml", false}, {"/web-inf/web.xml", false}, {"/Web-Inf/notes.txt", false},
      {"/WEB-INF/", false},        {"/link.txt", false},        {"/dir.d/page.csp", false},
      {"/dir.d/Page.CSP", false},  {"/missing.txt", true},      {"/hello.txt/more", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Reply reply = ask("GET", c.path);
    EXPECT_EQ(reply.status, 404);
    EXPECT_NE(reply.body.find(kNotFound), std::string::npos);
    // Ends with the newline so that a path matches only as a whole. Without it, a line for
    // /hello.txt/more would also count as one for /hello.txt.
    std::string line = "[client 127.0.0.1] File does not exist: " + docs_ + c.path + "\n";
    EXPECT_EQ(errorLog().find(line) != std::string::npos, c.logged);
  }
  // A miss must not be remembered: the same URL is served as soon as the file exists. It also
  // shows that dir.d itself is open and only the page source in it is hidden.
  EXPECT_EQ(ask("GET", "/dir.d/page.txt").status, 404);
  put("dir.d/page.txt", "plain");
  EXPECT_EQ(ask("GET", "/dir.d/page.txt").body, "plain");
}

TEST_F(DefaultServletTest, PrivateDirectoriesAreHiddenHoweverThePathIsWritten) {
  put("WEB-INF/web.xml", "<web-app/>");
  put("META-INF/context.xml", "<Context/>");
  // Spellings that lead to a private directory once case, percent escapes, doubled slashes and dot
  // segments are accounted for. For example, /%57EB-INF/web.xml decodes to /WEB-INF/web.xml, and
  // /x/../WEB-INF/web.xml reduces to it although x does not exist.
  const char *paths[] = {
      "/WEB-INF/web.xml",
      "/META-INF/context.xml",
      "/web-inf/web.xml",
      "/meta-inf/context.xml",
      "/%57EB-INF/web.xml",
      "/%4DETA-INF/context.xml",
      "/%77%65%62-inf/web.xml",
      "/%6d%65%74%61-inf/context.xml",
      "//WEB-INF/web.xml",
      "//META-INF/context.xml",
      "/./WEB-INF/web.xml",
      "/./META-INF/context.xml",
      "/x/../WEB-INF/web.xml",
      "/x/../META-INF/context.xml",
      "/%2e/WEB-INF/web.xml",
      "/%2E%2E/META-INF/context.xml",
      "/WEB-INF%2fweb.xml",
      "/META-INF%2Fcontext.xml",
      "/WEB-INF/",
      "/META-INF/",
      "/WEB-INF",
      "/META-INF",
  };
  for (const char *path : paths) {
    SCOPED_TRACE(path);
    Reply reply = ask("GET", path);
    EXPECT_EQ(reply.status, 404);
    EXPECT_NE(reply.body.find(kNotFound), std::string::npos);
    // The contents of the two private files, checked apart from the status so that an error reply
    // carrying them would fail too.
    EXPECT_EQ(reply.body.find("<web-app/>"), std::string::npos);
    EXPECT_EQ(reply.body.find("<Context/>"), std::string::npos);
  }
}

TEST_F(DefaultServletTest, LinksServeOnlyWhatLiesInsideTheDocumentBase) { expectLinksStayInside(); }

class DefaultServletLinkedBaseTest : public DefaultServletTest {
 protected:
  void SetUp() override {
    // Has to be set before the base SetUp runs, which reads it when it chooses the document base.
    linkedBase_ = true;
    DefaultServletTest::SetUp();
  }
};

// Repeats the link cases with a base that is itself a link. Whether a target lies inside must be
// judged against the directory the base leads to; compared with the link's own path, every
// resolved file would seem to be outside.
TEST_F(DefaultServletLinkedBaseTest, ADocumentBaseReachedThroughALinkServesAsAnother) {
  expectLinksStayInside();
}

TEST_F(DefaultServletTest, FilesGoOutFromTheCacheTheServletIsGiven) {
  std::string path = put("cached.txt", "from the given cache");
  // Noted before the request and compared afterwards, not expected to be 0, because other tests in
  // this process may have put files into the shared instance.
  const int processFiles = FileCache::getInstance().files();
  Reply reply = ask("GET", "/cached.txt");
  EXPECT_EQ(reply.body, "from the given cache");
  EXPECT_EQ(cache_.files(), 1);
  EXPECT_EQ(FileCache::getInstance().files(), processFiles);
  // The response gave its use back to the same cache.
  std::shared_ptr<FileMapping> map = cache_.get(false, path.c_str());
  ASSERT_TRUE(map);
  // The lookup above holds one use itself, so a count of 1 means the response's use is gone. It is
  // waited for because the client can have the full body before the server has finished with the
  // response.
  EXPECT_TRUE(test::eventually([&] { return map->references() == 1; }));
  // Returns the use taken by the lookup above, to the cache it came from.
  cache_.giveBack(map);
}

TEST_F(DefaultServletTest, PathTooLongIsRefusedNotCut) {
  // A request path that, after the document base, runs past the 4095
  // characters of a path; cut there, it would name an existing file.
  std::string relative;
  while (relative.size() < 4100) relative += "/" + std::string(200, 'a');
  // Makes document base plus path exactly 4100 characters: a base of 20 characters leaves 4080 for
  // the path. The loop above adds 201 at a time, keeping each name at 200 characters, within the
  // usual limit of 255 for a file name.
  relative.resize(4100 - docs_.size());
  // The first 4095 of those 4100 characters. A file is created under this shorter name, so a
  // server that cut the path would find it and send its text.
  std::string cut = (docs_ + relative).substr(0, 4095);
  std::filesystem::create_directories(std::filesystem::path(cut).parent_path());
  test::writeFile(cut, "the cut path");
  Reply reply = ask("GET", relative);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body.find("the cut path"), std::string::npos);
}

// A directory without its final slash is redirected to the form with it. With the slash, a static
// welcome file is sent in place, while a server page is reached by a second redirect to its own
// URL.
TEST_F(DefaultServletTest, DirectoriesRedirectAndServeWelcomeFiles) {
  put("docs/index.html", "docs index");
  put("pages/index.html", "pages index");
  put("pages/index.csp", "page");
  std::filesystem::create_directory(docs_ + "/empty");
  std::string target = put("target.html", "linked");
  std::filesystem::create_directory(docs_ + "/linked");
  std::filesystem::create_symlink(target, docs_ + "/linked/index.html");
  std::string server = "http://localhost:" + std::to_string(port_);
  struct Case {
    const char *path;
    int status;
    const char *location;  // after the server URL
    const char *body;
  } cases[] = {
      {"/docs", 302, "/docs/", ""},
      {"/docs/", 200, "", "docs index"},
      {"/pages/", 302, "/pages/index.csp", ""},  // index.csp comes first
      {"/empty/", 404, "", kNotFound},
      {"/linked/", 404, "", kNotFound},  // a link passes the welcome test only
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Reply reply = ask("GET", c.path);
    EXPECT_EQ(reply.status, c.status);
    // Only the redirect cases name a location; the header is not looked at for the others.
    if (*c.location) {
      EXPECT_EQ(reply.header("Location"), server + c.location);
    }
    EXPECT_NE(reply.body.find(c.body), std::string::npos);
  }
}

TEST_F(DefaultServletTest, ConditionalHeadersCompareWholeTagsAndDates) {
  put("cond.txt", "conditional");
  // The content has 11 bytes, so the tag is "1700000000-11". Several cases below send just a piece
  // of it, such as -11" with its closing quote, which a mere substring search would take for a
  // match.
  const std::string tag = etag(kMtime, 11);
  // A matching If-None-Match gives 304 for GET and HEAD but 412 for POST. When it does not match,
  // the file is sent even though If-Modified-Since alone would have given 304: the tag takes
  // precedence over the date.
  struct Case {
    const char *method;
    std::string headers;
    int status;
  } cases[] = {
      {"GET", "If-None-Match: " + tag, 304},
      {"HEAD", "If-None-Match: " + tag, 304},
      {"POST", "If-None-Match: " + tag, 412},
      {"GET", "If-None-Match: *", 304},
      {"GET", "If-None-Match: \"other\", " + tag, 304},
      {"GET", "If-None-Match: W/" + tag, 304},  // weak comparison
      {"GET", "If-None-Match: \"1700000000", 200},
      {"GET", "If-None-Match: -11\"", 200},
      {"GET", "If-None-Match: \"other\"\r\nIf-Modified-Since: " + httpDate(kMtime + 60), 200},
      {"GET", "If-Match: " + tag, 200},
      {"GET", "If-Match: *", 200},
      {"GET", "If-Match: \"other\", " + tag, 200},
      {"GET", "If-Match: \"other\"", 412},
      {"GET", "If-Match: \"1700000000-1\"", 412},
      {"GET", "If-Match: W/" + tag, 412},  // strong comparison
      {"GET", "If-Match: ", 200},          // no tag at all: ignored
      {"GET", "If-Modified-Since: " + httpDate(kMtime), 304},
      {"GET", "If-Modified-Since: " + httpDate(kMtime + 60), 304},
      {"GET", "If-Modified-Since: " + httpDate(kMtime - 60), 200},
      {"GET", "If-Modified-Since: yesterday", 200},
      {"GET", "If-Unmodified-Since: " + httpDate(kMtime - 60), 412},
      {"GET", "If-Unmodified-Since: " + httpDate(kMtime), 200},
      {"POST", "", 200},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.headers);
    Reply reply = ask(c.method, "/cond.txt", c.headers.empty() ? "" : c.headers + "\r\n");
    EXPECT_EQ(reply.status, c.status);
    // Expected with every status in the table, 304 and 412 included.
    EXPECT_EQ(reply.header("ETag"), tag);
    if (c.status == 304) {
      EXPECT_EQ(reply.body, "");
    }
    if (c.status == 200 && std::string(c.method) != "HEAD") {
      EXPECT_EQ(reply.body, "conditional");
    }
  }
}

// OPTIONS on a file resolves it, so it carries the file's tag, and a missing path gives 404. The
// form with * names no file and has no tag.
TEST_F(DefaultServletTest, HeadAndOptionsAnswerHeadersOnly) {
  put("hello.txt", "hello");
  struct Case {
    const char *method;
    const char *path;
    int status;
    const char *etag;
  } cases[] = {
      {"HEAD", "/hello.txt", 200, "\"1700000000-5\""},
      {"OPTIONS", "/hello.txt", 200, "\"1700000000-5\""},
      {"OPTIONS", "*", 200, "<none>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Reply reply = ask(c.method, c.path);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("Content-Length"), "0");
    EXPECT_EQ(reply.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(reply.header("ETag"), c.etag);
    EXPECT_EQ(reply.header("Allow"), "<none>");
    EXPECT_EQ(reply.body, "");
  }
  EXPECT_EQ(ask("OPTIONS", "/missing").status, 404);
}

// Compression needs a client that accepts gzip, a type outside application/ and enough bytes: 1024
// go out plain, 1025 compressed. f.bin has no MIME mapping and is compressed as text/plain.
TEST_F(DefaultServletTest, CompressesMidSizedFilesOfNonApplicationTypes) {
  struct Case {
    const char *name;
    size_t size;
    bool accepts;
    bool compressed;
  } cases[] = {
      {"a.css", 2000, true, true},   {"b.js", 2000, true, false},  // application/
      {"c.css", 1024, true, false},  {"d.css", 1025, true, true},  // window starts at 1025
      {"e.css", 2000, false, false}, {"f.bin", 2000, true, true},  // text/plain
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string content = test::pattern(c.size);
    put(c.name, content);
    Reply reply =
        ask("GET", std::string("/") + c.name, c.accepts ? "Accept-Encoding: gzip\r\n" : "");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Encoding"), c.compressed ? "gzip" : "<none>");
    // The length must be that of the bytes sent, so for a compressed reply it is the compressed
    // size and not the file's.
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
    EXPECT_EQ(c.compressed ? test::gunzip(reply.body) : reply.body, content);
  }
}

TEST_F(DefaultServletTest, WritingMethodsAreForbidden) {
  put("hello.txt", "hello");
  for (const char *method : {"PUT", "DELETE", "TRACE"}) {
    SCOPED_TRACE(method);
    Reply reply = ask(method, "/hello.txt", "Content-Length: 0\r\n");
    EXPECT_EQ(reply.status, 403);
  }
  // Reads the file from disk rather than asking the server, whose cached copy could hide a change.
  EXPECT_EQ(test::fileContents(docs_ + "/hello.txt"), "hello");
}

TEST_F(DefaultServletTest, ReplacedFileIsSentOnceMoreThenReloaded) {
  put("news.txt", "old news");
  EXPECT_EQ(ask("GET", "/news.txt").body, "old news");
  // Changes both time and size, 11 bytes against 8, so the tag expected for the file goes from
  // "1700000000-8" to "1700000010-11".
  put("news.txt", "fresh news!", kMtime + 10);
  Reply first = ask("GET", "/news.txt");
  EXPECT_EQ(first.body, "old news");
  EXPECT_EQ(first.header("ETag"), etag(kMtime + 10, 11));
  Reply second = ask("GET", "/news.txt");
  EXPECT_EQ(second.body, "fresh news!");
  EXPECT_EQ(second.header("ETag"), etag(kMtime + 10, 11));
}

TEST_F(DefaultServletTest, ALinkSwappedAfterServingIsFollowedAnew) {
  // Every target holds a page of the same size and time, so that only where
  // the path now leads tells them apart.
  std::string outside = dir_.path("outside");
  std::filesystem::create_directory(outside);
  put("real/page.txt", "inside page");
  put("WEB-INF/page.txt", "private  pg");
  // Padded with a second space to 11 bytes, like the two pages above. The time is set by hand
  // because writeFile, unlike put, does not do it.
  test::writeFile(outside + "/page.txt", "outside  pg");
  setMtime(outside + "/page.txt", kMtime);
  std::string link = docs_ + "/swap";
  struct Case {
    std::string target;
    int status;
    const char *body;
  } cases[] = {
      {docs_ + "/real", 200, "inside page"}, {outside, 404, kNotFound},
      {docs_ + "/real", 200, "inside page"}, {docs_ + "/WEB-INF", 404, kNotFound},
      {docs_ + "/real", 200, "inside page"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    // Swapped in one step, as a deployment does.
    std::filesystem::create_directory_symlink(c.target, link + ".new");
    // Renaming over the old link replaces it atomically, so the URL always leads either to the old
    // target or to the new one.
    std::filesystem::rename(link + ".new", link);
    // The first answer resolves the path, the next ones are answered from
    // what was kept.
    for (int i = 0; i < 3; i++) {
      Reply reply = ask("GET", "/swap/page.txt");
      EXPECT_EQ(reply.status, c.status);
      EXPECT_NE(reply.body.find(c.body), std::string::npos) << reply.body;
      // Both refused pages end in these two letters and the allowed page does not contain them.
      EXPECT_EQ(reply.body.find("pg"), std::string::npos);
    }
  }
}

TEST_F(DefaultServletTest, AFileReplacedWithinItsSecondIsServedFresh) {
  // Same size and same modification time: neither the entity tag nor the
  // time in seconds tells the new content from the old.
  struct Case {
    const char *name;
    bool renamed;  // a new file moved over the old, else rewritten in place
  } cases[] = {{"renamed.txt", true}, {"rewritten.txt", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = put(c.name, "first copy");
    // Asked twice so that the old copy is in memory before the file changes.
    for (int i = 0; i < 2; i++) ASSERT_EQ(ask("GET", std::string("/") + c.name).body, "first copy");
    if (c.renamed) {
      // The new file is written beside the old one, under a name with a leading dot, so the rename
      // stays within one directory. It brings a different inode with the same size and time.
      std::string next = put(std::string(".") + c.name, "later copy");
      std::filesystem::rename(next, path);
    } else {
      // The file is written again under its own name and its time set back to kMtime, so neither
      // name, size nor modification time shows the change.
      put(c.name, "later copy");
    }
    // As for any change, the copy in memory may go out once more.
    Reply reply = ask("GET", std::string("/") + c.name);
    if (reply.body != "later copy") reply = ask("GET", std::string("/") + c.name);
    EXPECT_EQ(reply.body, "later copy");
    EXPECT_EQ(reply.header("ETag"), etag(kMtime, 10));
    // Once the new copy has gone out, the old one must not come back.
    EXPECT_EQ(ask("GET", std::string("/") + c.name).body, "later copy");
  }
}

// A request as the connector hands it over once it knows the context: not
// mapped yet.
struct Asked {
  // Describes one request for passFor, which turns it into request and response objects directly,
  // with no connection involved.
  const char *method;
  const char *uri;
  std::string headers;  // "Name: value" lines, each ending in "\r\n"
  bool gzip;
};

// Builds the request and response pair for the context. Any method other than GET and HEAD becomes
// POST. The caller owns the pass and must keep it for as long as it uses the request or response
// inside.
std::unique_ptr<test::Pass> passFor(Context *context, const Asked &asked) {
  const std::string method = asked.method;
  int code = method == "GET"    ? HttpRequest::kGet
             : method == "HEAD" ? HttpRequest::kHead
                                : HttpRequest::kPost;
  auto pass = std::make_unique<test::Pass>(asked.uri, code);
  pass->request->setContext(context);
  pass->response->setContext(context);
  pass->request->setAcceptEncoding(asked.gzip ? 1 : 0);
  std::string headers = asked.headers;
  // Takes one header line off the front per round. For If-None-Match: "x" the colon is at 13 and
  // the line ends at 18, so the value starts at 15 and has 18 - 13 - 2 = 3 characters. Each line
  // needs the ": " separator, and text after the last line end is ignored.
  for (size_t end; (end = headers.find("\r\n")) != std::string::npos; headers.erase(0, end + 2)) {
    size_t colon = headers.find(": ");
    pass->request->addHeader(headers.substr(0, colon), headers.substr(colon + 2, end - colon - 2));
  }
  return pass;
}

// What invoke wrote, without the Date line, which changes with the second.
std::string invoked(Context *context, const Asked &asked) {
  // A fresh pass for each call, so nothing a previous run left in a request or response can affect
  // the next.
  auto pass = passFor(context, asked);
  context->invoke(pass->request, pass->response);
  return std::regex_replace(pass->output(), std::regex("Date: [^\r]*\r\n"), "");
}

// Prepares the cache through real requests, then asks the context about requests not yet mapped.
// Only those it can answer from files already in memory may be reported as non-blocking.
TEST_F(DefaultServletTest, OnlyRequestsServedFromMemoryAreNonBlocking) {
  put("hello.txt", "hello");
  put("cold.txt", "never asked for");
  put("small.css", test::pattern(500));
  put("plain.css", test::pattern(2000));
  put("both.css", test::pattern(2000));
  put("page.csp", "<?cs var:Secret ?>");
  put("dir.d/page.csp", "<?cs var:Secret ?>");
  put("docs/index.html", "docs index");
  put("WEB-INF/web.xml", "<web-app/>");
  put("stale.txt", "old");
  // The first requests, on workers, load the cache.
  for (const char *path :
       {"/hello.txt", "/small.css", "/plain.css", "/both.css", "/docs/", "/stale.txt"})
    ASSERT_EQ(ask("GET", path).status, 200) << path;
  // Loads the compressed copy of both.css next to the plain one. plain.css does not get this
  // request, which is why the same gzip request is non-blocking for one and not for the other.
  ASSERT_EQ(ask("GET", "/both.css", "Accept-Encoding: gzip\r\n").header("Content-Encoding"),
            "gzip");
  // Changed on disk: the next answer marks the cached copy stale.
  put("stale.txt", "new!", kMtime + 10);
  ASSERT_EQ(ask("GET", "/stale.txt").body, "old");

  struct Case {
    Asked asked;
    bool nonBlocking;
  } cases[] = {
      {{"GET", "/hello.txt", "", false}, true},
      {{"HEAD", "/hello.txt", "", false}, true},
      {{"GET", "/hello.txt", "If-None-Match: \"x\"\r\n", false}, true},
      {{"GET", "/hello.txt", "If-Modified-Since: " + httpDate(kMtime) + "\r\n", false}, true},
      {{"GET", "/small.css", "", true}, true},  // too small to compress: the plain copy
      {{"GET", "/plain.css", "", false}, true},
      {{"GET", "/both.css", "", true}, true},
      {{"GET", "/plain.css", "", true}, false},  // its compressed copy is not cached
      {{"POST", "/hello.txt", "", false}, false},
      {{"GET", "/cold.txt", "", false}, false},
      {{"GET", "/missing.txt", "", false}, false},
      {{"GET", "/stale.txt", "", false}, false},
      {{"GET", "/page.csp", "", false}, false},        // a server page
      {{"GET", "/dir.d/page.csp", "", false}, false},  // a server page's source
      {{"GET", "/docs/", "", false}, false},           // a welcome file
      {{"GET", "/docs", "", false}, false},            // a directory
      {{"GET", "/WEB-INF/web.xml", "", false}, false},
      // Preconditions that may fail into an error page.
      {{"GET", "/hello.txt", "If-Match: \"x\"\r\n", false}, false},
      {{"GET", "/hello.txt", "If-Unmodified-Since: " + httpDate(kMtime) + "\r\n", false}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.asked.method) + " " + c.asked.uri + " " + c.asked.headers +
                 (c.asked.gzip ? " gzip" : ""));
    // The temporary pass lives until the end of this full expression, long enough for the check on
    // its request.
    EXPECT_EQ(context_->isNonBlocking(*passFor(context_, c.asked)->request), c.nonBlocking);
    // The other requests are judged but not served, so they cannot load anything and change the
    // cache that later cases depend on.
    if (!c.nonBlocking) continue;
    // Served here, as on a loop, the answer is the one a worker gives.
    std::string worker;
    // Joined at once, so the string is complete before it is compared and the two runs never
    // overlap.
    std::thread([&] { worker = invoked(context_, c.asked); }).join();
    std::string here = invoked(context_, c.asked);
    EXPECT_EQ(here, worker);
    // Two empty outputs would also be equal, so a tag is required to show that a file was really
    // answered.
    EXPECT_NE(here.find("\r\nETag: "), std::string::npos) << here;
  }
}

// Needs no running server: install alone must register both servlets so that the loader finds them
// by name.
TEST(DefaultServlet, BuiltInsAreInProcessServletsWithTheHandlersTheyServe) {
  Context context;
  Builtins::install(context);
  std::shared_ptr<Wrapper> files = context.getLoader()->lookup(DefaultServlet::kName);
  ASSERT_NE(files, nullptr);
  EXPECT_TRUE(files->isVirtual());
  // Compared as an exact mask, so an added handler fails the test as much as a missing one. PUT,
  // DELETE and TRACE belong to it although requests with them are answered with 403.
  EXPECT_EQ(files->handlers(), Servlet::kDoGet | Servlet::kDoPost | Servlet::kDoHead |
                                   Servlet::kDoPut | Servlet::kDoDelete | Servlet::kDoTrace |
                                   Servlet::kDoOptions);
  std::shared_ptr<Wrapper> pages = context.getLoader()->lookup(ServerPageServlet::kName);
  ASSERT_NE(pages, nullptr);
  EXPECT_TRUE(pages->isVirtual());
  // The server page servlet handles just these three methods, unlike the file servlet above.
  EXPECT_EQ(pages->handlers(), Servlet::kDoGet | Servlet::kDoPost | Servlet::kDoHead);
}

}  // namespace
}  // namespace yurn
