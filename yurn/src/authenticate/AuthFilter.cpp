#include "authenticate/AuthFilter.hpp"

#include "authenticate/Authenticator.hpp"
#include "filter/FilterChain.hpp"

namespace yurn {

AuthFilter::AuthFilter() : Filter(kName) {}

void AuthFilter::doFilter(HttpRequest &request, HttpResponse &response, FilterChain &chain) {
  if (!Authenticator::invoke(&request, &response)) chain.doFilter(request, response);
}

}  // namespace yurn
