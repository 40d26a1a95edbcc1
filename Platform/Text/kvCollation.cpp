#include "Text/kvCollation.h"

#include <unicode/ucol.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "Text/kvText.h"

namespace kv {
namespace {

constexpr const char* kDefaultLocale = "en_US";

struct CollatorCloser {
    void operator()(UCollator* c) const { ucol_close(c); }
};
using CollatorPtr = std::unique_ptr<UCollator, CollatorCloser>;

CollatorPtr OpenCollator(const std::string& locale) {
    UErrorCode err = U_ZERO_ERROR;
    CollatorPtr c(ucol_open(locale.c_str(), &err));
    if (U_FAILURE(err)) return nullptr;
    // Secondary strength: letters and their accents count, case does not.
    ucol_setStrength(c.get(), UCOL_SECONDARY);
    return c;
}

std::mutex g_requestLock;
std::string g_requested = kDefaultLocale;
std::atomic<bool> g_built{false};

// Built once; afterwards only read, which the collation library allows from any
// number of threads at once.
const UCollator* Collator() {
    static const CollatorPtr collator = [] {
        std::string locale;
        {
            std::lock_guard<std::mutex> guard(g_requestLock);
            locale = g_requested;
        }
        g_built = true;
        CollatorPtr c = OpenCollator(locale);
        if (!c) c = OpenCollator(kDefaultLocale);
        if (!c) {
            std::fputs("kvCollation: no collator could be opened\n", stderr);
            std::abort();
        }
        return c;
    }();
    return collator.get();
}

const UChar* U(const std::u16string& s) { return reinterpret_cast<const UChar*>(s.data()); }
int32_t Len(std::size_t n) { return static_cast<int32_t>(n); }

}  // namespace

bool SetCollationLocale(const std::string& locale) {
    if (g_built.load() || !OpenCollator(locale)) return false;
    std::lock_guard<std::mutex> guard(g_requestLock);
    if (g_built.load()) return false;
    g_requested = locale;
    return true;
}

int WideCompareText(std::u16string_view a, std::u16string_view b) {
    UCollationResult r = ucol_strcoll(Collator(), reinterpret_cast<const UChar*>(a.data()), Len(a.size()),
                                      reinterpret_cast<const UChar*>(b.data()), Len(b.size()));
    return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

int AnsiCompareText(std::string_view a, std::string_view b) {
    // Texts of plain ASCII letters and digits that are equal byte for byte need no
    // conversion.
    if (a == b) return 0;
    return WideCompareText(AnsiToWide(a), AnsiToWide(b));
}

void AppendAnsiSortKey(std::string_view s, std::string& out) {
    const std::u16string w = AnsiToWide(s);
    const std::size_t start = out.size();
    // Keys run to a few bytes per character; grow once when the first guess is short.
    std::size_t room = w.size() * 4 + 16;
    out.resize(start + room);
    int32_t n = ucol_getSortKey(Collator(), U(w), Len(w.size()), reinterpret_cast<uint8_t*>(out.data() + start),
                                Len(room));
    if (n > Len(room)) {
        room = static_cast<std::size_t>(n);
        out.resize(start + room);
        n = ucol_getSortKey(Collator(), U(w), Len(w.size()), reinterpret_cast<uint8_t*>(out.data() + start),
                            Len(room));
    }
    // The key ends with its NUL byte.
    out.resize(start + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n <= 0) out.push_back('\0');
}

}  // namespace kv
