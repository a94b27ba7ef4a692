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
  // True when the security check lets the request pass at once, touching
  // neither the user directory nor a session: the context has no users, or
  // no security constraint (CSRF-protected ones included) covers the
  // request's path and method and it is no login post.
  bool isNonBlocking(const HttpRequest &request) const override;
};

}  // namespace yurn
