// What the readers share for stored content: string routines (cutting tokens, comparing
// help-file names, the title and the plain text of HTML bytes), TkvHTMLTopic, the topic
// of a file that a help file stores and serves unchanged, and TMimeTypes, the MIME type
// of a file name's extension. Also compiled into the web extensions for TMimeTypes.
//
// Strings are 8-bit (text in the ANSI code page) unless they are wide.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kvFormatIntf.h"

namespace kv {

// When Separator occurs in S, Head is the text before its first occurrence and S keeps
// the text after it; otherwise (or for an empty Separator) Head is the whole of S and S
// becomes empty. The search runs by characters of the ANSI code page: a trail byte of a
// double-byte character never starts a match.
void CutToken(AnsiString& S, std::string_view Separator, AnsiString& Head);
void CutTokenW(WideString& S, std::u16string_view Separator, WideString& Head);

// True when the file-name parts (ExtractFileNameAnySlash) of A and B are equal without
// regard to case.
bool SameHelpFileName(std::string_view A, std::string_view B);
bool SameHelpFileName(std::u16string_view A, std::u16string_view B);

// The extension of FileName, "." included: the text from its last "." that no "\" or
// ":" follows ("/" does not count); empty when there is none.
std::string_view ExtractFileExt(std::string_view FileName);

// A set of byte values.
using TkvByteSet = std::bitset<256>;

// Replaces every one of the first Count bytes of Buffer that is below 32 or belongs to
// Characters by a blank, in place. Bytes are taken as unsigned: 0x80 and above are
// never control characters.
void BlankControlChars(char* Buffer, std::size_t Count, const TkvByteSet& Characters);

// The number of wide characters before the first NUL, or the length of Text when it
// holds none.
std::size_t WideStrLen(std::u16string_view Text);

// S with every "/" replaced by "\".
AnsiString SlashesToBackslashes(std::string_view S);
WideString SlashesToBackslashes(std::u16string_view S);

// The text after the last "\" or ":" of Path once every "/" has become "\".
AnsiString ExtractFileNameAnySlash(std::string_view Path);
WideString ExtractFileNameAnySlash(std::u16string_view Path);

// The text up to and including the last "\" or ":" of Path once every "/" has become
// "\"; empty when there is none.
AnsiString ExtractFilePathAnySlash(std::string_view Path);
WideString ExtractFilePathAnySlash(std::u16string_view Path);

// The title of HTML bytes: the bytes after the first "<title>" (any case) up to the
// next "<", unchanged; empty when there is no title tag or no "<" after it. Never reads
// beyond Count bytes.
void ExtractHTMLTitle(const char* Buffer, std::size_t Count, AnsiString& Title);

// The encoding that a page names in a <meta> tag of its head ("charset=..." of the
// content type or the charset attribute), as written; empty when it names none.
AnsiString ExtractHTMLCharset(std::string_view Page);

// Copies the bytes of Source that stand outside tags ("<" starts one, ">" ends one) to
// Destination, "<" and ">" themselves never; answers the number of bytes copied.
// Source and Destination may be the same buffer.
std::size_t StripHTMLTags(const char* Source, char* Destination, std::size_t Count);

// A file stored in a help file, served as it is stored: the content is a copy of its
// bytes (NUL bytes included), the content type comes from its name.
class TkvHTMLTopic final : public ComObject<IkvTopic> {
public:
    TkvHTMLTopic(const void* Data, WideString Name, std::size_t Size);
    // Takes over bytes that the caller has already copied.
    TkvHTMLTopic(WideString Name, AnsiString Content);

    WideString GetTitle() override { return {}; }
    WideString GetCaption() override { return {}; }
    WideString GetHeading() override { return {}; }
    AnsiString GetContent(bool BodyOnly) override;
    void Reset() override {}
    WideString GetFileName() override { return {}; }
    AnsiString GetEntryMacros() override { return {}; }
    AnsiString GetTopicLink() override { return {}; }
    AnsiString GetContentType() override;

private:
    const WideString Name_;
    const AnsiString Content_;
};

struct TMimeTypeEntry {
    std::string_view Extension;  // without its dot, lower case
    std::string_view MimeType;
};

// The MIME type of a file name's extension. The table is built once, on first use, by
// whichever thread asks first; it is only read afterwards.
class TMimeTypes {
public:
    TMimeTypes() = delete;

    static constexpr std::string_view DefaultMimeType = "text/html";

    // The type for the extension of FileName: the text after the last "." that comes
    // after the last "\" or ":" ("/" does not count), compared without regard to case;
    // "text/html" when there is no extension or the table lacks it.
    static void GetMimeType(std::u16string_view FileName, AnsiString& MimeType);
    static AnsiString GetMimeType(std::u16string_view FileName);

    // Every extension of the table with its type.
    static std::span<const TMimeTypeEntry> Entries();

    // Frees the table (the next GetMimeType builds it again). Part of a module's
    // shut-down, when no request runs any more.
    static void FreeTable();
};

// The unit's shut-down step: frees the MIME table.
void FormatUtilsShutDown();

}  // namespace kv
