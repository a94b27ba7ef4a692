#pragma once
// One pass of one request through a context's filters to its servlet. Made by
// the context on its own stack for each pass (a forward or include makes a
// second pass with its own chain) and handed to each filter by reference.

#include "util/List.hpp"

namespace yurn {

class Filter;
class HttpRequest;
class HttpResponse;
class Wrapper;

class FilterChain {
 public:
  // Positioned at the first filter of filters, ending in servlet; both must
  // outlive the chain. Raises AssertException "The filter chain has no
  // servlet".
  FilterChain(const List<Filter *> &filters, Wrapper *servlet);
  FilterChain(const FilterChain &) = delete;
  FilterChain &operator=(const FilterChain &) = delete;

  // Runs the next filter, or, when all have run, the servlet's handler for
  // the request's method number (0 GET to 6 OPTIONS; any other calls
  // nothing). What they raise goes on.
  void doFilter(HttpRequest &request, HttpResponse &response);
  // The name of the servlet the request was mapped to.
  const char *servletName() const noexcept;
  Wrapper *getServlet() const noexcept { return servlet_; }

 private:
  List<Filter *>::const_iterator position_;
  List<Filter *>::const_iterator end_;
  Wrapper *servlet_;
};

}  // namespace yurn
