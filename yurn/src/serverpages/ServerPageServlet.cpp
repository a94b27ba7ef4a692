/*
 * Answers GET, POST and HEAD through one shared render step that serves the template or sends a
 * 404. isNonBlocking is asked beforehand and consults only the template cache; it cuts its path
 * from the request URI while rendering uses the servlet path, so both must name the same template.
 */
#include "serverpages/ServerPageServlet.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "kernel/Context.hpp"
#include "serverpages/ServerPage.hpp"
#include "serverpages/TemplateCache.hpp"

namespace yurn {

namespace {

void render(HttpRequest &request, HttpResponse &response) {
  response.setContentType("text/html");
  const Context *context = response.getContext();
  // The null tests come first because the serve call dereferences context; a false from serve ends
  // in the same 404.
  if (context == nullptr || response.getServletContext() == nullptr ||
      !ServerPage::serve(response.getArena(), context->getDocBase(), request.getServletPath(),
                         &response))
    response.sendError(404, "%s", "The requested URL was not found on this server");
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

bool ServerPageServlet::isNonBlocking(const HttpRequest &request) const {
  int method = request.method();
  if (method != HttpRequest::kGet && method != HttpRequest::kHead) return false;
  const Context *context = request.getContext();
  const char *docBase = context ? context->getDocBase() : nullptr;
  // A missing context ends here too, so context is not null below.
  if (docBase == nullptr) return false;
  // Asked before the mapping, which gives this servlet the whole path within
  // the context as its servlet path.
  std::string_view path = request.getRequestURI();
  // With context path "/shop", "/shop/a.csp" becomes "/a.csp"; min keeps the cut within a URI
  // shorter than the context path.
  path.remove_prefix(std::min(path.size(), strlen(context->getContextPath())));
  return TemplateCache::getInstance().isReady(docBase, path);
}

}  // namespace yurn
