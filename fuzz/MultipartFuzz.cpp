// Multipart bodies and their Content-Type come from clients: the input's
// first line is the Content-Type value, the rest the body, which goes through
// the multipart parser in place. Besides the sanitizers, checks that every
// part it adds lies inside the body and has a name.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "http/HttpLexer.hpp"
#include "http/HttpExchange.hpp"
#include "http/HttpRequest.hpp"
#include "http/Part.hpp"
#include "util/Arena.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *bytes = reinterpret_cast<const char *>(data);
  const char *newline = static_cast<const char *>(memchr(bytes, '\n', size));
  const size_t typeLength = newline ? static_cast<size_t>(newline - bytes) : 0;
  const std::string type(bytes, typeLength);
  const size_t skip = newline ? typeLength + 1 : 0;
  const size_t length = size - skip;
  // The body and the one writable byte after it that the store keeps.
  auto body = std::make_unique<char[]>(length + 1);
  memcpy(body.get(), bytes + skip, length);
  body[length] = 0;
  yurn::Arena arena;
  yurn::HttpRequest *request = yurn::HttpRequest::alloc(&arena);
  request->addHeader("Content-Type", newline ? type.c_str() : "multipart/form-data; boundary=b");
  yurn::HttpLexer::parseMultipart(request, body.get(), static_cast<int64_t>(length));
  for (yurn::Part *part : request->getParts().toArray()) {
    int64_t partSize;
    const char *content = part->getContent(&partSize);
    if (part->getName() == nullptr || partSize < 0 || content < body.get() ||
        content + partSize > body.get() + length)
      __builtin_trap();
  }
  yurn::HttpExchange::end(*request, nullptr);
  return 0;
}
