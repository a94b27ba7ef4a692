#pragma once
// What the servlet test programs share: Basic logins, the container behind
// a loopback connector with its contexts behind Basic login in the realm
// "Ostrane", a scratch database of each dialect, and the fixtures that serve
// the test's servlets on it: over its cached model with the access manager
// and the runner the servlets take, or over the started application.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "CacheManagerSupport.hpp"
#include "ConnectionPool.hpp"
#include "DatabaseSupport.hpp"
#include "ResultSet.hpp"
#include "ServletSupport.hpp"
#include "TestSupport.hpp"
#include "authenticate/Realm.hpp"
#include "core/AccessManager.hpp"
#include "core/Events.hpp"
#include "core/RuleManager.hpp"
#include "event/Reactor.hpp"
#include "http/HttpConnector.hpp"
#include "kernel/Context.hpp"
#include "kernel/Engine.hpp"
#include "kernel/Host.hpp"
#include "kernel/LoginConfig.hpp"
#include "kernel/SecurityCollection.hpp"
#include "kernel/SecurityConstraint.hpp"
#include "kernel/Service.hpp"
#include "ostrane/Ostrane.hpp"
#include "ostrane/Service.hpp"
#include "server/Builtins.hpp"
#include "system/Base64.hpp"
#include "system/Crypto.hpp"
#include "thread/Scheduler.hpp"

namespace ostrane::test {

using yurn::test::Reply;

inline const auto *cryptoStarted = yurn::test::beforeAllTests(yurn::Crypto::start);

inline const std::string kFormType = "Content-Type: application/x-www-form-urlencoded\r\n";

// A password as the users table stores it.
inline std::string shaForm(const char *password) {
  char stored[yurn::Crypto::kPasswordSize];
  return yurn::Crypto::shaPassword(password, stored);
}

// The header line of a Basic login with credentials ("user:password").
inline std::string basic(const std::string &credentials) {
  std::string encoded(yurn::Base64::encodedSize(credentials.size()), '\0');
  encoded.resize(yurn::Base64::encode(encoded.data(), credentials.data(), credentials.size()));
  return "Authorization: Basic " + encoded + "\r\n";
}

inline std::string basic(const std::string &user, const std::string &password) {
  return basic(user + ":" + password);
}

// The users of a seed before its own rows: the administrator "admin" (id
// 7, member of the built-in admin role 4) and the plain user "viewer" (id
// 10, in no role), who sign in with the password "secret".
inline std::string usersSeed(const std::string &more) {
  const std::string sha = shaForm("secret");
  return "UPDATE users SET password='" + sha +
         "' WHERE id=7;"
         "INSERT INTO users (id, uname, password) VALUES (10, 'viewer', '" +
         sha + "');" + more;
}

// The container on a free loopback port: the engine and its host
// "localhost" over appBase, holding the contexts the test makes; started
// once the servlets are in place, and stopped, reactor loop first, before
// what they serve goes.
class ServletServer {
 public:
  explicit ServletServer(const std::string &appBase) : engine_(std::make_unique<yurn::Engine>()) {
    engine_->setService(std::make_unique<yurn::Service>());
    auto made = std::make_unique<yurn::Host>();
    made->setName("localhost");
    made->setAppBase(appBase.c_str());
    host_ = engine_->addHost(std::move(made));
    engine_->setDefaultHost(host_);
  }
  ~ServletServer() { stop(); }
  ServletServer(const ServletServer &) = delete;
  ServletServer &operator=(const ServletServer &) = delete;

  yurn::Host &host() { return *host_; }

  // The default context over docBase.
  yurn::Context &setRoot(const std::string &docBase) {
    return *host_->setDefaultContext(context(docBase));
  }

  // A context at contextPath over docBase.
  yurn::Context &addContext(const char *contextPath, const std::string &docBase) {
    std::unique_ptr<yurn::Context> made = context(docBase);
    made->setContextPath(contextPath);
    return *host_->addContext(std::move(made));
  }

  // Basic login for any user on the patterns of at, and CSRF-checked on
  // csrf when given.
  static void requireLogin(yurn::Context &at, std::initializer_list<const char *> patterns,
                           const char *csrf = nullptr) {
    yurn::LoginConfig *login = yurn::LoginConfig::alloc(at.getArena());
    login->setAuthMethod("BASIC");
    login->setRealmName("Ostrane");
    at.setLoginConfig(login);
    yurn::SecurityCollection *collection = yurn::SecurityCollection::alloc(at.getArena());
    for (const char *pattern : patterns) collection->addPattern(pattern);
    if (csrf) collection->addPatternWithCSRFProtection(csrf);
    yurn::SecurityConstraint *constraint = yurn::SecurityConstraint::alloc(at.getArena());
    constraint->addCollection(collection);
    constraint->addAuthRole("*");
    at.addSecurityConstraint(constraint);
  }

