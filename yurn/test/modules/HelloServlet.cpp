// A servlet module for the loader tests. Its handlers call back into the
// server linked into the test program. The test hands it counters as
// ServletContext attributes ("Hello.init", "Hello.destroy": int *), and makes
// its init raise by setting "Hello.refuse". HELLO_GENERATION tells two builds
// of the same module apart.

#include <string>

#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "kernel/ServletConfig.hpp"
#include "kernel/ServletContext.hpp"

#ifndef HELLO_GENERATION
#define HELLO_GENERATION 1
#endif

using yurn::HttpRequest;
using yurn::HttpResponse;
using yurn::ServletConfig;
using yurn::ServletContext;

namespace {

// Set by init; destroy has no argument, and one load's init comes before its
// destroy.
ServletContext *servletContext = nullptr;

void count(const char *name) {
  if (servletContext == nullptr) return;
  if (int *counter = static_cast<int *>(servletContext->getAttribute(name))) ++*counter;
}

}  // namespace

extern "C" {

void init(ServletConfig *config) {
  servletContext = config->getServletContext();
  if (servletContext && servletContext->getAttribute("Hello.refuse"))
    THROW(yurn::ServletException, "%s", "init refused");
  count("Hello.init");
}

void destroy() { count("Hello.destroy"); }

void doGet(HttpRequest *request, HttpResponse *response) {
  response->setHeader("X-Servlet", "Hello");
  response->setIntHeader("X-Generation", HELLO_GENERATION);
  response->setHeader("X-Path", std::string(request->getServletPath()).c_str());
}

}  // extern "C"
