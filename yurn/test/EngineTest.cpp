/*
 * Checks how a request finds its application: an Engine picks a Host by server name or alias, and
 * the Host picks a Context by the longest matching path prefix. Hosts and contexts are handed over
 * as unique_ptr, so the tests keep the raw pointers returned by the add and set calls and compare
 * lookup results with them by identity. Both levels fall back to a default when nothing matches,
 * and the fixtures set one at each level. Further cases cover the rules for registration, the
 * settings a host keeps, and the order in which an engine starts and stops what it owns.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "NetSupport.hpp"
#include "TestSupport.hpp"
#include "http/HttpRequest.hpp"
#include "kernel/Context.hpp"
#include "kernel/Engine.hpp"
#include "kernel/Host.hpp"
#include "kernel/Service.hpp"
#include "log/Logger.hpp"
#include "ssl/SSL.hpp"
#include "ssl/SSLClientConfig.hpp"
#include "util/Arena.hpp"

using namespace yurn;
using namespace yurn::test;

namespace {

// The path is set before the context is handed over, because a host looks at it when it registers
// the context.
std::unique_ptr<Context> contextAt(const char *path) {
  auto context = std::make_unique<Context>();
  context->setContextPath(path);
  return context;
}

// Name and aliases are complete before the host goes to an engine, so a single addHost call can
// check them together.
std::unique_ptr<Host> hostNamed(const char *name,
                                std::initializer_list<const char *> aliases = {}) {
  auto host = std::make_unique<Host>();
  host->setName(name);
  for (const char *alias : aliases) host->addAlias(alias);
  return host;
}

// A host with the default context (empty path) and /collector.
class HostMapTest : public testing::Test {
 protected:
  // Both calls take over the new context and return a borrowed pointer to it, which serves as the
  // expected result of later lookups.
  void SetUp() override {
    root_ = host_.setDefaultContext(contextAt(""));
    collector_ = host_.addContext(contextAt("/collector"));
  }

  // Owns the contexts that the two pointers below refer to.
  Host host_;
  Context *root_ = nullptr;
  Context *collector_ = nullptr;
};

// A context path matches only where it ends at a "/" or at the end of the URI. "/collector/x/y"
// therefore belongs to /collector, while "/collectorx" shares the letters but not the segment and
// goes to the default context. Matching starts at the front, so "/other/collector" does not count
// either.
TEST_F(HostMapTest, LongestWholeSegmentPrefixElseDefaultContext) {
  struct Case {
    const char *uri;
    const char *contextPath;
  } cases[] = {
      {"/collector", "/collector"},
      {"/collector/x/y", "/collector"},
      {"/collector/", "/collector"},
      {"/collectorx", ""},
      {"/", ""},
      {"/index.csp", ""},
      {"", ""},
      {"/other/collector", ""},
  };
  for (const Case &c : cases) {
    Context *context = host_.map(c.uri);
    ASSERT_NE(context, nullptr) << c.uri;
    EXPECT_STREQ(context->getContextPath(), c.contextPath) << c.uri;
  }
  // A null URI is treated like one that matches nothing.
  EXPECT_EQ(host_.map(nullptr), root_);
}

// A context registered at "/" is not a catch-all. "/page" does not have it as a prefix of whole
// segments and still goes to the context with the empty path.
TEST_F(HostMapTest, ContextAtSlashIsFoundOnlyForSlashItself) {
  Context *slash = host_.addContext(contextAt("/"));
  EXPECT_EQ(host_.map("/"), slash);
  EXPECT_EQ(host_.map("/page"), root_);
}

TEST_F(HostMapTest, UriIsMatchedOnItsFirst4096Characters) {
  // A context path of exactly 4096 characters without an inner "/": only the
  // cut makes a longer URI match it, since no shorter prefix is tried.
  std::string path = "/" + std::string(Host::kMaxURI - 1, 'a');
  Context *longest = host_.addContext(contextAt(path.c_str()));
  // The path has 1 + 4095 = 4096 characters, so this URI has 4097. The cut removes the last "a"
  // and leaves exactly the registered path.
  EXPECT_EQ(host_.map((path + "a").c_str()), longest);
  EXPECT_EQ(host_.map((path + "/more").c_str()), longest);
  // This URI has 11 + 5000 = 5011 characters. The cut falls within the long second segment, so the
  // search still comes back to /collector.
  EXPECT_EQ(host_.map(("/collector/" + std::string(5000, 'x')).c_str()), collector_);
}

// Without a default context map() returns null for an unmatched URI, so a caller has to be ready
// for that.
TEST(HostTest, WithoutDefaultContextUnmatchedUriHasNoContext) {
  Host host;
  Context *app = host.addContext(contextAt("/app"));
  EXPECT_EQ(host.map("/app/x"), app);
  EXPECT_EQ(host.map("/other"), nullptr);
  EXPECT_EQ(host.map(""), nullptr);
}

TEST(HostTest, ContextWithTrailingSlashIsRegisteredWithout) {
  Host host;
  // The slash is dropped at registration, so the context is found as "/app". Adding it also links
  // the context back to its host.
  Context *app = host.addContext(contextAt("/app/"));
  EXPECT_EQ(host.getContext("/app"), app);
  EXPECT_EQ(host.map("/app/"), app);
  EXPECT_EQ(app->getHost(), &host);
}

// Two contexts with the same path cannot coexist: the second takes the place of the first, and the
// count stays at 1. Since the first was the default, the default has to follow, or it would still
// refer to a context the host no longer lists.
TEST(HostTest, ReplacingTheDefaultContextMovesTheDefaultToTheNewOne) {
  Host host;
  host.setDefaultContext(contextAt(""));
  Context *again = host.addContext(contextAt(""));
  EXPECT_EQ(host.getDefaultContext(), again);
  EXPECT_EQ(host.getContext(""), again);
  EXPECT_EQ(host.contextCount(), 1);
}

// setDefaultContext also accepts a plain pointer, which transfers no ownership. It must therefore
// name a context already added to the same host; one owned by another host is refused.
TEST(HostTest, DefaultContextMustBeOneOfTheHosts) {
  Host host, other;
  Context *foreign = other.addContext(contextAt("/x"));
  EXPECT_EQ(messageOf([&] { host.setDefaultContext(foreign); }),
            "The context is not one of this host");
  Context *own = host.addContext(contextAt("/y"));
  host.setDefaultContext(own);
  // The default context need not have the empty path: "/nothing" does not match "/y" but ends up
  // there.
  EXPECT_EQ(host.map("/nothing"), own);
}

// Storing names in lower case is what lets the engine compare them without regard to case. Null
// arguments raise an exception with a text of their own for each setter, and the application base
// must in addition be an existing directory.
TEST(HostTest, TextsAreStoredInLowerCaseAndCheckedForNull) {
  Host host;
  host.setName("WWW.Example.COM");
  host.setAddress("FE80::1");
  host.addAlias("Alias.Example.com");
  EXPECT_STREQ(host.getName(), "www.example.com");
  EXPECT_STREQ(host.getAddress(), "fe80::1");
  ASSERT_EQ(host.getAliases().length(), 1);
  EXPECT_STREQ(*host.getAliases().begin(), "alias.example.com");
  struct Case {
    std::function<void()> call;
    const char *message;
  } cases[] = {
      {[&] { host.setName(nullptr); }, "Host name is missing"},
      {[&] { host.addAlias(nullptr); }, "Host alias is missing"},
      {[&] { host.setAppBase(nullptr); }, "Application base is missing"},
      {[&] { host.setCertificate(nullptr); }, "Certificate path is missing"},
      {[&] { host.setCertificateKey(nullptr); }, "Certificate key path is missing"},
      {[&] { host.addContext(nullptr); }, "The context object is missing"},
      {[&] { host.getContext(nullptr); }, "Context path is missing"},
      {[&] { host.setAppBase("/no/such/directory"); },
       "Host appbase '/no/such/directory' is not a directory"},
  };
  // messageOf runs the call and returns the text of the exception it raised.
  for (const Case &c : cases) EXPECT_EQ(messageOf(c.call), c.message);
}

TEST(HostTest, OutgoingTLSSettingsAreMadeOnFirstUseAndKept) {
  Host host;
  // The first call creates the settings and later calls return the same object. The defaults are
  // the strict ones: host names are verified and self-signed certificates refused.
  SSLClientConfig *made = host.getSSLClientConfig();
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(made->hostnameVerification());
  EXPECT_FALSE(made->allowSelfSigned());
  EXPECT_EQ(host.getSSLClientConfig(), made);
  auto own = std::make_unique<SSLClientConfig>();
  // The address is taken before the move, since own is empty afterwards.
  SSLClientConfig *set = own.get();
  host.setSSLClientConfig(std::move(own));
  EXPECT_EQ(host.getSSLClientConfig(), set);
}

// The host adjusts loggers as it receives them: the access logger loses its timestamps.
TEST(HostTest, LoggersAreUnbufferedAndTheAccessLogHasNoTimestamps) {
  ScratchDir dir;
  ASSERT_TRUE(dir.made());
  Host host;
  host.setLogger(std::make_unique<Logger>(dir.path("app.log").c_str()));
  host.setAccessLogger(std::make_unique<Logger>(dir.path("access.log").c_str()));
  EXPECT_FALSE(host.getAccessLogger()->getTimestamp());
  Context *context = host.addContext(contextAt("/app"));
  // The context has been given no logger of its own, and its message arrives in the log file of
  // its host.
  context->log("%s %d\n", "entry", 7);
  // Unbuffered: on disk without a flush.
  EXPECT_NE(fileContents(dir.path("app.log")).find("entry 7\n"), std::string::npos);
}

TEST(HostTest, StartMakesTheTLSContextFromTheCertificateAndStopReleasesIt) {
  SSL::start();
  Certificates certificates;
  ASSERT_TRUE(certificates.make("a", "/CN=a.test", "DNS:a.test"));
  Host host;
  host.setName("a.test");
  // Certificate and key paths must be set before start(), which builds the TLS context from them.
  // getSSL() is null before start() and again after stop().
  host.setCertificate(certificates.path("a").c_str());
  host.setCertificateKey(certificates.key("a").c_str());
  EXPECT_EQ(host.getSSL(), nullptr);
  host.start();
  EXPECT_NE(host.getSSL(), nullptr);
  host.stop();
  EXPECT_EQ(host.getSSL(), nullptr);
}

// Two hosts, each with its own default context at the empty path. As the paths are equal, only the
// pointer tells which host a request reached.
class EngineTest : public testing::Test {
 protected:
  void SetUp() override {
    main_ = engine_.addHost(hostNamed("main.test", {"www.main.test"}));
    main_->setDefaultContext(contextAt(""));
    other_ = engine_.addHost(hostNamed("other.test"));
    otherRoot_ = other_->setDefaultContext(contextAt(""));
    engine_.setDefaultHost(main_);
  }

  // The context and server name the engine gives a request.
  std::pair<Context *, std::string> route(const char *serverName, const char *uri) {
    // The request is allocated from arena_, so it is not freed here and lives as long as the
    // fixture. A null server name leaves the field unset.
    HttpRequest *request = HttpRequest::alloc(&arena_);
    if (serverName) request->setServerName(serverName);
    request->setRequestURI(uri);
    Context *context = engine_.map(request);
    // The server name is read after map(), because map() changes it: "OTHER.Test" becomes
    // "other.test", and a missing name is replaced by that of the default host.
    return {context, std::string(request->getServerName().value_or("(null)"))};
  }

  Arena arena_;
  Engine engine_;
  Host *main_ = nullptr;
  Host *other_ = nullptr;
  Context *otherRoot_ = nullptr;
};

// An unknown name goes to the default host but is kept in the request, unlike a missing one, which
// is filled in.
TEST_F(EngineTest, RequestsGoToTheirHostByNameOrAliasElseToTheDefaultHost) {
  struct Case {
    const char *serverName;
    Host *host;
    const char *serverNameAfter;
  } cases[] = {
      {"other.test", other_, "other.test"},
      {"OTHER.Test", other_, "other.test"},
      {"www.main.test", main_, "www.main.test"},
      {"unknown.test", main_, "unknown.test"},
      // HTTP/1.0 without Host: the default host and its name.
      {nullptr, main_, "main.test"},
  };
  for (const Case &c : cases) {
    auto [context, serverName] = route(c.serverName, "/index.csp");
    EXPECT_EQ(context, c.host->getDefaultContext()) << serverName;
    EXPECT_EQ(serverName, c.serverNameAfter);
  }
}

TEST_F(EngineTest, FindHostIsExactAndTriesNamesBeforeAliases) {
  EXPECT_EQ(engine_.findHost("other.test"), other_);
  EXPECT_EQ(engine_.findHost("www.main.test"), main_);
  // findHost compares the text as given, so its caller must pass lower case. Routing a request and
  // the TLS lookup accept mixed case.
  EXPECT_EQ(engine_.findHost("Other.test"), nullptr);
  EXPECT_EQ(engine_.findHost(nullptr), nullptr);
  EXPECT_EQ(engine_.getDefaultHost(), main_);
  EXPECT_STREQ(engine_.getDefaultHostName(), "main.test");
}

// A host is checked completely before any of its names is registered. A host refused for its
// second alias must not leave its name or first alias behind, or lookups would find a host that
// was never added.
TEST_F(EngineTest, DuplicatesAreRefusedAndLeaveTheEngineUnchanged) {
  struct Case {
    std::function<std::unique_ptr<Host>()> make;
    const char *message;
  } cases[] = {
      {[] { return hostNamed("Other.Test"); },
       "A host with the name 'other.test' has already been added"},
      {[] { return hostNamed("third.test", {"WWW.main.test"}); },
       "A host with the alias 'www.main.test' has already been added"},
      {[] {
         // The clash can lie within a single host: after lowering, both aliases are "x.test".
         return hostNamed("third.test", {"x.test", "X.test"});
       },
       "A host with the alias 'x.test' has already been added"},
      {[] {
         auto host = hostNamed("third.test", {"y.test"});
         host->setAddress("127.0.0.9");
         return host;
       },
       nullptr},
      {[] {
         auto host = hostNamed("fourth.test", {"z.test"});
         host->setAddress("127.0.0.9");
         return host;
       },
       "A host with the address '127.0.0.9' has already been added"},
  };
  for (const Case &c : cases) {
    int before = engine_.hostCount();
    std::string message = messageOf([&] { engine_.addHost(c.make()); });
    if (c.message == nullptr) {
      EXPECT_EQ(message, kNothingRaised);
      EXPECT_EQ(engine_.hostCount(), before + 1);
      continue;
    }
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(engine_.hostCount(), before);
  }
  // The refused hosts' other names were not registered.
  EXPECT_EQ(engine_.findHost("third.test"), engine_.findHostWithAddress("127.0.0.9"));
  // The name lookup gives null for the names of the refused hosts, including "z.test", whose host
  // failed on its address and not on a name.
  EXPECT_EQ(engine_.findHost("x.test"), nullptr);
  EXPECT_EQ(engine_.findHost("fourth.test"), nullptr);
  EXPECT_EQ(engine_.findHost("z.test"), nullptr);
}

// Names are checked against names and aliases against aliases, so this overlap is no duplicate.
// The third host is added, but it cannot be reached through this alias.
TEST_F(EngineTest, AliasEqualToAnotherHostsNameIsAccepted) {
  Host *third = engine_.addHost(hostNamed("third.test", {"other.test"}));
  // The name wins the lookup.
  EXPECT_EQ(engine_.findHost("other.test"), other_);
  EXPECT_NE(third, nullptr);
}

TEST_F(EngineTest, ServerNameIndicationFindsHostsInAnyLetterCase) {
  EXPECT_STREQ(engine_.find("OTHER.test").name, "other.test");
  // A match on an alias reports the host's own name, not the alias that was asked for.
  EXPECT_STREQ(engine_.find("Www.Main.Test").name, "main.test");
  EXPECT_EQ(engine_.find("unknown.test").name, nullptr);
  // A name of 300 characters, longer than DNS permits, is simply not found.
  EXPECT_EQ(engine_.find(std::string(300, 'a').c_str()).name, nullptr);
  EXPECT_STREQ(engine_.defaultHost().name, "main.test");
  // The host has neither a certificate nor been started, so it has no TLS context.
  EXPECT_EQ(engine_.defaultHost().ssl, nullptr);
}

TEST_F(EngineTest, StartsAndStopsHostsAndTheirContextsAndNeedsADefaultHost) {
  ScratchDir dir;
  ASSERT_TRUE(dir.made());
  // Each default context gets an existing directory as its document base before the engine starts
  // it.
  for (Host *host : {main_, other_}) host->getDefaultContext()->setDocBase(dir.path().c_str());
  engine_.setService(std::make_unique<Service>());
  EXPECT_EQ(engine_.getService()->getEngine(), &engine_);
  std::string started = debugOutputOf([&] { engine_.start(); });
  EXPECT_NE(started.find("Engine started\n"), std::string::npos);
  EXPECT_NE(started.find("Host 'other.test' started\n"), std::string::npos);
  EXPECT_NE(started.find("Context '' for Host 'main.test' started\n"), std::string::npos);
  EXPECT_NE(started.find("Service started\n"), std::string::npos);
  std::string stopped = debugOutputOf([&] { engine_.stop(); });
  // The service must stop before the hosts, so its message has to appear earlier in the output.
  EXPECT_LT(stopped.find("Service stopped\n"), stopped.find("Host 'main.test' stopped\n"));
  EXPECT_NE(stopped.find("Engine stopped\n"), std::string::npos);

  // An engine without a default host refuses to start, as it would have nowhere to send unmatched
  // requests.
  Engine empty;
  EXPECT_EQ(messageOf([&] { empty.start(); }), "Default host not defined");
}

}  // namespace
