#include "kvFormatUtils.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace kv {
namespace {

// Walks S by characters of the ANSI code page and hands the position of each
// character's first byte to visit, until visit answers false.
template <class Visit>
void ForEachAnsiChar(std::string_view S, Visit&& visit) {
    for (std::size_t i = 0; i < S.size();) {
        if (!visit(i)) return;
        i += (IsAnsiLeadByte(static_cast<unsigned char>(S[i])) && i + 1 < S.size()) ? 2 : 1;
    }
}

// The position of the last character of S that is one of Delimiters (single bytes),
// or npos. A trail byte of a double-byte character is never taken for a delimiter.
std::size_t LastDelimiter(std::string_view S, std::string_view Delimiters) {
    std::size_t found = std::string_view::npos;
    ForEachAnsiChar(S, [&](std::size_t i) {
        if (Delimiters.find(S[i]) != std::string_view::npos) found = i;
        return true;
    });
    return found;
}

std::size_t LastDelimiter(std::u16string_view S, std::u16string_view Delimiters) {
    return S.find_last_of(Delimiters);
}

template <class Char>
std::basic_string<Char> ReplaceSlashes(std::basic_string_view<Char> S) {
    std::basic_string<Char> out(S);
    std::replace(out.begin(), out.end(), Char('/'), Char('\\'));
    return out;
}

template <class Char>
std::basic_string<Char> FileNamePart(std::basic_string_view<Char> Path) {
    static constexpr Char delimiters[] = {Char('\\'), Char(':'), Char(0)};
    std::basic_string<Char> s = ReplaceSlashes(Path);
    std::size_t p = LastDelimiter(std::basic_string_view<Char>(s), std::basic_string_view<Char>(delimiters));
    return p == std::basic_string<Char>::npos ? s : s.substr(p + 1);
}

template <class Char>
std::basic_string<Char> FilePathPart(std::basic_string_view<Char> Path) {
    static constexpr Char delimiters[] = {Char('\\'), Char(':'), Char(0)};
    std::basic_string<Char> s = ReplaceSlashes(Path);
    std::size_t p = LastDelimiter(std::basic_string_view<Char>(s), std::basic_string_view<Char>(delimiters));
    return p == std::basic_string<Char>::npos ? std::basic_string<Char>() : s.substr(0, p + 1);
}

// Head becomes the text of S before Found, S the text after the separator of
// SeparatorSize bytes there; with no separator found, Head takes all of S.
template <class Str>
void CutAt(Str& S, std::size_t Found, std::size_t SeparatorSize, Str& Head) {
    if (Found == Str::npos) {
        Head = std::move(S);
        S.clear();
        return;
    }
    Head.assign(S, 0, Found);
    S.erase(0, Found + SeparatorSize);
}

constexpr TMimeTypeEntry kMimeTypeTable[] = {
#include "kvMimeTypeTable.inc"
};

// Extension (lower case) -> MIME type.
struct TMimeTable {
    std::unordered_map<std::string_view, std::string_view> Types;

    TMimeTable() {
        Types.reserve(std::size(kMimeTypeTable));
        for (const TMimeTypeEntry& e : kMimeTypeTable) Types.emplace(e.Extension, e.MimeType);
    }
};

// The table is reached without a lock once it exists; building and freeing take the
// lock.
std::mutex g_mimeLock;
TNoDestroy<std::unique_ptr<const TMimeTable>> g_mimeOwnerSlot;
std::unique_ptr<const TMimeTable>& g_mimeOwner = g_mimeOwnerSlot.Value;
std::atomic<const TMimeTable*> g_mimeTable{nullptr};

const TMimeTable& MimeTable() {
    if (const TMimeTable* t = g_mimeTable.load(std::memory_order_acquire)) return *t;
    std::lock_guard<std::mutex> guard(g_mimeLock);
    if (!g_mimeOwner) {
        g_mimeOwner = std::make_unique<const TMimeTable>();
        g_mimeTable.store(g_mimeOwner.get(), std::memory_order_release);
    }
    return *g_mimeOwner;
}

}  // namespace

void CutToken(AnsiString& S, std::string_view Separator, AnsiString& Head) {
    std::size_t found = std::string_view::npos;
    if (!Separator.empty()) {
        const std::string_view s(S);
        ForEachAnsiChar(s, [&](std::size_t i) {
            if (s.compare(i, Separator.size(), Separator) == 0) {
                found = i;
                return false;
            }
            return true;
        });
    }
    CutAt(S, found, Separator.size(), Head);
}

void CutTokenW(WideString& S, std::u16string_view Separator, WideString& Head) {
    const std::size_t found = Separator.empty() ? WideString::npos : S.find(Separator);
    CutAt(S, found, Separator.size(), Head);
}

bool SameHelpFileName(std::string_view A, std::string_view B) {
    return AnsiSameText(ExtractFileNameAnySlash(A), ExtractFileNameAnySlash(B));
}

bool SameHelpFileName(std::u16string_view A, std::u16string_view B) {
    return WideSameText(ExtractFileNameAnySlash(A), ExtractFileNameAnySlash(B));
}

std::string_view ExtractFileExt(std::string_view FileName) {
    const std::size_t dot = LastDelimiter(FileName, ".\\:");
    if (dot == std::string_view::npos || FileName[dot] != '.') return {};
    return FileName.substr(dot);
}

