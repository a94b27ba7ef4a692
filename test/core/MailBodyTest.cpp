// A mail body within the line limit: which lines count as too long, the
// quoted-printable text, and which parts of a body are rewritten.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/MailBody.hpp"

namespace ostrane {
namespace {

// The length is counted per line without its ending, and CRLF, a lone LF and a lone CR each start
// a new line. A leading dot counts twice: with 997 more characters the line has 998 but counts as
// 999, with 996 more it counts as 998 and fits.
TEST(MailBodyTest, ALineOver998OctetsIsTooLong) {
  const std::string fits(998, 'a');
  struct Case {
    std::string text;
    bool tooLong;
  } cases[] = {
      {"", false},
      {fits, false},
      {fits + "\r\n" + fits + "\n" + fits + "\r" + fits + "\r\n", false},
      {fits + "a", true},
      {"short\r\n" + fits + "a\r\nshort", true},
      // The dot that transparency doubles counts.
      {"." + std::string(997, 'a'), true},
      {"." + std::string(996, 'a'), false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(MailBody::hasLongLine(c.text), c.tooLong)
        << c.text.substr(0, 20) << " of " << c.text.size();
}

// The 76 characters include the "=" of a soft break, which leaves 75 for text: 100 letters become
// 75 and "=", then 25. After 74 letters an "=C3" would end at 77, so the break comes before it.
TEST(MailBodyTest, QuotedPrintableKeepsEveryLineWithin76Characters) {
  const std::string a74(74, 'a');
  struct Case {
    std::string text, encoded;
  } cases[] = {
      {"", ""},
      {"plain text. as it is", "plain text. as it is"},
      {"a=b", "a=3Db"},
      // A blank or tab ends a line only encoded; inside a line it stays.
      {"trailing \nnext\t\r\nin side end ", "trailing=20\r\nnext=09\r\nin side end=20"},
      {"bare\rcr\r\n\r\n", "bare\r\ncr\r\n\r\n"},
      {"\xc3\xa9\xe2\x82\xac\x01\x7f", "=C3=A9=E2=82=AC=01=7F"},
      {std::string(100, 'a'), std::string(75, 'a') + "=\r\n" + std::string(25, 'a')},
      // An "=XX" is never cut by a soft break.
      {a74 + "\xc3\xa9", a74 + "=\r\n=C3=A9"},
      {std::string(30, '='),
       [] {
         // Each "=" grows to three characters, so 25 of them fill the 75 exactly and the other
         // five go to the next line.
         std::string s;
         for (int i = 0; i < 25; i++) s += "=3D";
         s += "=\r\n";
         for (int i = 0; i < 5; i++) s += "=3D";
         return s;
       }()},
      // A blank before a soft break is followed by its "=".
      {a74 + " b", a74 + " =\r\nb"},
  };
  for (const Case &c : cases) EXPECT_EQ(MailBody::quotedPrintable(c.text), c.encoded) << c.text;
}

TEST(MailBodyTest, OnlyAPartWithALongLineIsRewritten) {
  const std::string tooLong(999, 'x');
  const std::string text = "Content-Type: text/plain; charset=\"UTF-8\"";
  const std::string multi = "Content-Type: multipart/alternative; boundary=ostraneB";
  const std::string plainPart = "\r\n\r\n--ostraneB\r\nContent-Type: text/plain\r\n\r\nshort\n";
  // The blank line that ends the header is left off, so that a case can put the encoding header
  // before it.
  const std::string htmlHeader = "\r\n\r\n--ostraneB\r\nContent-Type: text/html\r\n";
  // Expected bodies are built with the encoder itself; its output is checked literally in the test
  // above.
  auto qp = [](const std::string &s) { return MailBody::quotedPrintable(s); };
  struct Case {
    const char *name;
    std::string contentType, body;
    // Empty means that the body is to be sent as it is. The flag is true where the whole body was
    // encoded, and false where a part inside the body carries its own encoding header. The line
    // break before a boundary belongs to the boundary and stays outside the encoded text.
    std::optional<MailBody::Encoded> encoded;
  } cases[] = {
      {"lines that fit", text, "short\r\n" + std::string(998, 'x'), std::nullopt},
      {"one part", text, "a\n" + tooLong, MailBody::Encoded{true, "a\r\n" + qp(tooLong)}},
      {"the default type", "", tooLong, MailBody::Encoded{true, qp(tooLong)}},
      {"the second of two parts", multi,
       plainPart + htmlHeader + "\r\n<p>" + tooLong + "</p>\n\r\n\r\n--ostraneB--",
       MailBody::Encoded{false, plainPart + htmlHeader +
                                    "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
                                    qp("<p>" + tooLong + "</p>\n\r\n") + "\r\n--ostraneB--"}},
      {"a quoted boundary, a part without header",
       "Content-Type: Multipart/Mixed; charset=x; Boundary=\"b c\"",
       "--b c\r\n\r\n" + tooLong + "\r\n--b c--\r\n",
       MailBody::Encoded{false, "--b c\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
                                    qp(tooLong) + "\r\n--b c--\r\n"}},
      {"a long line outside the parts", multi, tooLong + plainPart + "\r\n--ostraneB--",
       std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<MailBody::Encoded> encoded = MailBody::encode(c.contentType, c.body);
    // Must be an ASSERT: going on after a mismatch would dereference an empty optional below.
    ASSERT_EQ(encoded.has_value(), c.encoded.has_value());
    if (!encoded) continue;
    EXPECT_EQ(encoded->quotedPrintable, c.encoded->quotedPrintable);
    EXPECT_EQ(encoded->body, c.encoded->body);
  }
}

}  // namespace
}  // namespace ostrane
