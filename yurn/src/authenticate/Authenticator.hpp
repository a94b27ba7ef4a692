#pragma once
// The container's security check, run by the authentication filter for every
// pass of a request (forwards and includes too). In a fixed order it checks
// the CSRF token of CSRF-protected paths, selects the security constraints
// that cover the request, enforces their transport guarantee and client
// addresses, has the user log in by the context's login method, and checks
// the user's roles. Without users (a realm without a database, or no user
// directory at all) it checks nothing.
//
// Login methods, by the first letter of the login configuration's auth
// method: 'B' BasicAuthenticator, 'F' FormAuthenticator, 'C'
// SSLAuthenticator; 'L' (directory log-in) is not offered and refuses with
// 403. Each authenticator returns true when the request's user is logged in
// (its principal registered) and false when it has answered the request.
//
// Users come from the context's UserDirectory (the container's realm).
// Failed logins are logged with the client's address and the user name, and
// the directory may hold their answers back to slow guessing down. A login
// the directory could not check (its database away) is logged as such: it
// is no failed login. Behind a proxy (a connector with a proxy scheme) the
// directory tells clients apart by the address the proxy forwards
// (clientAddress); the requests that forward none share the proxy's, as
// clients behind a NAT share theirs. Failed logins are logged with that
// address.
//
// Runs on the worker thread of the request; shares only the user directory
// and the session, which lock themselves.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/UserDirectory.hpp"

namespace yurn {

class HttpRequest;
class HttpResponse;
class Principal;

namespace Authenticator {

// Auth types recorded by registerPrincipal.
inline constexpr const char *kBasic = "BASIC";
inline constexpr const char *kForm = "FORM";
// The suffix of the path the login form posts to (any case).
inline constexpr const char *kSecurityCheck = "/y_security_check";
// The CSRF token: a request parameter, else a request header; it must equal
// the session id.
inline constexpr const char *kCSRFToken = "CSRFToken";
// Present in a session whose login switched the CSRF check off.
inline constexpr const char *kCSRFProtection = "y_csrf_protection";
// Bytes of a user name that the error log shows.
inline constexpr size_t kLoggedName = 64;

// The security check. True when it has answered the request (or the request
// ends with the response as it is), false when the filter chain goes on.
bool invoke(HttpRequest *request, HttpResponse *response);

// The address by which logins tell the request's client apart: on a plain
// connector the connection's remote address, whatever the request's headers
// say. On a connector with a proxy scheme, which only the proxy may reach,
// the address the proxy forwards: the last entry of the newest
// X-Forwarded-For line, which the proxy appends, else the for= of the last
// element of the newest Forwarded line; an IPv4 or IPv6 address, bare or
// bracketed, with or without a port, given back as plain numeric text. When
// the request forwards no such address, the connection's remote address
// (the proxy's).
std::string clientAddress(HttpRequest *request);

// The address a proxy forwards in the newest X-Forwarded-For and Forwarded
// lines of a request, when it has them, read as clientAddress says; "" when
// they forward no address.
std::string forwardedAddress(std::optional<std::string_view> xForwardedFor,
                             std::optional<std::string_view> forwarded);

// A login of user with password for the request's client through the
// context's user directory: its outcome, whose principal has a count taken
// for the caller, or is NULL when refused; the answer is held back as long
// as the directory asks (a refusal's, or a success's checked ahead of its
// turn). Raises AssertException "The request has no user directory".
UserDirectory::Login login(HttpRequest *request, HttpResponse *response, const char *user,
                           const char *password);

// Logs a refused login of user from the client at address: "Cannot check
// the login of user '<name>' from <address> -- the user database is not
// available" when the directory could not check it, which is no failed
// login; else nothing, the caller logging its own failure. Returns whether
// it logged.
bool logUnchecked(const UserDirectory::Login &outcome, const char *user, std::string_view address);

// user as the error log shows it, so that a name cannot forge log lines:
// bytes outside printable ASCII, the backslash and the single quote as \xNN,
// cut to kLoggedName bytes (then followed by "..."). "" for NULL.
std::string loggedName(const char *user);

// Records a logged-in user: auth type and principal on the request (which
// then owns the count the caller took on principal) and, when the request has
// a session (none is made here), on the session too, after giving the session
// a new id so that an id known before the login is worthless. With announce
// the new id goes to the client in a session cookie; without it the caller
// sends it (see addSessionCookie). Returns whether the session got a new id.
// When no new id can be had, the session stays logged out (the login holds
// for this request only). Raises AssertException "The principal is missing"
// and "Auth type is missing".
bool registerPrincipal(HttpRequest *request, HttpResponse *response,
                       std::shared_ptr<Principal> principal, const char *authType,
                       bool announce = true);

// Adds the session cookie for the request's session: named "ysessionid",
// the session id, the context path, HttpOnly, SameSite strict, and Secure
// (sent as "__Secure-ysessionid") when the connection is secure for the
// client; maxAge seconds, or -1 for a cookie that ends with the browser.
// Nothing without a session.
void addSessionCookie(HttpRequest *request, HttpResponse *response, int64_t maxAge);
// Adds a cookie of the context as the session cookie is made: name and
// value, the context path, HttpOnly, SameSite strict, Secure (the name then
// with the prefix "__Secure-") when the connection is secure for the client,
// maxAge seconds or -1.
void addCookie(HttpRequest *request, HttpResponse *response, std::string_view name,
               std::string_view value, int64_t maxAge);

}  // namespace Authenticator

}  // namespace yurn
