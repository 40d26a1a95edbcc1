// The two string kinds and the conversions between them.
//
// Wide strings are UTF-16 (std::u16string). 8-bit strings (std::string) hold text in
// the system's ANSI code page, or raw bytes. The ANSI code page is one process-wide
// setting: windows-1252 unless SetAnsiCodePage (or the environment variable
// KV_ANSI_CODEPAGE) names another before the first conversion. Characters that the
// code page cannot hold become "?".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

using WideString = std::u16string;
using AnsiString = std::string;

// Chooses the ANSI code page by its Windows number (1250, 1252, 932, ...). Only
// possible before the first conversion; answers false afterwards or for a code page
// that is not known.
bool SetAnsiCodePage(int codePage);
int AnsiCodePage();

WideString AnsiToWide(std::string_view s);
AnsiString WideToAnsi(std::u16string_view s);

// UTF-8 <-> UTF-16; malformed input becomes U+FFFD.
std::string WideToUtf8(std::u16string_view s);
WideString Utf8ToWide(std::string_view s);
std::string AnsiToUtf8(std::string_view s);
AnsiString Utf8ToAnsi(std::string_view s);
// True when the bytes are well-formed UTF-8: no stray or missing continuation byte, no
// overlong form, no surrogate, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view s);
// The number of characters of well-formed UTF-8 text (continuation bytes not counted).
std::size_t Utf8Length(std::string_view s);

// The outcomes of converting UTF-8 text into another encoding.
enum class TkvRecode {
    Done,             // the text in the encoding
    NotUtf8,          // the text is no well-formed UTF-8
    Unmappable,       // a character that the encoding cannot hold
    UnknownEncoding,  // no encoding of that name
};

// Utf8 in the encoding Encoding, named as pages name theirs ("windows-1252",
// "iso-8859-1", "utf-8", "shift_jis"; empty: the ANSI code page). The names that
// browsers read as windows-1252 ("iso-8859-1", "us-ascii" and their aliases) are read
// so here too. Nothing is replaced: any character that the encoding cannot hold fails.
TkvRecode Utf8ToEncoding(std::string_view Utf8, std::string_view Encoding, std::string& Out);

// The Windows ANSI code page of the language of a Windows locale id (1252 for western
// languages, 1250, 1251, 932 ...); 0 for a language that is not known.
int CodePageOfLcid(std::uint32_t Lcid);

// True when the byte starts a two-byte character of the ANSI code page (never for a
// single-byte code page).
bool IsAnsiLeadByte(unsigned char b);

// Case-insensitive comparisons. The Ascii forms fold A-Z only; the others fold every
// letter (8-bit text is read in the ANSI code page).
char AsciiLower(char c);
std::string AsciiLowerCase(std::string_view s);
bool AsciiSameText(std::string_view a, std::string_view b);
bool AnsiSameText(std::string_view a, std::string_view b);
bool WideSameText(std::u16string_view a, std::u16string_view b);
bool AsciiStartsText(std::string_view prefix, std::string_view s);
// UTF-8 text case-folded (every letter), so that two texts equal without regard to
// case fold to the same bytes: the key of case-insensitive lookups.
std::string Utf8FoldCase(std::string_view s);

// Writes "&", "<", ">" and the double quote as HTML character entities, so that text
// can stand in HTML, in an element or in a quoted attribute.
std::string HtmlEscape(std::string_view text);

}  // namespace kv
