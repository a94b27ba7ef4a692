#pragma once
// A filter that every request of a context passes before its servlet. An
// application derives from Filter, names it and overrides doFilter, keeping
// in its members what doFilter needs, handed to its constructor; the context
// owns it (Context::addFilter). doFilter either lets the request go on, by
// calling doFilter on the chain it was given exactly once, or answers the
// request itself and returns without calling it. Filters are shared by all
// worker threads and keep no per-request state: state doFilter changes must
// guard itself.

#include <string>

namespace yurn {

class FilterChain;
class HttpRequest;
class HttpResponse;

class Filter {
 public:
  virtual ~Filter() = default;
  Filter(const Filter &) = delete;
  Filter &operator=(const Filter &) = delete;

  const char *getName() const noexcept { return name_.c_str(); }
  // The filter's work on one pass of a request; what it raises goes on.
  virtual void doFilter(HttpRequest &request, HttpResponse &response, FilterChain &chain) = 0;
  // Whether the filter's pass over this request never waits, asked as
  // Servlet::isNonBlocking is (the request is not mapped yet).
  virtual bool isNonBlocking(const HttpRequest &) const { return false; }

 protected:
  // Raises AssertException "Filter name is missing".
  explicit Filter(const char *name);

 private:
  std::string name_;
};

}  // namespace yurn
