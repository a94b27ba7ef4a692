/*
 * Builds the whole path of a request for a servlet test and takes it down again. SetUp() starts
 * from the cached model, adds the access manager and the runner, then an engine with one host and
 * a root context that the derived class fills with servlets, and last a connector served by a
 * reactor loop on its own thread. Tests then send real HTTP requests through get() and post(), and
 * look into the database with text(). TearDown() goes the other way, since the later parts hold
 * references to the earlier ones.
 */
#pragma once
// An administration servlet behind a real connector with Basic login, over
// the cached model of a seeded scratch database: the administrator "admin"
// (id 7, member of the built-in admin role 4) and the plain user "viewer"
// (id 10, in no role) sign in with the password "secret".

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "CacheManagerSupport.hpp"
#include "ConnectionPool.hpp"
#include "ResultSet.hpp"
#include "ServletSupport.hpp"
#include "TestSupport.hpp"
#include "core/AccessManager.hpp"
#include "event/Reactor.hpp"
#include "http/HttpConnector.hpp"
#include "kernel/Context.hpp"
#include "kernel/Engine.hpp"
#include "kernel/Host.hpp"
#include "kernel/LoginConfig.hpp"
#include "kernel/SecurityCollection.hpp"
#include "kernel/SecurityConstraint.hpp"
#include "kernel/Service.hpp"
#include "ostrane/Service.hpp"
#include "server/Builtins.hpp"
#include "system/Base64.hpp"
#include "system/Crypto.hpp"

namespace ostrane::test {

// An inline variable, so the start is registered once however many sources include this header.
// The seed needs it, as it hashes a password.
inline const auto *cryptoStarted = yurn::test::beforeAllTests(yurn::Crypto::start);

inline std::string basicLogin(const std::string &credentials) {
  std::string encoded(yurn::Base64::encodedSize(credentials.size()), '\0');
  // The string is first made as large as encodedSize() asks and then cut to the length really
  // written: "admin:secret" is 12 bytes and gives 16 characters.
  encoded.resize(yurn::Base64::encode(encoded.data(), credentials.data(), credentials.size()));
  return "Authorization: Basic " + encoded + "\r\n";
}

inline const std::string kAdminLogin = basicLogin("admin:secret");
inline const std::string kViewerLogin = basicLogin("viewer:secret");

// The users of every seed, before the test's own rows.
inline std::string adminSeed(const std::string &more) {
  char stored[yurn::Crypto::kPasswordSize];
  // Both users get the same stored form, as they share the password.
  const std::string sha = yurn::Crypto::shaPassword("secret", stored);
  return "UPDATE users SET password='" + sha +
         "' WHERE id=7;"
         "INSERT INTO users (id, uname, password) VALUES (10, 'viewer', '" +
         sha + "');" + more;
}

class AdminServletFixture : public CacheManagerFixture {
 protected:
  explicit AdminServletFixture(const std::string &seed)
      : CacheManagerFixture(adminSeed(seed), 3, {600, 0}) {}

  // The servlet under test, mapped at each of its patterns on root.
  virtual void addServlets(yurn::Context &root) = 0;

  void SetUp() override {
    CacheManagerFixture::SetUp();
    // A skip or fatal failure in the base returns only from the base's SetUp(), so without this
    // check the code below would go on with members that may not be set.
    if (IsSkipped() || HasFatalFailure()) return;
    access_ = std::make_unique<AccessManager>(*pool_, observable_, manager_->hostGroups(),
                                              manager_->users());
    runner_ = std::make_unique<Service>(*access_, *pool_);
    engine_ = std::make_unique<yurn::Engine>();
    engine_->setService(std::make_unique<yurn::Service>());
    auto made = std::make_unique<yurn::Host>();
    made->setName("localhost");
    made->setAppBase(path().c_str());
    yurn::Host *host = engine_->addHost(std::move(made));
    engine_->setDefaultHost(host);
    auto context = std::make_unique<yurn::Context>();
    yurn::Builtins::install(*context);
    context->setDocBase(path().c_str());
    yurn::Context *root = host->setDefaultContext(std::move(context));
    // Called from SetUp() and not from the constructor, where the derived class's override could
    // not be reached yet.
    addServlets(*root);
    // This and the two constraint objects come from the context's arena, so nothing here deletes
    // them.
    yurn::LoginConfig *login = yurn::LoginConfig::alloc(root->getArena());
    login->setAuthMethod("BASIC");
    login->setRealmName("Ostrane");
    root->setLoginConfig(login);
    yurn::SecurityCollection *collection = yurn::SecurityCollection::alloc(root->getArena());
    collection->addPattern("/admin/*");
    collection->addPattern("/api/*");
    yurn::SecurityConstraint *constraint = yurn::SecurityConstraint::alloc(root->getArena());
    constraint->addCollection(collection);
    constraint->addAuthRole("*");
    root->addSecurityConstraint(constraint);
    yurn::HttpConnector *connector =
        engine_->getService()->addConnector(std::make_unique<yurn::HttpConnector>());
    // Port 0 lets the system pick a free one. The number is known only once the engine has
    // started, which is why it is read after start().
    connector->setPort(0);
    connector->setBindAddress("127.0.0.1");
    engine_->start();
    port_ = connector->getLocalPort();
    ASSERT_GT(port_, 0);
    ASSERT_TRUE(yurn::test::startReactorLoop(loop_));
  }

  void TearDown() override {
    // The loop stops first, so that no request is being served while the engine goes down.
    // TearDown() also runs after a SetUp() that returned early, hence the test for a null engine.
    yurn::test::stopReactorLoop(loop_);
    if (engine_) engine_->stop();
    engine_.reset();
    yurn::Reactor::free();
    runner_.reset();
    access_.reset();
    CacheManagerFixture::TearDown();
  }

  // as holds whole header lines with their line ends; an empty text sends no login.
  yurn::test::Reply get(const std::string &path, const std::string &as = kAdminLogin) {
    return yurn::test::ask(port_, "GET", path, as);
  }

  // A form post of body ("a=1&b=2").
  yurn::test::Reply post(const std::string &path, const std::string &body,
                         const std::string &as = kAdminLogin) {
    return yurn::test::ask(port_, "POST", path,
                           as + "Content-Type: application/x-www-form-urlencoded\r\n", body);
  }

  // The single text a query on a fresh connection gives, "NULL" for none.
  std::string text(const std::string &query) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &rows = con->executeQuery(query);
    if (!rows.next()) return "<no row>";
    std::optional<std::string_view> value = rows.getString(1);
    // Copied into a string, because the view must not outlive the connection it was read from. A
    // missing row gives "<no row>", so it can be told from a NULL.
    return value ? std::string(*value) : "NULL";
  }

  std::unique_ptr<AccessManager> access_;
  std::unique_ptr<Service> runner_;
  std::unique_ptr<yurn::Engine> engine_;
  int port_ = 0;
  std::thread loop_;
};

}  // namespace ostrane::test
