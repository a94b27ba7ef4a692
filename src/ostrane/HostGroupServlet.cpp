/*
 * Turns administrators' requests into reads and changes of the cached host groups. doGet and
 * doPost pick a handler by the end of the path, put it into a ServiceContext and pass that to the
 * runner, which calls it. Each handler requires an administrator before it reads a parameter, and
 * checks its input before it changes a group. Errors leave a handler in two ways: sendError writes
 * the answer and the handler returns, while REFUSE raises out of it to the runner.
 */
#include "ostrane/HostGroupServlet.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/AccessManager.hpp"
#include "core/Failure.hpp"
#include "core/GroupedHostObject.hpp"
#include "core/HostGroupObject.hpp"
#include "core/HostObject.hpp"
#include "core/Hosts.hpp"
#include "core/Name.hpp"
#include "core/String.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "ostrane/Service.hpp"
#include "util/Str.hpp"

namespace ostrane {

namespace {

constexpr const char *kNameTaken = "Host group exists already. Please choose another name";

// The "name" of a create or update; nullopt, having answered 400, when it is
// missing, empty or too long.
std::optional<std::string_view> groupName(ServiceContext &ctx) {
  std::optional<std::string_view> name = ctx.req.getParameter("name");
  // The limit counts bytes, not characters: 256 pass and 257 are refused. The view returned owns
  // no bytes, so it must not be kept beyond the request.
  if (!name || name->empty() || name->size() > HostGroupServlet::kLongestName) {
    Service::sendError(ctx, 400, "Invalid Host Group name\n");
    return std::nullopt;
  }
  return name;
}

// The id field: -1 when missing; no number is refused.
long long formId(const ServiceContext &ctx) {
  std::optional<std::string_view> value = ctx.req.getParameter("id");
  // An empty value is present, so it goes to formNumber and does not count as missing.
  return value ? formNumber("id", *value) : -1;
}

// A name id without a string gives an empty name, so that the field is there for each object. The
// caller adds the separators.
void appendName(std::string &out, std::optional<std::string_view> name) {
  out += "\"name\":\"";
  String::appendJSON(out, name.value_or(""));
  out += '"';
}

// The values of a repeated parameter in the order the request gave them.
std::vector<std::string_view> inRequestOrder(const ServiceContext &ctx, std::string_view name) {
  std::vector<std::string_view> values = ctx.req.getParameterValues(name);
  std::reverse(values.begin(), values.end());
  return values;
}

}  // namespace

HostGroupServlet::HostGroupServlet(Service &runner, Hosts &hosts, HostGroups &hostGroups,
                                   Name &names)
    : runner_(runner), hosts_(hosts), hostGroups_(hostGroups), names_(names) {}

void HostGroupServlet::doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  ServiceContext ctx(request, response);
  // Only the end of the path counts, so "/admin/groups/LIST" is a list as well.
  if (!yurn::Str::endsWithIgnoringCase(request.getRequestURI(), "/list")) {
    ctx.templatePath = "/admin/groups/index.csp";
    runner_.doAdminPage(ctx);
    return;
  }
  ctx.json = true;
  ctx.service = [this](ServiceContext &c) { list(c); };
  runner_.doService(ctx);
}

void HostGroupServlet::doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  ServiceContext ctx(request, response);
  // Set before the path is tried, so that it holds for the 404 below too.
  ctx.json = true;
  // "/delete" runs remove(), which deletes a group, while "/remove" runs members() and takes hosts
  // out of one.
  std::string_view path = request.getRequestURI();
  if (yurn::Str::endsWithIgnoringCase(path, "/create"))
    ctx.service = [this](ServiceContext &c) { create(c); };
  else if (yurn::Str::endsWithIgnoringCase(path, "/update"))
    ctx.service = [this](ServiceContext &c) { update(c); };
  else if (yurn::Str::endsWithIgnoringCase(path, "/delete"))
    ctx.service = [this](ServiceContext &c) { remove(c); };
  else if (yurn::Str::endsWithIgnoringCase(path, "/add"))
    ctx.service = [this](ServiceContext &c) { members(c, true); };
  else if (yurn::Str::endsWithIgnoringCase(path, "/remove"))
    ctx.service = [this](ServiceContext &c) { members(c, false); };
  else {
    Service::sendError(ctx, 404, "No such service\n");
    // Returns here because no service was set for the runner to call.
    return;
  }
  runner_.doService(ctx);
}

