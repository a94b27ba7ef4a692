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
#include <string_view>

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
// unnoticed (unless they spell the word, as the vowel signs of Thai do),
// and so are a stroke or hook that is part of a letter, or a small capital;
// and every letter that the skeleton makes a small l (the l itself, a one, a
// Lisu or capital I) reads as the i of the other name. The letters are bared
// for this comparison only: a name with marks or such letters stays a name
// of its own beside every name that is not the same without them.
// In each, a run of blanks is one, as an HTML list shows it.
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

// Letters that do not decompose into a base letter and a mark, yet read as
// that letter at a glance: the Latin letters with a stroke, bar, hook, tail
// or curl, its small capitals, a few turned ones, and Cyrillic letters with
// a stroke, hook or descender. The confusable skeletons leave most of them a
// letter of their own (an ad-stroke-min is not an admin there), so the bare
// letters' skeleton takes them as their base letter, as it drops marks.
// Rows hold small letters only: a capital folds as its small letter does and
// stays a capital. Letters of their own shape are not here, such as the open
// o and e, the thorn or the sharp s; nor are those that the skeletons already
// make a plain letter (a small capital O is an o there), nor Greek letters,
// whose small capitals the skeletons make the Latin or Cyrillic ones they
// resemble.
struct ReadAs {
  char16_t base;
  std::u16string_view letters;
};
constexpr ReadAs kReadAs[] = {
    // A turned e and the schwa have the shape of an a.
    {u'a', u"\u2c65\u0250\u1d8f\uab30\u01dd\u0259\u025a\u1d95\u1d00"},
    {u'b', u"\u0180\u0253\u0183\u1d6c\u1d80\ua797\u0299\u1d03"},
    {u'c', u"\u023c\ua793\u0188\u0255\ua794"},
    // The eth, whose capital is the capital d with a stroke.
    {u'd', u"\u0111\u00f0\u0256\u0257\u018c\u0221\u1d6d\u1d81\u1d91\ua7c8\u1d05\u1d06"},
    {u'e', u"\u0247\u0258\u1d92\uab33\uab34\u2c78\u1d07\u2c7b"},
    {u'f', u"\u0192\u1d6e\u1d82\ua799\ua730"},
    {u'g', u"\u01e5\u0260\ua7a1\u0262\u029b"},
    {u'h', u"\u0127\u0266\u2c68\ua795\u029c"},
    // A dotless i is an i as the dotless j is a j.
    {u'i', u"\u0268\u1d96\u1d7b\u1d7c\u1d09\u0131"},
    {u'j', u"\u0249\u029d\u0237\u1d0a"},
    // The kra has the shape of a small capital k.
    {u'k', u"\ua741\ua743\ua745\u0199\u2c6a\ua7a3\u1d84\u0138\u1d0b"},
    // A small capital l is no small l, which reads as an i.
    {u'L', u"\u029f\u1d0c"},
    {u'l', u"\u0142\u019a\u2c61\u026b\ua749\u026c\u026d\u1d85\ua78e\uab37\uab38\uab39"},
    {u'm', u"\u0271\u1d6f\u1d86\uab3a\u1d0d"},
    {u'n', u"\u014b\u0272\u0273\u019e\u0235\u1d70\u1d87\ua791\ua7a5\uab3b\uab3c\u0274"},
    {u'o', u"\u00f8\u0275\ua74b\uab3e\u2c7a"},
    {u'p', u"\u1d7d\u01a5\ua751\ua753\ua755\u1d71\u1d88\u1d18"},
    {u'q', u"\ua757\ua759\u024b\u02a0"},
    {u'r', u"\u024d\u027d\u027c\ua7a7\u1d72\u1d73\u1d89\u027e\uab49\u0280"},
    {u's', u"\ua7a9\u0282\u023f\u1d74\u1d8a\ua7ca"},
    {u't', u"\u0167\u2c66\u01ad\u0288\u01ab\u0236\u1d75\u1d1b"},
    {u'u', u"\u0289\ua7b9\u1d99\u1d7e"},
    {u'v', u"\ua75f\u2c71\u2c74"},
    {u'w', u"\u2c73"},
    {u'x', u"\u1d8d"},
    {u'y', u"\u024f\u01b4"},
    {u'z', u"\u01b6\u0225\u0290\u0291\u1d76\u1d8e\u2c6c\u0240"},
    {u'\u0433', u"\u0493\u04fb\u04f7\u0495"},  // ghe
    {u'\u0436', u"\u0497"},                    // zhe
    {u'\u0437', u"\u0499"},                    // ze
    {u'\u043a', u"\u049b\u049f\u049d\u04c4"},  // ka
    {u'\u043b', u"\u04c6\u0513\u0521\u052f"},  // el
    {u'\u043c', u"\u04ce"},                    // em
    {u'\u043d', u"\u04a3\u04c8\u04ca\u0523"},  // en
    {u'\u043e', u"\u04e9"},                    // o
    {u'\u043f', u"\u04a7\u0525"},              // pe
    {u'\u0441', u"\u04ab"},                    // es
    {u'\u0442', u"\u04ad"},                    // te
    {u'\u04af', u"\u04b1"},                    // straight u
    {u'\u0445', u"\u04b3\u04fd\u04ff"},        // ha
    {u'\u0447', u"\u04b7\u04b9\u04cc"},        // che
};

