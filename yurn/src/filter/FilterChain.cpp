/*
 * Takes a request through the filters one call at a time: each doFilter call runs one filter,
 * which gets the chain itself and calls back into it for the rest. A filter that returns without
 * calling back ends the pass there. Once no filter is left, the request's method picks the
 * servlet's handler.
 */
#include "filter/FilterChain.hpp"

#include "exceptions/Exception.hpp"
#include "filter/Filter.hpp"
#include "http/HttpRequest.hpp"
#include "kernel/Wrapper.hpp"

namespace yurn {

FilterChain::FilterChain(const List<Filter *> &filters, Wrapper *servlet)
    : position_(filters.begin()), end_(filters.end()), servlet_(servlet) {
  if (servlet == nullptr) THROW(AssertException, "%s", "The filter chain has no servlet");
}

void FilterChain::doFilter(HttpRequest &request, HttpResponse &response) {
  if (position_ != end_) {
    // Moves on before the call, because the filter re-enters this method through the chain:
    // otherwise it would meet itself again, without end.
    Filter *filter = *position_++;
    filter->doFilter(request, response, *this);
    return;
  }
  switch (request.method()) {
    case HttpRequest::kGet:
      servlet_->doGet(request, response);
      break;
    case HttpRequest::kPost:
      servlet_->doPost(request, response);
      break;
    case HttpRequest::kHead:
      servlet_->doHead(request, response);
      break;
    case HttpRequest::kPut:
      servlet_->doPut(request, response);
      break;
    case HttpRequest::kDelete:
      servlet_->doDelete(request, response);
      break;
    case HttpRequest::kTrace:
      servlet_->doTrace(request, response);
      break;
    case HttpRequest::kOptions:
      servlet_->doOptions(request, response);
      break;
    default:
      break;
  }
}

const char *FilterChain::servletName() const noexcept { return servlet_->getName(); }

}  // namespace yurn
