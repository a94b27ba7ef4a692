#pragma once
// The alert manager over a scratch database with its message formats loaded,
// and fake clients: a FakeServer decides what its clients accept and records
// what they delivered; each client built from it counts as one generation,
// so a test sees which client sent a message and whether a client was used
// without being opened. The clock is now_, moved by the test.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DatabaseSupport.hpp"
#include "core/AlertManager.hpp"
#include "core/Message.hpp"
#include "core/MessageFormatObject.hpp"
#include "core/Sequence.hpp"
#include "core/Transport.hpp"
#include "exceptions/Exception.hpp"
#include "util/Observable.hpp"

namespace ostrane::test {

struct Delivery {
  int type;
  std::string subject;
  std::vector<std::string> recipients;
  std::string from;
  int generation;  // of the client that sent it
  int batch;       // its closes before the send
};

class FakeServer {
 public:
  explicit FakeServer(int type) : type_(type) {}

  std::atomic<bool> hasReceiver{true};
  std::atomic<bool> accepting{true};
  // open() raises IOException "connection refused" while set.
  std::atomic<bool> refusing{false};
  // Building a client raises AssertException while set.
  std::atomic<bool> failingBuild{false};
  // send() serves the first recipient of a message of several, takes it off
  // the message and then raises IOException "stream broke", while set.
  std::atomic<bool> breakingAfterFirst{false};
  // When 0 or above: once that many messages are delivered, the next send()
  // holds until release() and then refuses its message ("451 stalled"), as
  // a server that stops answering in the middle of a batch.
  std::atomic<int> stallAfter{-1};