// Works in three steps: copy what is needed out of both caches, sort the copies, then build the
// whole answer in one string and write it at once.
void HostGroupServlet::list(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  struct Group {
    std::int64_t id;
    std::int64_t nameid;
    std::vector<std::pair<std::int64_t, int>> members;  // host id, origin
  };
  struct Host {
    std::int64_t id;
    std::int64_t nameid;
    std::string address;  // tells hosts of one name apart
    // Lets std::sort order the hosts by id alone.
    bool operator<(const Host &other) const { return id < other.id; }
  };
  std::vector<Host> hosts;
  hosts_.mapRead([&](const HostObject &host) {
    hosts.push_back(Host{host.id, host.nameId, host.ipAddrIn});
  });
  std::vector<Group> groups;
  hostGroups_.mapRead([&](const HostGroupObject &group) {
    Group &copy = groups.emplace_back(Group{group.id, group.nameid, {}});
    // A membership marked kRemove is still in the map, so it has to be skipped here.
    for (const auto &[hostid, member] : group.members)
      if (!(member->flags & GroupedHostObject::kRemove))
        copy.members.emplace_back(hostid, static_cast<int>(member->origin));
  });
  // The caches keep no order; ids give one that stays put between lists.
  std::sort(hosts.begin(), hosts.end());
  std::sort(groups.begin(), groups.end(),
            [](const Group &a, const Group &b) { return a.id < b.id; });

  std::string out = "{\"hosts\":[";
  for (std::size_t i = 0; i < hosts.size(); i++) {
    yurn::Str::appendf(out, "%s{\"id\":%lld,", i ? "," : "", static_cast<long long>(hosts[i].id));
    appendName(out, names_.string(hosts[i].nameid));
    out += ",\"address\":\"";
    String::appendJSON(out, hosts[i].address);
    out += "\"}";
  }
  out += "],\"groups\":[";
  for (std::size_t i = 0; i < groups.size(); i++) {
    Group &group = groups[i];
    // Pairs compare by their first part, so the members come out in ascending host id.
    std::sort(group.members.begin(), group.members.end());
    yurn::Str::appendf(out, "%s{\"id\":%lld,", i ? "," : "", static_cast<long long>(group.id));
    appendName(out, names_.string(group.nameid));
    out += ",\"hosts\":[";
    for (std::size_t m = 0; m < group.members.size(); m++)
      yurn::Str::appendf(out, "%s{\"id\":%lld,\"origin\":%d}", m ? "," : "",
                         static_cast<long long>(group.members[m].first), group.members[m].second);
    out += "]}";
  }
  out += "]}";
  ctx.res.setContentType("application/json");
  yurn::OutputStream &stream = *ctx.res.getOutputStream();
  // Switched on before the write so that the whole body is compressed.
  stream.startCompress(6);
  stream.write(out.data(), static_cast<std::int64_t>(out.size()));
}

void HostGroupServlet::create(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  std::optional<std::string_view> name = groupName(ctx);
  if (!name) return;
  // Raises, so that no group is made for a name in use.
  if (hostGroups_.hasName(*name)) REFUSE(Refusal::kInvalid, "%s", kNameTaken);
  std::unique_ptr<HostGroupObject> group = hostGroups_.newGroup(*name);
  // Read before save() takes the group: the pointer is empty after the move.
  std::int64_t id = group->id;
  hostGroups_.save(std::move(group));
  std::string out;
  yurn::Str::appendf(out, "%lld", static_cast<long long>(id));
  ctx.res.getOutputStream()->write(out.data(), static_cast<std::int64_t>(out.size()));
}

