/*
 * Lets an administrator list, create, change, switch and delete alert rules, and try out an alert
 * message or program. doPost() finds the operation in a table by path ending and wraps it in a
 * lambda that checks for an administrator; doGet() serves the list or the page. create() and
 * update() share insertRows(), which turns numbered form fields into condition and action rows
 * inside one transaction. After the commit, changed() tells observers on the same connection. The
 * two tests run without a pooled connection and answer in plain text.
 */
#include "ostrane/AlertServlet.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Connection.hpp"
#include "core/AccessManager.hpp"
#include "core/AlertManager.hpp"
#include "core/Failure.hpp"
#include "core/Message.hpp"
#include "core/MessageFormatObject.hpp"
#include "core/RuleActions.hpp"
#include "core/RuleManager.hpp"
#include "core/Sequence.hpp"
#include "core/UserObject.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "ostrane/Service.hpp"
#include "system/Command.hpp"
#include "system/Process.hpp"
#include "system/Time.hpp"
#include "util/Observable.hpp"
#include "util/Str.hpp"

namespace ostrane {

namespace {

// Requires a user part and a single "@". The dots of the domain are optional, so "root@localhost"
// passes while "localhost" alone does not.
constexpr const char *kMailPattern = "^([^@ ]+@){1}([-a-zA-Z0-9]+(\\.)?)+([a-zA-Z]{2,})?$";
// The user part is optional: a chat room or a server is a target too.
constexpr const char *kJabberPattern = "^([^@ ]+@)?([-a-zA-Z0-9]+(\\.)?)+([a-zA-Z]{2,})?$";

// The rule's name as the page bounds it.
constexpr int kLongestRuleName = 255;

// How long the test program may keep quiet before its output is given up,
// and how much of it is copied.
constexpr std::int64_t kOutputWait = 10000;
// Together with the line buffer this bounds the copy to 500 reads of at most 256 bytes, 128000
// bytes in all, however much the program writes.
constexpr int kOutputLines = 500;
constexpr int kLineSize = 256;

// The values of a repeated parameter in the order they were posted.
std::vector<std::string> values(const yurn::HttpRequest &req, std::string_view name) {
  // The request yields the last posted value first, so the list is walked backwards:
  // "targets=a&targets=b" arrives as b, a and comes out as a, b. The values are copied into
  // strings of their own.
  std::vector<std::string_view> newestFirst = req.getParameterValues(name);
  return {newestFirst.rbegin(), newestFirst.rend()};
}

// Builds the field name of a form row, counted from 0: numbered("targets", 2) gives "targets2".
std::string numbered(const char *name, int i) { return name + std::to_string(i); }

// A number field: -1 when absent; a value that is no number, an empty one
// too, is refused.
long long numberField(const yurn::HttpRequest &req, std::string_view name) {
  std::optional<std::string_view> value = req.getParameter(name);
  return value ? formNumber(name, *value) : -1;
}

int intField(const yurn::HttpRequest &req, std::string_view name) {
  std::optional<std::string_view> value = req.getParameter(name);
  return value ? formInt(name, *value) : -1;
}

// Runs write in a transaction on con that a failure undoes whole.
template <typename Write>
void inTransaction(dunnel::Connection &con, const Write &write) {
  // The commit stands inside the try as well, so a failed commit is rolled back like a failed
  // statement.
  con.beginTransaction(dunnel::Connection::OnFailure::UndoAll);
  try {
    write();
    con.commit();
  } catch (...) {
    // write() can stop halfway, for instance when insertRows() refuses a field after update() has
    // deleted the old rows. The rollback brings those back, and the rethrow passes the reason on
    // and keeps the caller from reaching changed().
    con.rollbackAfterFailure();
    throw;
  }
}

// What an alert program of the test finds in place of an event.
RuleActions::ProgramEvent exampleEvent() {
  char date[256];
  return {"A short string describing the event that occurred",
          "The name of the service generating the event",
          yurn::Time::fmt(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", yurn::Time::now()),
          "localhost",
          "The name of the action which was performed by Tavro",
          "A description of the event condition. I.e. why the event was sent"};
}

// Copies what the started test program writes into the response: its
// standard output, or its standard error when the output gives no line.
void copyOutput(yurn::Process &process, void *data) {
  // data is the context that testProgram() registered together with this callback.
  ServiceContext &ctx = *static_cast<ServiceContext *>(data);
  // Its output is read to the end here: a program reading its input waits
  // for nothing.
  process.closeInput();
  yurn::OutputStream *out = ctx.res.getOutputStream();
  char line[kLineSize];
  int copied = 0;
  // Both streams share one counter, so the limit holds for the two together. A null stream copies
  // nothing.
  auto copy = [&](yurn::InputStream *in) {
    while (in != nullptr && copied < kOutputLines && in->readLine(line, sizeof line) != nullptr) {
      out->print("%s", line);
      copied++;
    }
  };
  yurn::InputStream *output = process.getInputStream();
  if (output != nullptr) output->setTimeout(kOutputWait);
  copy(output);
  if (copied == 0) copy(process.getErrorStream());
  if (copied >= kOutputLines)
    out->print("\r\n[Output truncated after %d lines]\r\n", kOutputLines);
  else if (copied == 0)
    out->print("[No output]\r\n");
}

}  // namespace

// One row of the dispatch table in doPost(). The flag chooses between the runner's doData() and
// doService(), so an operation that uses ctx.connection must set it.
struct AlertServlet::Operation {
  const char *ending;
  bool connection;  // runs with a pooled connection
  void (AlertServlet::*run)(ServiceContext &ctx);
};

AlertServlet::AlertServlet(Service &runner, RuleManager &rules, AlertManager &alerts,
                           MessageFormats &formats, Users &users, yurn::Observable &observable,
                           Sequence &sequence)
    : runner_(runner),
      rules_(rules),
      alerts_(alerts),
      formats_(formats),
      users_(users),
      observable_(observable),
      sequence_(sequence) {}

void AlertServlet::doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  ServiceContext ctx(request, response);
  if (yurn::Str::endsWithIgnoringCase(request.getRequestURI(), "/list")) {
    ctx.json = true;
    ctx.service = [this](ServiceContext &c) { list(c); };
    runner_.doData(ctx);
    return;
  }
  // Any path other than the list gets the page; json is set for the list alone.
  ctx.templatePath = kPage;
  runner_.doAdminPage(ctx);
}

void AlertServlet::doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  static constexpr Operation kOperations[] = {
      {"create", true, &AlertServlet::create},
      {"update", true, &AlertServlet::update},
      {"delete", true, &AlertServlet::remove},
      {"updateactive", true, &AlertServlet::updateActive},
      {"testmessage", false, &AlertServlet::testMessage},
      {"testprogram", false, &AlertServlet::testProgram},
  };
  ServiceContext ctx(request, response);
  ctx.json = true;
  std::string_view path = request.getRequestURI();
  // The first match wins. No ending in the table is the tail of another ("updateactive" does not
  // end in "update"), so the order of the rows does not matter; a new ending should keep it that
  // way.
  for (const Operation &operation : kOperations) {
    if (!yurn::Str::endsWithIgnoringCase(path, operation.ending)) continue;
    ctx.service = [this, run = operation.run](ServiceContext &c) {
      // The check sits in the wrapper, so an operation added to the table gets it without asking
      // for it itself.
      runner_.requireAdministrator(c);
      (this->*run)(c);
    };
    if (operation.connection)
      runner_.doData(ctx);
    else
      runner_.doService(ctx);
    return;
  }
  Service::sendError(ctx, 404, "No such service\n");
}

