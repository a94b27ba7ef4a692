/*
 * Binds servlets to URL patterns from the header's tables, and stops with an exception at the
 * first servlet that is missing, so that start-up fails rather than a later request.
 */
#include "ostrane/Routes.hpp"

#include <cstring>
#include <span>

#include "exceptions/Exception.hpp"
#include "kernel/Context.hpp"

namespace ostrane::Routes {

namespace {

void map(yurn::Context &context, std::span<const Mapping> mappings) {
  for (const Mapping &m : mappings)
    if (!context.addServletMapping(m.servlet, m.pattern))
      THROW(yurn::AssertException, "No servlet %s for %s", m.servlet, m.pattern);
}

}  // namespace

void addServlets(yurn::Context &context, const Maker &make) {
  ASSERT_MSG(make, "%s", "The servlets' maker is missing");
  for (const Route &route : kServlets) {
    make(context, route);
    const char *made = context.getServletMapping(route.pattern);
    // Names are compared, not just presence, since the pattern might already lead to another
    // servlet.
    if (made == nullptr || std::strcmp(made, route.servlet) != 0)
      THROW(yurn::AssertException, "The servlet %s was not made", route.servlet);
  }
  map(context, kWelcomePages);
}

void addAliases(yurn::Context &context) { map(context, kAliases); }

}  // namespace ostrane::Routes
