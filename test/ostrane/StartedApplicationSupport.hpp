/*
 * Builds a whole server inside the test process and talks to it over real HTTP. SetUp() works from
 * the data outwards: database and accounts, realm, application, then engine and connector, and
 * last a thread that runs the reactor loop. get() and post() send requests through that connector
 * with a login on each one, while column() reads the database directly through the pool, past the
 * servlets. TearDown() takes the parts down from the loop inwards.
 */
#pragma once
// The started application over a seeded scratch database of the test's
// dialect, behind a real connector with Basic login on every path, for the
// administration servlets: "admin" (7, an administrator) and "viewer" (10,
// no role) sign in with "secret". The test adds its servlets to the default
// context in addServlets() and its page templates below docs().
// The release feed points at a port nobody serves, so a release check fails
// at once.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "DatabaseSupport.hpp"
#include "ServletSupport.hpp"
#include "TestSupport.hpp"
#include "authenticate/Realm.hpp"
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
#include "server/Builtins.hpp"
#include "system/Base64.hpp"
#include "system/Crypto.hpp"

namespace ostrane::test {

using yurn::test::Reply;

// Being inline, this is one variable however many test sources include the header, so the
// registration is made once per program.
inline const auto *cryptoStarted = yurn::test::beforeAllTests(yurn::Crypto::start);

inline std::string basicLogin(const std::string &user) {
  std::string credentials = user + ":secret";
  std::string encoded(yurn::Base64::encodedSize(credentials.size()), '\0');
  // Cuts the buffer to the length encode() reports, so that no NUL left from the sizing gets into
  // the header: "admin:secret" is 12 bytes and gives 16 characters.
  encoded.resize(yurn::Base64::encode(encoded.data(), credentials.data(), credentials.size()));
  return "Authorization: Basic " + encoded + "\r\n";
}

class StartedApplicationFixture : public testing::TestWithParam<dunnel::test::Dialect>,
                                  public yurn::test::ScratchDir {
 protected:
  void SetUp() override {
    if (!dunnel::test::isConfigured(GetParam())) GTEST_SKIP() << "no database configured";
    ASSERT_TRUE(made());
    database_ = std::make_unique<dunnel::test::SchemaDatabase>(GetParam());
    pool_ = dunnel::test::startedPool(database_->url(), 1, 8);
    char stored[yurn::Crypto::kPasswordSize];
    const std::string secret = yurn::Crypto::shaPassword("secret", stored);
    // Written before the application starts, so it finds these accounts and the feed address from
    // its first query on. User 7 is only updated and so must come with the schema; user 10 is new.
    pool_->getConnectionOrException()->execute(
        "UPDATE users SET password='" + secret +
        "' WHERE id=7;"
        "INSERT INTO users (id, uname, password) VALUES (10, 'viewer', '" +
        secret +
        "');"
        "UPDATE ostrane SET releasefeed='https://127.0.0.1:1/releases.json';");
    realm_ = yurn::Realm::getInstance();
    // The realm gets a pool of its own on the same database and takes ownership of it, apart from
    // the pool_ that the application uses.
    auto realmPool =
        std::make_unique<dunnel::ConnectionPool>(yurn::URL::parse(database_->url().c_str()));
    realmPool->setInitialConnections(1);
    realm_->setDatabase(std::move(realmPool));
    app_ = std::make_unique<Ostrane>(*pool_, *realm_, path());
    app_->start();

    std::filesystem::create_directories(docs());
    engine_ = std::make_unique<yurn::Engine>();
    engine_->setService(std::make_unique<yurn::Service>());
    auto host = std::make_unique<yurn::Host>();
    host->setName("localhost");
    host->setAppBase(path().c_str());
    host_ = engine_->addHost(std::move(host));
    engine_->setDefaultHost(host_);
    auto context = std::make_unique<yurn::Context>();
    yurn::Builtins::install(*context);
    context->setDocBase(docs().c_str());
    context->activateSessionManager();
    root_ = host_->setDefaultContext(std::move(context));
    // The login and constraint objects come from the context's arena, so nothing here deletes
    // them.
    yurn::LoginConfig *login = yurn::LoginConfig::alloc(root_->getArena());
    login->setAuthMethod("BASIC");
    login->setRealmName("Ostrane");
    root_->setLoginConfig(login);
    yurn::SecurityCollection *collection = yurn::SecurityCollection::alloc(root_->getArena());
    collection->addPattern("/*");
    yurn::SecurityConstraint *constraint = yurn::SecurityConstraint::alloc(root_->getArena());
    constraint->addCollection(collection);
    constraint->addAuthRole("*");
    root_->addSecurityConstraint(constraint);
    addServlets(*root_);
    yurn::HttpConnector *connector =
        engine_->getService()->addConnector(std::make_unique<yurn::HttpConnector>());
    // Port 0 lets the system pick a free port, which is known only once the engine has started;
    // hence getLocalPort() comes after start().
    connector->setPort(0);
    connector->setBindAddress("127.0.0.1");
    engine_->start();
    port_ = connector->getLocalPort();
    ASSERT_GT(port_, 0);
    ASSERT_TRUE(yurn::test::startReactorLoop(loop_));
  }

  // GoogleTest calls this even when SetUp() skipped or failed half-way, so engine_ and app_ may be
  // null. The loop stops first, so that it no longer runs while the engine and the application are
  // destroyed.
  void TearDown() override {
    yurn::test::stopReactorLoop(loop_);
    if (engine_) engine_->stop();
    engine_.reset();
    yurn::Reactor::free();
    if (app_) app_->stop();
    app_.reset();
    yurn::Realm::free();
  }

  // Called from SetUp() when app_ is already started but the engine is not, so port_ is still 0
  // here.
  virtual void addServlets(yurn::Context &root) = 0;

  std::string docs() { return path("docs"); }

  // extra follows the login line directly, so it must be whole header lines, each ending in CRLF.
  Reply get(const std::string &user, const std::string &path, const std::string &extra = "") {
    return yurn::test::ask(port_, "GET", path, basicLogin(user) + extra);
  }
  Reply post(const std::string &user, const std::string &path, const std::string &form) {
    return yurn::test::ask(port_, "POST", path,
                           basicLogin(user) + "Content-Type: application/x-www-form-urlencoded\r\n",
                           form);
  }

  // One column of a one-row settings table, as text.
  std::string column(const std::string &table, const std::string &name) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &row = con->executeQuery("SELECT " + name + " FROM " + table + ";");
    EXPECT_TRUE(row.next());
    return std::to_string(row.getInt(1));
  }

  // Members are destroyed in reverse order, so pool_ goes before the database it connects to.
  std::unique_ptr<dunnel::test::SchemaDatabase> database_;
  std::unique_ptr<dunnel::ConnectionPool> pool_;
  yurn::Realm *realm_ = nullptr;
  std::unique_ptr<Ostrane> app_;
  std::unique_ptr<yurn::Engine> engine_;
  // host_ and root_ are borrowed from the engine and dangle once engine_ is reset.
  yurn::Host *host_ = nullptr;
  yurn::Context *root_ = nullptr;
  int port_ = 0;
  std::thread loop_;
};

}  // namespace ostrane::test