void AlertServlet::list(ServiceContext &ctx) {
  // A GET does not pass through the wrapper of doPost(), so the list makes the check itself,
  // before it reads anything.
  runner_.requireAdministrator(ctx);
  // The one rule of an id, which must be a number.
  if (std::optional<std::string_view> id = ctx.req.getParameter("id"); id && !id->empty())
    addressNumber("id", *id);
  ctx.res.setContentType("application/json");
  rules_.json(ctx.req, ctx.res, *ctx.connection);
}

void AlertServlet::create(ServiceContext &ctx) {
  std::optional<std::string_view> description = ctx.req.getParameter("description");
  if (!description) REFUSE(Refusal::kInvalid, "%s", "Please set the rule name");
  formLength("description", *description, kLongestRuleName);
  if (rules_.hasRule(*description))
    REFUSE(Refusal::kInvalid, "%s", "Rule exists already. Please choose another name");
  const int op = intField(ctx.req, "operator");
  // The id is needed before the first insert: it goes into the rule row, into the ruleid of each
  // row that insertRows() writes, and into the answer.
  const long long id = sequence_.next();
  // Read once for both columns, so a new rule has equal creation and update times.
  const long long now = rules_.now();
  dunnel::Connection &con = *ctx.connection;
  // A field that insertRows() refuses undoes the rule row too, so no rule is left behind without
  // its rows.
  inTransaction(con, [&] {
    con.execute(
        "INSERT INTO rule(id, created_at, updated_at, description, active, operator) "
        "VALUES(?, ?, ?, ?, 1, ?);",
        id, now, now, *description, op);
    insertRows(ctx, con, id);
  });
  changed(con);
  ctx.res.setContentType("application/json");
  ctx.res.getOutputStream()->print("{\"id\":%lld}", id);
}

