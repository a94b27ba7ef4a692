#pragma once
// The outgoing message queue. Producers (the rule processors) take a new
// message from createMessage(), fill it and hand it over with add(), then
// wakeup() after a batch; a transmit thread sends the ready messages through
// the mail or chat client (Transport), keeps those that failed in a
// deferred list and retries them with a growing back-off within the limits
// of the table "messagequeue". A message that reached some of its
// recipients only is retried for the others, its stored recipient rows
// cut to them, so that none is lost and none gets it twice. send()
// delivers one message at once for the test-message function. The unsent queue is stored at stop()
// and read back at start() (MessageStore), in one transaction within the stop's bound, counted
// from stop(); a producer that must not lose a message to a crash
// stores it with persist() in the transaction that consumes what the message was made from, and a
// stored message keeps its rows until it is sent, dropped or purged. Its rows go as soon as the
// server accepted it, not at the end of the batch: a crash sends again at most the message that
// was being sent.
//
// A delete that cannot be written (the database out of reach, or a row of
// it another session holds longer than the server's lock bound) is kept in
// memory: the ids of messages whose delivery ended and the served
// recipients of those that reached some only. Each pass writes them first,
// and the transmit thread wakes every second while any wait, so they are
// written once the database is back; a start() in the meantime skips them
// when it reads the stored queue. They hold no more than the stored
// messages the manager had in memory when the database went (no message
// can be stored while it is away), an id or a recipient each in place of a
// whole message. The stop writes them within its bound; when
// it cannot, it logs it: those messages are read back at the next start and
// sent again (at least once).
//
// The transmit thread connects out with the TLS settings of the thread that
// called start() (yurn::Thread::SSLClientConfig), so the mail and chat
// servers are verified as that thread's own connections are.
//
// Settings changes reach the manager as notifications carrying the
// connection that committed them: "mailserver change" and "jabberserver
// change" rebuild that client from its table (a failed build keeps the old
// one); "message settings change" gives every deferred message the sender
// of the alert message format.
//
// Locks, in this order: mutex_ (held by the transmit thread for one whole
// batch and by a client swap), then clientMutex_ (held while a client opens,
// sends one message or closes: by the batch, by send() and by the swap),
// then pipelineMutex_, deferredMutex_ or finishedMutex_ (never two), then
// alarmMutex_. So a swap waits for the batch in progress, which ends with
// the old client, while send() waits at most for the message being sent,
// never for the writes of the stored queue between two messages (a send()
// between them closes the batch's connection, which the next message opens
// again). Producers never wait for the network: createMessage(), add() and
// wakeup() take only list locks.
//
// Lifecycle: construct after the message formats are loaded and the
// sequence is seeded; start(); stop() (or the destructor) before the
// caches are unloaded.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Message.hpp"
#include "core/Transport.hpp"

namespace dunnel {
class Connection;
class ConnectionPool;
}  // namespace dunnel

namespace yurn {
class Observable;
class OutputStream;
}  // namespace yurn

namespace ostrane {

class MessageFormats;
class Sequence;

class AlertManager {
 public:
  // Epoch seconds.
  using Clock = std::function<std::int64_t()>;
  // The server's lock bound, which is also its stop's: the longest a
  // delete of the stored queue waits for a row another session holds, and
  // the whole bound of stop(), counted from there, so that the steps of the
  // server's stop before it, which may have spent their own, do not cut
  // short a mail server that answers.
  using StopWait = std::function<std::chrono::milliseconds()>;
  // The bound of a manager given no StopWait.
  static constexpr std::chrono::milliseconds kStopBound{10000};

  static constexpr const char *kMailServerChangeTopic = "mailserver change";
  static constexpr const char *kJabberServerChangeTopic = "jabberserver change";
  static constexpr const char *kMessageSettingsChangeTopic = "message settings change";

  // The limits of the table "messagequeue", read once by the constructor
  // and used as stored, but a flush below 1 second reads 1.
  struct Settings {
    // Failed attempts a message may have before it is dropped; below 0 no
    // limit. A message is attempted at most retry + 2 times.
    int retry = 10;
    // Seconds: a message starts with half of minBackoff (1 when it is 0 or
    // below); the back-off doubles per failure up to maxBackoff, and never
    // grows when maxBackoff is 0 or below.
    int minBackoff = 60;
    int maxBackoff = 3600;
    // Longest wait of the transmit thread between two passes.
    int flush = 5;
    // Largest number of deferred messages kept; below 0 no limit.
    int deferredSize = 1000;
  };

