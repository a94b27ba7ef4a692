#include "serverpages/ServerPageServlet.hpp"

#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "serverpages/ServerPage.hpp"

namespace yurn {

namespace {

void render(HttpRequest &request, HttpResponse &response) {
  response.setContentType("text/html");
  ServerPage *page = response.getServerPage(request.getServletPath());
  if (page == nullptr) {
    response.sendError(404, "%s", "The requested URL was not found on this server");
    return;
  }
  page->write();
  // The page was this handler's alone.
  page->dropData();
}

}  // namespace

ServerPageServlet::ServerPageServlet() { ServerPage::install(); }

void ServerPageServlet::doGet(HttpRequest &request, HttpResponse &response) {
  render(request, response);
}

void ServerPageServlet::doPost(HttpRequest &request, HttpResponse &response) {
  render(request, response);
}

void ServerPageServlet::doHead(HttpRequest &request, HttpResponse &response) {
  render(request, response);
}

}  // namespace yurn
