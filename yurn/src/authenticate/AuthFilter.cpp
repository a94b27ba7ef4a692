/*
 * Runs the security check ahead of the rest of the chain, and predicts without running it whether
 * it would let a request straight through. The prediction follows the selection steps of
 * Authenticator::invoke, so a change to one must be carried to the other. When in doubt it answers
 * false.
 */
#include "authenticate/AuthFilter.hpp"

#include <cstring>
#include <string_view>

#include "authenticate/Authenticator.hpp"
#include "filter/FilterChain.hpp"
#include "http/HttpRequest.hpp"
#include "kernel/Context.hpp"
#include "kernel/SecurityConstraint.hpp"
#include "kernel/UserDirectory.hpp"
#include "util/Str.hpp"

namespace yurn {

AuthFilter::AuthFilter() : Filter(kName) {}

void AuthFilter::doFilter(HttpRequest &request, HttpResponse &response, FilterChain &chain) {
  if (!Authenticator::invoke(&request, &response)) chain.doFilter(request, response);
}

bool AuthFilter::isNonBlocking(const HttpRequest &request) const {
  const Context *context = request.getContext();
  if (context == nullptr) return false;
  const UserDirectory *users = context->getUserDirectory();
  if (users == nullptr || !users->hasUsers()) return true;
  // The same selection as the check's, on terminated copies kept on the
  // stack.
  std::string_view uriView = request.getRequestURI(), methodView = request.getMethod();
  char uri[Context::kMaxPath + 1], method[32];
  // Leaves room for the terminating zero: a method of 31 characters fits, one of 32 gives false.
  if (uriView.size() >= sizeof uri || methodView.size() >= sizeof method) return false;
  memcpy(uri, uriView.data(), uriView.size());
  uri[uriView.size()] = 0;
  memcpy(method, methodView.data(), methodView.size());
  method[methodView.size()] = 0;
  // Stricter than the check, which also compares the collection's methods: here a protected path
  // alone gives false.
  for (const SecurityConstraint *constraint : context->getSecurityConstraintsWithCSRFProtection())
    if (constraint->getCSRFProtectedCollection(uri)) return false;
  if (context->getSecurityConstraints().length() == 0) return true;
  // invoke selects every constraint for such a path, whatever included() says.
  if (Str::endsWith(uri, Authenticator::kSecurityCheck)) return false;
  for (const SecurityConstraint *constraint : context->getSecurityConstraints())
    if (constraint->included(uri, method)) return false;
  return true;
}

}  // namespace yurn
