#pragma once
// HTTP Basic log-in: the Authorization header's credentials against the
// context's user directory, a 401 challenge otherwise. In a context with
// sessions the session is made first, so that the client's later requests
// need no credentials. A refused user name is a failed login: logged as
// "Failed login for user '<name>' from <address>", and its answer may be held
// back (Authenticator::login); one the user directory could not check is
// logged as that instead (Authenticator::logUnchecked).

namespace yurn {

class HttpRequest;
class HttpResponse;
class LoginConfig;

namespace BasicAuthenticator {

// Characters of the Authorization header read after "Basic ".
inline constexpr int kMaxCredentials = 192;

// True when the request has a user: one already logged in, or the one the
// Authorization header names with the right password (registered as
// "BASIC"). Else answers 500 "Cannot create a new session" when a session is
// needed but none can be made, or 401 "Your are not authorized to access the
// requested resource" with the challenge "WWW-Authenticate: Basic
// realm="<name>"" (the login configuration's realm name, else the server
// name), and returns false.
bool authenticate(HttpRequest *request, HttpResponse *response, LoginConfig *loginConfig);

}  // namespace BasicAuthenticator

}  // namespace yurn
