#pragma once
// A named callback that every request of a context passes before its servlet.
// The callback either lets the request go on, by calling doFilter on the chain
// it was given exactly once, or answers the request itself and returns
// without calling it. Filters are shared by all worker threads and keep no
// per-request state.

#include <string>

namespace yurn {

class FilterChain;
class HttpRequest;
class HttpResponse;

class Filter {
 public:
  using DoFilter = void (*)(HttpRequest *request, HttpResponse *response, FilterChain *chain);

  // Raises AssertException "name", "doFilter".
  Filter(const char *name, DoFilter doFilter);
  Filter(const Filter &) = delete;
  Filter &operator=(const Filter &) = delete;

  const char *getName() const noexcept { return name_.c_str(); }
  // Calls the callback; what it raises goes on.
  void doFilter(HttpRequest *request, HttpResponse *response, FilterChain *chain) {
    doFilter_(request, response, chain);
  }

 private:
  std::string name_;
  DoFilter doFilter_;
};

}  // namespace yurn