void AlertServlet::update(ServiceContext &ctx) {
  const long long id = numberField(ctx.req, "id");
  // An absent id reads as -1, so this refuses a missing and a negative one alike.
  if (id < 0) REFUSE(Refusal::kInvalid, "%s", "Missing required rule id parameter");
  std::optional<std::string_view> description = ctx.req.getParameter("description");
  if (!description) REFUSE(Refusal::kInvalid, "%s", "Please set the rule name");
  formLength("description", *description, kLongestRuleName);
  const std::int64_t named = rules_.getRuleId(*description);
  // A rule may keep its own name. If rule 7 is called "disk", an update of 7 finds named == id and
  // passes, while rule 8 asking for "disk" is refused.
  if (named >= 0 && named != id)
    REFUSE(Refusal::kInvalid, "%s", "Rule exists already. Please choose another name");
  // Read as on create: a rule without an operator gets the same -1, never
  // NULL, which the rule manager would read as "any".
  const int op = intField(ctx.req, "operator");
  dunnel::Connection &con = *ctx.connection;
  // The rows are replaced, not compared: the old ones go, and insertRows() writes those of the
  // form under new ids. A client therefore has to post the complete rule and not just what
  // changed.
  inTransaction(con, [&] {
    con.execute("DELETE FROM rulerow WHERE ruleid=?;", id);
    con.execute("DELETE FROM actionrow WHERE ruleid=?;", id);
    // The active flag is left out, so editing a rule that is switched off does not switch it on.
    con.execute("UPDATE rule SET description=?, operator=?, updated_at=? WHERE id=?;", *description,
                op, rules_.now(), id);
    insertRows(ctx, con, id);
  });
  changed(con);
}

void AlertServlet::remove(ServiceContext &ctx) {
  const long long id = numberField(ctx.req, "id");
  if (id < 0) REFUSE(Refusal::kInvalid, "%s", "Missing required rule id parameter");
  dunnel::Connection &con = *ctx.connection;
  // A failure leaves through the exception, so observers hear only of a committed deletion.
  inTransaction(con, [&] { con.execute("DELETE FROM rule WHERE id=?;", id); });
  changed(con);
}

void AlertServlet::updateActive(ServiceContext &ctx) {
  const long long id = numberField(ctx.req, "id");
  const int active = intField(ctx.req, "active");
  if (id < 0) {
    // Answers 400 directly instead of raising a refusal; the return then skips both the
    // transaction and the notification.
    Service::sendError(ctx, 400, "Missing required rule id\n");
    return;
  }
  dunnel::Connection &con = *ctx.connection;
  // The flag and the clearing of the queue are committed together, so no reader sees the rule off
  // with its queued actions still in place.
  inTransaction(con, [&] {
    con.execute("UPDATE rule SET active=?, updated_at=? WHERE id=?;", active, rules_.now(), id);
    // A rule switched off delivers nothing it had queued.
    if (active == 0)
      con.execute(
          "DELETE FROM actionqueue WHERE actionrowid IN (SELECT id FROM actionrow WHERE "
          "ruleid=?);",
          id);
  });
  changed(con);
}

