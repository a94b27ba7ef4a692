/*
 * Forwards C calls to the accessors of yurn::URL. A NULL handle is refused before it is
 * dereferenced; text and arrays handed out stay the URL's property, so a caller must not free them
 * or use them after the URL is gone.
 */
#include "net/URLExports.hpp"

#include "exceptions/Exception.hpp"
#include "net/URL.hpp"

namespace yurn::exported {

extern "C" {

const char *URL_getProtocol(URL_T U) {
  ASSERT_MSG(U, "The URL is missing");
  return U->getProtocol();
}

const char *URL_getUser(URL_T U) {
  ASSERT_MSG(U, "The URL is missing");
  return U->getUser();
}

const char *URL_getPassword(URL_T U) {
  ASSERT_MSG(U, "The URL is missing");
  return U->getPassword();
}

const char *URL_getHost(URL_T U) {
  ASSERT_MSG(U, "The URL is missing");
  return U->getHost();
}

int URL_getPort(URL_T U) {
  ASSERT_MSG(U, "The URL is missing");
  return U->getPort();
}

const char *URL_getPath(URL_T U) {
  ASSERT_MSG(U, "The URL is missing");
  return U->getPath();
}

const char *URL_getParameter(URL_T U, const char *name) {
  ASSERT_MSG(U, "The URL is missing");
  // The accessor itself refuses a NULL name.
  return U->getParameter(name);
}

const char **URL_getParameterNames(URL_T U) {
  ASSERT_MSG(U, "The URL is missing");
  return U->getParameterNames();
}

}  // extern "C"

}  // namespace yurn::exported
