/*
 * Serves the alert message settings as two JSON operations. doGet() and doPost() each match the
 * path ending, store a lambda that calls list() or update() in a ServiceContext, and hand that to
 * the runner. list() builds its answer from a read borrow of the alert format and the limits held
 * by the rule manager. update() checks the whole form first, commits the queue settings, passes
 * three formats one after another through updateFormat(), and notifies observers last, so that
 * they find everything stored.
 */
#include "ostrane/AlertMessagesServlet.hpp"

#include <optional>
#include <string>

#include "Connection.hpp"
#include "core/AccessManager.hpp"
#include "core/MessageFormatObject.hpp"
#include "core/RuleManager.hpp"
#include "core/String.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "ostrane/Service.hpp"
#include "util/Observable.hpp"
#include "util/Str.hpp"

namespace ostrane {

namespace {

constexpr int kGzipLevel = 6;
// The longest sender name and address, as a mail header carries them and
// the other forms bound names and addresses.
constexpr int kLongestSender = 255;

// A mail address as the settings page takes it: one "@", a domain of
// letters, digits and hyphens in dotted parts.
constexpr const char *kMailAddress = "^([^@ ]+@){1}([-a-zA-Z0-9]+(\\.)?)+([a-zA-Z]{2,})?$";

// A number field, -1 when absent; one that is no number, an empty value
// included, is refused.
int number(const yurn::HttpRequest &req, std::string_view name) {
  // Each caller refuses a negative result, so the -1 of an absent field fails the same check as a
  // posted negative number, and every number of the form is in effect required.
  std::optional<std::string_view> value = req.getParameter(name);
  return value ? formInt(name, *value) : -1;
}

// Appends one string member with a trailing comma, so another member has to follow it. A missing
// text becomes "" and not null. Only the text is escaped, since the names are constants of list().
void member(std::string &out, const char *name, const std::optional<std::string> &text) {
  yurn::Str::appendf(out, "\"%s\":\"", name);
  if (text) String::appendJSON(out, *text);
  out += "\",";
}

}  // namespace

AlertMessagesServlet::AlertMessagesServlet(Service &runner, MessageFormats &formats,
                                           RuleManager &rules, yurn::Observable &observable)
    : runner_(runner), formats_(formats), rules_(rules), observable_(observable) {}

void AlertMessagesServlet::doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  ServiceContext ctx(request, response);
  // Every path here is JSON, a wrong one included.
  ctx.json = true;
  if (!yurn::Str::endsWithIgnoringCase(request.getRequestURI(), "/list")) {
    Service::sendError(ctx, 404, "No such service\n");
    return;
  }
  ctx.service = [this](ServiceContext &c) { list(c); };
  // list() does not use ctx.connection, so it runs through doService() and not doData() as the
  // update does.
  runner_.doService(ctx);
}

void AlertMessagesServlet::doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  ServiceContext ctx(request, response);
  ctx.json = true;
  if (!yurn::Str::endsWithIgnoringCase(request.getRequestURI(), "/update")) {
    Service::sendError(ctx, 404, "No such service\n");
    return;
  }
  ctx.service = [this](ServiceContext &c) { update(c); };
  runner_.doData(ctx);
}

