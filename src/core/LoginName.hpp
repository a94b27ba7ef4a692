#pragma once
// What makes a new login name read as what it is: no character in it shows
// as nothing or as a blank that is not the space, and it does not look like
// another user's name, letters that look alike in any script counted as one
// (the confusable skeletons of the Unicode security mechanisms, as the
// Unicode library of the system computes them, of the texts as they are and
// of their compatibility-folded forms).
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

// Whether name looks like one of others. Names that are not UTF-8 compare
// with their bad bytes as U+FFFD. Raises AssertException when the library
// fails.
bool looksLikeAny(std::string_view name, const std::vector<std::string_view> &others);

}  // namespace ostrane::LoginName
