#include "core/MailBody.hpp"

#include <strings.h>

#include <algorithm>

namespace ostrane::MailBody {

namespace {

// One line of a text: its characters [begin, end), its line end [end, next).
struct Line {
  std::size_t begin, end, next;
};

Line lineAt(std::string_view text, std::size_t at) {
  std::size_t end = text.find_first_of("\r\n", at);
  if (end == std::string_view::npos) return {at, text.size(), text.size()};
  std::size_t next = end + 1;
  if (text[end] == '\r' && next < text.size() && text[next] == '\n') next++;
  return {at, end, next};
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The boundary of a multipart content type; none for another type.
std::optional<std::string_view> boundaryOf(std::string_view contentType) {
  constexpr std::string_view kField = "Content-Type:";
  if (startsWithNoCase(contentType, kField)) contentType.remove_prefix(kField.size());
  contentType.remove_prefix(std::min(contentType.find_first_not_of(" \t"), contentType.size()));
  if (!startsWithNoCase(contentType, "multipart/")) return std::nullopt;
  constexpr std::string_view kParameter = "boundary=";
  for (std::size_t at = contentType.find(';'); at != std::string_view::npos;
       at = contentType.find(';', at + 1)) {
    std::string_view parameter = contentType.substr(at + 1);
    parameter.remove_prefix(std::min(parameter.find_first_not_of(" \t"), parameter.size()));
    if (!startsWithNoCase(parameter, kParameter)) continue;
    std::string_view value = parameter.substr(kParameter.size());
    if (!value.empty() && value.front() == '"') {
      value.remove_prefix(1);
      value = value.substr(0, value.find('"'));
    } else {
      value = value.substr(0, value.find_first_of("; \t"));
    }
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Whether line delimits a part of boundary: none when not, true for the
// closing delimiter.
std::optional<bool> delimiter(std::string_view line, std::string_view boundary) {
  if (line.size() < 2 + boundary.size() || line.substr(0, 2) != "--" ||
      line.substr(2, boundary.size()) != boundary)
    return std::nullopt;
  std::string_view rest = line.substr(2 + boundary.size());
  const bool closing = rest.substr(0, 2) == "--";
  if (closing) rest.remove_prefix(2);
  if (rest.find_first_not_of(" \t") != std::string_view::npos) return std::nullopt;
  return closing;
}

// A body part (its header, the empty line, its content) with its content
// as quoted-printable when that has a long line; none otherwise.
std::optional<std::string> encodePart(std::string_view part) {
  for (std::size_t at = 0; at < part.size();) {
    Line line = lineAt(part, at);
    if (line.begin == line.end) {
      std::string_view content = part.substr(line.next);
      if (!hasLongLine(content)) return std::nullopt;
      std::string out(part.substr(0, line.begin));
      out += "Content-Transfer-Encoding: quoted-printable\r\n";
      out += part.substr(line.begin, line.next - line.begin);
      out += quotedPrintable(content);
      return out;
    }
    at = line.next;
  }
  return std::nullopt;
}

// body with each part that has a long line encoded; none when no part has
// one. The line end before a delimiter belongs to the delimiter (RFC 2046
// 5.1.1), so it stays outside the encoded content.
std::optional<std::string> encodeParts(std::string_view body, std::string_view boundary) {
  std::string out;
  std::size_t copied = 0;
  bool changed = false;
  std::optional<std::size_t> part;  // the start of the part being read
  std::size_t previousEnd = 0;      // the end of the previous line's characters
  for (std::size_t at = 0; at < body.size();) {
    Line line = lineAt(body, at);
    if (std::optional<bool> closing =
            delimiter(body.substr(line.begin, line.end - line.begin), boundary)) {
      if (part && previousEnd >= *part) {
        if (std::optional<std::string> encoded =
                encodePart(body.substr(*part, previousEnd - *part))) {
          out += body.substr(copied, *part - copied);
          out += *encoded;
          copied = previousEnd;
          changed = true;
        }
      }
      part = *closing ? std::nullopt : std::optional<std::size_t>(line.next);
    }
    previousEnd = line.end;
    at = line.next;
  }
  if (!changed) return std::nullopt;
  out += body.substr(copied);
  return out;
}

}  // namespace

bool hasLongLine(std::string_view text) noexcept {
  for (std::size_t at = 0; at < text.size();) {
    Line line = lineAt(text, at);
    std::size_t length = line.end - line.begin + (text[line.begin] == '.' ? 1 : 0);
    if (length > kMaxLine) return true;
    at = line.next;
  }
  return false;
}

std::string quotedPrintable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t width = 0;  // characters on the line being written
  auto put = [&](std::string_view piece) {
    // Room is kept for the "=" of a soft break; an "=XX" is never cut.
    if (width + piece.size() > kMaxEncodedLine - 1) {
      out += "=\r\n";
      width = 0;
    }
    out += piece;
    width += piece.size();
  };
  for (std::size_t at = 0; at < text.size();) {
    Line line = lineAt(text, at);
    for (std::size_t i = line.begin; i < line.end; i++) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      // A blank ending a line would be lost to readers that strip it.
      const bool blank = (c == ' ' || c == '\t') && i + 1 < line.end;
      if (blank || (c >= 33 && c <= 126 && c != '=')) {
        put(text.substr(i, 1));
      } else {
        const char triplet[3] = {'=', kHex[c >> 4], kHex[c & 0xF]};
        put(std::string_view(triplet, 3));
      }
    }
    if (line.next > line.end) {
      out += "\r\n";
      width = 0;
    }
    at = line.next;
  }
  return out;
}

std::optional<Encoded> encode(std::string_view contentType, std::string_view body) {
  if (!hasLongLine(body)) return std::nullopt;
  std::optional<std::string_view> boundary = boundaryOf(contentType);
  if (!boundary) return Encoded{true, quotedPrintable(body)};
  std::optional<std::string> parts = encodeParts(body, *boundary);
  if (!parts) return std::nullopt;
  return Encoded{false, std::move(*parts)};
}

}  // namespace ostrane::MailBody