void HostGroupServlet::update(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  std::optional<std::string_view> name = groupName(ctx);
  if (!name) return;
  // A missing id gets no answer of its own here, unlike in members(): -1 goes to the lookup like
  // another id.
  long long id = formId(ctx);
  HostGroups::WriteBorrow group = hostGroups_.getForWrite(id);
  if (!group) REFUSE(Refusal::kNotFound, "Host Group id %lld not found", id);
  // hasName would also find this group itself, so it is asked only when the name differs: saving
  // "web" as "web" passes, while renaming "web" to the name of another group is refused.
  if (names_.string(group->nameid) != *name && hostGroups_.hasName(*name)) {
    // Ends the borrow before raising, so that the group is not held while the refusal travels up.
    group.giveBack();
    REFUSE(Refusal::kInvalid, "%s", kNameTaken);
  }
  group->nameid = names_.id(*name);
  // The borrow moves into update(), so group must not be used after this line.
  hostGroups_.update(std::move(group));
}

void HostGroupServlet::remove(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  // A bad id is the user's error, answered as such rather than as a failure.
  const long long id = formId(ctx);
  // A group that is not there is the user's error, not a failure of the
  // server; the text stays the one the model gives.
  if (!hostGroups_.getForRead(id)) {
    // Put together by hand in the format of the catch block below, with the exception's name
    // constant in place of a caught name, so that both answers read alike.
    Service::sendError(ctx, Refusal::kNotFound,
                       "Failed to delete hostgroup id [%lld]-- %s: Hostgroup not found (id=%lld)\n",
                       id, yurn::ServletException::Name, id);
    return;
  }
  // The read borrow tested above was a temporary that ended with its condition, so it is not held
  // while remove() works on the group. A false result is thrown to share the handler with the
  // model's own exceptions.
  try {
    // The model logs why the database refused and keeps the group.
    if (!hostGroups_.remove(id))
      THROW(yurn::ServletException, "%s", "The database did not delete the group");
  } catch (...) {
    Failure failure = Failure::current();
    Service::sendError(ctx, 500, "Failed to delete hostgroup id [%lld]-- %s: %s\n", id,
                       failure.name.c_str(), failure.message.c_str());
  }
}

// Handles both directions; add picks the call and the wording. The ids are parsed outside the try,
// so a malformed number reaches the runner as a refusal and is not reported as a failed change.
void HostGroupServlet::members(ServiceContext &ctx, bool add) {
  runner_.requireAdministrator(ctx);
  const long long id = formId(ctx);
  std::vector<std::string_view> hostids = inRequestOrder(ctx, "hostid");
  // A malformed id is refused one step earlier, by formId; this catches an absent id or a request
  // without a "hostid".
  if (hostids.empty() || id == -1) {
    Service::sendError(ctx, 400, "missing required parameters\n");
    return;
  }
  // Every value is read before the group changes: a bad one changes nothing.
  std::vector<std::int64_t> parsed;
  for (std::string_view value : hostids) parsed.push_back(formNumber("hostid", value));
  try {
    // Declared inside the try, so that an exception gives the group back before the handler writes
    // its answer.
    HostGroups::WriteBorrow group = hostGroups_.getForWrite(id);
    if (!group) {
      // What the form names does not exist, as for a rename.
      Service::sendError(ctx, Refusal::kNotFound,
                         "Cannot %s hosts %s hostgroup (id=%lld) -- group not found",
                         add ? "add" : "remove", add ? "to" : "from", id);
      return;
    }
    bool changed = false;
    for (std::int64_t hostid : parsed) {
      // |= evaluates its right side each time, where || would skip the remaining hosts after the
      // first change. If host 4 gives false and host 9 true, changed ends true and one
      // synchronisation is queued for both.
      changed |= add ? group->addHost(hostid, GroupedHostObject::kWeb)
                     : group->removeHost(hostid, GroupedHostObject::kWeb);
    }
    // Written now rather than at some later change, so that a server that
    // ends without its unload keeps what the administrator did.
    if (changed) hostGroups_.scheduleSync(*group);
  } catch (...) {
    Failure failure = Failure::current();
    Service::sendError(ctx, 500, "Failed to modify hostgroup id [%lld] -- %s: %s\n", id,
                       failure.name.c_str(), failure.message.c_str());
  }
}

}  // namespace ostrane
