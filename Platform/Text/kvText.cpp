#include "Text/kvText.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kv {
namespace {

constexpr int kDefaultCodePage = 1252;
constexpr char16_t kReplacement = u'\uFFFD';

std::string IcuName(int codePage) { return "windows-" + std::to_string(codePage); }

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

ConverterPtr OpenConverter(const std::string& name) {
    UErrorCode err = U_ZERO_ERROR;
    ConverterPtr c(ucnv_open(name.c_str(), &err));
    if (U_FAILURE(err)) return nullptr;
    err = U_ZERO_ERROR;
    ucnv_setSubstChars(c.get(), "?", 1, &err);
    return c;
}

// The process-wide code page, built once on first use. Single-byte code pages are
// turned into tables, so that conversions make no ICU calls; double-byte code pages
// go through one ICU converter per thread (converters carry state).
struct CodePage {
    int number = kDefaultCodePage;
    std::string icuName;
    bool singleByte = true;
    std::array<char16_t, 256> toWide{};
    std::vector<std::uint16_t> fromWide;  // UTF-16 unit -> byte + 1; 0: not representable
    std::array<bool, 256> lead{};

    explicit CodePage(int cp) : number(cp), icuName(IcuName(cp)) {
        ConverterPtr conv = OpenConverter(icuName);
        if (!conv) {
            number = kDefaultCodePage;
            icuName = IcuName(number);
            conv = OpenConverter(icuName);
        }
        singleByte = ucnv_getMaxCharSize(conv.get()) == 1;
        if (singleByte) {
            fromWide.assign(0x10000, 0);
            for (int b = 0; b < 256; ++b) {
                char in = static_cast<char>(b);
                UChar out[4];
                UErrorCode err = U_ZERO_ERROR;
                ucnv_reset(conv.get());
                int32_t n = ucnv_toUChars(conv.get(), out, 4, &in, 1, &err);
                char16_t w = (U_SUCCESS(err) && n == 1) ? static_cast<char16_t>(out[0]) : kReplacement;
                toWide[static_cast<std::size_t>(b)] = w;
                if (w != kReplacement && fromWide[w] == 0) fromWide[w] = static_cast<std::uint16_t>(b + 1);
            }
        } else {
            UErrorCode err = U_ZERO_ERROR;
            char starters[256] = {};
            ucnv_getStarters(conv.get(), reinterpret_cast<UBool*>(starters), &err);
            if (U_SUCCESS(err))
                for (int b = 0; b < 256; ++b) lead[static_cast<std::size_t>(b)] = starters[b] != 0;
        }
    }
};

std::atomic<int> g_requested{0};
std::atomic<bool> g_built{false};

int RequestedCodePage() {
    if (int cp = g_requested.load()) return cp;
    if (const char* env = std::getenv("KV_ANSI_CODEPAGE")) {
        int cp = std::atoi(env);
        if (cp > 0) return cp;
    }
    return kDefaultCodePage;
}

const CodePage& Current() {
    static const CodePage page = [] {
        CodePage p(RequestedCodePage());
        g_built = true;
        return p;
    }();
    return page;
}

UConverter* ThreadConverter() {
    thread_local ConverterPtr conv = OpenConverter(Current().icuName);
    return conv.get();
}

}  // namespace

bool SetAnsiCodePage(int codePage) {
    if (g_built.load() || codePage <= 0) return false;
    if (!OpenConverter(IcuName(codePage))) return false;
    g_requested = codePage;
    return true;
}

int AnsiCodePage() { return Current().number; }

WideString AnsiToWide(std::string_view s) {
    const CodePage& cp = Current();
    WideString out;
    if (cp.singleByte) {
        out.resize(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) out[i] = cp.toWide[static_cast<unsigned char>(s[i])];
        return out;
    }
    if (s.empty()) return out;
    UConverter* conv = ThreadConverter();
    ucnv_reset(conv);
    out.resize(s.size());
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = ucnv_toUChars(conv, reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), s.data(),
                              static_cast<int32_t>(s.size()), &err);
    if (U_FAILURE(err)) return WideString(s.size(), u'?');
    out.resize(static_cast<std::size_t>(n));
    return out;
}