// Writes the condition and action rows of a rule from fields that carry a row number. It may
// refuse a field after earlier rows were inserted, so it must run inside inTransaction(); both
// callers have the rule row in place by then.
void AlertServlet::insertRows(ServiceContext &ctx, dunnel::Connection &con, long long rule) {
  const yurn::HttpRequest &req = ctx.req;
  // The statements are prepared once, ahead of the loops, and run again with new values for each
  // row. Each run must therefore bind all of its parameters.
  dunnel::PreparedStatement &ruleRow =
      con.prepareStatement("INSERT INTO rulerow(id, ruleid) VALUES(?, ?);");
  // Ties a repeated form field to the table that takes its values, so a further kind of condition
  // needs only another entry here.
  struct Member {
    const char *parameter;
    bool wide;  // 64-bit ids, else int codes
    dunnel::PreparedStatement &insert;
  } members[] = {
      {"hosts", true,
       con.prepareStatement("INSERT INTO rulerowhost(rulerowid, hostid) VALUES(?, ?);")},
      {"hostgroups", true,
       con.prepareStatement("INSERT INTO rulerowhostgroup(rulerowid, hostgroupid) VALUES(?, ?);")},
      {"services", true,
       con.prepareStatement("INSERT INTO rulerowservice(rulerowid, service_nameid) VALUES(?, ?);")},
      {"servicegroups", true,
       con.prepareStatement(
           "INSERT INTO rulerowservicegroup(rulerowid, servicegroup_nameid) VALUES(?, ?);")},
      {"states", false,
       con.prepareStatement("INSERT INTO rulerowstate(rulerowid, eventstate) VALUES(?, ?);")},
      {"events", false,
       con.prepareStatement("INSERT INTO rulerowevent(rulerowid, eventid) VALUES(?, ?);")},
  };
  dunnel::PreparedStatement &actionRow = con.prepareStatement(
      "INSERT INTO actionrow(id, ruleid, action, repetition, timeout) VALUES(?, ?, ?, ?, ?);");
  dunnel::PreparedStatement &targetRow =
      con.prepareStatement("INSERT INTO actionrowtarget(actionrowid, target) VALUES(?, ?);");
  dunnel::PreparedStatement &optionRow = con.prepareStatement(
      "INSERT INTO actionrowoption(actionrowid, name, value) VALUES(?, ?, ?);");

  // The count decides which fields are read: with "rulerowscount" 2, "hosts0" and "hosts1" are
  // stored, and a posted "hosts2" is ignored.
  const int rows = formRowCount(req, "rulerowscount");
  for (int i = 0; i < rows; i++) {
    const long long row = sequence_.next();
    ruleRow.setLLong(1, row);
    ruleRow.setLLong(2, rule);
    ruleRow.execute();
    // Each posted value becomes a row of its own under the id of this condition row; a field that
    // was not posted adds none.
    for (Member &member : members) {
      const std::string name = numbered(member.parameter, i);
      for (const std::string &value : values(req, name)) {
        member.insert.setLLong(1, row);
        if (member.wide)
          member.insert.setLLong(2, formNumber(name, value));
        else
          member.insert.setInt(2, formInt(name, value));
        member.insert.execute();
      }
    }
  }

  const int actions = formRowCount(req, "actionrowscount");
  for (int i = 0; i < actions; i++) {
    // The code is needed beyond its own column: it decides how checkTarget() reads the targets and
    // under which name the options are stored.
    const int selector = intField(req, numbered("action", i));
    // An unknown action stored without targets would stop the rule
    // manager's next load, and the server's start with it.
    if (selector < RuleActions::kMailToUser || selector > RuleActions::kProgram)
      REFUSE(Refusal::kInvalid, "Invalid action: %d", selector);
    const long long row = sequence_.next();
    actionRow.setLLong(1, row);
    actionRow.setLLong(2, rule);
    actionRow.setInt(3, selector);
    // Without a value in the form, the repetition and the time-out are stored as -1.
    actionRow.setInt(4, intField(req, numbered("repetition", i)));
    actionRow.setInt(5, intField(req, numbered("timeout", i)));
    actionRow.execute();
    const std::string targets = numbered("targets", i);
    for (const std::string &target : values(req, targets)) {
      formLength(targets, target, kTextColumn);
      // The numbered field name goes along, so that a user id that is no number is reported
      // against the field as posted, such as "targets1".
      checkTarget(selector, targets, target);
      targetRow.setLLong(1, row);
      targetRow.setString(2, target);
      targetRow.execute();
    }
    const std::string options = numbered("options", i);
    for (const std::string &option : values(req, options)) {
      formLength(options, option, kTextColumn);
      optionRow.setLLong(1, row);
      // Only the options of a program are stored as "environment"; those of other actions get an
      // empty name.
      optionRow.setString(2, selector == RuleActions::kProgram ? "environment" : "");
      optionRow.setString(3, option);
      optionRow.execute();
    }
  }
}

// The action code decides what a target is: the id of a known user, a mail address, a chat address
// or a program. It returns when the target fits and refuses it otherwise, which ends the caller's
// transaction.
void AlertServlet::checkTarget(int selector, std::string_view field, const std::string &target) {
  switch (selector) {
    case RuleActions::kMailToUser:
    case RuleActions::kInstantToUser:
      // The target is a user id in text form. formNumber() refuses anything else before the users
      // are asked.
      if (!users_.has(formNumber(field, target))) REFUSE(Refusal::kInvalid, "%s", "Invalid user");
      return;
    case RuleActions::kMailToAddress:
      if (!yurn::Str::match(kMailPattern, target.c_str()))
        REFUSE(Refusal::kInvalid, "%s", "Invalid email address");
      return;
    case RuleActions::kInstantToAddress:
      if (!yurn::Str::match(kJabberPattern, target.c_str()))
        REFUSE(Refusal::kInvalid, "%s", "Invalid jabber id");
      return;
    case RuleActions::kProgram:
      // Only an empty text is refused; whether the program exists is not looked at here.
      if (target.empty()) REFUSE(Refusal::kInvalid, "%s", "Invalid program");
      return;
    // An action code added without a case of its own is refused here and not stored with unchecked
    // targets.
    default:
      REFUSE(Refusal::kInvalid, "Invalid action: %d", selector);
  }
}

