// Form bodies (and the query texts of dispatched paths) come from clients:
// arbitrary bytes go through the form parser in place.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "http/HttpLexer.hpp"
#include "http/HttpExchange.hpp"
#include "http/HttpRequest.hpp"
#include "util/Arena.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The body and the one writable byte after it that the store keeps.
  auto text = std::make_unique<char[]>(size + 1);
  memcpy(text.get(), data, size);
  text[size] = 0;
  yurn::Arena arena;
  yurn::HttpRequest *request = yurn::HttpRequest::alloc(&arena);
  yurn::HttpLexer::parseUrlencoded(request, text.get(), static_cast<int64_t>(size));
  request->getQueryString();
  yurn::HttpExchange::end(*request, nullptr);
  return 0;
}