void AlertMessagesServlet::list(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  // The answer is put together in memory before the response is touched, so a failure on the way
  // leaves no half-written body behind.
  std::string answer = "{\"format\":{";
  {
    // The block ends the borrow before any output is written, so a slow browser does not keep the
    // format borrowed.
    MessageFormats::ReadBorrow format = formats_.getForRead(MessageFormats::kAlert);
    if (!format) THROW(yurn::AssertException, "Message format id=%d not found", 1);
    member(answer, "sendername", format->sendername);
    member(answer, "senderaddress", format->senderaddress);
    member(answer, "subjectsingle", format->subjectsingle);
    member(answer, "subjectmulti", format->subjectmulti);
    member(answer, "txtheader", format->txtheader);
    member(answer, "txtbody", format->txtbody);
    member(answer, "txtfooter", format->txtfooter);
    member(answer, "htmlheader", format->htmlheader);
    member(answer, "htmlbody", format->htmlbody);
    member(answer, "htmlfooter", format->htmlfooter);
    yurn::Str::appendf(answer, "\"contenttype\":%d,", format->contenttype);
  }
  // Closes "format" and adds "queue". The size limit is shown only: update() reads no "maxsize"
  // field.
  yurn::Str::appendf(answer, "\"maxsize\":%d,\"maxevents\":%d},\"queue\":{\"flushinterval\":%d}}",
                     rules_.maxMessageSize(), rules_.maxMessageEvents(), rules_.flushInterval());
  ctx.res.setContentType("application/json");
  yurn::OutputStream *out = ctx.res.getOutputStream();
  out->startCompress(kGzipLevel);
  // The texts may contain percent signs, so the answer is passed as an argument and not as the
  // format.
  out->print("%s", answer.c_str());
}

void AlertMessagesServlet::update(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  const yurn::HttpRequest &req = ctx.req;
  const int contenttype = number(req, "contenttype");
  if (contenttype < 0 || contenttype > 2)
    REFUSE(Refusal::kInvalid, "Invalid content type: %d", contenttype);
  const int flush = number(req, "flushinterval");
  if (flush < 0) REFUSE(Refusal::kInvalid, "Invalid flush interval: %d", flush);
  const int maxevents = number(req, "maxevents");
  if (maxevents < 0) REFUSE(Refusal::kInvalid, "Invalid maximum events per message: %d", maxevents);
  const std::string sendername(req.getParameter("sendername").value_or(""));
  formLength("sendername", sendername, kLongestSender);
  std::optional<std::string_view> address = req.getParameter("senderaddress");
  if (!address || address->empty())
    REFUSE(Refusal::kInvalid, "%s", "The sender address is required");
  formLength("senderaddress", *address, kLongestSender);
  const std::string senderaddress(*address);
  // "$HOST" anywhere in the text skips the pattern: "monitor@$HOST" passes, although the pattern's
  // domain part allows no dollar sign.
  if (!yurn::Str::containsIgnoringCase(senderaddress, MessageFormats::kHostTemplate) &&
      !yurn::Str::match(kMailAddress, senderaddress.c_str()))
    REFUSE(Refusal::kInvalid, "%s", "Invalid email address");

  dunnel::Connection &con = *ctx.connection;
  // Every check lies above this line. The transaction covers the queue settings alone and is
  // closed before updateFormat() stores the formats.
  con.beginTransaction();
  con.execute("UPDATE messagequeue SET flush=?, maxmsgevents=?;", flush, maxevents);
  con.commit();
  updateFormat(MessageFormats::kAlert, sendername, senderaddress, contenttype, true);
  updateFormat(MessageFormats::kTest, sendername, senderaddress, MessageFormatObject::kTextOnly,
               false);
  updateFormat(MessageFormats::kOverLimits, sendername, senderaddress,
               MessageFormatObject::kTextOnly, false);
  observable_.notifyObservers(RuleManager::kMessageSettingsChangeTopic, &con);
  ctx.res.setContentType("application/json");
  ctx.res.getOutputStream()->print("{\"status\":%d,\"description\":\"OK\"}", 2);
}

void AlertMessagesServlet::updateFormat(std::int64_t id, std::string_view sendername,
                                        std::string_view senderaddress, int contenttype,
                                        bool isdefault) {
  MessageFormats::WriteBorrow format = formats_.getForWrite(id);
  if (!format)
    THROW(yurn::ServletException, "Message format id=%lld not found", static_cast<long long>(id));
  // An unset name differs from any text, so a format without a sender name gets an empty one when
  // the form leaves it out.
  if (format->sendername != sendername) format->sendername = std::string(sendername);
  if (format->senderaddress != senderaddress) format->senderaddress = std::string(senderaddress);
  format->contenttype = contenttype;
  format->isdefault = isdefault;
  // Writes the whole row and gives the format back, also when it fails.
  formats_.update(format);
}

}  // namespace ostrane
