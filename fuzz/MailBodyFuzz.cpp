// An alert mail's body carries agents' messages, outside input: whatever
// it holds, the body that goes out keeps every line within the limit, and a
// quoted-printable body reads back as it was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/MailBody.hpp"

namespace {

// text with every line end a CR LF, as the mail client writes it.
std::string withCRLF(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '\r' && text[i] != '\n') {
      out += text[i];
      continue;
    }
    out += "\r\n";
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') i++;
  }
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  __builtin_trap();
}

std::string decoded(std::string_view encoded) {
  std::string out;
  for (size_t i = 0; i < encoded.size(); i++) {
    if (encoded[i] != '=') {
      out += encoded[i];
    } else if (encoded.substr(i + 1, 2) == "\r\n") {
      i += 2;
    } else {
      if (i + 2 >= encoded.size()) __builtin_trap();
      out += static_cast<char>(hex(encoded[i + 1]) * 16 + hex(encoded[i + 2]));
      i += 2;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses a single part or two parts around the rest.
  const std::string_view body(reinterpret_cast<const char *>(data) + 1, size - 1);
  const bool parts = data[0] & 1;
  const std::string contentType = parts ? "Content-Type: multipart/alternative; boundary=b"
                                        : "Content-Type: text/plain; charset=\"UTF-8\"";
  std::optional<ostrane::MailBody::Encoded> encoded = ostrane::MailBody::encode(contentType, body);
  if (!encoded) {
    if (!parts && ostrane::MailBody::hasLongLine(body)) __builtin_trap();
    return 0;
  }
  if (encoded->quotedPrintable == parts) __builtin_trap();
  if (!parts) {
    for (size_t at = 0; at < encoded->body.size();) {
      size_t end = encoded->body.find("\r\n", at);
      if (end == std::string::npos) end = encoded->body.size();
      if (end - at > ostrane::MailBody::kMaxEncodedLine) __builtin_trap();
      at = end + 2;
    }
    if (decoded(encoded->body) != withCRLF(body)) __builtin_trap();
  }
  return 0;
}
