#pragma once
// The URL accessors as the program exports them to C libraries, under their C
// names: thin wrappers over yurn::URL that give what its accessors give. Each
// raises AssertException "The URL is missing" for a NULL URL. The header also compiles as C,
// where a URL is an opaque pointer.

#ifdef __cplusplus
namespace yurn {
class URL;
namespace exported {
typedef URL *URL_T;
extern "C" {
#else
typedef struct URL_S *URL_T;
#endif

// The scheme as written.
const char *URL_getProtocol(URL_T U);
// User and password, unescaped; NULL when absent.
const char *URL_getUser(URL_T U);
const char *URL_getPassword(URL_T U);
// The host without brackets; NULL when absent.
const char *URL_getHost(URL_T U);
// The explicit port, else the scheme's default, else -1.
int URL_getPort(URL_T U);
// The path, unescaped; NULL when absent.
const char *URL_getPath(URL_T U);
// The newest value of the parameter name; NULL when there is none or it has
// no value. Raises AssertException for a NULL name.
const char *URL_getParameter(URL_T U, const char *name);
// The parameter names, newest first, NULL-terminated and kept with the URL;
// NULL when there are none.
const char **URL_getParameterNames(URL_T U);

#ifdef __cplusplus
}
}  // namespace exported
}  // namespace yurn
#endif
