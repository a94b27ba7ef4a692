#pragma once
// The settings of alert messages, for administrators ("Permission denied"
// otherwise), dispatched on the end of the request path ignoring case:
//   GET  ".../list"    {"format":{"sendername","senderaddress",
//                      "subjectsingle","subjectmulti","txtheader","txtbody",
//                      "txtfooter","htmlheader","htmlbody","htmlfooter",
//                      "contenttype","maxsize","maxevents"},"queue":
//                      {"flushinterval"}}: the texts of the alert format, the
//                      size and event limits of one message and the seconds
//                      between flushes as the rule manager holds them;
//   POST ".../update"  checks "contenttype" (0 both parts, 1 text, 2 HTML),
//                      "flushinterval" and "maxevents" (0 or more), and
//                      "senderaddress" (required; a mail address, or any text
//                      holding "$HOST"), then stores the queue settings, gives
//                      the alert, test and over-limit formats the sender
//                      ("sendername", "senderaddress", "$HOST" kept) with the
//                      posted content type and default flag for the alert
//                      format and text only, not default, for the other two,
//                      tells "message settings change" and answers
//                      {"status":2,"description":"OK"};
//   anything else      404 "No such service".
// Failures answer {"error":"..."}. Nothing is written when a check fails;
// the queue settings and each format are separate transactions, and the
// change is told only when all were written.
//
// Threads: connector workers, any number at once; no state of its own.

#include <cstdint>
#include <string_view>

#include "kernel/Servlet.hpp"

namespace yurn {
class Observable;
}

namespace ostrane {

class MessageFormats;
class RuleManager;
class Service;
struct ServiceContext;

class AlertMessagesServlet final : public yurn::Servlet {
 public:
  // Requests run through runner, which tells administrators; formats
  // holds the message formats, rules the queue settings in effect, and the
  // change is told on observable. All must outlive the servlet.
  AlertMessagesServlet(Service &runner, MessageFormats &formats, RuleManager &rules,
                       yurn::Observable &observable);
  AlertMessagesServlet(const AlertMessagesServlet &) = delete;
  AlertMessagesServlet &operator=(const AlertMessagesServlet &) = delete;

  void doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) override;
  void doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) override;

 private:
  void list(ServiceContext &ctx);
  void update(ServiceContext &ctx);
  void updateFormat(std::int64_t id, std::string_view sendername, std::string_view senderaddress,
                    int contenttype, bool isdefault);

  Service &runner_;
  MessageFormats &formats_;
  RuleManager &rules_;
  yurn::Observable &observable_;
};

}  // namespace ostrane
