#include "authenticate/SSLAuthenticator.hpp"

#include "authenticate/Realm.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"

namespace yurn::SSLAuthenticator {

bool authenticate(HttpRequest *request, HttpResponse *response, LoginConfig *) {
  if (request->getUserPrincipal()) return true;
  // No certificate is mapped to a realm user (Realm::authenticateX509 finds
  // none): the request is refused rather than left with an empty answer.
  response->sendError(403, "%s", Realm::kForbidden);
  return false;
}

}  // namespace yurn::SSLAuthenticator
