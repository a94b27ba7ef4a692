#include "ostrane/HostServlet.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/AccessManager.hpp"
#include "core/Config.hpp"
#include "core/Failure.hpp"
#include "core/HostObject.hpp"
#include "core/Hosts.hpp"
#include "core/Name.hpp"
#include "core/ServiceObject.hpp"
#include "core/String.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "net/Socket.hpp"
#include "net/URL.hpp"
#include "net/URLConnection.hpp"
#include "ostrane/HeartbeatTask.hpp"
#include "ostrane/Service.hpp"
#include "system/Crypto.hpp"
#include "system/Time.hpp"
#include "util/Bit.hpp"
#include "util/Mem.hpp"
#include "util/Str.hpp"

namespace ostrane {

namespace {

// The form of "/update" in the order it is checked.
enum FormEntry {
  kHostname,
  kIpAddrOut,
  kPortOut,
  kUser,
  kPassword,
  kSslOut,
  kDescription,
  kStatus,
  kSkew,
  kKeepName,
  kFormEntries
};
using Form = std::array<FormField, kFormEntries>;

// The agent's longest first line of "/_ping" that is read, with its NUL.
constexpr int kPingLineSize = 1024;

// A host name: labels of letters, digits, '_' and inner '-', joined by dots,
// with an optional root dot.
constexpr const char *kHostNamePattern =
    "^[A-Za-z0-9_]([-A-Za-z0-9_]*[A-Za-z0-9_])?(\\.[A-Za-z0-9_]([-A-Za-z0-9_]*[A-Za-z0-9_])?)*\\.?$";

// Whether address is an IPv4 or IPv6 address or a host name: the test puts it
// between the brackets of a URL's authority, where any other byte (']', '/',
// '@', '?', ...) would make it another URL.
bool isHostAddress(const std::string &address) {
  unsigned char ip[sizeof(struct in6_addr)];
  if (inet_pton(AF_INET, address.c_str(), ip) == 1 || inet_pton(AF_INET6, address.c_str(), ip) == 1)
    return true;
  if (!yurn::Str::match(kHostNamePattern, address.c_str())) return false;
  // A last label that is a number, decimal, octal or hex, makes an IPv4
  // address out of range (999.1.1.1) or in a short form (127.1, 0x7f000001),
  // which a resolver may read as a number rather than look up.
  std::string_view name(address);
  if (name.back() == '.') name.remove_suffix(1);
  std::string_view last = name.substr(name.rfind('.') + 1);
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return last.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string_view::npos;
  return last.find_first_not_of("0123456789") != std::string_view::npos;
}

std::string escapedJSON(std::string_view text) {
  std::string out;
  String::appendJSON(out, text);
  return out;
}

// Waits until every delete queued has run, then raises the first failure in
// the order of the hosts: a delete the database refused, else the one that
// ended the queueing (ended, when set). The administrator learns what
// became of each host before the answer.
void settle(std::vector<Hosts::Deletion> &deletes, std::exception_ptr ended) {
  std::exception_ptr first;
  for (Hosts::Deletion &done : deletes) {
    try {
      done.get();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (!first) first = ended;
  if (first) std::rethrow_exception(first);
}

// Every value of a repeated parameter in request order.
std::vector<std::string> values(const yurn::HttpRequest &req, std::string_view name) {
  std::vector<std::string_view> newestFirst = req.getParameterValues(name);
  return {newestFirst.rbegin(), newestFirst.rend()};
}

std::string text(const std::optional<std::string_view> &value) {
  return value ? std::string(*value) : std::string();
}

// The integer field name: -1 when missing or empty; no number is refused.
std::int32_t optionalInt(const yurn::HttpRequest &req, std::string_view name) {
  std::optional<std::string_view> value = req.getParameter(name);
  if (!value || value->empty()) return -1;
  return formInt(name, *value);
}

// The id field: -1 when missing; no number is refused.
std::int64_t formId(const yurn::HttpRequest &req) {
  std::optional<std::string_view> value = req.getParameter("id");
  return value ? formNumber("id", *value) : -1;
}

// Name, address and agent settings of "/update", read whole before the host
// is touched so that a bad value changes nothing.
struct Settings {
  std::string hostname;
  bool keepName;
  std::string ipAddrOut;
  std::int32_t portOut;
  std::string uname;
  std::optional<std::string> password;  // none: keep the stored one
  std::int32_t sslOut;
  std::string description;
  std::int32_t status;
  std::int32_t skew;
};

Settings readSettings(const yurn::HttpRequest &req, int defaultSkew) {
  Settings s;
  s.hostname = text(req.getParameter("hostname"));
  std::string_view keep = req.getParameterDefault("keepname", "");
  s.keepName = yurn::Str::equalIgnoringCase(keep, "on") || keep == "1";
  s.ipAddrOut = text(req.getParameter("ipaddrout"));
  s.portOut = optionalInt(req, "portout");
  // -1 is "not set", as an empty field; any other port outside the range
  // would be stored and every request to the agent fail.
  if (s.portOut != -1 && (s.portOut < 1 || s.portOut > 65535))
    REFUSE(Refusal::kInvalid, "portout: Invalid value %d (1 to 65535)", s.portOut);
  s.uname = text(req.getParameter("tavrouser"));
  std::optional<std::string_view> password = req.getBodyParameter("tavropassword");
  if (password && !password->empty()) s.password = std::string(*password);
  s.sslOut = optionalInt(req, "sslout");
  s.description = text(req.getParameter("description"));
  std::string status(req.getParameterDefault("status", "0"));
  s.status = formInt("status", status);
  if (s.status < Config::HostStatus::Active || s.status > Config::HostStatus::Ignored)
    REFUSE(Refusal::kInvalid, "status: Invalid value %d (0 Active, 1 Inactive, 2 Ignored)",
           s.status);
  s.skew = optionalInt(req, "skew");
  if (s.skew < 1 || s.skew == defaultSkew) s.skew = -1;
  return s;
}

yurn::OutputStream &startJson(ServiceContext &ctx, bool compress) {
  ctx.res.setContentType("application/json");
  yurn::OutputStream &out = *ctx.res.getOutputStream();
  if (compress) out.startCompress(6);
  return out;
}

void write(yurn::OutputStream &out, const std::string &body) {
  out.write(body.data(), static_cast<std::int64_t>(body.size()));
}

// The list's word for a host: a host that does not report counts as
// inactive whatever its status.
std::string_view listStatus(const HostObject &host) {
  if (host.statusHeartbeat == 0 || host.status == Config::HostStatus::Inactive) return "Inactive";
  if (host.status == Config::HostStatus::Active) return "Active";
  if (host.status == Config::HostStatus::Ignored) return "Ignored";
  return "";
}

// The service of host named name; a name no service has is not interned.
ServiceObject *serviceNamed(HostObject &host, Name &names, std::string_view name) {
  for (const auto &service : host.services())
    if (names.string(service->nameId()) == name) return service.get();
  return nullptr;
}

std::string escapedComponent(const std::string &value) {
  std::unique_ptr<char, void (*)(void *)> escaped(yurn::URL::escapeComponent(value.c_str()),
                                                  yurn::Mem::free);
  return escaped.get();
}

}  // namespace

HostServlet::HostServlet(Service &runner, AccessManager &access, Hosts &hosts, Name &names,
                         HeartbeatTask &heartbeat)
    : runner_(runner), access_(access), hosts_(hosts), names_(names), heartbeat_(heartbeat) {}

void HostServlet::doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  ServiceContext ctx(request, response);
  std::string_view path = request.getRequestURI();
  ctx.json = true;
  if (yurn::Str::endsWithIgnoringCase(path, "/get")) {
    ctx.service = [this](ServiceContext &c) { get(c); };
  } else if (yurn::Str::endsWithIgnoringCase(path, "/list")) {
    ctx.service = [this](ServiceContext &c) { list(c); };
  } else if (yurn::Str::endsWithIgnoringCase(path, "/test")) {
    // The test carries the agent's credentials, which a URL must not.
    Service::sendError(ctx, 404, "No such service\n");
    return;
  } else {
    ctx.json = false;
    if (yurn::Str::endsWithIgnoringCase(path, "/edit")) {
      ctx.templatePath = "/admin/hosts/crud.csp";
      ctx.service = [](ServiceContext &c) { pageAddressId(c.req, "id"); };
    } else {
      ctx.templatePath = "/admin/hosts/index.csp";
    }
    runner_.doAdminPage(ctx);
    return;
  }
  runner_.doService(ctx);
}

void HostServlet::doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  ServiceContext ctx(request, response);
  std::string_view path = request.getRequestURI();
  auto param = [&](std::string_view name) { return request.getParameter(name); };
  Form form = {{
      {"hostname", param("hostname"), true, 255},
      {"ipaddrout", param("ipaddrout"), false, 255},
      {"portout", param("portout"), false, 6},
      {"tavrouser", param("tavrouser"), true, 255},
      {"tavropassword", request.getBodyParameter("tavropassword"), true, 255},
      {"sslout", param("sslout"), false, 2},
      {"description", param("description"), false, 1024},
      {"status", param("status"), false, 20},
      {"skew", param("skew"), false, 6},
      {"keepname", param("keepname"), false, 5},
  }};
  ctx.form = form;
  ctx.json = true;
  if (yurn::Str::endsWithIgnoringCase(path, "/delete")) {
    ctx.service = [this](ServiceContext &c) { remove(c); };
  } else if (yurn::Str::endsWithIgnoringCase(path, "/update")) {
    ctx.prepare = [this](ServiceContext &c) {
      check(c);
      return true;
    };
    ctx.service = [this](ServiceContext &c) { update(c); };
  } else if (yurn::Str::endsWithIgnoringCase(path, "/test")) {
    ctx.service = [this](ServiceContext &c) { test(c); };
  } else if (yurn::Str::endsWithIgnoringCase(path, "/action")) {
    ctx.service = [this](ServiceContext &c) { action(c); };
  } else {
    Service::sendError(ctx, 404, "No such service\n");
    return;
  }
  runner_.doService(ctx);
}

void HostServlet::check(ServiceContext &ctx) {
  // Before any field: a user who may not change hosts learns nothing of
  // them and makes the server resolve no name.
  runner_.requireAdministrator(ctx);
  std::span<FormField> form = ctx.form;
  // The stored password stays when the form sends none, so only a host
  // without one needs it.
  std::int64_t id = formId(ctx.req);
  if (id >= 0) {
    Hosts::ReadBorrow host = hosts_.getForRead(id);
    if (host && !host->password.empty()) form[kPassword].required = false;
  }
  for (FormField &field : form) {
    std::string value = text(field.value);
    if (!value.empty() && static_cast<int>(value.size()) > field.maximum)
      REFUSE(Refusal::kInvalid, "%.*s: Input too long (max %d characters)",
             static_cast<int>(field.name.size()), field.name.data(), field.maximum);
    if (&field == &form[kIpAddrOut] && !value.empty()) {
      int addresses = yurn::Socket::vresolve(value.c_str(), 4);
      if (addresses == 0) REFUSE(Refusal::kInvalid, "%s", "Outbound IP-Address does not resolve");
      if (addresses > 1)
        REFUSE(Refusal::kInvalid, "%s",
               "Outbound Hostname resolves to more than one IP address. Use IP-Address instead");
      form[kPortOut].required = true;
    }
    if (field.required && value.empty())
      REFUSE(Refusal::kInvalid, "%.*s: require a value.", static_cast<int>(field.name.size()),
             field.name.data());
  }
}

void HostServlet::list(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  std::string body = "{\"records\":[";
  int rows = 0;
  int inactive = 0;
  hosts_.mapRead([&](const HostObject &host) {
    if (rows++ > 0) body += ',';
    const std::string &address = host.ipAddrOut.empty() ? host.ipAddrIn : host.ipAddrOut;
    std::string_view status = listStatus(host);
    if (status == "Inactive") inactive++;
    yurn::Str::appendf(body,
                       "{\"id\":%lld,\"hostname\":\"%s\",\"ipaddr\":\"%s\",\"description\":\"%s\","
                       "\"tavroversion\":\"%s\",\"status\":\"%.*s\"}",
                       static_cast<long long>(host.id),
                       escapedJSON(names_.string(host.nameId).value_or("")).c_str(),
                       escapedJSON(address).c_str(), escapedJSON(host.description).c_str(),
                       escapedJSON(host.version).c_str(), static_cast<int>(status.size()),
                       status.data());
  });
  yurn::Str::appendf(body, "],\"totalRecords\":%d, \"inactive\":%d}", rows, inactive);
  write(startJson(ctx, true), body);
}

void HostServlet::get(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  std::optional<std::string_view> given = ctx.req.getParameter("id");
  std::int64_t id = given && !given->empty() ? addressNumber("id", *given) : -1;
  if (id < 0) REFUSE(Refusal::kInvalid, "%s", "Missing required host id parameter");
  Hosts::ReadBorrow host = hosts_.getForRead(id);
  if (!host) REFUSE(Refusal::kNotFound, "Host %lld not found", static_cast<long long>(id));
  int defaultSkew = heartbeat_.getDefaultSkew();
  std::string body;
  // The agent's password stays on the server: the form sends a new one or
  // none, which keeps it.
  yurn::Str::appendf(
      body,
      "{\"id\":%lld,\"hostname\":\"%s\",\"keepname\":%d,\"ipaddrin\":\"%s\",\"ipaddrout\":\"%s\", "
      "\"portin\":%d,\"portout\":%d,\"sslin\":%d,\"sslout\":%d,\"tavroversion\":\"%s\", "
      "\"tavroid\":\"%s\", \"tavrouser\":\"%s\",\"tavropassword\":\"\", \"description\":\"%s\","
      "\"status\":%d,\"skew\":%d,\"defaultskew\":%d,\"poll\":%d,\"lastmodified\":%lld}",
      static_cast<long long>(host->id),
      escapedJSON(names_.string(host->nameId).value_or("")).c_str(), host->keepName ? 1 : 0,
      escapedJSON(host->ipAddrIn).c_str(), escapedJSON(host->ipAddrOut).c_str(), host->portIn,
      host->portOut, host->sslIn, host->sslOut, escapedJSON(host->version).c_str(),
      escapedJSON(host->tavroId).c_str(), escapedJSON(host->uname).c_str(),
      escapedJSON(host->description).c_str(), host->status,
      host->serviceSkew >= 1 ? host->serviceSkew : defaultSkew, defaultSkew, host->poll,
      static_cast<long long>(host->serviceModified));
  host.giveBack();
  write(startJson(ctx, true), body);
}

void HostServlet::update(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  std::int64_t id = formId(ctx.req);
  if (id < 0) REFUSE(Refusal::kInvalid, "%s", "Missing required host id parameter");
  const Settings s = readSettings(ctx.req, heartbeat_.getDefaultSkew());
  // Two hosts of one name could not be told apart in any list, so none is
  // renamed to another's name; a name that agents gave two hosts stays.
  // The answer waits for the host's row to be written: an edit answered as
  // saved is in the database, and one whose write fails (a row held
  // elsewhere past the bound) is refused, where a stop could lose it.
  // What the edit replaces, put back if its write is refused: the host
  // stays as stored, as the user is told, where kept it would go with the
  // host's next write. The service counts it zeroes are the agent's, set
  // again by its next report.
  struct Before {
    std::int64_t nameId = 0;
    bool keepName = false;
    std::string ipAddrOut, uname, password, description;
    std::int32_t portOut = -1, sslOut = -1, status = 0, serviceSkew = -1;
  };
  auto before = std::make_shared<Before>();
  Hosts::Written written([before](HostObject &host) {
    host.nameId = before->nameId;
    host.keepName = before->keepName;
    host.ipAddrOut = before->ipAddrOut;
    host.portOut = before->portOut;
    host.uname = before->uname;
    host.password = before->password;
    host.sslOut = before->sslOut;
    host.description = before->description;
    host.status = before->status;
    host.serviceSkew = before->serviceSkew;
  });
  Hosts::Rename renamed = hosts_.rename(
      id, s.hostname,
      [&](HostObject &host) {
        *before = {host.nameId,      host.keepName, host.ipAddrOut, host.uname,  host.password,
                   host.description, host.portOut,  host.sslOut,    host.status, host.serviceSkew};
        host.keepName = s.keepName;
        host.ipAddrOut = s.ipAddrOut;
        host.portOut = s.portOut;
        host.uname = s.uname;
        if (s.password) host.password = *s.password;
        host.sslOut = s.sslOut;
        host.description = s.description;
        host.status = s.status;
        host.serviceSkew = s.skew;
        if (s.status != Config::HostStatus::Active) {
          host.serviceUp = 0;
          host.serviceDown = 0;
          host.serviceUnmonitorAuto = 0;
          host.serviceUnmonitorManual = 0;
        }
      },
      &written);
  if (renamed == Hosts::Rename::Taken)
    Service::sendError(ctx, 409, "%s", "hostname: Host exists already. Please choose another name");
  written.get();
}

void HostServlet::remove(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  std::vector<std::string> ids = values(ctx.req, "id");
  if (!ids.empty()) {
    // Every id is read before the first delete: a bad one deletes nothing.
    std::vector<std::int64_t> parsed;
    for (const std::string &id : ids) parsed.push_back(formNumber("id", id));
    std::vector<Hosts::Deletion> deletes;
    std::exception_ptr ended;
    try {
      for (std::int64_t id : parsed) {
        // A host that is not there is the administrator's mistake, answered
        // as the other forms answer it; the text stays the model's.
        if (!hosts_.has(id))
          REFUSE(Refusal::kNotFound, "Host not found (id=%lld)", static_cast<long long>(id));
        deletes.push_back(hosts_.remove(id));
      }
    } catch (...) {
      ended = std::current_exception();
    }
    settle(deletes, ended);
    return;
  }
  std::optional<std::string_view> inactive = ctx.req.getParameter("inactive");
  if (!inactive)
    REFUSE(Refusal::kInvalid, "%s", "Missing required host id parameter or inactive value");
  std::int64_t cutoff = 0;
  // A span whose cut-off no second can hold is refused as a number beyond
  // its type is.
  if (__builtin_sub_overflow(yurn::Time::now(), formNumber("inactive", *inactive), &cutoff))
    REFUSE(Refusal::kInvalid, "inactive: For input string %.*s", static_cast<int>(inactive->size()),
           inactive->data());
  removeInactive(ctx, cutoff);
}

void HostServlet::removeInactive(ServiceContext &ctx, std::int64_t cutoff) {
  yurn::Bit found;
  hosts_.mapRead([&](const HostObject &host) {
    // Another request's delete has it: listed until its rows are gone, it
    // is not this one's to delete.
    if (host.syncStatus & HostObject::kDeletePending) return;
    bool reporting = host.status == Config::HostStatus::Active && host.statusHeartbeat != 0;
    if (!reporting && host.serviceModified < cutoff) found.put(static_cast<std::uint64_t>(host.id));
  });
  std::vector<Hosts::Deletion> deletes;
  std::exception_ptr ended;
  try {
    found.map(
        [&](std::uint64_t id) { deletes.push_back(hosts_.remove(static_cast<std::int64_t>(id))); });
  } catch (...) {
    ended = std::current_exception();
  }
  settle(deletes, ended);
  std::string body;
  yurn::Str::appendf(body, "{\"deleted\":%d}", static_cast<int>(found.length()));
  write(startJson(ctx, false), body);
}

void HostServlet::test(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  std::string address = text(ctx.req.getParameter("ipaddr"));
  std::string port = text(ctx.req.getParameter("port"));
  bool tls = ctx.req.getParameterDefault("ssl", "") == "1";
  std::string user = text(ctx.req.getBodyParameter("tavrouser"));
  std::string password = text(ctx.req.getBodyParameter("tavropassword"));
  // Bounded as the form that stores them: a red status for a value no host
  // can have would read as an agent that does not answer.
  if (address.empty()) REFUSE(Refusal::kInvalid, "%s", "ipaddr: require a value.");
  formLength("ipaddr", address, ctx.form[kIpAddrOut].maximum);
  if (!isHostAddress(address))
    REFUSE(Refusal::kInvalid, "%s", "ipaddr: Not a host name or an IPv4 or IPv6 address");
  if (port.empty()) REFUSE(Refusal::kInvalid, "%s", "port: require a value.");
  const int number = formInt("port", port);
  if (number < 1 || number > 65535)
    REFUSE(Refusal::kInvalid, "port: Invalid value %d (1 to 65535)", number);
  formLength("tavrouser", user, ctx.form[kUser].maximum);
  formLength("tavropassword", password, ctx.form[kPassword].maximum);
  std::string_view status = "red";
  std::string description;
  try {
    // The number read, not the text: "+80" or "080" name the same port.
    std::unique_ptr<yurn::URL> url = yurn::URL::create("%s://[%s]:%d/_ping", tls ? "https" : "http",
                                                       address.c_str(), number);
    if (!url) THROW(yurn::IOException, "%s", "Cannot create URL");
    url->setUser(user.c_str());
    url->setPassword(password.c_str());
    yurn::InputStream *in = url->getInputStream();
    char line[kPingLineSize] = "";
    if (!in->readLine(line, sizeof line)) line[0] = 0;
    if (yurn::Str::equalIgnoringCase(line, "pong")) {
      status = "green";
      description = "Connection to Tavro OK";
    } else {
      description = line;
    }
  } catch (...) {
    Failure f = Failure::current();
    description = yurn::Str::format("Cannot establish connection to Tavro at [%s:%s] %s\n",
                                    address.c_str(), port.c_str(), f.message.c_str());
  }
  std::string body;
  yurn::Str::appendf(body, "{\"status\":\"%.*s\",\"description\":\"%s\"}",
                     static_cast<int>(status.size()), status.data(),
                     escapedJSON(description).c_str());
  write(startJson(ctx, false), body);
}

void HostServlet::action(ServiceContext &ctx) {
  std::string word = text(ctx.req.getParameter("action"));
  yurn::Str::toLower(word.data());
  // Anchored: the word travels to the agent as it is.
  if (!yurn::Str::match("^(start|stop|restart|monitor|unmonitor)$", word.c_str()))
    REFUSE(Refusal::kInvalid, "%s", "Invalid action");
  std::vector<std::string> services = values(ctx.req, "service");
  if (services.empty()) REFUSE(Refusal::kInvalid, "%s", "Service name is required");
  std::int64_t id = formId(ctx.req);
  if (id < 0) REFUSE(Refusal::kInvalid, "%s", "Host id is required");
  if (!access_.checkHostPermission(id, ctx.userid, AccessManager::kServiceActions))
    REFUSE(Refusal::kNotAllowed, "%s", "Permission denied");

  char token[yurn::Crypto::kIdSize];
  yurn::Crypto::sessionId(token);
  std::unique_ptr<yurn::URL> url;
  {
    Hosts::WriteBorrow host = hosts_.getForWrite(id);
    if (!host) return;
    int code = Config::getIdAction(word.c_str());
    std::string named;
    named.reserve(128);
    for (const std::string &name : services) {
      ServiceObject *service = serviceNamed(*host, names_, name);
      if (!service) REFUSE(Refusal::kNotFound, "%s", "Service name not found");
      service->action = code;
      named += "&service=" + escapedComponent(name);
    }
    // The query goes out as the POST's form body.
    std::string target = yurn::Str::format("/_doaction?action=%s%s&securitytoken=%s", word.c_str(),
                                           named.c_str(), token);
    url = host->urlToHost(target);
  }
  if (!url) THROW(yurn::ServletException, "%s", "Cannot create URL");
  try {
    yurn::URLConnection &connection = url->getConnection();
    connection.setMethod("POST");
    connection.addHeader("Cookie", "securitytoken=%s", token);
    url->getInputStream();
  } catch (const yurn::IOException &e) {
    Service::sendError(
        ctx, 500,
        "Cannot connect to Tavro at %s:%d -- %s. Please check [Tavro Network Settings] for this "
        "host\n",
        url->getHost() ? url->getHost() : "", url->getPort(), e.message());
    return;
  }
  write(startJson(ctx, false), "{\"status\":2,\"description\":\"OK\"}");
}

}  // namespace ostrane
