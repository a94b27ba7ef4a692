/*
 * GET and POST share one path: show builds a context for the request on the stack, names the
 * template and lets the runner render it.
 */
#include "ostrane/DashboardServlet.hpp"

#include "ostrane/Service.hpp"

namespace ostrane {

void DashboardServlet::doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  show(request, response);
}

void DashboardServlet::doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  show(request, response);
}

void DashboardServlet::show(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  ServiceContext ctx(request, response);
  ctx.templatePath = kTemplate;
  runner_.doPage(ctx);
}

}  // namespace ostrane
