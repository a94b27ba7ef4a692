#pragma once
// The body of a mail as it goes out within the line limit of RFC 5321 and
// RFC 5322: no line over 998 octets. A body whose lines all fit is sent as
// it is (8bit); a part with a longer line is sent quoted-printable (RFC 2045
// 6.7), the other parts unchanged. Line ends are CR LF, a bare CR or a bare
// LF, as the mail client writes them; a line counts the dot that
// transparency doubles at its start, as some servers count it.
//
// All functions are reentrant and take no lock.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrane::MailBody {

// Octets of the longest line a mail may carry, its line end not counted.
constexpr std::size_t kMaxLine = 998;
// Characters of the longest quoted-printable line, its line end not counted.
constexpr std::size_t kMaxEncodedLine = 76;

// Whether a line of text is longer than kMaxLine.
bool hasLongLine(std::string_view text) noexcept;

// text as quoted-printable: every line end a hard CR LF, "=", control
// characters, bytes of 0x80 and above and a blank or tab ending a line as
// "=XX", and soft breaks ("=" and CR LF) that keep each line within
// kMaxEncodedLine.
std::string quotedPrintable(std::string_view text);

// A body rewritten to go out within the limit.
struct Encoded {
  // Whether the whole body is quoted-printable (the mail's own transfer
  // encoding); else its parts carry their own and the mail stays 8bit.
  bool quotedPrintable = false;
  std::string body;
};

// body of a mail whose header line is contentType ("Content-Type: ..."),
// rewritten when a line is too long: a single part as quoted-printable; in
// a multipart body, each part with a long line as quoted-printable with its
// own "Content-Transfer-Encoding" line, the rest byte for byte. None when
// body goes out as it is: every line fits, or the long lines are outside
// any part.
std::optional<Encoded> encode(std::string_view contentType, std::string_view body);

}  // namespace ostrane::MailBody