// The letter that c reads as by kReadAs, or c.
UChar32 readAs(UChar32 c) {
  // The table's letters and their capitals begin at the capital eth.
  if (c < 0xD0 || c > 0xFFFF) return c;
  const UChar32 small = u_foldCase(c, U_FOLD_CASE_DEFAULT);
  if (small > 0xFFFF) return c;
  for (const ReadAs &row : kReadAs)
    if (row.letters.find(static_cast<char16_t>(small)) != std::u16string_view::npos)
      return small == c ? row.base : u_toupper(row.base);
  return c;
}

// Whether mark, sitting on base, spells the word as a letter does: in Thai
// and the scripts of India and South-East Asia a mark on a letter is mostly
// a vowel, a tone, a nasal, a virama or a consonant written below, which
// the Indic syllabic category names. On a letter of Latin, Greek or
// Cyrillic any mark is an accent, whatever script the mark is of, and a
// nukta is a dot below a consonant: both pass unnoticed.
bool spells(UChar32 base, UChar32 mark) {
  const auto category = [](UChar32 c) {
    return static_cast<UIndicSyllabicCategory>(
        u_getIntPropertyValue(c, UCHAR_INDIC_SYLLABIC_CATEGORY));
  };
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(base, &status);
  const bool marksSpell = U_SUCCESS(status) && script != USCRIPT_LATIN && script != USCRIPT_GREEK &&
                          script != USCRIPT_CYRILLIC && script != USCRIPT_COMMON &&
                          script != USCRIPT_INHERITED;
  if (!marksSpell && category(base) == U_INSC_OTHER) return false;
  return category(mark) != U_INSC_OTHER && category(mark) != U_INSC_NUKTA;
}

// text's letters in their compatibility decomposition without the marks
// that sit on them but those that spell the word, each read as its base
// letter by kReadAs, with each character whose skeleton is a small l made
// an i (so the i, the l, the one, the capital I and the letters that look
// like them are one), then case-folded. The capital L stays what it is,
// since it is folded only after.
std::u16string bareLetters(const USpoofChecker &checker, const UNormalizer2 &decompose,
                           const UNormalizer2 &fold, const std::u16string &text) {
  const std::u16string decomposed = normalized(decompose, text);
  const auto length = static_cast<int32_t>(decomposed.size());
  std::u16string letters;
  UChar32 base = U_SENTINEL;  // the letter the marks that follow sit on
  for (int32_t at = 0; at < length;) {
    UChar32 c;
    U16_NEXT(decomposed.data(), at, length, c);
    if (u_charType(c) == U_NON_SPACING_MARK) {
      if (base == U_SENTINEL || !spells(base, c)) continue;
    } else {
      base = c;
    }
    const UChar32 letter = readAs(c);
    char16_t units[U16_MAX_LENGTH];
    int32_t size = 0;
    U16_APPEND_UNSAFE(units, size, letter);
    const std::u16string one(units, static_cast<std::size_t>(size));
    if (skeleton(checker, one) == u"l")
      letters += u'i';
    else
      letters += one;
  }
  return normalized(fold, letters);
}

// text with each run of blanks made one, as an HTML list shows it.
std::u16string oneBlank(std::u16string text) {
  text.erase(std::unique(text.begin(), text.end(),
                         [](char16_t a, char16_t b) { return a == u' ' && b == u' '; }),
             text.end());
  return text;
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
  return {oneBlank(normalized(*fold, skeleton(checker, folded))),
          oneBlank(normalized(*fold, skeleton(checker, oneAsI))), oneBlank(skeleton(checker, text)),
          oneBlank(
              normalized(*fold, skeleton(checker, bareLetters(checker, *decompose, *fold, text))))};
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
