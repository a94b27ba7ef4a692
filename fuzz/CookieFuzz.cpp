// Cookie header values come from clients: arbitrary bytes go through the
// Cookie header rules, and every cookie they accept is written back as a
// Set-Cookie text, or refused when its value could not stand in one (a quoted
// value may hold ";"). Besides the sanitizers, checks that the byte at the end of
// the value, which the rules may borrow as a terminator, is put back.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "exceptions/Exception.hpp"
#include "http/Cookie.hpp"
#include "http/HttpExchange.hpp"
#include "http/HttpRequest.hpp"
#include "util/Arena.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 8192) return 0;
  // The value and one byte after it, as in a request head.
  auto value = std::make_unique<char[]>(size + 1);
  memcpy(value.get(), data, size);
  value[size] = '\n';
  yurn::Arena arena;
  yurn::HttpRequest *request = yurn::HttpRequest::alloc(&arena);
  const char *error = yurn::Cookie::parseHeader(request, value.get(), value.get() + size);
  if (value[size] != '\n') __builtin_trap();
  if (error == nullptr) {
    for (yurn::Cookie *cookie : request->getCookies()) {
      if (!yurn::Cookie::isValidName(cookie->getName())) __builtin_trap();
      try {
        cookie->toString();
      } catch (const yurn::AssertException &) {
      }
    }
  }
  yurn::HttpExchange::end(*request, nullptr);
  return 0;
}