  // The connector, on port 0 of 127.0.0.1 until the test says otherwise.
  yurn::HttpConnector &connector() {
    if (!connector_) {
      connector_ = engine_->getService()->addConnector(std::make_unique<yurn::HttpConnector>());
      connector_->setPort(0);
      connector_->setBindAddress("127.0.0.1");
    }
    return *connector_;
  }

  void start() {
    yurn::HttpConnector &http = connector();
    engine_->start();
    port_ = http.getLocalPort();
    ASSERT_GT(port_, 0);
    ASSERT_TRUE(yurn::test::startReactorLoop(loop_));
  }

  void stop() {
    yurn::test::stopReactorLoop(loop_);
    if (!engine_) return;
    engine_->stop();
    engine_.reset();
    yurn::Reactor::free();
  }

  int port() const { return port_; }

 private:
  static std::unique_ptr<yurn::Context> context(const std::string &docBase) {
    auto made = std::make_unique<yurn::Context>();
    yurn::Builtins::install(*made);
    made->setDocBase(docBase.c_str());
    return made;
  }

  std::unique_ptr<yurn::Engine> engine_;
  yurn::Host *host_ = nullptr;
  yurn::HttpConnector *connector_ = nullptr;
  int port_ = 0;
  std::thread loop_;
};

// Servlets over the cached model of the seeded scratch database, with the
// access manager and the runner made on it, and the event store when the
// test asks. The test makes what else its servlets take in SetUp and ends it
// with serve(); its TearDown drops that after stopServing() and before
// ServletFixture::TearDown().
class ServletFixture : public CacheManagerFixture {
 protected:
  ServletFixture(std::string seed, int connections)
      : CacheManagerFixture(std::move(seed), connections, {600, 0}) {}

  void SetUp() override {
    CacheManagerFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    access_ = std::make_unique<AccessManager>(*pool_, observable_, manager_->hostGroups(),
                                              manager_->users());
    runner_ = std::make_unique<Service>(*access_, *pool_);
  }

  void TearDown() override {
    stopServing();
    runner_.reset();
    access_.reset();
    CacheManagerFixture::TearDown();  // the queue's last stores use the event store
    events_.reset();
    rules_.reset();
  }

  // The rule manager on scheduler and the event store over it.
  void makeEventStore(yurn::Scheduler &scheduler) {
    rules_ = std::make_unique<RuleManager>(*pool_, observable_, scheduler, manager_->hosts());
    events_ = std::make_unique<Events>(*pool_, *queue_, manager_->hosts(), sequence_, *rules_);
  }

  // Serves what addServlets maps on a default context over docBase (with
  // sessions when asked), behind Basic login on the patterns.
  void serve(const std::string &docBase, std::initializer_list<const char *> patterns,
             const std::function<void(yurn::Context &root)> &addServlets, bool sessions = false) {
    server_ = std::make_unique<ServletServer>(path());
    host_ = &server_->host();
    root_ = &server_->setRoot(docBase);
    if (sessions) root_->activateSessionManager();
    addServlets(*root_);
    ServletServer::requireLogin(*root_, patterns);
    start();
  }

  // Starts server_, made and filled by the test.
  void start() {
    server_->start();
    port_ = server_->port();
  }

  void stopServing() {
    if (server_) server_->stop();
  }

  // One request on a connection of its own, with the extra header lines.
  Reply request(const std::string &method, const std::string &path, const std::string &extra = "",
                const std::string &body = "") {
    return yurn::test::ask(port_, method, path, extra, body);
  }

  // A form post of body ("a=1&b=2") with the extra header lines.
  Reply postForm(const std::string &path, const std::string &extra, const std::string &body) {
    return request("POST", path, extra + kFormType, body);
  }

  // The first column of the first row of query, as a number; -1 for none.
  long long count(const std::string &query) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &rows = con->executeQuery(query);
    return rows.next() ? rows.getLLong(1) : -1;
  }

  std::unique_ptr<AccessManager> access_;
  std::unique_ptr<Service> runner_;
  std::unique_ptr<RuleManager> rules_;
  std::unique_ptr<Events> events_;
  std::unique_ptr<ServletServer> server_;
  yurn::Host *host_ = nullptr;
  yurn::Context *root_ = nullptr;
  int port_ = 0;
};

inline const std::string kAdminLogin = basic("admin:secret");
inline const std::string kViewerLogin = basic("viewer:secret");

// An administration servlet over the users of usersSeed(), mapped by the
// test at each of its patterns on a default context over the scratch
// directory, with Basic login on /admin/* and /api/*.
class AdminServletFixture : public ServletFixture {
 protected:
  explicit AdminServletFixture(const std::string &seed) : ServletFixture(usersSeed(seed), 3) {}

