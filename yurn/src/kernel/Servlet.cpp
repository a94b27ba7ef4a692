/*
 * Gives servlets their default behaviour: init and destroy do nothing, and every request handler
 * answers 405 through methodNotAllowed, so a subclass overrides just what it serves.
 */
#include "kernel/Servlet.hpp"

#include <string>

#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"

namespace yurn {

void Servlet::init(ServletConfig &) {}

void Servlet::destroy() {}

void Servlet::methodNotAllowed(HttpRequest &request, HttpResponse &response) {
  // Tells the client that the connection will not be kept open after this answer.
  response.setHeader("Connection", "close");
  // The local string gives "%s" a null-terminated text that lives until sendError returns.
  std::string method(request.getMethod());
  response.sendError(405, "Method: %s not allowed for this URL", method.c_str());
}

void Servlet::doGet(HttpRequest &request, HttpResponse &response) {
  methodNotAllowed(request, response);
}
void Servlet::doPost(HttpRequest &request, HttpResponse &response) {
  methodNotAllowed(request, response);
}
void Servlet::doHead(HttpRequest &request, HttpResponse &response) {
  methodNotAllowed(request, response);
}
void Servlet::doPut(HttpRequest &request, HttpResponse &response) {
  methodNotAllowed(request, response);
}
void Servlet::doDelete(HttpRequest &request, HttpResponse &response) {
  methodNotAllowed(request, response);
}
void Servlet::doTrace(HttpRequest &request, HttpResponse &response) {
  methodNotAllowed(request, response);
}
void Servlet::doOptions(HttpRequest &request, HttpResponse &response) {
  methodNotAllowed(request, response);
}

}  // namespace yurn
