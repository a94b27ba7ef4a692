/*
 * Answers a GET with a page of the server's running state, or with the system notices when the
 * path asks for those. Both handlers offer the request to messages() first and build a context of
 * their own when it declines. The contexts for the two answers carry a callback for the Service to
 * run: the page goes through doAdminPage() to show(), the notices through doService(). show() then
 * copies figures from the pool, the web context, the connectors and the loggers into the
 * parameters of the page template.
 */
#include "ostrane/AdminServlet.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "ConnectionPool.hpp"
#include "core/AccessManager.hpp"
#include "core/SystemMessages.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpConnector.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Context.hpp"
#include "kernel/Host.hpp"
#include "log/Error.hpp"
#include "log/Logger.hpp"
#include "net/URL.hpp"
#include "ostrane/Service.hpp"
#include "runtime/Runtime.hpp"
#include "serverpages/ServerPage.hpp"
#include "util/Str.hpp"

namespace ostrane {

AdminServlet::AdminServlet(Service &runner, AccessManager &access, SystemMessages &messages,
                           dunnel::ConnectionPool &pool, yurn::Context &context,
                           std::vector<yurn::HttpConnector *> connectors)
    : runner_(runner),
      access_(access),
      messages_(messages),
      pool_(pool),
      context_(context),
      connectors_(std::move(connectors)) {}

void AdminServlet::doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  if (messages(request, response)) return;
  ServiceContext ctx(request, response);
  ctx.templatePath = kTemplate;
  // The context lives on this stack frame and show() dereferences ctx.page, so the callback must
  // run before doGet() returns, and after the page was set.
  ctx.service = [this](ServiceContext &c) { show(c); };
  runner_.doAdminPage(ctx);
}

void AdminServlet::doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  if (messages(request, response)) return;
  ServiceContext ctx(request, response);
  Service::sendError(ctx, 404, "No such service\n");
}

bool AdminServlet::messages(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  // The test is on the end of the path, so "/admin/Messages" matches and "/messages/" does not. On
  // false nothing has been written, and the caller may still answer.
  if (!yurn::Str::endsWithIgnoringCase(request.getRequestURI(), "/messages")) return false;
  ServiceContext ctx(request, response);
  ctx.json = true;
  ctx.service = [this](ServiceContext &c) {
    // Any signed-in user's page asks; only administrators see the notices.
    const std::string list = access_.isAdminUser(c.userid) ? messages_.json() : "[]";
    c.res.setContentType("application/json");
    // The list is an argument of "%s", not the format itself, so a percent sign inside a notice is
    // printed as it stands.
    c.res.getOutputStream()->print("%s", list.c_str());
  };
  runner_.doService(ctx);
  // True means that the path matched, however doService() ended, so the caller must not answer
  // again.
  return true;
}

void AdminServlet::show(ServiceContext &ctx) {
  // Comes before the first value is added, so that a refused user gets none of the figures.
  runner_.requireAdministrator(ctx);
  yurn::ServerPage &page = *ctx.page;
  page.add("Request.Param.version", yurn::Runtime::Version);
  page.add("Request.Param.machine", "x64");
  page.add("Request.Param.platform", "linux");
  page.add("Request.Param.database_type", pool_.getURL().getProtocol());
  page.addInt("Request.Param.database_pool_size", pool_.size());
  page.addInt("Request.Param.database_pool_active", pool_.active());
  page.addInt("Request.Param.database_pool_min_size", pool_.getInitialConnections());
  page.addInt("Request.Param.database_pool_max_size", pool_.getMaxConnections());
  page.addInt("Request.Param.session_timeout", context_.getSessionTimeout());
  page.addInt("Request.Param.session_active", context_.getActiveSessions());
  page.addInt("Request.Param.session_maxactive", context_.getMaxActiveSessions());
  int index = 0;
  for (const yurn::HttpConnector *connector : connectors_) {
    const char *address = connector->getBindAddress();
    if (address == nullptr || *address == '\0') address = "*";
    // Name and value go in as one formatted text, numbered from 0 in the order of connectors_: the
    // second one, on port 8443, gives "Request.Param.connector.1.port=8443".
    page.vadd("Request.Param.connector.%d.scheme=%s", index, connector->getScheme());
    page.vadd("Request.Param.connector.%d.addr=%s", index, address);
    page.vadd("Request.Param.connector.%d.port=%d", index, connector->getPort());
    page.vadd("Request.Param.connector.%d.ipversion=%d", index, connector->getIPVersion());
    page.vadd("Request.Param.connector.%d.processors=%d", index, connector->getProcessorThreads());
    index++;
  }
  // A null logger leaves its parameter unset, and a null host leaves out both host logs, so the
  // template must cope with missing names.
  if (const yurn::Logger *errors = yurn::Error::getLogger())
    page.add("Request.Param.error_logfile", errors->getFileName());
  if (const yurn::Host *host = context_.getHost()) {
    if (const yurn::Logger *log = host->getLogger())
      page.add("Request.Param.logfile", log->getFileName());
    if (const yurn::Logger *access = host->getAccessLogger())
      page.add("Request.Param.access_logfile", access->getFileName());
  }
}

}  // namespace ostrane
