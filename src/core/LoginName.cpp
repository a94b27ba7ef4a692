#include "core/LoginName.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uscript.h>
#include <unicode/uspoof.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>

#include "exceptions/Exception.hpp"

namespace ostrane::LoginName {

namespace {

struct CloseChecker {
  void operator()(USpoofChecker *checker) const { uspoof_close(checker); }
};
using Checker = std::unique_ptr<USpoofChecker, CloseChecker>;

Checker openChecker() {
  UErrorCode status = U_ZERO_ERROR;
  Checker checker(uspoof_open(&status));
  ASSERT_MSG(U_SUCCESS(status), "Cannot open the spoof checker: %s", u_errorName(status));
  return checker;
}

// Runs an ICU function that writes UTF-16 into a buffer, with the buffer
// grown once to what the first call asked for.
template <typename Write>
std::u16string written(const char *what, Write write) {
  std::u16string out(64, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = write(out.data(), static_cast<int32_t>(out.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(length));
    status = U_ZERO_ERROR;
    length = write(out.data(), static_cast<int32_t>(out.size()), &status);
  }
  ASSERT_MSG(U_SUCCESS(status), "Cannot %s a login name: %s", what, u_errorName(status));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// The UTF-16 text of name, its bad bytes as U+FFFD.
std::u16string utf16(std::string_view name) {
  return written("read", [&](UChar *out, int32_t size, UErrorCode *status) {
    int32_t length = 0;
    u_strFromUTF8WithSub(out, size, &length, name.data(), static_cast<int32_t>(name.size()), 0xFFFD,
                         nullptr, status);
    return length;
  });
}

std::u16string skeleton(const USpoofChecker &checker, const std::u16string &text) {
  return written("compare", [&](UChar *out, int32_t size, UErrorCode *status) {
    return uspoof_getSkeleton(&checker, 0, text.data(), static_cast<int32_t>(text.size()), out,
                              size, status);
  });
}

// The skeletons a name is compared by: of its compatibility-folded text
// (fullwidth and capital letters as the plain small ones), folded once more
// since the skeleton of a digit is a capital (0 as O, so tavr0 beside
// tavro); the same with the digit 1 read as an i, which it resembles as
// much as the l that the skeleton makes of it; and of its text as it is,
// since folding turns a capital I into an i that no longer looks like the
// small l it resembles.
// Last, the skeleton of its bare letters: marks that sit on a letter (a dot
// below, an acute, the dot of a capital I) are small enough to pass
// unnoticed, and a letter that the skeleton makes a small l without being
// one (a Lisu or capital I) reads as the i of the other name's case. Marks
// are dropped for this comparison only: a name with them stays a name of
// its own beside every name that is not the same without them.
struct Skeletons {
  std::u16string folded;
  std::u16string oneAsI;
  std::u16string unchanged;
  std::u16string bare;
};

std::u16string normalized(const UNormalizer2 &fold, const std::u16string &text) {
  return written("fold", [&](UChar *out, int32_t size, UErrorCode *status) {
    return unorm2_normalize(&fold, text.data(), static_cast<int32_t>(text.size()), out, size,
                            status);
  });
}

// text's letters in their compatibility decomposition without the marks
// that sit on them, case-folded, with each character whose skeleton is a
// small l but is none made an i.
std::u16string bareLetters(const USpoofChecker &checker, const UNormalizer2 &decompose,
                           const UNormalizer2 &fold, const std::u16string &text) {
  const std::u16string decomposed = normalized(decompose, text);
  const auto length = static_cast<int32_t>(decomposed.size());
  std::u16string letters;
  for (int32_t at = 0; at < length;) {
    const int32_t from = at;
    UChar32 c;
    U16_NEXT(decomposed.data(), at, length, c);
    if (u_charType(c) != U_NON_SPACING_MARK) letters.append(decomposed, from, at - from);
  }
  const std::u16string bare = normalized(fold, letters);
  const auto bareLength = static_cast<int32_t>(bare.size());
  std::u16string out;
  for (int32_t at = 0; at < bareLength;) {
    const int32_t from = at;
    UChar32 c;
    U16_NEXT(bare.data(), at, bareLength, c);
    std::u16string one = bare.substr(from, at - from);
    if (c != u'l' && skeleton(checker, one) == u"l") one = u"i";
    out += one;
  }
  return out;
}

Skeletons skeletons(const USpoofChecker &checker, std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2 *fold = unorm2_getNFKCCasefoldInstance(&status);
  ASSERT_MSG(U_SUCCESS(status), "Cannot fold a login name: %s", u_errorName(status));
  const UNormalizer2 *decompose = unorm2_getNFKDInstance(&status);
  ASSERT_MSG(U_SUCCESS(status), "Cannot fold a login name: %s", u_errorName(status));
  const std::u16string text = utf16(name);
  const std::u16string folded = normalized(*fold, text);
  std::u16string oneAsI = folded;
  std::replace(oneAsI.begin(), oneAsI.end(), u'1', u'i');
  return {normalized(*fold, skeleton(checker, folded)),
          normalized(*fold, skeleton(checker, oneAsI)), skeleton(checker, text),
          normalized(*fold, skeleton(checker, bareLetters(checker, *decompose, *fold, text)))};
}

}  // namespace

bool hasHiddenCharacters(std::string_view name) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(name.data());
  const auto length = static_cast<int32_t>(name.size());
  for (int32_t at = 0; at < length;) {
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    if (c < 0) return true;
    if (c == U' ') continue;
    // The blank Braille pattern is a symbol that shows as a blank.
    if (c == 0x2800) return true;
    const int8_t type = u_charType(c);
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_SPACE_SEPARATOR ||
        type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR ||
        u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
      return true;
  }
  return false;
}

bool mixesLatinGreekCyrillic(std::string_view name) {
  constexpr UScriptCode kScripts[] = {USCRIPT_LATIN, USCRIPT_GREEK, USCRIPT_CYRILLIC};
  const auto *bytes = reinterpret_cast<const uint8_t *>(name.data());
  const auto length = static_cast<int32_t>(name.size());
  // The scripts of the three that every character so far is written in: a
  // character that Greek and Cyrillic share keeps both, one of none of them
  // keeps what there is.
  unsigned common = 0b111;
  for (int32_t at = 0; at < length;) {
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    if (c < 0) continue;
    unsigned mine = 0;
    for (unsigned i = 0; i < std::size(kScripts); i++)
      if (uscript_hasScript(c, kScripts[i])) mine |= 1u << i;
    if (mine == 0) continue;
    common &= mine;
    if (common == 0) return true;
  }
  return false;
}

bool looksLikeAny(std::string_view name, const std::vector<std::string_view> &others) {
  if (others.empty()) return false;
  Checker checker = openChecker();
  const Skeletons mine = skeletons(*checker, name);
  for (std::string_view other : others) {
    const Skeletons theirs = skeletons(*checker, other);
    if (theirs.folded == mine.folded || theirs.oneAsI == mine.oneAsI ||
        theirs.unchanged == mine.unchanged || theirs.bare == mine.bare)
      return true;
  }
  return false;
}

}  // namespace ostrane::LoginName
