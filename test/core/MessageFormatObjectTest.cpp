// Message formats on each database: loading the seeded formats, changing,
// saving and deleting them, writing them back and reading the same again;
// "$HOST" stays a template in the stored rows; failures leave the cache as
// it was.

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "DatabaseSupport.hpp"
#include "SQLException.hpp"
#include "core/MessageFormatObject.hpp"
#include "core/Sequence.hpp"
#include "exceptions/Exception.hpp"

namespace ostrane {
namespace {

using dunnel::test::Dialect;

// Runs against a database of its own for each test. The members are destroyed in reverse order, so
// the formats go before the cache, sequence and pool they were built on, and the pool before its
// database.
class MessageFormatObjectTest : public testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once and the test body does not run, so the pointers left
    // null are not used.
    if (!dunnel::test::isConfigured(GetParam())) GTEST_SKIP() << "no database configured";
    database_ = std::make_unique<dunnel::test::SchemaDatabase>(GetParam());
    pool_ = dunnel::test::startedPool(database_->url(), 1, kConnections);
    sequence_.init(*pool_);
    formats_ = std::make_unique<MessageFormats>(*cache_, *pool_, sequence_);
    // The connection is a temporary, held just for this statement, so that the tests start with
    // the whole pool free.
    formats_->onload(*pool_->getConnectionOrException());
  }

  // Writes the cached formats back as the shut-down does, then loads them
  // into a fresh cache, as the next start does.
  void restart() {
    {
      dunnel::PooledConnection con = pool_->getConnectionOrException();
      con->beginTransaction();
      formats_->onunload(*con);
      con->commit();
    }
    EXPECT_EQ(0, cache_->size());
    // The formats were built on the old cache, so they must go before it is replaced. The sequence
    // is kept and not initialised again.
    formats_.reset();
    cache_ = std::make_unique<MessageFormats::Cache>(2);
    formats_ = std::make_unique<MessageFormats>(*cache_, *pool_, sequence_);
    formats_->onload(*pool_->getConnectionOrException());
  }

  // Copies each format, so that a model taken before a restart can still be compared after the
  // cache has been replaced.
  std::map<int64_t, MessageFormatObject> model() {
    std::map<int64_t, MessageFormatObject> all;
    formats_->mapRead([&](const MessageFormatObject &f) { all.emplace(f.id, f); });
    return all;
  }

  // Reads the row itself, past the cache. A missing row gives "no row", a NULL column an empty
  // optional.
  std::optional<std::string> storedSender(int64_t id) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r =
        con->executeQuery("SELECT senderaddress FROM messageformat WHERE id=?;", id);
    if (!r.next()) return "no row";
    std::optional<std::string_view> text = r.getString(1);
    // The text is copied because the view points to data of the result, which must not be used
    // after the connection is given back.
    return text ? std::optional<std::string>(*text) : std::nullopt;
  }

  static constexpr int kConnections = 2;
  std::unique_ptr<dunnel::test::SchemaDatabase> database_;
  std::unique_ptr<dunnel::ConnectionPool> pool_;
  Sequence sequence_;
  std::unique_ptr<MessageFormats::Cache> cache_ = std::make_unique<MessageFormats::Cache>(2);
  std::unique_ptr<MessageFormats> formats_;
};

TEST_P(MessageFormatObjectTest, LoadsChangesAndReadsBackTheSameFormats) {
  std::map<int64_t, MessageFormatObject> loaded = model();
  ASSERT_EQ(3u, loaded.size());
  for (int64_t id : {MessageFormats::kAlert, MessageFormats::kTest, MessageFormats::kOverLimits})
    EXPECT_TRUE(loaded.count(id)) << id;
  // NULL and the empty string are different values and must stay so through loading and saving.
  EXPECT_EQ(std::nullopt, loaded[MessageFormats::kTest].subjectmulti);
  EXPECT_EQ("", loaded[MessageFormats::kTest].txtheader);
  EXPECT_EQ(1, loaded[MessageFormats::kTest].contenttype);
  EXPECT_TRUE(loaded[MessageFormats::kAlert].isdefault);

  {
    MessageFormats::WriteBorrow alert = formats_->getForWrite(MessageFormats::kAlert);
    ASSERT_TRUE(alert);
    alert->subjectsingle = "Alert: $EVENT on $HOST";
    alert->txtheader = std::nullopt;
    alert->contenttype = MessageFormatObject::kHtmlOnly;
    formats_->update(alert);
    // The update consumes the borrow, so the format cannot be changed through it afterwards.
    EXPECT_FALSE(alert);
  }
  auto added = std::make_unique<MessageFormatObject>();
  added->description = "Pager";
  added->senderaddress = "pager@$HOST";
  // Percent sign, both quotes, backslash and newline would come back altered if the text were
  // pasted into the SQL or unescaped on the way.
  added->txtbody = "It's 100% \"quoted\" \\ and 'odd'\n";
  int64_t id = formats_->save(std::move(added));
  EXPECT_GT(id, MessageFormats::kOverLimits);

  std::map<int64_t, MessageFormatObject> changed = model();
  ASSERT_EQ(4u, changed.size());
  restart();
  EXPECT_EQ(changed, model());
  EXPECT_EQ(std::nullopt, model()[MessageFormats::kAlert].txtheader);

  formats_->remove(id);
  EXPECT_FALSE(formats_->getForRead(id));
  // The row is gone right after the remove, without waiting for the write-back at shut-down.
  EXPECT_EQ("no row", storedSender(id));
  restart();
  changed.erase(id);
  EXPECT_EQ(changed, model());
}

