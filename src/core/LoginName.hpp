#pragma once
// What makes a new login name read as what it is: no character in it shows
// as nothing or as a blank that is not the space, and it does not look like
// another user's name, letters that look alike in any script counted as one
// (the confusable skeletons of the Unicode security mechanisms, as the
// Unicode library of the system computes them, of the texts as they are, of
// their compatibility-folded forms and of their bare letters: without the
// marks on them but the vowel signs and the like on letters of Thai and the
// scripts of India, a letter with a stroke, bar or hook or a small capital read as its
// base letter, and the l, the capital I and the one as an i; a run of blanks
// counted as one), and its letters are of one of the Latin, Greek and
// Cyrillic scripts at most.
// Names stored before these rules keep working: only a name being set is
// checked. Every function is reentrant and takes no lock.

#include <string_view>
#include <vector>

namespace ostrane::LoginName {

// Whether name holds bytes that are not UTF-8 or a character that shows as
// nothing or as an unusual blank: a control or format character, one that is
// ignorable by default, a space or separator other than U+0020, or the blank
// Braille pattern.
bool hasHiddenCharacters(std::string_view name);

// Whether name's letters are of more than one of the Latin, Greek and
// Cyrillic scripts, which share many shapes that the confusable skeletons
// do not all map to one letter (a Cyrillic te is a small capital T there,
// not a t).
// Characters common to scripts, such as digits, and letters of any other
// script count for none of the three; a character used by several of them
// counts for each. Bytes that are not UTF-8 count for none.
bool mixesLatinGreekCyrillic(std::string_view name);

// Whether name looks like one of others. Names that are not UTF-8 compare
// with their bad bytes as U+FFFD. Raises AssertException when the library
// fails.
bool looksLikeAny(std::string_view name, const std::vector<std::string_view> &others);

}  // namespace ostrane::LoginName
