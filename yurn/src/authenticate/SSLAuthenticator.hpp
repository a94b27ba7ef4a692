#pragma once
// Client-certificate log-in (auth method "CLIENT_CERT"). No certificate is
// mapped to a realm user, so only a user already logged in passes; every
// other request is refused.

namespace yurn {

class HttpRequest;
class HttpResponse;
class LoginConfig;

namespace SSLAuthenticator {

// True when the request already has a user; else answers 403 "You do not
// have permission to access the requested resource." and returns false.
bool authenticate(HttpRequest *request, HttpResponse *response, LoginConfig *loginConfig);

}  // namespace SSLAuthenticator

}  // namespace yurn