  // Builds the mail and chat clients with mail and instant from the server
  // tables and reads the settings, on one connection of database; messages
  // are stored with ids from sequence and get the sender of the alert
  // format from formats; observable brings the notifications; now gives the
  // time; stopWait gives the server's lock bound.
  // All must outlive the object. Raises AssertException "Alert
  // Manager: cannot start -- no db connection available", the SQLException
  // of a query and what a factory raises.
  AlertManager(dunnel::ConnectionPool &database, yurn::Observable &observable,
               MessageFormats &formats, Sequence &sequence, Transport::Factory mail,
               Transport::Factory instant, Clock now = defaultClock, StopWait stopWait = {});
  // stop(), its failures logged.
  ~AlertManager();
  AlertManager(const AlertManager &) = delete;
  AlertManager &operator=(const AlertManager &) = delete;

  // Reads the stored queue back (each message due at once), starts the
  // transmit thread with the calling thread's TLS settings and observes the
  // three topics. A stored message that cannot be made (no server of its
  // type, no valid recipient, no sender) is logged and keeps its row for the
  // next start; a bad recipient row is skipped and logged. Raises
  // AssertException when started already.
  void start();
  // Stops observing, ends the transmit thread after the message it is
  // sending, and stores every queued message (MessageStore), emptying the
  // queue; a message stored before is written again under its own id, with
  // its retries. Both end within the stop's bound (stopWait, else
  // kStopBound), counted from here: the waits of the session in progress
  // for its server are cut off there, and its message, when not accepted,
  // is kept as it was, its retries and error unchanged, the cut logged as
  // no failure of the server's. The deletes of sent messages'
  // rows still noted go in one transaction, which waits for a row held
  // elsewhere no longer than the bound either; those it could not write are
  // logged, and their messages are sent again after the next start. The new
  // messages are stored in one transaction, the rewrites of those stored
  // before in another, whose statements wait for a row held elsewhere no
  // longer than the bound (on SQLite its own busy time-out); one the
  // database refuses is tried again in halves, so that a refused message
  // costs only itself. Past the bound, a try that waited for a lock ends
  // the tries: its messages and those not tried yet are not kept, and the
  // rewrites are then not tried, their messages keeping their earlier
  // rows. Failures are logged, with how many
  // messages were not kept and how many stored before keep their earlier
  // rows. Nothing when not started.
  void stop();

  // A new, empty message of type, with the type's initial back-off; the
  // caller fills it and hands it to add() or send(), or gives it up by
  // letting it go. Raises IOException
  // "No Mail Servers defined -- cannot create message" or "No XMPP server
  // defined -- cannot create message" without a server of the type, and
  // AssertException "Message type '%d' not supported".
  std::unique_ptr<Message> createMessage(int type);
  // Queues message for the transmit thread, stamping created when it is 0.
  // Raises AssertException "Recipient address is missing" or "Sender
  // address is missing", dropping the message. Does not wake the thread.
  void add(std::unique_ptr<Message> message);
  // For a producer that stores messages with its own database changes:
  // checks and stamps message as add() does, before the producer's
  // transaction begins. Raises AssertException "Recipient address is
  // missing" or "Sender address is missing".
  void prepare(Message &message);
  // Writes a prepared message to the stored queue on con inside the
  // transaction the caller has begun (MessageStore::insert); once that is
  // committed the caller hands the message over with add(), and a crash
  // before it is sent leaves it to the next start(). When the transaction
  // is undone the message is given up instead. Raises the SQLException of a
  // statement.
  void persist(Message &message, dunnel::Connection &con);
  // Starts a pass of the transmit thread now.
  void wakeup();
  // Sends message at once on the caller's thread, between two messages of
  // the transmit thread, stamping created when it is 0. The outcome is left
  // in message.error(): empty when the server accepted it. Raises
  // AssertException "Sender address is missing" or "Recipient address is
  // missing"; nothing else.
  void send(Message &message);

  // Writes the deferred messages as JSON: {"records":[{"date", "subject",
  // "retry", "nextretry", "error" (the message's or the last batch's),
  // "recipients":[...]}, ...],"totalRecords":N}, the numbers as strings.
  void list(yurn::OutputStream &out);
  std::string listJSON();
  // Drops every deferred message, and its stored row.
  void purge();
  // Stored messages whose delivery ended but whose rows could not be
  // deleted yet, and of them those with served recipients still stored.
  std::size_t finishedStored();
  // Makes the next pass send every deferred message at once, with its
  // retries and back-off reset, and starts it.
  void flush();

  // One pass of the transmit thread on the caller's thread: the queued
  // messages and the deferred ones due at now() (all of them after
  // flush()) are sent as one batch; for a caller that drives the clock.
  void transmit();

  // The observers' work, on the notifier's connection. Rebuilds the client
  // of type; raises what the factory raises, keeping the old client.
  void rebuild(int type, dunnel::Connection &con);
  // Gives every deferred message the sender of the alert message format.
  // Raises AssertException "Invalid address" for a bad sender, changing
  // nothing.
  void updateSender(dunnel::Connection &con);

