#include "core/AlertManager.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "ResultSet.hpp"
#include "SQLException.hpp"
#include "core/Failure.hpp"
#include "core/MessageFormatObject.hpp"
#include "core/Sequence.hpp"
#include "core/String.hpp"
#include "exceptions/Exception.hpp"
#include "io/OutputStream.hpp"
#include "log/Error.hpp"
#include "thread/Thread.hpp"
#include "util/Observable.hpp"

namespace ostrane {

namespace {

const char *typeName(int type) { return type == Message::kMail ? "SMTP" : "XMPP"; }

dunnel::Connection &connectionOf(void *data) {
  ASSERT_MSG(data, "The notification carries no connection");
  return *static_cast<dunnel::Connection *>(data);
}

void mailObserver(void *manager, void *data) {
  static_cast<AlertManager *>(manager)->rebuild(Message::kMail, connectionOf(data));
}

void instantObserver(void *manager, void *data) {
  static_cast<AlertManager *>(manager)->rebuild(Message::kInstant, connectionOf(data));
}

void senderObserver(void *manager, void *data) {
  static_cast<AlertManager *>(manager)->updateSender(connectionOf(data));
}

// A row held elsewhere costs what is left of the bound. SQLite's one lock is
// also taken by the server's own writers, which its busy time-out waits for.
void boundLockWait(dunnel::Connection &con, std::chrono::steady_clock::time_point deadline) {
  if (con.locksRows())
    con.setLockWait(std::max(std::chrono::milliseconds(1),
                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now())));
}

}  // namespace

AlertManager::AlertManager(dunnel::ConnectionPool &database, yurn::Observable &observable,
                           MessageFormats &formats, Sequence &sequence, Transport::Factory mail,
                           Transport::Factory instant, Clock now, StopWait stopWait)
    : database_(database),
      observable_(observable),
      formats_(formats),
      sequence_(sequence),
      mailFactory_(std::move(mail)),
      instantFactory_(std::move(instant)),
      now_(now ? std::move(now) : Clock(defaultClock)),
      stopWait_(stopWait ? std::move(stopWait) : StopWait([] { return kStopBound; })) {
  ASSERT_MSG(mailFactory_ && instantFactory_, "Alert Manager: a client factory is missing");
  dunnel::PooledConnection con = database_.getConnection();
  ASSERT_MSG(con, "Alert Manager: cannot start -- no db connection available");
  mail_ = mailFactory_(*con);
  instant_ = instantFactory_(*con);
  ASSERT_MSG(mail_ && instant_, "Alert Manager: a client factory made no client");
  mail_->setCutOff(&cutOff_);
  instant_->setCutOff(&cutOff_);
  mailReceiver_ = mail_->hasReceiver();
  instantReceiver_ = instant_->hasReceiver();
  readSettings(*con);
}

AlertManager::~AlertManager() {
  try {
    stop();
  } catch (...) {
    Failure f = Failure::current();
    yurn::Error::error("Alert Manager: %s: %s -- when stopping\n", f.name.c_str(),
                       f.message.c_str());
  }
}

void AlertManager::readSettings(dunnel::Connection &con) {
  dunnel::ResultSet &r = con.executeQuery(
      "SELECT deferredsize, retry, minbackoff, maxbackoff, flush FROM messagequeue;");
  if (!r.next()) return;
  settings_.deferredSize = r.getInt(1);
  settings_.retry = r.getInt(2);
  settings_.minBackoff = r.getInt(3);
  settings_.maxBackoff = r.getInt(4);
  // A flush of 0 would make the thread spin.
  settings_.flush = std::max(1, r.getInt(5));
}

