#include "kvLinkSyntax.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kv {
namespace {

const char* KindName(TkvLinkKind kind) {
    switch (kind) {
        case TkvLinkKind::lkTopic: return kLinkKindTopics;
        case TkvLinkKind::lkMacro: return kLinkKindMacro;
        case TkvLinkKind::lkSearch: return kLinkKindSearch;
        default: return "";
    }
}

TkvLinkKind KindOf(std::string_view name) {
    if (AsciiSameText(name, kLinkKindTopics)) return TkvLinkKind::lkTopic;
    if (AsciiSameText(name, kLinkKindMacro)) return TkvLinkKind::lkMacro;
    if (AsciiSameText(name, kLinkKindSearch)) return TkvLinkKind::lkSearch;
    return TkvLinkKind::lkUnknown;
}

// Bytes of a path that the parse would change or that would end the path in a
// request: they are written as "%XX", so that every path comes back as it was built.
bool NeedsEscape(char c) { return c == '%' || c == '+' || c == '?' || c == '#' || c == ' '; }

void AppendPath(AnsiString& out, std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : path) {
        if (c == '\\') {
            out += '/';
        } else if (NeedsEscape(c)) {
            unsigned char b = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else {
            out += c;
        }
    }
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits the query text at "&" and line breaks; a field that starts with a double
// quote runs to its closing quote ("" inside stands for one quote) and is not split.
std::vector<std::string> SplitQueryFields(std::string_view text) {
    std::vector<std::string> fields;
    std::size_t i = 0;
    while (i <= text.size()) {
        std::string field;
        if (i < text.size() && text[i] == '"') {
            ++i;
            while (i < text.size()) {
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i++];
            }
        }
        while (i < text.size() && text[i] != '&' && text[i] != '\r' && text[i] != '\n') field += text[i++];
        if (!field.empty()) fields.push_back(std::move(field));
        if (i >= text.size()) break;
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        ++i;
    }
    return fields;
}

std::int32_t ParseLfn(std::string_view value) {
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    std::int32_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return -1;
    return n;
}

// What a parse found, and how far it got.
struct ParsedLink {
    bool ok = false;
    bool keyRead = false;
    TkvLinkKind kind = TkvLinkKind::lkUnknown;
    WideString fileKey;
    std::int32_t lfn = -1;
    AnsiString window;
    AnsiString path;
    bool popup = false;
};

ParsedLink Parse(std::string_view prefix, std::string_view link) {
    ParsedLink r;
    if (link.substr(0, prefix.size()) != prefix) return r;

    std::size_t question = link.find('?');
    if (question != std::string_view::npos) {
        bool haveWindow = false, havePopup = false, haveLfn = false;
        for (const std::string& raw : SplitQueryFields(link.substr(question + 1))) {
            AnsiString field;
            if (!DecodeLinkText(raw, field)) return r;
            std::size_t eq = field.find('=');
            std::string_view name = std::string_view(field).substr(0, eq);
            std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(field).substr(eq + 1);
            if (!haveWindow && AsciiSameText(name, "window")) {
                r.window = AnsiString(value);
                haveWindow = true;
            } else if (!havePopup && AsciiSameText(name, "popup")) {
                r.popup = value == "true";
                havePopup = true;
            } else if (!haveLfn && AsciiSameText(name, "lfn")) {
                r.lfn = ParseLfn(value);
                haveLfn = true;
            }
        }
    }

    std::string_view rest = link.substr(prefix.size());
    if (rest.empty()) return r;

    std::size_t slash = rest.find('/');
    if (slash != std::string_view::npos) {
        r.fileKey = AnsiToWide(rest.substr(0, slash));
        rest.remove_prefix(slash + 1);
    }
    r.keyRead = true;
    if (rest.empty()) return r;

    std::string_view kindName;
    slash = rest.find('/');
    if (slash != std::string_view::npos) {
        kindName = rest.substr(0, slash);
        rest.remove_prefix(slash + 1);
    }
    if (rest.empty()) return r;
    r.kind = KindOf(kindName);

    if (!DecodeLinkText(rest.substr(0, rest.find('?')), r.path)) {
        r.kind = TkvLinkKind::lkUnknown;
        r.path.clear();
        return r;
    }
    r.ok = true;
    return r;
}

ComPtr<IkvLinkSyntaxProvider> g_linkSyntax;

}  // namespace

