#pragma once
// The container's authentication filter, first in every context's filter
// chain and run for every pass of a request, forwards and includes included.
// It runs the security check (Authenticator::invoke) and lets the request go
// on to the next filter unless the check has answered it.

#include <memory>

namespace yurn {
class Filter;
}

namespace yurn::AuthFilter {

// The filter's name.
inline constexpr const char *kName = "Auth";

// A new authentication filter named kName.
std::unique_ptr<Filter> create();

}  // namespace yurn::AuthFilter
