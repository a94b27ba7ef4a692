/*
 * Checks a filter's name before std::string, which cannot take null, copies it.
 */
#include "filter/Filter.hpp"

#include "exceptions/Exception.hpp"

namespace yurn {

Filter::Filter(const char *name) {
  if (name == nullptr) THROW(AssertException, "%s", "Filter name is missing");
  name_ = name;
}

}  // namespace yurn