bool DecodeLinkText(std::string_view text, AnsiString& decoded) {
    decoded.clear();
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\0') break;
        if (c == '+') {
            decoded += ' ';
        } else if (c != '%') {
            decoded += c;
        } else if (i + 1 < text.size() && text[i + 1] == '%') {
            decoded += '%';
            ++i;
        } else {
            int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
            int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                decoded.clear();
                return false;
            }
            if (hi == 0 && lo == 0) break;
            decoded += static_cast<char>(hi * 16 + lo);
            i += 2;
        }
    }
    return true;
}

AnsiString TkvLinkSyntaxProvider::PrefixCopy() {
    std::lock_guard<std::mutex> guard(lock_);
    return prefix_;
}

void TkvLinkSyntaxProvider::GetPrefix(AnsiString& Prefix) { Prefix = PrefixCopy(); }

void TkvLinkSyntaxProvider::SetPrefix(const AnsiString& Prefix) {
    std::lock_guard<std::mutex> guard(lock_);
    prefix_ = Prefix;
}

void TkvLinkSyntaxProvider::BuildLink(TkvLinkKind Kind, const WideString& FileKey, std::int32_t Lfn,
                                      const AnsiString& Window, const AnsiString& Path, bool Popup,
                                      AnsiString& Link) {
    AnsiString out = PrefixCopy();
    out.reserve(out.size() + FileKey.size() + Path.size() + Window.size() + 40);
    out += WideToAnsi(FileKey);
    out += '/';
    out += KindName(Kind);
    out += '/';
    AppendPath(out, Path);
    out += '?';
    if (!Window.empty()) {
        out += "window=";
        out += Window;
        out += '&';
    }
    if (Popup) out += "popup=true&";
    char number[16];
    auto [end, ec] = std::to_chars(number, number + sizeof number, Lfn);
    (void)ec;
    out += "lfn=";
    out.append(number, end);
    Link = std::move(out);
}

bool TkvLinkSyntaxProvider::ParseLink(const AnsiString& Link, TkvLinkKind& Kind, WideString& FileKey,
                                      std::int32_t& Lfn, AnsiString& Window, AnsiString& Path, bool& Popup) {
    ParsedLink r = Parse(PrefixCopy(), Link);
    Kind = r.kind;
    Popup = r.popup;
    Lfn = r.lfn;
    Window = std::move(r.window);
    FileKey = std::move(r.fileKey);
    Path = std::move(r.path);
    return r.ok;
}

void TkvLinkSyntaxProvider::BuildMacroLink(const WideString& FileKey, std::int32_t Lfn, const AnsiString& Window,
                                           const AnsiString& Macro, AnsiString& Link) {
    BuildLink(TkvLinkKind::lkMacro, FileKey, Lfn, Window, Macro, false, Link);
}

void TkvLinkSyntaxProvider::BuildTopicLink(const WideString& FileKey, std::int32_t Lfn, const AnsiString& Window,
                                           bool Popup, const AnsiString& Path, AnsiString& Link) {
    BuildLink(TkvLinkKind::lkTopic, FileKey, Lfn, Window, Path, Popup, Link);
}

void TkvLinkSyntaxProvider::BuildDefaultTopicLink(const WideString& FileKey, const AnsiString& Window, bool Popup,
                                                  AnsiString& Link) {
    BuildTopicLink(FileKey, -1, Window, Popup, kDefaultTopicPath, Link);
}