AnsiString WideToAnsi(std::u16string_view s) {
    const CodePage& cp = Current();
    AnsiString out;
    if (cp.singleByte) {
        out.reserve(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) {
            char16_t w = s[i];
            if (std::uint16_t b = cp.fromWide[w]) {
                out.push_back(static_cast<char>(b - 1));
            } else {
                out.push_back('?');
                // A surrogate pair is one character and gives one "?".
                if (w >= 0xD800 && w <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) ++i;
            }
        }
        return out;
    }
    if (s.empty()) return out;
    UConverter* conv = ThreadConverter();
    ucnv_reset(conv);
    out.resize(s.size() * 2 + 4);
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = ucnv_fromUChars(conv, out.data(), static_cast<int32_t>(out.size()),
                                reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()), &err);
    if (U_FAILURE(err)) return AnsiString(s.size(), '?');
    out.resize(static_cast<std::size_t>(n));
    return out;
}

bool IsValidUtf8(std::string_view s) {
    // ICU's strict reading: a negative code point for every ill-formed sequence.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        UChar32 c;
        U8_NEXT(bytes, i, s.size(), c);
        if (c < 0) return false;
    }
    return true;
}

std::size_t Utf8Length(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string WideToUtf8(std::u16string_view s) {
    std::string out;
    if (s.empty()) return out;
    out.resize(s.size() * 3);
    int32_t n = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &n, reinterpret_cast<const UChar*>(s.data()),
                       static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
    if (U_FAILURE(err)) return {};
    out.resize(static_cast<std::size_t>(n));
    return out;
}

WideString Utf8ToWide(std::string_view s) {
    WideString out;
    if (s.empty()) return out;
    out.resize(s.size());
    int32_t n = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &n, s.data(),
                         static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
    if (U_FAILURE(err)) return {};
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string AnsiToUtf8(std::string_view s) { return WideToUtf8(AnsiToWide(s)); }
AnsiString Utf8ToAnsi(std::string_view s) { return WideToAnsi(Utf8ToWide(s)); }

namespace {

// The encoding names that browsers read as windows-1252.
bool IsWindows1252Alias(std::string_view name) {
    static constexpr std::string_view aliases[] = {
        "iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "l1",      "us-ascii",
        "ascii",      "cp1252",    "cp819",      "ibm819", "x-cp1252", "iso-ir-100"};
    for (std::string_view a : aliases)
        if (AsciiSameText(a, name)) return true;
    return false;
}

}  // namespace

TkvRecode Utf8ToEncoding(std::string_view Utf8, std::string_view Encoding, std::string& Out) {
    Out.clear();
    std::u16string wide(Utf8.size(), u'\0');
    int32_t units = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8(reinterpret_cast<UChar*>(wide.data()), static_cast<int32_t>(wide.size()), &units, Utf8.data(),
                  static_cast<int32_t>(Utf8.size()), &err);
    if (U_FAILURE(err)) return TkvRecode::NotUtf8;
    wide.resize(static_cast<std::size_t>(units));

    std::string name = Encoding.empty()            ? Current().icuName
                       : IsWindows1252Alias(Encoding) ? std::string("windows-1252")
                                                      : std::string(Encoding);
    err = U_ZERO_ERROR;
    ConverterPtr conv(ucnv_open(name.c_str(), &err));
    if (U_FAILURE(err) || !conv) return TkvRecode::UnknownEncoding;
    err = U_ZERO_ERROR;
    ucnv_setFromUCallBack(conv.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    if (wide.empty()) return TkvRecode::Done;
    Out.resize(wide.size() * static_cast<std::size_t>(ucnv_getMaxCharSize(conv.get())) + 8);
    err = U_ZERO_ERROR;
    const int32_t n = ucnv_fromUChars(conv.get(), Out.data(), static_cast<int32_t>(Out.size()),
                                      reinterpret_cast<const UChar*>(wide.data()), units, &err);
    if (U_FAILURE(err)) {
        Out.clear();
        return TkvRecode::Unmappable;
    }
    Out.resize(static_cast<std::size_t>(n));
    return TkvRecode::Done;
}

int CodePageOfLcid(std::uint32_t Lcid) {
    const std::uint32_t language = Lcid & 0x3FF;
    switch (language) {
        case 0x05: case 0x0E: case 0x15: case 0x18: case 0x1B: case 0x1C: case 0x24: return 1250;
        case 0x1A:  // Croatian, Serbian and Bosnian: Latin, except the Cyrillic forms
            return (Lcid == 0x0C1A || Lcid == 0x1C1A || Lcid == 0x201A) ? 1251 : 1250;
        case 0x02: case 0x19: case 0x22: case 0x23: case 0x2F: case 0x3F: case 0x40: case 0x44: case 0x50:
            return 1251;
        case 0x08: return 1253;
        case 0x1F: case 0x2C: case 0x43: return 1254;
        case 0x0D: return 1255;
        case 0x01: case 0x20: case 0x29: return 1256;
        case 0x25: case 0x26: case 0x27: return 1257;
        case 0x2A: return 1258;
        case 0x1E: return 874;
        case 0x11: return 932;
        case 0x04: return (Lcid == 0x0404 || Lcid == 0x0C04 || Lcid == 0x1404 || Lcid == 0x7C04) ? 950 : 936;
        case 0x12: return 949;
        case 0x03: case 0x06: case 0x07: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0F: case 0x10:
        case 0x13: case 0x14: case 0x16: case 0x1D: case 0x21: case 0x2D: case 0x36: case 0x38: case 0x3E:
        case 0x41: case 0x56: case 0x62: case 0x6E: case 0x91: case 0x83:
            return 1252;
        default: return 0;
    }
}

bool IsAnsiLeadByte(unsigned char b) { return Current().lead[b]; }

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLowerCase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = AsciiLower(c);
    return out;
}

bool AsciiSameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

bool AsciiStartsText(std::string_view prefix, std::string_view s) {
    return s.size() >= prefix.size() && AsciiSameText(prefix, s.substr(0, prefix.size()));
}

bool WideSameText(std::u16string_view a, std::u16string_view b) {
    UErrorCode err = U_ZERO_ERROR;
    int r = u_strCaseCompare(reinterpret_cast<const UChar*>(a.data()), static_cast<int32_t>(a.size()),
                             reinterpret_cast<const UChar*>(b.data()), static_cast<int32_t>(b.size()),
                             U_FOLD_CASE_DEFAULT, &err);
    return U_SUCCESS(err) && r == 0;
}

std::string Utf8FoldCase(std::string_view s) {
    bool ascii = true;
    for (unsigned char c : s) ascii &= c < 0x80;
    if (ascii) return AsciiLowerCase(s);
    WideString wide = Utf8ToWide(s);
    WideString folded(wide.size() * 3 + 1, u'\0');
    UErrorCode err = U_ZERO_ERROR;
    int32_t length = u_strFoldCase(reinterpret_cast<UChar*>(folded.data()), static_cast<int32_t>(folded.size()),
                                   reinterpret_cast<const UChar*>(wide.data()), static_cast<int32_t>(wide.size()),
                                   U_FOLD_CASE_DEFAULT, &err);
    if (U_FAILURE(err)) return std::string(s);
    folded.resize(static_cast<std::size_t>(length));
    return WideToUtf8(folded);
}

bool AnsiSameText(std::string_view a, std::string_view b) {
    bool ascii = true;
    for (unsigned char c : a) ascii &= c < 0x80;
    for (unsigned char c : b) ascii &= c < 0x80;
    if (ascii) return AsciiSameText(a, b);
    return WideSameText(AnsiToWide(a), AnsiToWide(b));
}

std::string HtmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace kv