void AlertManager::start() {
  ASSERT_MSG(!started_, "Alert Manager: started twice");
  {
    dunnel::PooledConnection con = database_.getConnection();
    if (con)
      load(*con);
    else
      yurn::Error::error(
          "Alert Manager: cannot load message queue -- no db connection available\n");
  }
  {
    std::lock_guard lock(alarmMutex_);
    stopping_ = false;
  }
  cutOff_.clear();
  thread_ = std::thread([this, tls = yurn::Thread::SSLClientConfig] {
    yurn::Thread::SSLClientConfig = tls;
    yurn::Thread::runGuarded([this] { run(); });
  });
  started_ = true;
  try {
    observable_.addObserver(this, kMailServerChangeTopic, mailObserver);
    observable_.addObserver(this, kJabberServerChangeTopic, instantObserver);
    observable_.addObserver(this, kMessageSettingsChangeTopic, senderObserver);
  } catch (...) {
    stop();
    throw;
  }
}

void AlertManager::stop() {
  if (!started_) return;
  started_ = false;
  observable_.removeObserver(this);
  yurn::Error::debug("Stopping Alert Manager Transmit thread...\n");
  // A mail server that takes the connection and never answers would hold
  // the stop for its reply time-out: the session ends where the stop's bound
  // does, and so do the writes of what is left unsent.
  const auto deadline = std::chrono::steady_clock::now() + stopWait_();
  cutOff_.set(deadline);
  {
    std::lock_guard lock(alarmMutex_);
    stopping_ = true;
  }
  alarm_.notify_all();
  thread_.join();
  std::string failure;
  if (hasFinished() && !writeFinished(deadline, &failure)) {
    std::lock_guard lock(finishedMutex_);
    yurn::Error::error(
        "Alert Manager: %zu delivered messages stay in the stored queue, and the next start sends "
        "them again -- %s\n",
        finished_.size() + served_.size(), failure.c_str());
  }
  store(deadline);
}

std::unique_ptr<Message> AlertManager::createMessage(int type) {
  if (type == Message::kMail) {
    if (!mailReceiver_)
      THROW(yurn::IOException, "No Mail Servers defined -- cannot create message");
  } else if (type == Message::kInstant) {
    if (!instantReceiver_)
      THROW(yurn::IOException, "No XMPP server defined -- cannot create message");
  }
  auto message = std::make_unique<Message>(type);
  message->backoff_ = initialBackoff();
  return message;
}

int AlertManager::initialBackoff() const noexcept {
  return settings_.minBackoff > 0 ? settings_.minBackoff / 2 : 1;
}

void AlertManager::prepare(Message &message) {
  ASSERT_MSG(!message.recipients().empty(), "Recipient address is missing");
  ASSERT_MSG(!message.fromAddress().empty(), "Sender address is missing");
  if (message.created_ == 0) message.created_ = now_();
}

void AlertManager::persist(Message &message, dunnel::Connection &con) {
  MessageStore::insert(con, sequence_, message);
}

void AlertManager::add(std::unique_ptr<Message> message) {
  ASSERT_MSG(message, "The message is missing");
  prepare(*message);
  std::lock_guard lock(pipelineMutex_);
  pipeline_.push_back(std::move(message));
}

void AlertManager::wakeup() {
  {
    std::lock_guard lock(alarmMutex_);
    alarmed_ = true;
  }
  alarm_.notify_all();
}

void AlertManager::send(Message &message) {
  ASSERT_MSG(!message.fromAddress().empty(), "Sender address is missing");
  ASSERT_MSG(!message.recipients().empty(), "Recipient address is missing");
  if (message.created_ == 0) message.created_ = now_();
  std::lock_guard lock(clientMutex_);
  Transport &transport = message.type() == Message::kMail ? *mail_ : *instant_;
  try {
    transport.open();
    if (!transport.send(message) && message.error().empty())
      message.setError("The message was not accepted");
  } catch (...) {
    message.setError(Failure::current().message);
  }
  transport.close();
}