TEST_P(MessageFormatObjectTest, HostTemplateStaysInTheStoredSenderAddress) {
  const std::string &host = formats_->hostName();
  ASSERT_FALSE(host.empty()) << "this machine has no name";
  {
    MessageFormats::ReadBorrow alert = formats_->getForRead(MessageFormats::kAlert);
    // The cached object keeps the template as well; the host name is put in when the address is
    // asked for, at each place where "$HOST" stands.
    EXPECT_EQ("ostrane@$HOST", alert->senderaddress);
    EXPECT_EQ("ostrane@" + host, formats_->senderAddress(*alert));
  }
  MessageFormatObject twice;
  twice.senderaddress = "$HOST <a@$HOST>";
  EXPECT_EQ(host + " <a@" + host + ">", formats_->senderAddress(twice));
  EXPECT_EQ(std::nullopt, formats_->senderAddress(MessageFormatObject()));

  {
    MessageFormats::WriteBorrow test = formats_->getForWrite(MessageFormats::kTest);
    test->senderaddress = "alerts@$HOST";
    formats_->update(test);
  }
  // Checked before the restart, so it is the update that wrote the row. After the restart both
  // rows have been through the write-back, which must not store the expanded address.
  EXPECT_EQ("alerts@$HOST", storedSender(MessageFormats::kTest));
  restart();
  EXPECT_EQ("ostrane@$HOST", storedSender(MessageFormats::kAlert));
  EXPECT_EQ("alerts@$HOST", storedSender(MessageFormats::kTest));
  EXPECT_EQ("alerts@$HOST", formats_->getForRead(MessageFormats::kTest)->senderaddress);
}

TEST_P(MessageFormatObjectTest, FailuresLeaveTheCacheAsItWas) {
  {
    // Every connection taken.
    std::vector<dunnel::PooledConnection> held;
    // With every connection held, the calls below fail before they reach the database. The
    // connections return to the pool at the end of the block, as the later steps need them.
    for (int i = 0; i < kConnections; i++) held.push_back(pool_->getConnectionOrException());

    MessageFormats::ReadBorrow alert = formats_->getForRead(MessageFormats::kAlert);
    EXPECT_THROW(formats_->update(alert), dunnel::SQLException);
    // The borrow is consumed even when the update throws; if it were still held, the writer below
    // could not get the format.
    EXPECT_FALSE(alert);
    // Given back: a writer gets it.
    EXPECT_TRUE(formats_->getForWrite(MessageFormats::kAlert));

    EXPECT_THROW(formats_->save(std::make_unique<MessageFormatObject>()), dunnel::SQLException);
    // The three seeded formats are left: the new one must not stay in the cache when its insert
    // failed.
    EXPECT_EQ(3, cache_->size());
    EXPECT_THROW(formats_->remove(MessageFormats::kTest), dunnel::SQLException);
    EXPECT_TRUE(formats_->getForRead(MessageFormats::kTest));
  }
  try {
    formats_->remove(4711);
    ADD_FAILURE() << "removed a format that is not cached";
  } catch (const yurn::ServletException &e) {
    EXPECT_STREQ("Message format not found (id=4711)", e.message());
  }

  // Now a connection is to be had but the statement itself fails, a later point of failure than
  // above. The cache must come through this unchanged too.
  pool_->getConnectionOrException()->execute("DROP TABLE messageformat;");
  EXPECT_THROW(formats_->remove(MessageFormats::kTest), dunnel::SQLException);
  EXPECT_TRUE(formats_->getForRead(MessageFormats::kTest));
  EXPECT_THROW(formats_->save(std::make_unique<MessageFormatObject>()), dunnel::SQLException);
  EXPECT_EQ(3, cache_->size());
}

// Each test runs once per dialect; SetUp skips those without a configured database.
INSTANTIATE_TEST_SUITE_P(Databases, MessageFormatObjectTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
