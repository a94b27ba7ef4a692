#include "filter/Filter.hpp"

#include "exceptions/Exception.hpp"

namespace yurn {

Filter::Filter(const char *name, DoFilter doFilter) : doFilter_(doFilter) {
  ASSERT(name);
  ASSERT(doFilter);
  name_ = name;
}

}  // namespace yurn