void AlertManager::run() {
  yurn::Error::debug("Starting Alert Manager transmit thread\n");
  std::unique_lock alarmLock(alarmMutex_);
  while (!stopping_) {
    // Deletes the database could not take are tried again each second.
    alarmLock.unlock();
    const int wait = hasFinished() ? 1 : settings_.flush;
    alarmLock.lock();
    alarm_.wait_for(alarmLock, std::chrono::seconds(wait),
                    [this] { return alarmed_ || stopping_; });
    if (stopping_) break;
    alarmed_ = false;
    alarmLock.unlock();
    transmit();
    alarmLock.lock();
  }
  yurn::Error::debug("Transmit thread stopped\n");
}

bool AlertManager::stopRequested() {
  std::lock_guard lock(alarmMutex_);
  return stopping_;
}

void AlertManager::transmit() {
  std::lock_guard lock(mutex_);
  pass();
}

void AlertManager::pass() {
  std::int64_t now = now_();
  Messages batch;
  {
    std::lock_guard lock(pipelineMutex_);
    batch.swap(pipeline_);
  }
  {
    std::lock_guard lock(deferredMutex_);
    for (auto i = deferred_.begin(); i != deferred_.end();) {
      Message &message = **i;
      if (flushAll_) {
        message.retries_ = 0;
        message.nextRetry_ = now;
        message.backoff_ = initialBackoff();
      } else if (message.nextRetry_ > now) {
        ++i;
        continue;
      }
      batch.push_back(std::move(*i));
      i = deferred_.erase(i);
    }
    flushAll_ = false;
    if (!batch.empty()) lastError_.clear();
  }
  // Deletes left by an outage first; while they still fail, this batch's
  // are only noted, so that an unreachable database costs one try a pass.
  bool writing = !hasFinished() || writeFinished();
  if (batch.empty()) return;
  while (!batch.empty() && !stopRequested()) {
    std::unique_ptr<Message> message = std::move(batch.front());
    batch.pop_front();
    const std::vector<std::string> recipients = message->recipients();
    const std::string error = message->error();
    bool sent = false;
    {
      std::lock_guard lock(clientMutex_);
      Transport &transport = message->type() == Message::kMail ? *mail_ : *instant_;
      try {
        transport.open();
        sent = transport.send(*message);
      } catch (...) {
        Failure f = Failure::current();
        if (cutOff_.passed()) {
          yurn::Error::info("Alert Manager: %s session ended by the stop -- %s\n",
                            typeName(message->type()), f.message.c_str());
        } else {
          message->setError(f.message);
          {
            std::lock_guard errorLock(deferredMutex_);
            lastError_ = f.message;
          }
          yurn::Error::error("Alert Manager: %s: %s\n", f.name.c_str(), f.message.c_str());
        }
      }
    }
    // The stored rows follow each outcome at once, not the end of the
    // batch: a crash in the middle of it sends again at most the message it
    // was sending. Served ones taken off, also by a send that failed later
    // on, are never sent to again.
    const std::int64_t id = message->id_;
    if (id && message->recipients().size() < recipients.size()) {
      std::vector<std::string> served;
      for (const std::string &recipient : recipients)
        if (!message->hasRecipient(recipient)) served.push_back(recipient);
      writing = forgetServed(id, served, writing);
    }
    if (!sent && cutOff_.passed()) {
      // The stop cut its session short: no failure of the server's.
      message->setError(error);
      batch.push_front(std::move(message));
      break;
    }
    if (sent) {
      yurn::Error::debug("Alert Manager: %s message sent\n", typeName(message->type()));
      if (id) writing = forget({id}, writing);
      continue;
    }
    if (handleFailed(std::move(message), now) && id) writing = forget({id}, writing);
  }
  {
    std::lock_guard lock(clientMutex_);
    mail_->close();
    instant_->close();
  }
  // Left by a stop: kept as they were, and stored.
  std::lock_guard lock(deferredMutex_);
  for (std::unique_ptr<Message> &message : batch) deferred_.push_back(std::move(message));
}