void TkvLinkSyntaxProvider::BuildSearchLink(const AnsiString& FileKey, const AnsiString& Window,
                                            const AnsiString& Query, AnsiString& Link) {
    BuildLink(TkvLinkKind::lkSearch, AnsiToWide(FileKey), -1, Window, Query, false, Link);
}

bool TkvLinkSyntaxProvider::ChangeLinkWindow(AnsiString& Link, const AnsiString& Window) {
    ParsedLink r = Parse(PrefixCopy(), Link);
    if (!r.ok) return false;
    BuildLink(r.kind, r.fileKey, r.lfn, Window, r.path, r.popup, Link);
    return true;
}

bool TkvLinkSyntaxProvider::GetLinkWindow(const AnsiString& Link, AnsiString& Window) {
    ParsedLink r = Parse(PrefixCopy(), Link);
    Window = std::move(r.window);
    return r.ok;
}

void TkvLinkSyntaxProvider::GetLinkFileKey(const AnsiString& Link, WideString& FileKey) {
    ParsedLink r = Parse(PrefixCopy(), Link);
    FileKey = (r.keyRead && r.fileKey != u"default") ? std::move(r.fileKey) : WideString();
}

TkvLinkKind TkvLinkSyntaxProvider::GetLinkKind(const AnsiString& Link) {
    ParsedLink r = Parse(PrefixCopy(), Link);
    return r.ok ? r.kind : TkvLinkKind::lkUnknown;
}

void TkvLinkSyntaxProvider::GetLinkPath(const AnsiString& Link, AnsiString& Path) {
    ParsedLink r = Parse(PrefixCopy(), Link);
    Path = r.ok ? std::move(r.path) : AnsiString();
}

void TkvLinkSyntaxProvider::MakeWindowName(const AnsiString& Name, AnsiString& WindowName) {
    WindowName = kWindowNamePrefix + Name;
}

void TkvLinkSyntaxProvider::MakePopupWindowName(const AnsiString& Name, AnsiString& WindowName) {
    WindowName = kPopupWindowNamePrefix + Name;
}

void TkvLinkSyntaxProvider::StripWindowName(const AnsiString& WindowName, AnsiString& Name) {
    if (IsWindowName(WindowName))
        Name = WindowName.substr(std::string_view(kWindowNamePrefix).size());
    else if (IsPopupWindowName(WindowName))
        Name = WindowName.substr(std::string_view(kPopupWindowNamePrefix).size());
    else
        Name = WindowName;
}

bool TkvLinkSyntaxProvider::IsWindowName(const AnsiString& Name) { return Name.starts_with(kWindowNamePrefix); }

bool TkvLinkSyntaxProvider::IsPopupWindowName(const AnsiString& Name) {
    return Name.starts_with(kPopupWindowNamePrefix);
}

void TkvLinkSyntaxProvider::ExtractLinkPath(const AnsiString& Link, AnsiString& Path) { GetLinkPath(Link, Path); }

IkvLinkSyntaxProvider* LinkSyntax() { return g_linkSyntax.get(); }

bool ParseTopicLink(const AnsiString& Link, std::int32_t& Lfn, AnsiString& Path) {
    IkvLinkSyntaxProvider* provider = LinkSyntax();
    KV_ASSERT(provider, "No link-syntax provider");
    TkvLinkKind kind = TkvLinkKind::lkUnknown;
    WideString fileKey;
    AnsiString window;
    bool popup = false;
    Lfn = -1;
    return provider->ParseLink(Link, kind, fileKey, Lfn, window, Path, popup) && kind == TkvLinkKind::lkTopic;
}

void LinkSyntaxStartUp() {
    ComPtr<IkvHelpFormatManager> manager = HelpFormatManager();
    if (!manager) {
        std::fputs("kvCore: the help format manager could not be created\n", stderr);
        std::abort();
    }
    manager->GetLinkSyntaxProvider(g_linkSyntax);
}

void LinkSyntaxShutDown() { g_linkSyntax.reset(); }

}  // namespace kv
