#pragma once
// The container's authentication filter, first in every context's filter
// chain and run for every pass of a request, forwards and includes included.
// It runs the security check (Authenticator::invoke) and lets the request go
// on to the next filter unless the check has answered it. It keeps no state.

#include "filter/Filter.hpp"

namespace yurn {

class AuthFilter : public Filter {
 public:
  // The filter's name.
  static constexpr const char *kName = "Auth";

  AuthFilter();

  void doFilter(HttpRequest &request, HttpResponse &response, FilterChain &chain) override;
};

}  // namespace yurn
