// The locale order of texts without regard to case (accents and other marks still
// count): the order in which lists of keywords are sorted and searched. The collation
// locale is one process-wide setting, "en_US" unless SetCollationLocale names another
// before the first comparison. 8-bit texts are read in the ANSI code page.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// Only possible before the first comparison; false afterwards or for a locale that
// the collation library does not know.
bool SetCollationLocale(const std::string& locale);

// Below 0, 0 or above 0 as a sorts before, equal to or after b.
int AnsiCompareText(std::string_view a, std::string_view b);
int WideCompareText(std::u16string_view a, std::u16string_view b);

// Appends the sort key of s with its terminating NUL byte. Keys compare with strcmp
// (or memcmp up to the first NUL) in the order in which AnsiCompareText compares the
// texts, so a list can be sorted by keys made once per text.
void AppendAnsiSortKey(std::string_view s, std::string& out);

}  // namespace kv
