#include "serverpages/ServerPageServlet.hpp"

#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "kernel/Wrapper.hpp"
#include "serverpages/ServerPage.hpp"

namespace yurn {

namespace {

void render(HttpRequest *request, HttpResponse *response) {
  response->setContentType("text/html");
  const char *servletPath = request->getServletPath();
  ServerPage *page = servletPath ? response->getServerPage(servletPath) : nullptr;
  if (page == nullptr) {
    response->sendError(404, "%s", "The requested URL was not found on this server");
    return;
  }
  page->write();
}

}  // namespace

void CreateServerPageServlet(Wrapper *wrapper) {
  if (wrapper == nullptr) THROW(AssertException, "%s", "S");
  ServerPage::install();
  wrapper->setDoGet(render);
  wrapper->setDoPost(render);
  wrapper->setDoHead(render);
}

}  // namespace yurn