bool AlertManager::handleFailed(std::unique_ptr<Message> message, std::int64_t now) {
  std::lock_guard lock(deferredMutex_);
  if (settings_.deferredSize >= 0 &&
      deferred_.size() > static_cast<std::size_t>(settings_.deferredSize)) {
    yurn::Error::warn("Dropping message - deferred message queue too large (current size = %zu)\n",
                      deferred_.size());
  } else if (settings_.retry >= 0 && message->retries_ > settings_.retry) {
    yurn::Error::warn("Dropping message - too many retries (tried %d times)\n", message->retries_);
  } else {
    if (settings_.maxBackoff > 0 && message->backoff_ < settings_.maxBackoff)
      message->backoff_ = std::min(2 * message->backoff_, settings_.maxBackoff);
    message->retries_++;
    message->nextRetry_ = now + message->backoff_;
    deferred_.push_back(std::move(message));
    return false;
  }
  return true;
}

bool AlertManager::forgetServed(std::int64_t id, const std::vector<std::string> &served,
                                bool write) {
  if (served.empty()) return write;
  {
    std::lock_guard lock(finishedMutex_);
    if (!finished_.contains(id)) {
      std::vector<std::string> &noted = served_[id];
      noted.insert(noted.end(), served.begin(), served.end());
    }
  }
  return write && writeFinished();
}

bool AlertManager::forget(const std::vector<std::int64_t> &finished, bool write) {
  if (finished.empty()) return write;
  {
    std::lock_guard lock(finishedMutex_);
    for (std::int64_t id : finished) {
      finished_.insert(id);
      // The message's rows go whole.
      served_.erase(id);
    }
  }
  return write && writeFinished();
}

bool AlertManager::hasFinished() {
  std::lock_guard lock(finishedMutex_);
  return !finished_.empty() || !served_.empty();
}

std::size_t AlertManager::finishedStored() {
  std::lock_guard lock(finishedMutex_);
  return finished_.size() + served_.size();
}

bool AlertManager::writeFinished(std::optional<std::chrono::steady_clock::time_point> deadline,
                                 std::string *failure) {
  std::vector<std::int64_t> ids;
  std::vector<std::pair<std::int64_t, std::vector<std::string>>> served;
  {
    std::lock_guard lock(finishedMutex_);
    ids.assign(finished_.begin(), finished_.end());
    served.assign(served_.begin(), served_.end());
  }
  if (ids.empty() && served.empty()) return true;
  auto failed = [&](const std::string &what) {
    if (failure) {
      *failure = what;
      return false;
    }
    std::lock_guard lock(finishedMutex_);
    if (!std::exchange(finishedFailing_, true))
      yurn::Error::error(
          "Alert Manager: %s -- the stored rows of %zu sent messages are kept in memory and "
          "removed once the database is back\n",
          what.c_str(), finished_.size() + served_.size());
    return false;
  };
  dunnel::PooledConnection con = database_.getConnection();
  if (!con) return failed("database connection not available");
  try {
    // Outside the stop too a row held elsewhere costs one bound, not the
    // database's own wait (none on PostgreSQL): the transmit thread would
    // hold back every mail after it. What is refused stays noted for a
    // later pass, which tries it without a wait where rows are held one by
    // one, so that a long hold costs the mails after it that bound once,
    // not at every pass.
    bool refused = false;
    {
      std::lock_guard lock(finishedMutex_);
      refused = finishedFailing_;
    }
    if (!deadline && refused && con->locksRows())
      con->setLockWait(std::chrono::milliseconds(1));
    else
      boundLockWait(*con, deadline.value_or(std::chrono::steady_clock::now() + stopWait_()));
    MessageStore::removeAll(*con, ids, served);
  } catch (...) {
    Failure f = Failure::current();
    // The rows of every other mail go one by one, so that a crash or a stop
    // during a hold of one row sends again only that row's mail. At the
    // stop too: each is refused at once while held, and fails at once once
    // the database has not answered.
    if (con->locksRows()) removeEach(*con, ids, served);
    return failed(f.name + ": " + f.message);
  }
  std::lock_guard lock(finishedMutex_);
  forgetRemoved(ids, served);
  if (std::exchange(finishedFailing_, false))
    yurn::Error::info("Alert Manager: the stored rows of sent messages are removed\n");
  return finished_.empty() && served_.empty();
}

