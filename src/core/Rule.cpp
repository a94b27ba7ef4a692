#include "core/Rule.hpp"

#include "core/Event.hpp"
#include "core/Hosts.hpp"

namespace ostrane {

namespace {

// Empty places no condition.
bool admits(const yurn::Bit &set, std::uint64_t value) {
  return set.length() == 0 || set.member(value);
}

}  // namespace

bool RuleRow::matches(const Event &event, Hosts &hosts) const {
  // States and event bits are stored as their signed values widened, so a
  // negative state matches only itself.
  return admits(this->hosts, static_cast<std::uint64_t>(event.hostid)) &&
         (hostgroups.length() == 0 || hosts.isHostGroupMember(event.hostid, hostgroups)) &&
         admits(services, static_cast<std::uint64_t>(event.serviceNameId)) &&
         (servicegroups.length() == 0 ||
          hosts.hasServiceInGroups(event.hostid, event.serviceNameId, servicegroups)) &&
         admits(states, static_cast<std::uint64_t>(static_cast<std::int64_t>(event.state))) &&
         admits(events, static_cast<std::uint64_t>(static_cast<std::int64_t>(event.event)));
}

bool Rule::matchAny(const Event &event, Hosts &hosts) const {
  for (const RuleRow &row : rows)
    if (row.matches(event, hosts)) return true;
  return false;
}

bool Rule::fires(const Event &event, Hosts &hosts) const {
  if (op == kAny) return matchAny(event, hosts);
  if (op == kNone) return !matchAny(event, hosts);
  return false;
}

}  // namespace ostrane
