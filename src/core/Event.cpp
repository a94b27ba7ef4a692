/*
 * Decides which stored events a new event ends and whether a stored row is still active; endsRow()
 * turns the scope chosen by ends() into comparisons of host, service and event bit.
 */
#include "core/Event.hpp"

namespace ostrane {

Event::Ends Event::ends() const noexcept {
  // Tested before the state, so an instance or action event keeps its wide scope even when its
  // state is failed.
  if (event == kTavroInstance) return Ends::HostEvents;
  if (event == kAction) return Ends::ServiceEvents;
  if (state == kSucceeded || event == kTavroHeartbeat) return Ends::SameKind;
  return Ends::Nothing;
}

bool Event::endsRow(const Event &earlier) const noexcept {
  if (earlier.hostid != hostid) return false;
  switch (ends()) {
    case Ends::HostEvents:
      return true;
    case Ends::ServiceEvents:
      return earlier.serviceNameId == serviceNameId;
    case Ends::SameKind:
      return earlier.serviceNameId == serviceNameId && earlier.event == event;
    case Ends::Nothing:
      break;
  }
  return false;
}

bool Event::activeWith(std::uint32_t serviceStatus) const noexcept {
  if (state != kFailed) return false;
  return event == kTavroHeartbeat || (serviceStatus & static_cast<std::uint32_t>(event)) != 0;
}

}  // namespace ostrane
