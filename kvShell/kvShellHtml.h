// Texts of help files as parts of the contents, index and search pages.
//
// Titles and keywords come from help files. HTML Help and Help 2 compilers store them
// with character references already ("A &amp; B"), WinHelp stores plain text
// ("operator<"). AppendHelpText writes both so that they show as their authors meant:
// "<", ">" and the double quote become references, and so does every "&" that does
// not begin a well-formed character reference ("&amp;", "&#169;", "&#xA9;"); every
// other character stays as it is.
//
// Links that kvCore builds go into double-quoted attributes. AppendLinkAttribute keeps
// their bytes, the "&" between query fields among them, and writes only "<", ">" and
// the double quote as references, so that a path from a help file cannot end the
// attribute.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

// True when Text, at its start, holds a whole character reference: "&", then a name
// (a letter, then letters and digits), "#" and decimal digits, or "#x" and hexadecimal
// digits, then ";".
bool StartsWithCharacterReference(std::u16string_view Text);

void AppendHelpText(std::u16string& Body, std::u16string_view Text);
void AppendLinkAttribute(std::u16string& Body, std::u16string_view Link);

// Appends Value in decimal.
void AppendDecimal(std::u16string& Body, std::int64_t Value);

}  // namespace kv
