#include "ostrane/SessionServlet.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/String.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpSession.hpp"
#include "io/OutputStream.hpp"
#include "ostrane/Service.hpp"
#include "util/Str.hpp"

namespace ostrane {

namespace {

constexpr std::string_view kPrefix = "session.";
// The longest attribute name of an entry, prefix included.
constexpr std::size_t kLongestName = 255;
constexpr std::string_view kTokenName = "session.CSRFToken";
// What one session may keep, so that no user fills the server's memory:
// far more than the pages store (the CSRF token).
constexpr std::size_t kLongestValue = 8192;
constexpr std::size_t kMostEntries = 32;

// The attribute of store key key, cut to kLongestName bytes; a cut never
// splits a UTF-8 character, so a listed key stays valid text.
std::string attributeName(std::string_view key) {
  std::string name(kPrefix);
  name += key;
  if (name.size() > kLongestName) {
    std::size_t cut = kLongestName;
    while (cut > kPrefix.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) cut--;
    name.resize(cut);
  }
  return name;
}

void list(ServiceContext &ctx, yurn::HttpSession &session) {
  std::vector<std::string_view> keys = ctx.req.getParameterValues("key");
  // The login filter compares a POST's token with the session's current id,
  // which a later login renews; a stored token that differs is stale (or
  // was put by the client) and is replaced.
  std::string_view id = session.getId();
  if (session.getAttribute(kTokenName) != id) session.setAttribute(kTokenName, id);
  std::string out = "{";
  bool first = true;
  session.map([&](std::string_view name, std::string_view value) {
    if (name.size() < kPrefix.size() ||
        !yurn::Str::equalIgnoringCase(name.substr(0, kPrefix.size()), kPrefix))
      return;
    std::string_view key = name.substr(kPrefix.size());
    if (!keys.empty() && std::none_of(keys.begin(), keys.end(), [&](std::string_view wanted) {
          return yurn::Str::equalIgnoringCase(key, wanted);
        }))
      return;
    if (!first) out += ',';
    first = false;
    out += '"';
    String::appendJSON(out, key);
    out += "\":\"";
    String::appendJSON(out, value);
    out += '"';
  });
  out += '}';
  ctx.res.setContentType("application/json");
  ctx.res.getOutputStream()->write(out.data(), static_cast<std::int64_t>(out.size()));
}

void put(ServiceContext &ctx, yurn::HttpSession &session) {
  std::vector<std::pair<std::string, std::string_view>> entries;
  for (std::string_view name : ctx.req.getParameterNames()) {
    std::string_view value = ctx.req.getParameter(name).value_or("");
    if (value.size() > kLongestValue) {
      Service::sendError(ctx, 413, "A session value may hold at most %zu bytes\n", kLongestValue);
      return;
    }
    entries.emplace_back(attributeName(name), value);
  }
  if (!session.setAttributesWithin(kPrefix, kMostEntries, entries))
    Service::sendError(ctx, 413, "A session may hold at most %zu entries\n", kMostEntries);
}

void remove(ServiceContext &ctx, yurn::HttpSession &session) {
  std::vector<std::string_view> keys = ctx.req.getParameterValues("key");
  if (keys.empty()) {
    session.removeAttributeNames(kPrefix);
    return;
  }
  for (std::string_view key : keys) session.removeAttribute(attributeName(key));
}

}  // namespace

SessionServlet::SessionServlet(Service &runner) : runner_(runner) {}

void SessionServlet::doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  ServiceContext ctx(request, response);
  ctx.json = true;
  ctx.service = [this](ServiceContext &c) { serve(c); };
  runner_.doService(ctx);
}

void SessionServlet::doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  doGet(request, response);
}

void SessionServlet::serve(ServiceContext &ctx) {
  yurn::HttpSession *session = ctx.req.getSession(false);
  if (!session) {
    Service::sendError(ctx, 404, "Session not found\n");
    return;
  }
  std::string_view path = ctx.req.getRequestURI();
  if (yurn::Str::endsWithIgnoringCase(path, "/get"))
    list(ctx, *session);
  else if (yurn::Str::endsWithIgnoringCase(path, "/put"))
    put(ctx, *session);
  else if (yurn::Str::endsWithIgnoringCase(path, "/delete"))
    remove(ctx, *session);
  else if (yurn::Str::endsWithIgnoringCase(path, "/invalidate"))
    Service::logout(ctx);
  else
    Service::sendError(ctx, 405, "No such service\n");
}

}  // namespace ostrane
