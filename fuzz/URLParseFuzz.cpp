// URL text from configuration files, requests and redirects through the
// parser, the printer and the path functions. Besides the sanitizers, checks
// that component escaping round-trips and that normalising is idempotent.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "net/URL.hpp"
#include "util/Mem.hpp"

using yurn::URL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Exactly the input and its terminating NUL, so that any read past the end
  // shows.
  auto text = std::make_unique<char[]>(size + 1);
  memcpy(text.get(), data, size);
  text[size] = 0;

  if (std::unique_ptr<URL> url = URL::parse(text.get())) {
    url->toString();
    if (const char **names = url->getParameterNames()) {
      for (; *names; names++) url->getParameter(*names);
    }
    url->getParameter("");
  }
  URL::isabsolute(text.get());

  char *escaped = URL::escape(text.get());
  FREE(escaped);
  char *component = URL::escapeComponent(text.get());
  if (strcmp(URL::unescape(component), text.get()) != 0) abort();
  FREE(component);

  auto path = std::make_unique<char[]>(size + 1);
  memcpy(path.get(), text.get(), size + 1);
  std::string once = URL::normalize(path.get());
  auto again = std::make_unique<char[]>(once.size() + 1);
  memcpy(again.get(), once.c_str(), once.size() + 1);
  if (once != URL::normalize(again.get())) abort();

  URL::unescape(text.get());
  return 0;
}