// Does not commit, so it has to be called after inTransaction() has returned; observers reading on
// con then see the finished change.
void AlertServlet::changed(dunnel::Connection &con) {
  observable_.notifyObservers(RuleManager::kRuleChangeTopic, &con);
}

// Sends the test format to the posted targets. An action out of range is refused before the try;
// whatever fails after that is caught and becomes text in the answer.
void AlertServlet::testMessage(ServiceContext &ctx) {
  const int action = intField(ctx.req, "action");
  if (action < RuleActions::kMailToUser || action > RuleActions::kInstantToAddress)
    REFUSE(Refusal::kInvalid, "Unsupported action type: %d", action);
  // Relies on the order of the action codes, with the mail codes up to kMailToAddress and the
  // instant ones after it.
  const int type = action <= RuleActions::kMailToAddress ? Message::kMail : Message::kInstant;
  // Declared outside the try so that the code after it can tell two failures apart: null means
  // that no message could be created, otherwise the message carries the error of a later step.
  std::unique_ptr<Message> message;
  std::string answer = "Message sent to ";
  try {
    message = alerts_.createMessage(type);
    bool first = true;
    for (const std::string &target : values(ctx.req, "targets")) {
      if (!first) answer += ", ";
      first = false;
      // The target is added to the answer before addRecipient() can refuse it. With targets a and
      // b and b refused, the answer reads "Message sent to a, b" followed by the reason.
      answer += target;
      message->addRecipient(target);
    }
    // Reached only when every recipient was accepted, so the outcome then stands on a line of its
    // own.
    answer += ":\n";
    {
      // The block gives up the format before send(), which may wait long on a slow server.
      MessageFormats::ReadBorrow format = formats_.getForRead(MessageFormats::kTest);
      if (!format)
        THROW(yurn::AssertException, "Message format id=%lld not found",
              static_cast<long long>(MessageFormats::kTest));
      // An unset or empty name is not passed on, so the message keeps the sender name it was
      // created with.
      if (format->sendername && !format->sendername->empty())
        message->setFromName(*format->sendername);
      if (std::optional<std::string> sender = formats_.senderAddress(*format))
        message->setFromAddress(*sender);
      message->setSubject(format->subjectsingle.value_or(""));
      message->setBody(format->txtbody.value_or(""));
    }
    alerts_.send(*message);
  } catch (...) {
    // Has to be asked inside the handler, while the exception is still the current one.
    Failure failure = Failure::current();
    if (message) message->setError(failure.message);
  }
  ctx.res.setContentType("text/plain");
  yurn::OutputStream *out = ctx.res.getOutputStream();
  // Without a message there is nowhere to keep the reason, so the answer is a general hint at the
  // server settings.
  if (!message) {
    out->print("Error: cannot send a test message, please check your server settings\n");
    return;
  }
  // A refused recipient ends the list where it stands, the outcome right
  // after it.
  answer += message->error().empty() ? "Success" : message->error();
  out->write(answer.data(), static_cast<std::int64_t>(answer.size()));
}

void AlertServlet::testProgram(ServiceContext &ctx) {
  const std::string program(ctx.req.getParameter("program").value_or(""));
  // Keeps an absent environment apart from an empty one, and prepareProgram() is given that
  // difference.
  std::optional<std::string> environment;
  if (std::optional<std::string_view> text = ctx.req.getParameter("environment"))
    environment = std::string(*text);
  // Allocated from the response's arena, so it is not deleted here.
  yurn::Command *command = yurn::Command::alloc(ctx.res.getArena());
  // Run as an alert program runs: the same environment rules, the same
  // shell call and the same time-out.
  RuleActions::prepareProgram(*command, exampleEvent(), environment, program,
                              rules_.programTimeout());
  // The callback gets the address of ctx, so the context must stay alive until the callback has
  // run.
  command->setOnExec(copyOutput, &ctx);
  // Has to be set before execute(), because copyOutput() writes the body from the callback.
  ctx.res.setContentType("text/plain");
  command->execute();
}

}  // namespace ostrane