void BlankControlChars(char* Buffer, std::size_t Count, const TkvByteSet& Characters) {
    for (std::size_t i = 0; i < Count; ++i) {
        const unsigned char b = static_cast<unsigned char>(Buffer[i]);
        if (b < 32 || Characters.test(b)) Buffer[i] = ' ';
    }
}

std::size_t WideStrLen(std::u16string_view Text) {
    const std::size_t n = Text.find(u'\0');
    return n == std::u16string_view::npos ? Text.size() : n;
}

AnsiString SlashesToBackslashes(std::string_view S) { return ReplaceSlashes(S); }
WideString SlashesToBackslashes(std::u16string_view S) { return ReplaceSlashes(S); }

AnsiString ExtractFileNameAnySlash(std::string_view Path) { return FileNamePart(Path); }
WideString ExtractFileNameAnySlash(std::u16string_view Path) { return FileNamePart(Path); }

AnsiString ExtractFilePathAnySlash(std::string_view Path) { return FilePathPart(Path); }
WideString ExtractFilePathAnySlash(std::u16string_view Path) { return FilePathPart(Path); }

void ExtractHTMLTitle(const char* Buffer, std::size_t Count, AnsiString& Title) {
    static constexpr std::string_view kTitleTag = "<title>";
    Title.clear();
    if (!Buffer) return;
    const std::string_view text(Buffer, Count);
    std::size_t titleStart = std::string_view::npos;
    for (std::size_t i = text.find('<'); i != std::string_view::npos; i = text.find('<', i + 1)) {
        if (titleStart != std::string_view::npos) {
            Title.assign(text.substr(titleStart, i - titleStart));
            return;
        }
        if (Count - i >= kTitleTag.size() && AsciiSameText(text.substr(i, kTitleTag.size()), kTitleTag))
            titleStart = i + kTitleTag.size();
    }
}

AnsiString ExtractHTMLCharset(std::string_view Page) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; };
    for (std::size_t lt = Page.find('<'); lt != std::string_view::npos; lt = Page.find('<', lt + 1)) {
        const std::string_view tag = Page.substr(lt + 1, Page.find('>', lt) - lt - 1);
        if (AsciiStartsText("body", tag)) break;  // the head has ended
        if (!AsciiStartsText("meta", tag) || tag.size() < 5 || !(isBlank(tag[4]) || tag[4] == '/')) continue;
        const std::string lower = AsciiLowerCase(tag);
        for (std::size_t at = lower.find("charset"); at != std::string::npos; at = lower.find("charset", at + 1)) {
            std::size_t i = at + 7;
            while (i < lower.size() && isBlank(lower[i])) ++i;
            if (i >= lower.size() || lower[i] != '=') continue;
            ++i;
            while (i < lower.size() && isBlank(lower[i])) ++i;
            if (i < lower.size() && (lower[i] == '"' || lower[i] == '\'')) ++i;
            std::size_t end = i;
            while (end < lower.size() && !isBlank(lower[end]) && lower[end] != '"' && lower[end] != '\'' &&
                   lower[end] != ';' && lower[end] != '/')
                ++end;
            if (end > i) return AnsiString(tag.substr(i, end - i));
        }
    }
    return {};
}

std::size_t StripHTMLTags(const char* Source, char* Destination, std::size_t Count) {
    std::size_t out = 0;
    bool inTag = false;
    for (std::size_t i = 0; i < Count; ++i) {
        const char c = Source[i];
        if (c == '<') {
            inTag = true;
        } else if (c == '>') {
            inTag = false;
        } else if (!inTag) {
            // The write position never passes the read position, so Source and
            // Destination may be one buffer.
            Destination[out++] = c;
        }
    }
    return out;
}

TkvHTMLTopic::TkvHTMLTopic(const void* Data, WideString Name, std::size_t Size)
    : Name_(std::move(Name)), Content_(Size && Data ? AnsiString(static_cast<const char*>(Data), Size) : AnsiString()) {}

TkvHTMLTopic::TkvHTMLTopic(WideString Name, AnsiString Content) : Name_(std::move(Name)), Content_(std::move(Content)) {}

AnsiString TkvHTMLTopic::GetContent(bool /*BodyOnly*/) { return Content_; }

AnsiString TkvHTMLTopic::GetContentType() { return TMimeTypes::GetMimeType(Name_); }

void TMimeTypes::GetMimeType(std::u16string_view FileName, AnsiString& MimeType) {
    const AnsiString name = WideToAnsi(FileName);
    std::string_view extension = ExtractFileExt(name);
    if (!extension.empty()) extension.remove_prefix(1);
    if (!extension.empty()) {
        const TMimeTable& table = MimeTable();
        const auto it = table.Types.find(AsciiLowerCase(extension));
        if (it != table.Types.end()) {
            MimeType.assign(it->second);
            return;
        }
    }
    MimeType.assign(DefaultMimeType);
}

AnsiString TMimeTypes::GetMimeType(std::u16string_view FileName) {
    AnsiString type;
    GetMimeType(FileName, type);
    return type;
}

std::span<const TMimeTypeEntry> TMimeTypes::Entries() { return kMimeTypeTable; }

void TMimeTypes::FreeTable() {
    std::lock_guard<std::mutex> guard(g_mimeLock);
    g_mimeTable.store(nullptr, std::memory_order_release);
    g_mimeOwner.reset();
}

void FormatUtilsShutDown() { TMimeTypes::FreeTable(); }

}  // namespace kv
