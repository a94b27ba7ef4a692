/*
 * Fills and reads one servlet's configuration. Parameter texts are copied into the object's own
 * arena, so the pointers handed out last as long as the object; a missing parameter name or
 * context raises.
 */
#include "kernel/ServletConfig.hpp"

#include "exceptions/Exception.hpp"
#include "util/Str.hpp"

namespace yurn {

ServletConfig::ServletConfig() : parameters_(&arena_) {}

void ServletConfig::setInitParameter(const char *name, const char *value) {
  if (name == nullptr) THROW(AssertException, "%s", "Init parameter name is missing");
  parameters_.put(Str::dup(&arena_, name), value ? Str::dup(&arena_, value) : nullptr);
}

const char *const *ServletConfig::getInitParameterNames() {
  // Threads may ask at once: one builds the list, and a parameter set later is missing from it.
  std::call_once(namesMade_, [this] {
    for (const char *name : parameters_.keys()) names_.push_back(name);
    names_.push_back(nullptr);
  });
  return names_.data();
}

void ServletConfig::setServletName(const char *name) { name_ = name ? name : ""; }

void ServletConfig::setServletContext(ServletContext *servletContext) {
  if (servletContext == nullptr)
    THROW(AssertException, "%s", "The servlet config is given no servlet context");
  servletContext_ = servletContext;
}

}  // namespace yurn