void AlertManager::removeEach(
    dunnel::Connection &con, const std::vector<std::int64_t> &ids,
    const std::vector<std::pair<std::int64_t, std::vector<std::string>>> &served) {
  std::vector<std::int64_t> removed;
  std::vector<std::pair<std::int64_t, std::vector<std::string>>> servedRemoved;
  try {
    // The held row was waited for once: the others need no wait.
    con.setLockWait(std::chrono::milliseconds(1));
    for (std::int64_t id : ids) {
      try {
        MessageStore::removeAll(con, {id}, {});
        removed.push_back(id);
      } catch (const dunnel::SQLException &) {
        // Held, or the database failing: noted for a later pass.
      }
    }
    for (const auto &entry : served) {
      try {
        MessageStore::removeAll(con, {}, {entry});
        servedRemoved.push_back(entry);
      } catch (const dunnel::SQLException &) {
        // Held, or the database failing: noted for a later pass.
      }
    }
  } catch (...) {
    // What is left stays noted for a later pass.
  }
  std::lock_guard lock(finishedMutex_);
  forgetRemoved(removed, servedRemoved);
}

void AlertManager::forgetRemoved(
    const std::vector<std::int64_t> &ids,
    const std::vector<std::pair<std::int64_t, std::vector<std::string>>> &served) {
  for (const auto &[id, recipients] : served) {
    auto noted = served_.find(id);
    // Served recipients noted while this was written wait for the next.
    if (noted != served_.end() && noted->second.size() == recipients.size()) served_.erase(noted);
  }
  for (std::int64_t id : ids) finished_.erase(id);
}

void AlertManager::load(dunnel::Connection &con) {
  yurn::Error::debug("Alert Manager: loading message queue\n");
  std::vector<MessageStore::Row> rows;
  std::string name;
  std::optional<std::string> address;
  try {
    rows = MessageStore::read(con);
    if (rows.empty()) {
      yurn::Error::debug("Alert Manager: %d messages loaded\n", 0);
      return;
    }
    MessageFormats::ReadBorrow format = formats_.getForRead(MessageFormats::kAlert);
    ASSERT_MSG(format, "Message format id=%lld not found", (long long)MessageFormats::kAlert);
    name = format->sendername.value_or("");
    address = formats_.senderAddress(*format);
  } catch (...) {
    Failure f = Failure::current();
    yurn::Error::error("Alert Manager: %s: %s\n", f.name.c_str(), f.message.c_str());
    return;
  }
  std::vector<std::int64_t> unusable;
  int loaded = 0;
  for (MessageStore::Row &row : rows) {
    // Sent while the database was away: its rows are still to go.
    std::vector<std::string> served;
    {
      std::lock_guard lock(finishedMutex_);
      if (finished_.contains(row.id)) continue;
      if (auto noted = served_.find(row.id); noted != served_.end()) served = noted->second;
    }
    try {
      std::unique_ptr<Message> message = createMessage(row.type);
      if (row.contentType) message->setContentType(*row.contentType);
      message->setFromName(name);
      message->setFromAddress(address.value_or(""));
      message->setSubject(row.subject);
      message->body_ = std::move(row.body);
      message->created_ = row.created;
      message->retries_ = row.retries;
      message->id_ = row.id;
      for (const std::string &recipient : row.recipients) {
        if (std::find(served.begin(), served.end(), recipient) != served.end()) continue;
        if (Message::isValidAddress(recipient))
          message->addRecipient(recipient);
        else
          yurn::Error::error("Alert Manager: skipping an invalid recipient of message %lld\n",
                             (long long)row.id);
      }
      if (message->recipients().empty()) {
        yurn::Error::error("Alert Manager: dropping stored message %lld -- no valid recipient\n",
                           (long long)row.id);
        unusable.push_back(row.id);
        continue;
      }
      add(std::move(message));
      loaded++;
    } catch (...) {
      Failure f = Failure::current();
      yurn::Error::error("Alert Manager: %s: %s -- stored message %lld kept for the next start\n",
                         f.name.c_str(), f.message.c_str(), (long long)row.id);
    }
  }
  forget(unusable);
  yurn::Error::debug("Alert Manager: %d messages loaded\n", loaded);
  wakeup();
}

