/*
 * Hands the context its authentication filter, its two servlets and the realm as user directory;
 * the short form only supplies the process's file cache, and ownership of the filter and servlets
 * moves into the context.
 */
#include "server/Builtins.hpp"

#include <memory>

#include "authenticate/AuthFilter.hpp"
#include "authenticate/Realm.hpp"
#include "io/FileCache.hpp"
#include "kernel/Context.hpp"
#include "serverpages/ServerPageServlet.hpp"
#include "servlets/DefaultServlet.hpp"

namespace yurn::Builtins {

void install(Context &context) { install(context, FileCache::getInstance()); }

void install(Context &context, FileCache &files) {
  context.addFilter(std::make_unique<AuthFilter>());
  context.addServlet(DefaultServlet::kName, "/", std::make_unique<DefaultServlet>(files));
  context.addServlet(ServerPageServlet::kName, "*.csp", std::make_unique<ServerPageServlet>());
  context.setUserDirectory(Realm::getInstance());
}

}  // namespace yurn::Builtins