  virtual void addServlets(yurn::Context &root) = 0;

  void SetUp() override {
    ServletFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    serve(path(), {"/admin/*", "/api/*"}, [this](yurn::Context &root) { addServlets(root); });
  }

  Reply get(const std::string &path, const std::string &as = kAdminLogin) {
    return request("GET", path, as);
  }

  // A form post of body ("a=1&b=2").
  Reply post(const std::string &path, const std::string &body,
             const std::string &as = kAdminLogin) {
    return postForm(path, as, body);
  }

  // The single text a query on a fresh connection gives, "NULL" for none.
  std::string text(const std::string &query) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &rows = con->executeQuery(query);
    if (!rows.next()) return "<no row>";
    std::optional<std::string_view> value = rows.getString(1);
    return value ? std::string(*value) : "NULL";
  }
};

// A scratch database of the test's dialect made from the schema, with a
// pool of up to connections on it; the realm reads it too once
// startRealm() ran.
class ScratchDatabaseFixture : public testing::TestWithParam<dunnel::test::Dialect>,
                               public yurn::test::ScratchDir {
 protected:
  explicit ScratchDatabaseFixture(int connections) : connections_(connections) {}

  void SetUp() override {
    if (!dunnel::test::isConfigured(GetParam())) GTEST_SKIP() << "no database configured";
    ASSERT_TRUE(made());
    database_ = std::make_unique<dunnel::test::SchemaDatabase>(GetParam());
    pool_ = dunnel::test::startedPool(database_->url(), 1, connections_);
  }

  void TearDown() override {
    if (realm_) yurn::Realm::free();
  }

  // The realm, on a pool of its own.
  void startRealm() {
    realm_ = yurn::Realm::getInstance();
    auto realmPool =
        std::make_unique<dunnel::ConnectionPool>(yurn::URL::parse(database_->url().c_str()));
    realmPool->setInitialConnections(1);
    realm_->setDatabase(std::move(realmPool));
  }

  const int connections_;
  std::unique_ptr<dunnel::test::SchemaDatabase> database_;
  std::unique_ptr<dunnel::ConnectionPool> pool_;
  yurn::Realm *realm_ = nullptr;
};

// The started application over a scratch database of the test's dialect
// seeded with usersSeed(), behind Basic login on every path of a default
// context with sessions, for the administration servlets. The test adds its
// servlets in addServlets() and its page templates below docs().
// The release feed points at a port nobody serves, so a release check fails
// at once.
class StartedApplicationFixture : public ScratchDatabaseFixture {
 protected:
  StartedApplicationFixture() : ScratchDatabaseFixture(8) {}

  void SetUp() override {
    ScratchDatabaseFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    pool_->getConnectionOrException()->execute(usersSeed(seed()));
    startRealm();
    app_ = std::make_unique<Ostrane>(*pool_, *realm_, path());
    Ostrane::Settings settings;
    settings.releaseFeed = "https://127.0.0.1:1/releases.json";
    app_->setSettings(settings);
    app_->start();

    std::filesystem::create_directories(docs());
    server_ = std::make_unique<ServletServer>(path());
    host_ = &server_->host();
    root_ = &server_->setRoot(docs());
    root_->activateSessionManager();
    ServletServer::requireLogin(*root_, {"/*"});
    addServlets(*root_);
    server_->start();
    port_ = server_->port();
  }

  void TearDown() override {
    if (server_) server_->stop();
    if (app_) app_->stop();
    app_.reset();
    ScratchDatabaseFixture::TearDown();
  }

  virtual void addServlets(yurn::Context &root) = 0;
  // Rows the test adds after the users, before the application loads them.
  virtual std::string seed() { return ""; }

  std::string docs() { return path("docs"); }

  Reply get(const std::string &user, const std::string &path, const std::string &extra = "") {
    return yurn::test::ask(port_, "GET", path, basic(user, "secret") + extra);
  }
  Reply post(const std::string &user, const std::string &path, const std::string &form) {
    return yurn::test::ask(port_, "POST", path, basic(user, "secret") + kFormType, form);
  }

  // One column of a one-row settings table, as text.
  std::string column(const std::string &table, const std::string &name) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &row = con->executeQuery("SELECT " + name + " FROM " + table + ";");
    EXPECT_TRUE(row.next());
    return std::to_string(row.getInt(1));
  }

  std::unique_ptr<Ostrane> app_;
  std::unique_ptr<ServletServer> server_;
  yurn::Host *host_ = nullptr;
  yurn::Context *root_ = nullptr;
  int port_ = 0;
};

}  // namespace ostrane::test
