#pragma once
// Form log-in. A request without a user is forwarded to the login page and
// its target (URI and query) remembered in the session; the login page posts
// "y_username" and "y_password" to a path ending in "/y_security_check"; a
// right password gives the session a new id and the user, and redirects to
// the remembered target; a wrong one forwards to the error page, is logged
// as "Unauthorized, authentication failed for [<address>] at <URL> -- user
// '<name>'", and its answer may be held back (Authenticator::login); one the
// user directory could not check is logged as that instead
// (Authenticator::logUnchecked). The credentials count only in the body of
// a POST.
//
// The login form's session may give way to other sessions before the form
// is posted (a flood of clients coming back with their cookies displaces any
// anonymous session). So the form goes out with a proof of its session id
// (the cookie "yloginproof", see LoginProof), and a post whose session has
// gone but whose browser shows the proof of the id it sends, younger than
// the sessions' time-out and not used by a login before, is a login as any
// other, into a new session, redirected to the context's default page ("/"
// of the context): the remembered target went with the session. Without a
// valid proof such a post is refused as before.
//
// At a successful login, "y_remember_me" (any non-empty value) makes the
// session last 90 days, with a session cookie of the same lifetime, and
// "y_csrf_protection" with the whole value "off", "no" or "false" switches
// the CSRF check off for the session.

#include <cstdint>

namespace yurn {

class HttpRequest;
class HttpResponse;
class LoginConfig;

namespace FormAuthenticator {

// Session attribute of the remembered target.
inline constexpr const char *kTarget = "velmora.authenticator";
// Request parameters of the login form.
inline constexpr const char *kUsername = "y_username";
inline constexpr const char *kPassword = "y_password";
inline constexpr const char *kRememberMe = "y_remember_me";
// The lifetime of a remembered login, in seconds (90 days).
inline constexpr int64_t kRememberAge = 7776000;
// The cookie of a login form's proof (LoginProof), beside the form's session
// cookie; over a connection secure for the client under the second name.
inline constexpr const char *kProofCookie = "yloginproof";
inline constexpr const char *kSecureProofCookie = "__Secure-yloginproof";

// True when the request has a user. Otherwise it answers (forward to the
// login or error page, redirect to the target, or an error) and returns
// false: 401 "Cannot authenticate, the login session cookie was not accepted
// or has expired" for a login post without a session or a proof standing for
// it; 500 "Unexpected error
// forwarding to error page" or "Unexpected error forwarding to login page"
// when a page cannot be dispatched; 500 "Cannot create a new login session";
// 400 "Invalid direct reference to form login page" after a login without a
// remembered target (the session is logged in all the same).
bool authenticate(HttpRequest *request, HttpResponse *response, LoginConfig *loginConfig);

}  // namespace FormAuthenticator

}  // namespace yurn
