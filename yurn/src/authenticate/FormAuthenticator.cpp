#include "authenticate/FormAuthenticator.hpp"

#include <cstring>
#include <memory>

#include "authenticate/Authenticator.hpp"
#include "filter/RequestDispatcher.hpp"
#include "http/Cookie.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpSession.hpp"
#include "http/Principal.hpp"
#include "kernel/LoginConfig.hpp"
#include "log/Error.hpp"
#include "util/Str.hpp"

namespace yurn::FormAuthenticator {

namespace {

// The query string to repeat in the remembered target: only that of a
// request without a body, whose parameters all came from its URL; a body's
// parameters (a password among them) must not end up in a URL.
const char *urlQueryOf(HttpRequest *request) {
  int method = request->method();
  if (method == HttpRequest::kPost || method == HttpRequest::kPut) return nullptr;
  return request->getQueryString();
}

// A login form parameter: only a POST's form body carries them, never its
// URL, which reaches the access log.
const char *credential(HttpRequest *request, const char *name) {
  if (request->method() != HttpRequest::kPost) return nullptr;
  return request->getBodyParameter(name);
}

// Whether the login form switches the CSRF check off: only the whole values
// "off", "no" and "false".
bool switchesCSRFOff(const char *value) {
  return value &&
         (strcmp(value, "off") == 0 || strcmp(value, "no") == 0 || strcmp(value, "false") == 0);
}

// The login post: the session's user on a right password, then a redirect
// to the remembered target; on a wrong one the error page.
bool login(HttpRequest *request, HttpResponse *response, LoginConfig *loginConfig) {
  HttpSession *session = request->getSession(false);
  if (session == nullptr) {
    response->sendError(401, "%s",
                        "Cannot authenticate, the login session cookie was not accepted or has "
                        "expired");
    return false;
  }
  const char *user = credential(request, kUsername);
  std::shared_ptr<Principal> principal =
      Authenticator::login(request, response, user, credential(request, kPassword));
  if (principal == nullptr) {
    Error::error("Unauthorized, authentication failed for [%s] at %s -- user '%s'\n",
                 request->getRemoteAddr(), request->getRequestURL(),
                 Authenticator::loggedName(user).c_str());
    RequestDispatcher *errorPage = request->getRequestDispatcher(loginConfig->getErrorPage());
    if (errorPage == nullptr) {
      response->sendError(500, "%s", "Unexpected error forwarding to error page");
      return false;
    }
    response->setHeader("x-auth", "%s", "denied");
    errorPage->forward();
    return false;
  }
  // The new session id goes out in one cookie below, whose lifetime depends
  // on what follows.
  bool renewed = Authenticator::registerPrincipal(request, response, std::move(principal),
                                                  Authenticator::kForm, false);
  const char *target = session->getAttribute(kTarget);
  if (target == nullptr) {
    if (renewed) Authenticator::addSessionCookie(request, response, Cookie::kSessionAge);
    response->sendError(400, "%s", "Invalid direct reference to form login page");
    return false;
  }
  const char *rememberMe = request->getParameter("%s", kRememberMe);
  if (rememberMe && *rememberMe) {
    session->setMaxInactiveInterval(kRememberAge);
    Authenticator::addSessionCookie(request, response, kRememberAge);
  } else if (renewed) {
    Authenticator::addSessionCookie(request, response, Cookie::kSessionAge);
  }
  if (switchesCSRFOff(request->getParameter("%s", Authenticator::kCSRFProtection)))
    session->setAttribute(Authenticator::kCSRFProtection, "%s", "off");
  response->sendRedirect("%s", target);
  return false;
}

}  // namespace

bool authenticate(HttpRequest *request, HttpResponse *response, LoginConfig *loginConfig) {
  if (request->getUserPrincipal()) return true;
  if (Str::endsWith(request->getRequestURI(), Authenticator::kSecurityCheck))
    return login(request, response, loginConfig);
  RequestDispatcher *loginPage = request->getRequestDispatcher(loginConfig->getLoginPage());
  if (loginPage == nullptr) {
    response->sendError(500, "%s", "Unexpected error forwarding to login page");
    return false;
  }
  HttpSession *session = request->getSession(true);
  if (session == nullptr) {
    response->sendError(500, "%s", "Cannot create a new login session");
    return false;
  }
  const char *query = urlQueryOf(request);
  session->setAttribute(kTarget, "%s%s%s", request->getRequestURI(), query ? "?" : "",
                        query ? query : "");
  loginPage->forward();
  return false;
}

}  // namespace yurn::FormAuthenticator
