#include "authenticate/FormAuthenticator.hpp"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "authenticate/Authenticator.hpp"
#include "filter/RequestDispatcher.hpp"
#include "http/Cookie.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpSession.hpp"
#include "http/Principal.hpp"
#include "kernel/Context.hpp"
#include "kernel/LoginConfig.hpp"
#include "kernel/LoginProof.hpp"
#include "kernel/SessionManager.hpp"
#include "log/Error.hpp"
#include "util/Str.hpp"

namespace yurn::FormAuthenticator {

namespace {

// The query string to repeat in the remembered target: only that of a
// request without a body, whose parameters all came from its URL; a body's
// parameters (a password among them) must not end up in a URL.
std::optional<std::string_view> urlQueryOf(HttpRequest *request) {
  int method = request->method();
  if (method == HttpRequest::kPost || method == HttpRequest::kPut) return std::nullopt;
  return request->getQueryString();
}

// A login form parameter: only a POST's form body carries them, never its
// URL, which reaches the access log. NULL when absent. The text stays where
// the request keeps it: a copy of a large one on the heap would stay with
// the thread after the request.
const char *credential(HttpRequest *request, const char *name) {
  if (request->method() != HttpRequest::kPost) return nullptr;
  std::optional<std::string_view> value = request->getBodyParameter(name);
  return value ? value->data() : nullptr;
}

// A dispatcher for a page of the login configuration, which may have none.
RequestDispatcher *dispatcherOf(HttpRequest *request, const char *page) {
  return page ? request->getRequestDispatcher(page) : nullptr;
}

// Whether the login form switches the CSRF check off: only the whole values
// "off", "no" and "false".
bool switchesCSRFOff(std::optional<std::string_view> value) {
  return value && (*value == "off" || *value == "no" || *value == "false");
}

SessionManager *sessionManagerOf(HttpRequest *request) {
  Context *context = request->getContext();
  return context ? context->getSessionManager() : nullptr;
}

// The proof cookie the browser sent, either name.
std::optional<std::string_view> proofOf(HttpRequest *request) {
  for (const char *name : {kSecureProofCookie, kProofCookie})
    if (Cookie *cookie = request->getCookie(name)) return cookie->getValue();
  return std::nullopt;
}

// The login form goes out with the proof of its session, which stands for
// the session should it give way before the form is posted.
void addProof(HttpRequest *request, HttpResponse *response, HttpSession *session) {
  SessionManager *manager = sessionManagerOf(request);
  if (manager == nullptr) return;
  std::string proof = manager->getLoginProof().issue(session->getId());
  if (!proof.empty())
    Authenticator::addCookie(request, response, kProofCookie, proof, Cookie::kSessionAge);
}

void refuseWithoutSession(HttpResponse *response) {
  response->sendError(401, "%s",
                      "Cannot authenticate, the login session cookie was not accepted or has "
                      "expired");
}

// The login post: the session's user on a right password, then a redirect
// to the remembered target; on a wrong one the error page. A post whose
// session has gone but whose browser shows the proof of its id is a login
// into a new session, which goes to the context's default page, as the
// target went with the session.
bool login(HttpRequest *request, HttpResponse *response, LoginConfig *loginConfig) {
  HttpSession *session = request->getSession(false);
  SessionManager *manager = sessionManagerOf(request);
  // Copies: the request's id changes with a new session.
  std::string formId(request->getRequestSessionId().value_or(""));
  std::string proof(session ? std::string_view() : proofOf(request).value_or(""));
  const int64_t maxAge = manager ? manager->getMaxInactiveInterval() : 0;
  if (session == nullptr && (manager == nullptr || formId.empty() || proof.empty() ||
                             !manager->getLoginProof().vouches(formId, proof, maxAge))) {
    refuseWithoutSession(response);
    return false;
  }
  const char *user = credential(request, kUsername);
  const char *password = credential(request, kPassword);
  // A value that held a NUL byte (a %00) is read only up to it, so that the
  // right password followed by %00 and anything would sign in. No password
  // is empty: such a login is a wrong password, failed and held as any other.
  if (request->getCutParameter()) password = "";
  UserDirectory::Login outcome = Authenticator::login(request, response, user, password);
  std::shared_ptr<Principal> principal = std::move(outcome.principal);
  if (principal == nullptr) {
    // The client as the throttle holds it: behind a proxy, the one it forwards.
    std::string address = Authenticator::clientAddress(request);
    if (!Authenticator::logUnchecked(outcome, user, address))
      Error::error("Unauthorized, authentication failed for [%s] at %s -- user '%s'\n",
                   address.c_str(), std::string(request->getRequestURL()).c_str(),
                   Authenticator::loggedName(user).c_str());
    RequestDispatcher *errorPage = dispatcherOf(request, loginConfig->getErrorPage());
    if (errorPage == nullptr) {
      response->sendError(500, "%s", "Unexpected error forwarding to error page");
      return false;
    }
    response->setHeader("x-auth", "denied");
    errorPage->forward();
    return false;
  }
  std::optional<std::string> target;
  if (session) {
    // The form's proofs serve no other login.
    if (manager) manager->getLoginProof().retire(formId, maxAge);
  } else {
    // Of posts showing one proof, the first takes it.
    if (!manager->getLoginProof().redeem(formId, proof, maxAge) ||
        (session = request->getSession(true)) == nullptr) {
      principal->decrement();
      refuseWithoutSession(response);
      return false;
    }
    target = std::string(request->getContextPath()) + "/";
  }
  // The new session id goes out in one cookie below, whose lifetime depends
  // on what follows.
  bool renewed = Authenticator::registerPrincipal(request, response, std::move(principal),
                                                  Authenticator::kForm, false);
  if (!target) target = session->getAttribute(kTarget);
  if (!target) {
    if (renewed) Authenticator::addSessionCookie(request, response, Cookie::kSessionAge);
    response->sendError(400, "%s", "Invalid direct reference to form login page");
    return false;
  }
  std::optional<std::string_view> rememberMe = request->getParameter(kRememberMe);
  if (rememberMe && !rememberMe->empty()) {
    session->setMaxInactiveInterval(kRememberAge);
    Authenticator::addSessionCookie(request, response, kRememberAge);
  } else if (renewed) {
    Authenticator::addSessionCookie(request, response, Cookie::kSessionAge);
  }
  if (switchesCSRFOff(request->getParameter(Authenticator::kCSRFProtection)))
    session->setAttribute(Authenticator::kCSRFProtection, "off");
  response->sendRedirect(*target);
  return false;
}

}  // namespace

bool authenticate(HttpRequest *request, HttpResponse *response, LoginConfig *loginConfig) {
  if (request->getUserPrincipal()) return true;
  if (Str::endsWith(std::string(request->getRequestURI()).c_str(), Authenticator::kSecurityCheck))
    return login(request, response, loginConfig);
  RequestDispatcher *loginPage = dispatcherOf(request, loginConfig->getLoginPage());
  if (loginPage == nullptr) {
    response->sendError(500, "%s", "Unexpected error forwarding to login page");
    return false;
  }
  HttpSession *session = request->getSession(true);
  if (session == nullptr) {
    response->sendError(500, "%s", "Cannot create a new login session");
    return false;
  }
  std::optional<std::string_view> query = urlQueryOf(request);
  std::string target(request->getRequestURI());
  if (query) target.append("?").append(*query);
  session->setAttribute(kTarget, target);
  addProof(request, response, session);
  loginPage->forward();
  return false;
}

}  // namespace yurn::FormAuthenticator
