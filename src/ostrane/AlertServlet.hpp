#pragma once
// The editor of alert rules, for administrators only. The end of the request
// path (ignoring case) picks the operation:
//   GET  ".../list"         the rules as JSON (the rule manager's answer; "id"
//                           picks one);
//   GET  anything else      the page "/admin/alerts/index.csp";
//   POST "create"           a rule from the posted form: {"id":<new id>};
//   POST "update"           the rule "id" written anew, keeping its active
//                           flag and creation time; empty body;
//   POST "delete"           the rule "id" and all that hangs on it; empty;
//   POST "updateactive"     switches the rule "id" on or off ("active"; off
//                           drops its queued actions); empty body;
//   POST "testmessage"      sends the test message format at once to the
//                           repeated "targets" by mail ("action" 0, 1) or
//                           instant message (2, 3); the outcome as text;
//   POST "testprogram"      runs "program" as an alert program runs, with
//                           example event values and the option text
//                           "environment"; its output (or its error output)
//                           as text, at most 500 lines;
//   POST anything else      404 {"error":"No such service"}.
// The POST words carry no "/" and are tried in that order. Every failure
// answers {"error":"<name>: <message>"} (500, or 400 for "updateactive"
// without an id); a delivery problem of the test message is its text answer.
//
// A rule is written in one transaction on the request's connection, every
// value bound, and the rule manager reloads the rules on "rule change" once
// it is committed; a failure stores nothing and tells nobody.
//
// Threads: connector workers, any number at once; no state of its own. The
// test message holds the test format only while it copies it, and is sent
// on the request's thread between two batches of the alert manager.

#include <string>
#include <string_view>

#include "kernel/Servlet.hpp"

namespace yurn {
class Observable;
}

namespace dunnel {
class Connection;
}

namespace ostrane {

class AlertManager;
class MessageFormats;
class RuleManager;
class Sequence;
class Service;
class Users;
struct ServiceContext;

class AlertServlet final : public yurn::Servlet {
 public:
  static constexpr const char *kPage = "/admin/alerts/index.csp";

  // Requests run through runner, which tells administrators; rules holds
  // the rules and the program time-out, alerts sends the test message in
  // the test format of formats, users are the targets of user actions,
  // observable carries "rule change" and sequence gives row ids. All must
  // outlive the servlet.
  AlertServlet(Service &runner, RuleManager &rules, AlertManager &alerts, MessageFormats &formats,
               Users &users, yurn::Observable &observable, Sequence &sequence);
  AlertServlet(const AlertServlet &) = delete;
  AlertServlet &operator=(const AlertServlet &) = delete;

  void doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) override;
  void doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) override;

 private:
  struct Operation;

  void list(ServiceContext &ctx);
  void create(ServiceContext &ctx);
  void update(ServiceContext &ctx);
  void remove(ServiceContext &ctx);
  void updateActive(ServiceContext &ctx);
  void testMessage(ServiceContext &ctx);
  void testProgram(ServiceContext &ctx);
  // The rule rows and action rows of the form for rule, inside the caller's
  // transaction on con.
  void insertRows(ServiceContext &ctx, dunnel::Connection &con, long long rule);
  // Raises ServletException when target, the value of the form field
  // field, does not suit the action selector.
  void checkTarget(int selector, std::string_view field, const std::string &target);
  // Tells the rule manager, after the commit on con.
  void changed(dunnel::Connection &con);

  Service &runner_;
  RuleManager &rules_;
  AlertManager &alerts_;
  MessageFormats &formats_;
  Users &users_;
  yurn::Observable &observable_;
  Sequence &sequence_;
};

}  // namespace ostrane