void AlertManager::store(std::chrono::steady_clock::time_point deadline) {
  // The deferred messages are the older ones: they get the lower ids.
  Messages all;
  {
    std::lock_guard lock(deferredMutex_);
    all.swap(deferred_);
  }
  {
    std::lock_guard lock(pipelineMutex_);
    for (std::unique_ptr<Message> &message : pipeline_) all.push_back(std::move(message));
    pipeline_.clear();
  }
  if (all.empty()) return;
  yurn::Error::debug("Storing %zu Alert Manager messages...\n", all.size());
  // The new messages go apart from the rewrites of those stored before: a
  // row of these held elsewhere costs only the rewrites, whose messages keep
  // their earlier rows.
  std::vector<Message *> fresh, stored;
  for (std::unique_ptr<Message> &message : all)
    (message->id_ ? stored : fresh).push_back(message.get());
  std::vector<Message *> failed;
  std::string failure;
  if (dunnel::PooledConnection con = database_.getConnection()) {
    bool waited = false;
    for (const std::vector<Message *> *messages : {&fresh, &stored})
      if (!messages->empty()) keep(*con, *messages, deadline, failed, failure, waited);
  } else {
    failed.insert(failed.end(), fresh.begin(), fresh.end());
    failed.insert(failed.end(), stored.begin(), stored.end());
    failure = "database connection not available";
  }
  // One stored before keeps its earlier rows: it is sent at the next start
  // all the same, with the retries and recipients it had then.
  const auto lost = static_cast<std::size_t>(
      std::count_if(failed.begin(), failed.end(), [](const Message *m) { return m->id_ == 0; }));
  if (!failed.empty())
    yurn::Error::error(
        "Alert Manager: %zu of %zu unsent messages not kept, %zu others left as stored before -- "
        "%s\n",
        lost, all.size(), failed.size() - lost, failure.c_str());
  yurn::Error::debug("%zu messages stored\n", all.size() - failed.size());
}

void AlertManager::keep(dunnel::Connection &con, const std::vector<Message *> &messages,
                        std::chrono::steady_clock::time_point deadline,
                        std::vector<Message *> &failed, std::string &failure, bool &waited) {
  // Past the bound a lock held elsewhere is waited for no more: each
  // further try would wait as long again.
  if (waited) {
    failed.insert(failed.end(), messages.begin(), messages.end());
    return;
  }
  const auto began = std::chrono::steady_clock::now();
  try {
    boundLockWait(con, deadline);
    MessageStore::writeAll(con, sequence_, messages);
    return;
  } catch (...) {
    Failure f = Failure::current();
    if (failure.empty()) failure = f.name + ": " + f.message;
  }
  const auto now = std::chrono::steady_clock::now();
  // A refusal comes at once, so its halves cost little even past the bound;
  // a try that took this long waited for a lock (on SQLite its busy
  // time-out, which the bound does not shorten).
  if (now >= deadline && now - began >= kWaitedTry) waited = true;
  if (messages.size() == 1 || waited) {
    failed.insert(failed.end(), messages.begin(), messages.end());
    return;
  }
  const auto half = messages.begin() + static_cast<std::ptrdiff_t>(messages.size() / 2);
  keep(con, {messages.begin(), half}, deadline, failed, failure, waited);
  keep(con, {half, messages.end()}, deadline, failed, failure, waited);
}

