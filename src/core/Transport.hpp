#pragma once
// What the alert manager needs of a mail or chat client: the servers it was
// built with, one connection per delivery batch, and one message at a time
// over it.
//
// A client is built by a Transport::Factory from the server rows read on a
// database connection, at the manager's start and again on "mailserver
// change" or "jabberserver change"; the manager then drops the old client
// after it was closed. The manager calls, per batch, open() and send() for
// each of its messages of that type, then close() once; a synchronous send
// makes open(), send(), close(). Calls come from one thread at a time, under
// the manager's lock, so a client needs no lock of its own.
//
// States: closed, open (connected and logged in), failed (every server
// failed or none is configured). open() moves closed to open or failed;
// close() moves open or failed to closed.
//
// The manager's stop bounds the client's waits for its server with a
// CutOff: past it, a client that honours it gives up as on a server that
// did not answer.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>

namespace dunnel {
class Connection;
}

namespace ostrane {

class Message;

// A time past which no wait for a server goes on; none until set. Any thread
// may set it while a client waits.
class CutOff {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  void set(TimePoint at) noexcept { at_ = at.time_since_epoch().count(); }
  // None again.
  void clear() noexcept { at_ = std::numeric_limits<TimePoint::rep>::max(); }
  // deadline, or the cut-off when it comes first.
  TimePoint bound(TimePoint deadline) const noexcept {
    return std::min(deadline, TimePoint(TimePoint::duration(at_.load())));
  }
  bool passed() const noexcept {
    return bound(TimePoint::max()) <= std::chrono::steady_clock::now();
  }

 private:
  std::atomic<TimePoint::rep> at_{std::numeric_limits<TimePoint::rep>::max()};
};

class Transport {
 public:
  // A client built from the server rows read on the connection; raises
  // what reading them raises.
  using Factory = std::function<std::unique_ptr<Transport>(dunnel::Connection &con)>;

  virtual ~Transport() = default;

  // Whether at least one server is configured; the manager refuses to make
  // a message of this type without one.
  virtual bool hasReceiver() const = 0;
  // Connects to the first server that accepts, in the configured order.
  // Returns at once when open or failed. Raises IOException when no server
  // was reached, leaving the client failed until close().
  virtual void open() = 0;
  // Sends message over the open connection: true when the server accepted
  // it, or refused it for good (the message is then done with). False at once, the message
  // untouched, when the client is failed or closed. A refusal is recorded with Message::setError();
  // a broken connection may raise IOException. A client that delivers to some recipients and not to
  // others may remove the served ones from the message (Message::removeRecipients) and answer
  // false: the message is then retried for the rest only.
  virtual bool send(Message &message) = 0;
  // Ends an open connection (the peer's answer is not awaited) and clears
  // the failed state. Never throws.
  virtual void close() noexcept = 0;

  // The cut-off of the client's waits for its server (not owned; it must
  // outlive the client); none when null.
  void setCutOff(const CutOff *cutOff) noexcept { cutOff_ = cutOff; }

 protected:
  CutOff::TimePoint bounded(CutOff::TimePoint deadline) const noexcept {
    return cutOff_ ? cutOff_->bound(deadline) : deadline;
  }
  bool cutOff() const noexcept { return cutOff_ && cutOff_->passed(); }

 private:
  const CutOff *cutOff_ = nullptr;
};

}  // namespace ostrane
