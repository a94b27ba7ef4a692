#include "authenticate/AuthFilter.hpp"

#include "authenticate/Authenticator.hpp"
#include "filter/Filter.hpp"
#include "filter/FilterChain.hpp"

namespace yurn::AuthFilter {

namespace {

void doFilter(HttpRequest *request, HttpResponse *response, FilterChain *chain) {
  if (!Authenticator::invoke(request, response)) chain->doFilter(request, response);
}

}  // namespace

std::unique_ptr<Filter> create() { return std::make_unique<Filter>(kName, doFilter); }

}  // namespace yurn::AuthFilter