  // Waits until a send() holds; false after a minute.
  bool awaitStall() {
    std::unique_lock lock(mutex_);
    return stallChanged_.wait_for(lock, std::chrono::minutes(1), [this] { return stalled_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    stallChanged_.notify_all();
  }

  Transport::Factory factory() {
    return [this](dunnel::Connection &) -> std::unique_ptr<Transport> {
      if (failingBuild) THROW(yurn::AssertException, "cannot read the servers");
      return std::make_unique<Client>(*this, ++generations_);
    };
  }

  std::vector<Delivery> deliveries() {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }
  std::size_t delivered() {
    std::lock_guard lock(mutex_);
    return deliveries_.size();
  }
  int attempts() const { return attempts_; }
  int generations() const { return generations_; }
  // Sends on a client not opened since its last close (as a client swapped
  // in during a batch would be), or of the wrong type.
  int misuses() const { return misuses_; }
  int live() const { return live_; }

 private:
  class Client : public Transport {
   public:
    Client(FakeServer &server, int generation) : server_(server), generation_(generation) {
      server_.live_++;
    }
    ~Client() override { server_.live_--; }
    bool hasReceiver() const override { return server_.hasReceiver; }
    void open() override {
      if (server_.refusing) THROW(yurn::IOException, "connection refused");
      open_ = true;
    }
    bool send(Message &message) override {
      server_.attempts_++;
      if (!open_) server_.misuses_++;
      if (message.type() != server_.type_) server_.misuses_++;
      if (!server_.accepting) {
        message.setError("451 try again later");
        return false;
      }
      std::unique_lock lock(server_.mutex_);
      if (server_.stallAfter >= 0 &&
          server_.deliveries_.size() == static_cast<std::size_t>(server_.stallAfter.load())) {
        server_.stalled_ = true;
        server_.stallChanged_.notify_all();
        server_.stallChanged_.wait(lock, [this] { return server_.released_; });
        message.setError("451 stalled");
        return false;
      }
      if (server_.breakingAfterFirst && message.recipients().size() > 1) {
        const std::vector<std::string> first = {message.recipients().front()};
        server_.deliveries_.push_back({message.type(), message.subject(), first,
                                       message.fromAddress(), generation_, closes_});
        message.removeRecipients(first);
        THROW(yurn::IOException, "stream broke");
      }
      server_.deliveries_.push_back({message.type(), message.subject(), message.recipients(),
                                     message.fromAddress(), generation_, closes_});
      return true;
    }
    void close() noexcept override {
      if (open_) closes_++;
      open_ = false;
    }

   private:
    FakeServer &server_;
    const int generation_;
    bool open_ = false;
    int closes_ = 0;
  };

  const int type_;
  std::mutex mutex_;
  // Guarded by mutex_, as the stall.
  std::vector<Delivery> deliveries_;
  std::condition_variable stallChanged_;
  bool stalled_ = false;
  bool released_ = false;
  std::atomic<int> attempts_{0};
  std::atomic<int> generations_{0};
  std::atomic<int> misuses_{0};
  std::atomic<int> live_{0};
};

// The message formats of a scratch database, loaded as the server loads them.
struct LoadedFormats {
  explicit LoadedFormats(dunnel::ConnectionPool &pool) : formats(cache, pool, sequence) {
    sequence.init(pool);
    formats.onload(*pool.getConnectionOrException());
  }
  Sequence sequence;
  MessageFormats::Cache cache{2};
  MessageFormats formats;
};

// Prepares message and stores it in a transaction of its own, as the server
// does before queueing it.
inline void persist(AlertManager &manager, Message &message, dunnel::ConnectionPool &pool) {
  manager.prepare(message);
  dunnel::PooledConnection con = pool.getConnectionOrException();
  con->beginTransaction();
  manager.persist(message, *con);
  con->commit();
}

// The first column of the query's first row; -1 without rows.
inline long long firstNumber(dunnel::ConnectionPool &pool, const std::string &query) {
  dunnel::PooledConnection con = pool.getConnectionOrException();
  dunnel::ResultSet &r = con->executeQuery(query);
  return r.next() ? r.getLLong(1) : -1;
}

// Moves the clock to the deferred message's next retry and transmits; the
// message's retries then.
inline int retryWhenDue(AlertManager &manager, std::atomic<std::int64_t> &now) {
  std::int64_t due = 0;
  manager.mapDeferred([&](const Message &m) { due = m.nextRetry(); });
  now = due;
  manager.transmit();
  int retries = 0;
  manager.mapDeferred([&](const Message &m) { retries = m.retries(); });
  return retries;
}

class AlertManagerFixture : public testing::TestWithParam<dunnel::test::Dialect> {
 protected:
  void SetUp() override {
    if (!dunnel::test::isConfigured(GetParam())) GTEST_SKIP() << "no database configured";
    database_ = std::make_unique<dunnel::test::SchemaDatabase>(GetParam());
    pool_ = dunnel::test::startedPool(database_->url(), 1, 6);
    sequence_.init(*pool_);
    formats_ = std::make_unique<MessageFormats>(cache_, *pool_, sequence_);
    formats_->onload(*pool_->getConnectionOrException());
  }

  void TearDown() override { manager_.reset(); }

  void execute(const std::string &sql) { pool_->getConnectionOrException()->execute(sql); }

  // A manager over the two servers, settings read now; not started.
  AlertManager &build() {
    manager_.reset();
    manager_ =
        std::make_unique<AlertManager>(*pool_, observable_, *formats_, sequence_, mail_.factory(),
                                       instant_.factory(), [this] { return now_.load(); });
    return *manager_;
  }

  // A ready message of type to recipients, handed to the manager.
  void queue(int type, const std::string &subject, std::vector<std::string> recipients) {
    std::unique_ptr<Message> m = manager_->createMessage(type);
    m->setFromAddress("ostrane@example.com");
    m->setSubject(subject);
    m->setBody("body of " + subject);
    for (const std::string &r : recipients) m->addRecipient(r);
    manager_->add(std::move(m));
  }

  long long count(const std::string &table) {
    return firstNumber(*pool_, "SELECT count(*) FROM " + table);
  }

  std::vector<std::string> subjects(FakeServer &server) {
    std::vector<std::string> all;
    for (const Delivery &d : server.deliveries()) all.push_back(d.subject);
    return all;
  }

  std::unique_ptr<dunnel::test::SchemaDatabase> database_;
  std::unique_ptr<dunnel::ConnectionPool> pool_;
  Sequence sequence_;
  MessageFormats::Cache cache_{2};
  std::unique_ptr<MessageFormats> formats_;
  yurn::Observable observable_;
  FakeServer mail_{Message::kMail};
  FakeServer instant_{Message::kInstant};
  std::atomic<std::int64_t> now_{1'700'000'000};
  std::unique_ptr<AlertManager> manager_;
};

}  // namespace ostrane::test
