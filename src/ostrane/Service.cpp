/*
 * Runs a servlet's operation inside fixed steps: identify the user, load the page template or
 * borrow a connection as the kind of request needs, then call the callbacks under guarded(), which
 * turns exceptions into an error answer. The ServiceContext carries the user id, page and
 * connection from step to step, so their order matters. The number and length checks at the top
 * raise Refusal, which travels up to guarded() with its own status.
 */
#include "ostrane/Service.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "ConnectionPool.hpp"
#include "core/AccessManager.hpp"
#include "core/String.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpConnector.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpSession.hpp"
#include "io/OutputStream.hpp"
#include "serverpages/ServerPage.hpp"
#include "system/System.hpp"
#include "util/Str.hpp"

namespace ostrane {

namespace {

// Asked before the first step, so a servlet without an operation fails before a connection is
// borrowed. The two plain page methods do without this, as a page may need no operation.
void requireService(const ServiceContext &ctx) {
  ASSERT_MSG(ctx.service, "The servlet gave the runner no operation to run");
}

}  // namespace

// The base starts with an empty message because a variadic constructor cannot pass its arguments
// on to another; setMessage then formats them from the va_list.
Refusal::Refusal(int status, const char *function, const char *file, int line, const char *format,
                 ...) noexcept
    : yurn::ServletException(function, file, line, "%s", ""), status_(status) {
  va_list ap;
  va_start(ap, format);
  setMessage(format, ap);
  va_end(ap);
}

namespace {

// Whether text is a whole number and nothing more: the foundation's parser
// reads "60x" as 60, and an address or a form that says 60x gives no number.
bool wholeNumber(std::string_view text) {
  // One sign is dropped and digits must follow: "-5" and "+5" pass, while "-", "+-5" and " 5" do
  // not.
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number of text when it is one that parse takes, else nullopt.
template <typename Parse>
auto numberOf(const std::string &text, Parse parse) -> std::optional<decltype(parse(""))> {
  // With the form checked first, the parser's exception can be put down to range: "99999999999" is
  // a whole number that fits long long but not a 32-bit int.
  if (!wholeNumber(text)) return std::nullopt;
  try {
    return parse(text.c_str());
  } catch (const yurn::NumberFormatException &) {
    return std::nullopt;  // beyond the type's range
  }
}

[[noreturn]] void refuseAddress(std::string_view name, const std::string &value) {
  REFUSE(Refusal::kInvalid, "Invalid '%.*s' parameter: %s", static_cast<int>(name.size()),
         name.data(), value.c_str());
}

// The refusal of a form field's value that is no number.
[[noreturn]] void refuseField(std::string_view name, const std::string &value) {
  if (value.empty())
    REFUSE(Refusal::kInvalid, "%.*s: require a value.", static_cast<int>(name.size()), name.data());
  REFUSE(Refusal::kInvalid, "%.*s: For input string %s", static_cast<int>(name.size()), name.data(),
         value.c_str());
}

// The number text holds for name, else what refuse raises.
template <typename Parse>
auto numberOr(std::string_view name, std::string_view text, Parse parse,
              void (*refuse)(std::string_view, const std::string &)) -> decltype(parse("")) {
  // The parsers and refusals need a NUL-terminated text, which a view does not promise.
  const std::string value(text);
  if (auto number = numberOf(value, parse)) return *number;
  refuse(name, value);
  // Both refusals raise, so this is not reached; it is needed because the plain function pointer
  // does not carry their [[noreturn]].
  throw std::logic_error("a refusal returned");
}

}  // namespace

long long addressNumber(std::string_view name, std::string_view text) {
  return numberOr(name, text, yurn::Str::parseLLong, refuseAddress);
}

int addressInt(std::string_view name, std::string_view text) {
  return numberOr(name, text, yurn::Str::parseInt, refuseAddress);
}

long long addressId(std::string_view name, std::string_view text) {
  long long number = addressNumber(name, text);
  // A negative id is refused in the same words as a text that is no number; 0 passes.
  if (number < 0) refuseAddress(name, std::string(text));
  return number;
}

std::optional<long long> pageAddressId(const yurn::HttpRequest &req, std::string_view name) {
  std::optional<std::string_view> value = req.getParameter(name);
  // An empty "id=" counts as no id, whereas "id=-1" is refused.
  if (!value || value->empty()) return std::nullopt;
  return addressId(name, *value);
}

long long formNumber(std::string_view name, std::string_view text) {
  return numberOr(name, text, yurn::Str::parseLLong, refuseField);
}

int formInt(std::string_view name, std::string_view text) {
  return numberOr(name, text, yurn::Str::parseInt, refuseField);
}

void formLength(std::string_view name, std::string_view text, int maximum) {
  if (text.size() > static_cast<std::size_t>(maximum))
    REFUSE(Refusal::kInvalid, "%.*s: Input too long (max %d characters)",
           static_cast<int>(name.size()), name.data(), maximum);
}

int formRowCount(const yurn::HttpRequest &req, std::string_view name) {
  std::optional<std::string_view> value = req.getParameter(name);
  // A missing count is -1, but an empty one goes on to formInt and is refused.
  if (!value) return -1;
  const int count = formInt(name, *value);
  // Rows are described by parameters, so a count above the number a request may carry cannot be
  // real, and the bound keeps a caller from looping two billion times. A limit of 0 or less gives
  // way to the connector's default. Negative counts are returned as they are, so callers must test
  // for them.
  const int bound = req.getMaxParameters() > 0 ? req.getMaxParameters()
                                               : yurn::HttpConnector::kDefaultMaxParameters;
  if (count > bound)
    REFUSE(Refusal::kInvalid, "%.*s: Invalid value %d (at most %d)", static_cast<int>(name.size()),
           name.data(), count, bound);
  return count;
}

// False means that the error has been answered already and the caller must simply return.
bool Service::identify(ServiceContext &ctx) {
  ctx.userid = access_.getUserid(ctx.req);
  if (ctx.userid != -1) return true;
  sendError(ctx, 500, "ServletException: Cannot get authenticated user\n");
  return false;
}

// Call identify first: the page is given the user id and the administrator flag from it. As there,
// false means already answered.
bool Service::loadPage(ServiceContext &ctx) {
  ASSERT_MSG(!ctx.templatePath.empty(), "The servlet gave the runner no page template");
  ctx.page = ctx.res.getServerPage(ctx.templatePath);
  if (!ctx.page) {
    sendError(ctx, 500, "ServletException: Cannot load server page\n");
    return false;
  }
  ctx.page->add("Request.Param.RemoteUserId", std::to_string(ctx.userid).c_str());
  ctx.page->addInt("Request.Param.IsAdmin", access_.isAdminUser(ctx.userid) ? 1 : 0);
  return true;
}

void Service::guarded(ServiceContext &ctx, const std::function<void()> &steps) {
  try {
    // Every reader takes such a value only up to the NUL, and would check and
    // store a cut value as if it were what the user sent.
    if (std::optional<std::string_view> name = ctx.req.getCutParameter())
      REFUSE(Refusal::kInvalid, "%.*s: A value cannot hold a NUL byte",
             static_cast<int>(name->size()), name->data());
    steps();
  } catch (const Refusal &refusal) {
    // The refusal's handler comes first to keep its own status instead of the general 500. JSON
    // clients get the exception's name before the message, pages just the message.
    if (ctx.json)
      sendError(ctx, refusal.status(), "%s: %s\n", refusal.name(), refusal.message());
    else
      sendError(ctx, refusal.status(), "%s", refusal.message());
  } catch (const yurn::Exception &e) {
    sendError(ctx, 500, "%s: %s\n", e.name(), e.message());
  } catch (const std::bad_alloc &) {
    // Stands before std::exception, its base class, which would otherwise catch it.
    sendError(ctx, 500, "%s: %s\n", yurn::MemoryException::Name, yurn::System::getError(ENOMEM));
  } catch (const std::exception &e) {
    sendError(ctx, 500, "Exception: %s\n", e.what());
  }
}

void Service::doPage(ServiceContext &ctx) {
  // The page is loaded before the operation runs so that the operation can fill it in. If that
  // raises, the page is not written.
  if (!identify(ctx) || !loadPage(ctx)) return;
  guarded(ctx, [&] {
    if (ctx.service) ctx.service(ctx);
    ctx.page->write();
  });
}

void Service::doAdminPage(ServiceContext &ctx) {
  if (!identify(ctx)) return;
  // Decided before the template is loaded, so other users cost no page.
  if (!access_.isAdminUser(ctx.userid)) {
    sendError(ctx, 403, "Only administrators may open this page.");
    return;
  }
  if (!loadPage(ctx)) return;
  guarded(ctx, [&] {
    if (ctx.service) ctx.service(ctx);
    ctx.page->write();
  });
}

void Service::doService(ServiceContext &ctx) {
  requireService(ctx);
  if (!identify(ctx)) return;
  guarded(ctx, [&] {
    // The result of prepare is not looked at here or in doData; only doPost branches on it.
    if (ctx.prepare) ctx.prepare(ctx);
    ctx.service(ctx);
  });
}

void Service::withConnection(ServiceContext &ctx, const std::function<void()> &steps) {
  dunnel::PooledConnection connection = pool_.getConnection();
  if (!connection) {
    sendError(ctx, 500, "SQLException: Connection not available\n");
    return;
  }
  lockWait_.bound(*connection);
  // A borrowed pointer: the pooled connection owns it until this method returns, so errors are
  // answered while it is still held.
  ctx.connection = connection.get();
  guarded(ctx, steps);
  // Cleared before the connection goes back to the pool, so nobody can reach it through the
  // context afterwards.
  ctx.connection = nullptr;
}

void Service::doData(ServiceContext &ctx) {
  requireService(ctx);
  if (!identify(ctx)) return;
  withConnection(ctx, [&] {
    if (ctx.prepare) ctx.prepare(ctx);
    ctx.service(ctx);
  });
}

void Service::doPost(ServiceContext &ctx) {
  requireService(ctx);
  if (!identify(ctx)) return;
  withConnection(ctx, [&] {
    // When prepare says no, the form's page is shown again with an error mark. Otherwise the
    // answer is a redirect, so that reloading the page does not post the form again.
    if (!ctx.prepare || ctx.prepare(ctx)) {
      ctx.service(ctx);
      ctx.res.sendRedirect(ctx.redirect);
    } else if (loadPage(ctx)) {
      ctx.page->add("Has_Error", "true");
      ctx.page->write();
    }
  });
}

void Service::doDataPage(ServiceContext &ctx) {
  requireService(ctx);
  // The template comes first, so a page that cannot be loaded takes no connection.
  if (!identify(ctx) || !loadPage(ctx)) return;
  withConnection(ctx, [&] {
    ctx.service(ctx);
    ctx.page->write();
  });
}

void Service::sendError(ServiceContext &ctx, int status, const char *format, ...) {
  ASSERT_MSG(format, "An error answer needs a message format");
  va_list ap;
  va_start(ap, format);
  std::string message = yurn::Str::vformat(format, ap);
  va_end(ap);
  // One line of the log, whatever the request's values in the message hold;
  // not every message ends its own.
  std::string_view line = message;
  if (line.ends_with('\n')) line.remove_suffix(1);
  ctx.req.log("%s\n", String::forLog(line).c_str());
  if (!ctx.json) {
    // Passed through "%s" so that percent signs in the finished message are not read as formats.
    ctx.res.sendError(status, "%s", message.c_str());
    return;
  }
  // Once committed the status is out and the client has part of an answer.
  if (ctx.res.isCommited()) return;
  yurn::OutputStream *out = ctx.res.getOutputStream();
  // Drops what the operation had written so far, leaving the error object as the whole body.
  out->clear();
  ctx.res.setStatus(status);
  // "No such service\n" is cut after index 14. In an all-blank message nothing is found, npos + 1
  // wraps to 0 and the whole text goes.
  message.erase(message.find_last_not_of(" \t\r\n\f\v") + 1);
  yurn::Arena *arena = ctx.res.getArena();
  // The JSON escape goes on last because the client takes it off first, leaving text already
  // encoded for HTML. Both texts live in the response's arena, so nothing is freed here.
  const char *text = String::escapeJSON(arena, String::entityify(arena, message.c_str()));
  out->print("{\"error\":\"%s\"}", text);
}

// Needs the user id that identify stored, and must run under guarded(), which answers the refusal.
void Service::requireAdministrator(const ServiceContext &ctx) const {
  if (!access_.isAdminUser(ctx.userid)) REFUSE(Refusal::kNotAllowed, "%s", "Permission denied");
}

void Service::logout(ServiceContext &ctx) {
  // Asking with false creates no session just to end it; without one, nothing is sent here, not
  // even the redirect.
  yurn::HttpSession *session = ctx.req.getSession(false);
  if (!session) return;
  session->invalidate();
  ctx.res.sendRedirect("/");
}

}  // namespace ostrane