void AlertManager::rebuild(int type, dunnel::Connection &con) {
  ASSERT_MSG(type == Message::kMail || type == Message::kInstant, "Invalid message type '%d'",
             type);
  std::unique_ptr<Transport> client =
      type == Message::kMail ? mailFactory_(con) : instantFactory_(con);
  ASSERT_MSG(client, "Alert Manager: the client factory made no client");
  {
    std::lock_guard lock(mutex_);
    std::lock_guard clientLock(clientMutex_);
    std::unique_ptr<Transport> &current = type == Message::kMail ? mail_ : instant_;
    current->close();
    client->setCutOff(&cutOff_);
    current.swap(client);
    (type == Message::kMail ? mailReceiver_ : instantReceiver_) = current->hasReceiver();
  }
  // client, the old one, goes here: closed, and out of every batch.
}

void AlertManager::updateSender(dunnel::Connection &) {
  std::string name;
  std::optional<std::string> address;
  {
    MessageFormats::ReadBorrow format = formats_.getForRead(MessageFormats::kAlert);
    if (!format) return;
    name = format->sendername.value_or("");
    address = formats_.senderAddress(*format);
  }
  ASSERT_MSG(address && Message::isValidAddress(*address), "Invalid address");
  std::lock_guard lock(deferredMutex_);
  for (std::unique_ptr<Message> &message : deferred_) {
    message->setFromName(name);
    message->setFromAddress(*address);
  }
}

void AlertManager::list(yurn::OutputStream &out) {
  std::string json = listJSON();
  out.write(json.data(), static_cast<std::int64_t>(json.size()));
}

std::string AlertManager::listJSON() {
  std::string json = "{\"records\":[";
  std::lock_guard lock(deferredMutex_);
  bool first = true;
  for (const std::unique_ptr<Message> &message : deferred_) {
    json += first ? "{\"date\":\"" : ",{\"date\":\"";
    first = false;
    json += std::to_string(message->created_);
    json += "\",\"subject\":\"";
    String::appendJSON(json, message->subject());
    json += "\",\"retry\":\"";
    json += std::to_string(message->retries_);
    json += "\",\"nextretry\":\"";
    json += std::to_string(message->nextRetry_);
    json += "\",\"error\":\"";
    String::appendJSON(json, message->error().empty() ? lastError_ : message->error());
    json += "\",\"recipients\":[";
    for (std::size_t i = 0; i < message->recipients().size(); i++) {
      json += i ? ",\"" : "\"";
      String::appendJSON(json, message->recipients()[i]);
      json += '"';
    }
    json += "]}";
  }
  json += "],\"totalRecords\":";
  json += std::to_string(deferred_.size());
  json += '}';
  return json;
}

void AlertManager::purge() {
  Messages purged;
  {
    std::lock_guard lock(deferredMutex_);
    purged.swap(deferred_);
  }
  std::vector<std::int64_t> finished;
  for (const std::unique_ptr<Message> &message : purged)
    if (message->id_) finished.push_back(message->id_);
  forget(finished);
}

void AlertManager::flush() {
  {
    std::lock_guard lock(deferredMutex_);
    flushAll_ = true;
  }
  wakeup();
}

void AlertManager::mapDeferred(const std::function<void(const Message &)> &apply) {
  std::lock_guard lock(deferredMutex_);
  for (const std::unique_ptr<Message> &message : deferred_) apply(*message);
}

std::size_t AlertManager::queued() {
  std::lock_guard lock(pipelineMutex_);
  return pipeline_.size();
}

std::size_t AlertManager::deferred() {
  std::lock_guard lock(deferredMutex_);
  return deferred_.size();
}

std::string AlertManager::lastError() {
  std::lock_guard lock(deferredMutex_);
  return lastError_;
}

std::int64_t AlertManager::defaultClock() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace ostrane