  const Settings &settings() const noexcept { return settings_; }
  // The back-off of a new message.
  int initialBackoff() const noexcept;
  // apply(message) for each deferred message, under the list's lock.
  void mapDeferred(const std::function<void(const Message &)> &apply);
  std::size_t queued();
  std::size_t deferred();
  // The message of the last exception of the last batch; empty when none.
  std::string lastError();

  static std::int64_t defaultClock();

 private:
  using Messages = std::deque<std::unique_ptr<Message>>;

  // After a batch of deletes refused: the rows of each finished message
  // and served recipient one by one, without a wait, forgetting those
  // removed.
  void removeEach(dunnel::Connection &con, const std::vector<std::int64_t> &ids,
                  const std::vector<std::pair<std::int64_t, std::vector<std::string>>> &served);
  // Forgets the finished messages and served recipients whose rows are
  // removed; finishedMutex_ held.
  void forgetRemoved(const std::vector<std::int64_t> &ids,
                     const std::vector<std::pair<std::int64_t, std::vector<std::string>>> &served);
  void readSettings(dunnel::Connection &con);
  void load(dunnel::Connection &con);
  void store(std::chrono::steady_clock::time_point deadline);
  // Writes messages in one transaction on con, and when that fails, each
  // half on its own; those not written are added to failed, the first
  // failure's text left in failure. A try that failed past deadline after
  // waiting (kWaitedTry or more) sets waited, and none is made once it is
  // set.
  void keep(dunnel::Connection &con, const std::vector<Message *> &messages,
            std::chrono::steady_clock::time_point deadline, std::vector<Message *> &failed,
            std::string &failure, bool &waited);
  // A failed try of the store this long waited for a lock: a refusal comes
  // within milliseconds.
  static constexpr std::chrono::milliseconds kWaitedTry{1000};
  void run();
  bool stopRequested();
  // One pass; mutex_ held. The stored rows of each message are settled as
  // soon as its outcome is known: deleted once it is delivered or dropped,
  // its served recipients' rows once it reached some of them only.
  void pass();
  // A failed message into deferred, or dropped: true then.
  bool handleFailed(std::unique_ptr<Message> message, std::int64_t now);
  // Notes the stored rows of delivered or dropped messages for deletion
  // and writes what is noted, unless write is false; true when all noted
  // was written.
  bool forget(const std::vector<std::int64_t> &finished, bool write = true);
  // Notes the stored recipient rows of the served recipients of the
  // message stored under id for deletion, and writes what is noted, unless
  // write is false; true when all noted was written.
  bool forgetServed(std::int64_t id, const std::vector<std::string> &served, bool write = true);
  // Deletes the noted rows in one transaction and forgets those written;
  // true when none is left. A failure is logged once until a write succeeds
  // again. A statement waits for a row held elsewhere at most stopWait_,
  // or until the deadline the stop gives, which takes the failure in
  // failure instead of the log.
  bool writeFinished(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                     std::string *failure = nullptr);
  bool hasFinished();

  dunnel::ConnectionPool &database_;
  yurn::Observable &observable_;
  MessageFormats &formats_;
  Sequence &sequence_;
  const Transport::Factory mailFactory_;
  const Transport::Factory instantFactory_;
  const Clock now_;
  const StopWait stopWait_;
  Settings settings_;
  // Ends the clients' waits at the stop; set by stop(), cleared by start().
  CutOff cutOff_;

  // Serialises batches and client swaps.
  std::mutex mutex_;
  // Serialises the use of the clients; they are replaced under both locks,
  // so either guards reading them.
  std::mutex clientMutex_;
  std::unique_ptr<Transport> mail_;
  std::unique_ptr<Transport> instant_;
  // Whether a client has a server; written under both, read without them.
  std::atomic<bool> mailReceiver_{false};
  std::atomic<bool> instantReceiver_{false};

  // Guards pipeline_: ready messages not yet taken by the transmit thread.
  std::mutex pipelineMutex_;
  Messages pipeline_;
  // Guards deferred_, flushAll_ and lastError_.
  std::mutex deferredMutex_;
  Messages deferred_;
  bool flushAll_ = false;
  std::string lastError_;

  // Guards finished_, served_ and finishedFailing_: the stored rows whose
  // delete is still to be written.
  std::mutex finishedMutex_;
  // Ids of messages delivered or dropped.
  std::set<std::int64_t> finished_;
  // Served recipients of messages still in the queue, by id.
  std::map<std::int64_t, std::vector<std::string>> served_;
  // The last write of them failed (logged once).
  bool finishedFailing_ = false;

  // Guards alarmed_ and stopping_, signalled through alarm_.
  std::mutex alarmMutex_;
  std::condition_variable alarm_;
  bool alarmed_ = false;
  bool stopping_ = false;

  // Written by start() and stop() only.
  std::thread thread_;
  bool started_ = false;
};

}  // namespace ostrane
