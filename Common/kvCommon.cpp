/*
 * Implements stateless helper routines plus a few small types that hold state. Listings, single
 * lookups and size texts meet in one record of a file's state, filled in one place, so a state
 * remembered on a listing line can be compared with a fresh one. Locale answers run from a numeric
 * id through ICU's locale name to a text, and the finished list is built once and handed out as
 * copies. Process-wide state is limited to that list and to the registered resource items, which a
 * mutex guards and which must be registered before a resource is opened. The string map and its
 * iterator share one bucket array, so the map has to stay unchanged during a walk.
 */
#include "kvCommon.h"

#include <algorithm>
#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <mutex>
#include <random>
#include <streambuf>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uloc.h>

#include "kvResourceIndex.h"
#include "Sys/kvFileWrite.h"
#include "Text/kvText.h"

namespace kv {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// File states

namespace {

// The cast comes before the multiplication so that the product is computed in 64 bits whatever the
// width of time_t.
std::int64_t Nanoseconds(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Sets every field of the record, so a reused record keeps nothing from an earlier entry. A folder
// reports size 0, not the size of its directory blocks.
void FillSearchRec(const struct stat& st, std::string name, TSearchRec& rec) {
    rec.Name = std::move(name);
    bool folder = S_ISDIR(st.st_mode);
    rec.Size = folder ? 0 : static_cast<std::int64_t>(st.st_size);
    rec.Attr = folder ? faDirectory : faArchive;
    // Read-only reflects the owner's write bit alone; it does not tell whether this process may
    // write the file.
    if (!(st.st_mode & S_IWUSR)) rec.Attr |= faReadOnly;
    // "." fails the length test and ".." is excluded by name, so neither counts as hidden;
    // ".cache" does.
    if (rec.Name.size() > 1 && rec.Name[0] == '.' && rec.Name != "..") rec.Attr |= faHidden;
    rec.WriteTime = Nanoseconds(st.st_mtim);
    rec.ChangeTime = Nanoseconds(st.st_ctim);
}

}  // namespace

// stat follows symbolic links, so the record describes the link's target under the link's own
// name, and a dangling link answers false. On false the record is left as it was.
bool FindEntry(const fs::path& path, TSearchRec& rec) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
    FillSearchRec(st, path.filename().string(), rec);
    return true;
}

// The change time also moves on a chmod or when the write time is set back by hand, so such edits
// show even where size and write time agree.
bool TSearchObject::SameState(const TSearchRec& rec) const {
    return SearchRec.WriteTime == rec.WriteTime && SearchRec.Size == rec.Size && SearchRec.Attr == rec.Attr &&
           AnsiSameText(SearchRec.Name, rec.Name) && SearchRec.ChangeTime == rec.ChangeTime;
}

// The raw pointer is taken before the move empties the unique_ptr. Ownership is stored before the
// line is added, so the object is freed with the list even if adding the line throws. A null
// object adds a plain line.
int TOwnedStringList::AddObject(std::string line, std::unique_ptr<TObject> object) {
    TObject* raw = object.get();
    if (object) owned_.push_back(std::move(object));
    return TStringList::AddObject(std::move(line), raw);
}

// Runs while the base list still holds its lines, which the loop needs to find the order. Each
// line searches owned_ from the front, so the cost grows with the square of the list's length.
TOwnedStringList::~TOwnedStringList() {
    // Line objects first, in line order, then those whose lines went meanwhile.
    for (int i = 0; i < Count(); ++i) {
        // An object attached through the inherited raw-pointer overload is not found in owned_ and
        // is left to its owner. A reset slot holds null, so an object attached to two lines is
        // freed once.
        TObject* object = Objects(i);
        if (!object) continue;
        auto it = std::find_if(owned_.begin(), owned_.end(), [object](const auto& p) { return p.get() == object; });
        if (it != owned_.end()) it->reset();
    }
    owned_.clear();
}

// ---------------------------------------------------------------------------------------
// TkvHelpers

namespace {

// Does nothing when called; its address lies inside this module, which is what ModuleFolder asks
// dladdr about.
void ModuleAnchor() {}

// A read-only stream buffer over bytes that live as long as the module.
class TkvReadOnlyBuf : public std::streambuf {
public:
    // The get area takes char pointers, hence the const_cast. No put area is set, so the bytes are
    // not written through this buffer.
    TkvReadOnlyBuf(const unsigned char* data, std::size_t size) {
        char* begin = const_cast<char*>(reinterpret_cast<const char*>(data));
        setg(begin, begin, begin + size);
    }

protected:
    // Moves the read position within 0 to size, where size itself is the end. With 10 bytes,
    // offset -4 from the end gives 10 - 4 = 6. A target outside the range answers -1 and leaves
    // the position alone.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
        off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? gptr() - eback() : egptr() - eback();
        off_type target = base + off;
        if (target < 0 || target > egptr() - eback()) return pos_type(off_type(-1));
        setg(eback(), eback() + target, egptr());
        return pos_type(target);
    }
    // The base class version fails by default, so without this override seekg to an absolute
    // position would not work.
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }
};

// The bytes are read in place and not copied, so they must outlive the stream.
class TkvResourceReadStream : public std::istream {
public:
    // The istream base is constructed before buf_ exists, so it starts with a null buffer. Calling
    // rdbuf afterwards attaches the real one and clears the bad state that the null buffer set.
    TkvResourceReadStream(const unsigned char* data, std::size_t size) : std::istream(nullptr), buf_(data, size) {
        rdbuf(&buf_);
    }

private:
    TkvReadOnlyBuf buf_;
};

// A function-local static is constructed on first use, so registering resources during another
// source file's static initialisation still finds a working mutex.
std::mutex& ModuleResourcesLock() {
    static std::mutex lock;
    return lock;
}
// Hands out a reference to the shared span; callers hold ModuleResourcesLock while they read or
// assign it.
std::span<const res::TkvResourceItem>& ModuleResourceItems() {
    static std::span<const res::TkvResourceItem> items;
    return items;
}

// Formats with 15 significant digits and rewrites the C exponent in a shorter form: 1e+20 becomes
// "1E20" and 1.5e-07 becomes "1.5E-7".
std::string FloatText(long double value) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15Lg", value);
    std::string text = buf;
    auto e = text.find('e');
    if (e == std::string::npos) return text;
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    bool negative = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.erase(0, 1);
    // Drops leading zeros, "07" to "7". The minimum with size - 1 keeps one digit should the
    // exponent consist of zeros alone.
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    return mantissa + "E" + (negative ? "-" : "") + exponent;
}

// Prints the amount exactly, in integer arithmetic. Scaled -12345 gives magnitude 12345, whole
// part "-1" and fraction "2345", so "-1.2345"; 50000 gives "5" with no point.
std::string CurrencyText(TCurrency value) {
    // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose positive
    // counterpart does not fit a signed one.
    std::uint64_t magnitude = value.Scaled < 0 ? 0 - static_cast<std::uint64_t>(value.Scaled)
                                               : static_cast<std::uint64_t>(value.Scaled);
    std::string text = (value.Scaled < 0 ? "-" : "") + std::to_string(magnitude / 10000);
    // Adding 10000 and cutting the first digit keeps leading zeros: for 10500 the remainder 500
    // becomes "10500", then "0500", and the text ends as "1.05".
    std::string fraction = std::to_string(10000 + magnitude % 10000).substr(1);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text += "." + fraction;
    return text;
}

}  // namespace

fs::path TkvHelpers::ModuleFolder() {
    Dl_info info{};
    fs::path module;
    // For a shared library, dladdr names the library and not the host program. The fallback is the
    // running program's own link under /proc.
    if (::dladdr(reinterpret_cast<void*>(&ModuleAnchor), &info) && info.dli_fname && *info.dli_fname)
        module = info.dli_fname;
    else
        module = "/proc/self/exe";
    std::error_code ec;
    // canonical resolves symbolic links, so the folder is the one where the file really lies. If
    // that fails, the unresolved path is only made absolute.
    fs::path full = fs::canonical(module, ec);
    if (ec) full = fs::absolute(module, ec);
    fs::path folder = full.parent_path();
    // Appending an empty component is what puts the separator at the end of the path.
    return folder / "";
}

// Splits at the first "=", so the line "a=b=c" has the name "a" and the value "b=c". Lines without
// "=" are passed over; no match answers an empty text.
std::string TkvHelpers::NameForValue(const TStringList& lines, std::string_view value) {
    for (int i = 0; i < lines.Count(); ++i) {
        std::string_view line = lines[i];
        auto eq = line.find('=');
        if (eq != std::string_view::npos && line.substr(eq + 1) == value) return std::string(line.substr(0, eq));
    }
    return {};
}

std::int32_t TkvHelpers::StringHash(std::string_view text) {
    std::int32_t h = 0;
    // Reading bytes as unsigned keeps the result from going negative. The largest step is 30852 *
    // 64 + 255 = 1974783, so 32 bits are enough. For "abc" h runs 97, 6306, then 403683 mod 30853
    // = 2594.
    for (unsigned char b : text) h = (h * 64 + b) % 30853;
    return h;
}

// Writes the three integer fields low byte first by shifting, so the hash does not depend on the
// host's byte order: Data1 0x11223344 becomes 44 33 22 11. Data4 is already a byte array.
std::int32_t TkvHelpers::GuidHash(const GUID& guid) {
    unsigned char bytes[16];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(guid.Data1 >> (8 * i));
    for (int i = 0; i < 2; ++i) bytes[4 + i] = static_cast<unsigned char>(guid.Data2 >> (8 * i));
    for (int i = 0; i < 2; ++i) bytes[6 + i] = static_cast<unsigned char>(guid.Data3 >> (8 * i));
    std::memcpy(bytes + 8, guid.Data4, 8);
    return StringHash(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

GUID TkvHelpers::NewGuid() {
    unsigned char bytes[16] = {};
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what it has. After another error, random_device refills all 16 bytes.
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            std::random_device rd;
            for (auto& b : bytes) b = static_cast<unsigned char>(rd());
            break;
        }
    }
    GUID g;
    g.Data1 = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
              static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    g.Data2 = static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8);
    // The top four bits of Data3 become the version number 4: 0xABCD turns into 0x4BCD.
    g.Data3 = static_cast<std::uint16_t>(((bytes[6] | bytes[7] << 8) & 0x0FFF) | 0x4000);
    std::memcpy(g.Data4, bytes + 8, 8);
    // The top two bits of this byte become binary 10, the standard variant mark: 0xFF turns into
    // 0xBF.
    g.Data4[0] = static_cast<std::uint8_t>((g.Data4[0] & 0x3F) | 0x80);
    return g;
}

// Both factors lie between 0 and 30852, so the product lies between 0 and 951845904 and cannot
// overflow. It is 0 when either hash is 0.
std::int64_t TkvHelpers::NewId64() {
    std::int64_t a = GuidHash(NewGuid());
    std::int64_t b = GuidHash(NewGuid());
    return a * b;
}

// Picks the overload by the alternative the variant holds. A new alternative in TVarRec needs its
// own overload here, since an implicit conversion could otherwise select an unsuitable one.
std::string TkvHelpers::VarRecToString(const TVarRec& arg) {
    struct Visitor {
        std::string operator()(std::monostate) const { return {}; }
        std::string operator()(std::int32_t v) const { return std::to_string(v); }
        std::string operator()(std::int64_t v) const { return std::to_string(v); }
        // True is written as "-1", not "1" or "true"; text that is compared or stored depends on
        // this form.
        std::string operator()(bool v) const { return v ? "-1" : "0"; }
        std::string operator()(char v) const { return std::string(1, v); }
        std::string operator()(char16_t v) const { return WideToAnsi(std::u16string_view(&v, 1)); }
        std::string operator()(long double v) const { return FloatText(v); }
        std::string operator()(TCurrency v) const { return CurrencyText(v); }
        std::string operator()(const std::string& v) const { return v; }
        std::string operator()(const std::u16string& v) const { return WideToAnsi(v); }
        // The null test is needed because building a std::string from a null pointer is undefined.
        std::string operator()(const char* v) const { return v ? v : ""; }
        std::string operator()(const TObject* v) const { return v ? v->ClassName() : std::string(); }
        std::string operator()(const TClassRef& v) const { return v.Name; }
    };
    return std::visit(Visitor{}, arg);
}

// The two wide alternatives are returned directly, so their text does not pass through the 8-bit
// form; everything else is formatted by VarRecToString and then widened.
std::u16string TkvHelpers::VarRecToWideString(const TVarRec& arg) {
    if (const auto* wide = std::get_if<std::u16string>(&arg)) return *wide;
    if (const auto* c = std::get_if<char16_t>(&arg)) return std::u16string(1, *c);
    return AnsiToWide(VarRecToString(arg));
}

// Keeps only the span, not the items, so the caller's array must stay alive as long as resources
// can be opened. A second call replaces the first set.
void TkvHelpers::SetModuleResources(std::span<const res::TkvResourceItem> items) {
    std::lock_guard guard(ModuleResourcesLock());
    ModuleResourceItems() = items;
}

std::unique_ptr<std::istream> TkvHelpers::ResourceStream(std::string_view name) {
    std::span<const res::TkvResourceItem> items;
    {
        // The lock covers just the copy of the span; the search runs without it, because the items
        // themselves are not guarded by it.
        std::lock_guard guard(ModuleResourcesLock());
        items = ModuleResourceItems();
    }
    for (const auto& item : items)
        if (AsciiSameText(item.Name, name)) return std::make_unique<TkvResourceReadStream>(item.Data, item.Size);
    // The name is a string_view and need not end in a zero byte, so its length is passed with it.
    throw EResNotFound(Format("Resource %.*s not found", static_cast<int>(name.size()), name.data()));
}

// The list holds codes in lower case and the comparison is exact, so "en-us" can be found while
// "en-US" answers an empty text. Each call works on a fresh copy of the list.
std::string TkvHelpers::LocaleNameOfCode(std::string_view code) {
    return NameForValue(*TkvLocaleHelpers::BuildLocaleList(), code);
}

// ---------------------------------------------------------------------------------------
// TkvLocaleHelpers

namespace {

// The order matters: when several ids yield the same code, BuildLocaleList keeps the one that
// stands first here.
constexpr std::uint32_t kLocaleTable[] = {
    0x0436, 0x041C, 0x045E, 0x0401, 0x1401, 0x3C01, 0x0C01, 0x0801, 0x2C01, 0x3401, 0x3001, 0x1001,
    0x1801, 0x2001, 0x4001, 0x2801, 0x1C01, 0x3801, 0x2401, 0x042B, 0x044D, 0x082C, 0x042C, 0x042D,
    0x0423, 0x0445, 0x0845, 0x141A, 0x0402, 0x0455, 0x0403, 0x045C, 0x0804, 0x1004, 0x0404, 0x0C04,
    0x1404, 0x041A, 0x101A, 0x0405, 0x0406, 0x0465, 0x0413, 0x0813, 0x0466, 0x0409, 0x0809, 0x0C09,
    0x2809, 0x1009, 0x2409, 0x3C09, 0x4009, 0x3809, 0x1809, 0x2009, 0x4409, 0x1409, 0x3409, 0x4809,
    0x1C09, 0x2C09, 0x3009, 0x0425, 0x0438, 0x0429, 0x0464, 0x040B, 0x040C, 0x080C, 0x2C0C, 0x0C0C,
    0x240C, 0x300C, 0x3C0C, 0x140C, 0x340C, 0x180C, 0x380C, 0xE40C, 0x200C, 0x280C, 0x100C, 0x1C0C,
    0x0462, 0x0467, 0x042F, 0x083C, 0x043C, 0x0456, 0x0437, 0x0407, 0x0C07, 0x1407, 0x1007, 0x0807,
    0x0408, 0x0474, 0x0447, 0x0468, 0x0475, 0x040D, 0x0439, 0x040E, 0x0469, 0x040F, 0x0470, 0x0421,
    0x045D, 0x0410, 0x0810, 0x0411, 0x044B, 0x0471, 0x0860, 0x0460, 0x043F, 0x0453, 0x0457, 0x0412,
    0x0440, 0x0454, 0x0476, 0x0426, 0x0427, 0x043E, 0x083E, 0x044C, 0x043A, 0x0458, 0x0481, 0x044E,
    0x0450, 0x0850, 0x0461, 0x0861, 0x0414, 0x0814, 0x0448, 0x0472, 0x0479, 0x0463, 0x0415, 0x0416,
    0x0816, 0x0446, 0x0846, 0x046B, 0x086B, 0x0C6B, 0x0417, 0x0418, 0x0818, 0x0419, 0x0819, 0x043B,
    0x044F, 0x046C, 0x0C1A, 0x081A, 0x0459, 0x0859, 0x045B, 0x041B, 0x0424, 0x0477, 0x042E, 0x0C0A,
    0x040A, 0x2C0A, 0x400A, 0x340A, 0x240A, 0x140A, 0x1C0A, 0x300A, 0x440A, 0x100A, 0x480A, 0xE40A,
    0x080A, 0x4C0A, 0x180A, 0x3C0A, 0x280A, 0x500A, 0x540A, 0x380A, 0x200A, 0x0430, 0x0441, 0x041D,
    0x081D, 0x045A, 0x0428, 0x045F, 0x085F, 0x0449, 0x0444, 0x044A, 0x041E, 0x0851, 0x0451, 0x0873,
    0x0473, 0x0431, 0x0432, 0x041F, 0x0442, 0x0480, 0x0422, 0x0420, 0x0820, 0x0843, 0x0443, 0x0433,
    0x042A, 0x0452, 0x0434, 0x0478, 0x043D, 0x046A, 0x0435,
};
// Stops the build when an id is added or lost by accident; a deliberate change to the table must
// change this count too.
static_assert(sizeof kLocaleTable / sizeof kLocaleTable[0] == 223);

// Translates a Windows locale id into ICU's name for it, such as "en_US" for 0x0409. An id ICU
// rejects gives an empty text, which the callers treat as unknown.
std::string IcuLocaleOf(std::uint32_t lcid) {
    char name[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    // One byte less than the buffer is offered, so the zeroed last byte still ends the text when
    // the name fills the rest.
    std::int32_t n = uloc_getLocaleForLCID(lcid, name, sizeof name - 1, &status);
    if (U_FAILURE(status) || n <= 0 || n >= static_cast<std::int32_t>(sizeof name)) return {};
    return std::string(name, static_cast<std::size_t>(n));
}

using CodeGetter = std::int32_t (*)(const char*, char*, std::int32_t, UErrorCode*);
using NameGetter = std::int32_t (*)(const char*, const char*, UChar*, std::int32_t, UErrorCode*);

std::string IcuCode(const std::string& locale, CodeGetter get) {
    char buf[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t n = get(locale.c_str(), buf, sizeof buf - 1, &status);
    if (U_FAILURE(status) || n <= 0 || n >= static_cast<std::int32_t>(sizeof buf)) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

// The locale says what is named, displayLocale in which language. A name longer than 255 UTF-16
// units answers empty instead of being cut.
std::string IcuName(const std::string& locale, const char* displayLocale, NameGetter get) {
    UChar buf[256] = {};
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t n = get(locale.c_str(), displayLocale, buf, 255, &status);
    if (U_FAILURE(status) || n <= 0 || n > 255) return {};
    return WideToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), static_cast<std::size_t>(n)));
}

std::string IcuLanguageName(const std::string& locale, const char* display) {
    // The code is asked for first, so a locale without a language part answers empty whatever
    // display text ICU would offer.
    if (IcuCode(locale, uloc_getLanguage).empty()) return {};
    return IcuName(locale, display, uloc_getDisplayLanguage);
}

std::string IcuCountryName(const std::string& locale, const char* display) {
    if (IcuCode(locale, uloc_getCountry).empty()) return {};
    return IcuName(locale, display, uloc_getDisplayCountry);
}

}  // namespace

std::span<const std::uint32_t> TkvLocaleHelpers::LocaleTable() { return kLocaleTable; }

// First maps the id to an ICU name, then picks the query for the kind. The native kinds pass the
// locale itself as display language; the others ask for English or for a bare code.
std::string TkvLocaleHelpers::LocaleInfoText(std::uint32_t locale, int infoType) {
    std::string icu = IcuLocaleOf(locale);
    if (icu.empty()) return {};
    switch (infoType) {
        case LOCALE_SISO639LANGNAME: return IcuCode(icu, uloc_getLanguage);
        case LOCALE_SISO3166CTRYNAME: return IcuCode(icu, uloc_getCountry);
        case LOCALE_SENGLANGUAGE: return IcuLanguageName(icu, "en");
        case LOCALE_SENGCOUNTRY: return IcuCountryName(icu, "en");
        case LOCALE_SLANGUAGE: return IcuName(icu, "en", uloc_getDisplayName);
        case LOCALE_SNATIVELANGNAME: return IcuLanguageName(icu, icu.c_str());
        case LOCALE_SCOUNTRY: return IcuCountryName(icu, "en");
        case LOCALE_SNATIVECTRYNAME: return IcuCountryName(icu, icu.c_str());
        default: return {};
    }
}

// An id that stands for a language alone has no country and answers empty, which makes
// BuildLocaleList leave it out.
std::string TkvLocaleHelpers::IsoLocaleName(std::uint32_t locale) {
    std::string language = LocaleInfoText(locale, LOCALE_SISO639LANGNAME);
    std::string country = LocaleInfoText(locale, LOCALE_SISO3166CTRYNAME);
    if (language.empty() || country.empty()) return {};
    return language + "-" + country;
}

// A text of up to 35 characters stays whole. A longer one keeps at most 32 characters plus three
// dots, so the result is again no longer than 35; spaces before the dots are dropped.
std::string TkvLocaleHelpers::CutCountryName(std::string_view country) {
    if (Utf8Length(country) <= 35) return std::string(country);
    // The first 32 characters: up to the lead byte of the 33rd.
    std::size_t end = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted. The loop stops at the
    // byte that starts character 33, so no multi-byte character is split.
    for (std::size_t chars = 0; end < country.size(); ++end)
        if ((static_cast<unsigned char>(country[end]) & 0xC0) != 0x80 && chars++ == 32) break;
    std::string cut(country.substr(0, end));
    while (!cut.empty() && cut.back() == ' ') cut.pop_back();
    return cut + "...";
}

std::string TkvLocaleHelpers::LocaleDisplayName(std::uint32_t locale) {
    std::string language = LocaleInfoText(locale, LOCALE_SENGLANGUAGE);
    std::string country = LocaleInfoText(locale, LOCALE_SENGCOUNTRY);
    if (language.empty() || country.empty()) return {};
    return language + " (" + CutCountryName(country) + ")";
}

std::unique_ptr<TStringList> TkvLocaleHelpers::BuildLocaleList() {
    // The language runs this initialiser once, even when several threads arrive together, so the
    // ICU queries for the whole table are paid on the first call.
    static const TStringList locales = [] {
        TStringList list;
        std::vector<std::string> codes;
        for (std::uint32_t id : kLocaleTable) {
            // Ids of one language and country in several scripts or sort orders share
            // a code: the first of them stands for it.
            std::string code = AsciiLowerCase(IsoLocaleName(id));
            if (code.empty() || std::find(codes.begin(), codes.end(), code) != codes.end()) continue;
            codes.push_back(code);
            list.Add(LocaleDisplayName(id) + "=" + code);
        }
        list.Sort();
        return list;
    }();
    // Callers get their own copy, so changing it cannot disturb the shared list.
    auto copy = std::make_unique<TStringList>(locales);
    copy->SetSorted(true);
    return copy;
}

// ---------------------------------------------------------------------------------------
// TkvFileHelpers

namespace {

// "*.*" is treated as "*" because fnmatch would demand a real dot and miss a name such as
// "README". Without FNM_PERIOD a "*" also matches a leading dot; List filters hidden names itself.
// fnmatch reads bracket sets and backslash escapes in the mask too.
bool MaskMatches(std::string_view mask, const std::string& name) {
    std::string pattern(mask.empty() ? "*" : mask);
    if (pattern == "*.*") pattern = "*";
    return ::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
}

// Walks one folder, without descending, for both public listings; folders selects which kind of
// entry is kept. A folder that cannot be opened gives an empty list, not an error.
std::unique_ptr<TOwnedStringList> List(const fs::path& folder, std::string_view mask, std::uint8_t options,
                                       int attributes, bool folders) {
    auto list = std::make_unique<TOwnedStringList>();
    std::string dir = folder.string();
    while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    // The loop above stops at one character, so "/" survives it; only an empty path ends here.
    // "/data/docs//" becomes "/data/docs", then the prefix "/data/docs/".
    if (dir.empty()) return list;
    // Without faDirectory no folder may be listed, so the directory is not even opened.
    if (folders && !(attributes & faDirectory)) return list;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return list;
    std::string prefix = dir == "/" ? dir : dir + "/";
    // A folder with an endless listing cannot hold us: the walk stops at a fixed count.
    constexpr std::size_t kMaxEntries = 1000000;
    std::size_t seen = 0;
    // readdir answers null both at the end and on an error; either way the entries gathered so far
    // are returned.
    while (struct dirent* entry = ::readdir(d)) {
        if (++seen > kMaxEntries) break;
        std::string name = entry->d_name;
        // The mask is tested before stat, which saves a system call for each name that does not
        // match.
        if (!MaskMatches(mask, name)) continue;
        struct stat st {};
        // An entry deleted since it was read, or a dangling link, is skipped. A link to a folder
        // counts as a folder, since stat follows it.
        if (::stat((prefix + name).c_str(), &st) != 0) continue;
        TSearchRec rec;
        FillSearchRec(st, name, rec);
        if (((rec.Attr & faDirectory) != 0) != folders) continue;
        // Of the attributes passed in, only faDirectory and faHidden have an effect; read-only
        // entries, for example, are listed regardless.
        if ((rec.Attr & faHidden) && !(attributes & faHidden)) continue;
        std::string line = (options & kvListNamesOnly) ? name : prefix + name;
        if (options & kvListKeepState)
            list->AddObject(std::move(line), std::make_unique<TSearchObject>(std::move(rec)));
        else
            list->Add(std::move(line));
    }
    ::closedir(d);
    return list;
}

// True when Inner is Outer or lies inside it.
bool IsWithin(const fs::path& inner, const fs::path& outer) {
    std::error_code ec;
    // weakly_canonical resolves links and dots in the part of the path that exists and keeps the
    // rest, so a target that is not created yet can be compared.
    fs::path a = fs::weakly_canonical(inner, ec);
    if (ec) return false;
    fs::path b = fs::weakly_canonical(outer, ec);
    if (ec) return false;
    // Compares whole components, so "/a/bc" is not inside "/a/b" although the text begins the
    // same. The last test also accepts an outer path whose only remaining component is the empty
    // one after a trailing separator.
    auto [ai, bi] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return bi == b.end() || (bi->empty() && std::next(bi) == b.end());
}

// The target of a copy or move: inside the destination when that is a folder.
fs::path TreeTarget(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    // A path that ends in a separator has an empty filename, which would lose the source's name.
    // "/data/docs" copied to the existing folder "/backup" targets "/backup/docs"; if "/backup"
    // does not exist, it is the target itself.
    fs::path src = source.filename().empty() ? source.parent_path() : source;
    if (fs::is_directory(destination, ec)) return destination / src.filename();
    return destination;
}

// "/docs/" becomes "/docs", while "/" stays "/". Without the cut, the status of "link/" would be
// that of the folder behind the link, not of the link.
fs::path StripTrailingSeparator(const fs::path& path) {
    return path.filename().empty() && path.has_parent_path() ? path.parent_path() : path;
}

}  // namespace

std::unique_ptr<TOwnedStringList> TkvFileHelpers::ListFiles(const fs::path& folder, std::string_view mask,
                                                            std::uint8_t options, int attributes) {
    return List(folder, mask, options, attributes, false);
}

std::unique_ptr<TOwnedStringList> TkvFileHelpers::ListFolders(const fs::path& folder, std::string_view mask,
                                                              std::uint8_t options, int attributes) {
    return List(folder, mask, options, attributes, true);
}

std::string TkvFileHelpers::NormalizeSlashes(std::string_view path) {
    std::string result(path);
    // Working on bytes is sound for UTF-8, where a backslash byte never forms part of a longer
    // character. A backslash that belongs to a file name is turned as well.
    std::replace(result.begin(), result.end(), '\\', '/');
    return result;
}

// An empty file and a failure look alike to the caller. Anything but a regular file, such as a
// folder, also answers empty.
std::string TkvFileHelpers::ReadFileText(const fs::path& fileName) {
    int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // The size only reserves memory; the loop reads until the end is reached, so a file that
        // grows or shrinks meanwhile is still read correctly.
        text.reserve(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                text.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                // A read error discards what was read, so callers do not take half a file for the
                // whole.
                text.clear();
                break;
            }
        }
    }
    ::close(fd);
    return text;
}

void TkvFileHelpers::WriteFileText(const fs::path& fileName, std::string_view text, unsigned newFileMode) {
    // An error_code tests true when it holds an error, so the body runs on failure only.
    if (std::error_code ec = WriteWholeFile(fileName, text, TFileWriteMode::Replace, newFileMode))
        throw EFCreateError(Format("Cannot create file \"%s\". %s", fileName.string().c_str(), ec.message().c_str()));
}

bool TkvFileHelpers::DeleteTree(const fs::path& path) {
    std::error_code ec;
    fs::path target = StripTrailingSeparator(path);
    // symlink_status looks at the link itself, so a dangling link can be deleted, and remove_all
    // then removes a link without touching its target. A path that does not exist answers false.
    if (target.empty() || !fs::exists(fs::symlink_status(target, ec))) return false;
    // A failure part way is not undone: false can mean that some of the tree is already gone.
    fs::remove_all(target, ec);
    return !ec;
}

bool TkvFileHelpers::CopyTree(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    fs::path src = StripTrailingSeparator(source);
    if (src.empty() || destination.empty() || !fs::exists(src, ec)) return false;
    fs::path target = TreeTarget(src, StripTrailingSeparator(destination));
    // Also refuses a copy onto itself: "/a/b" copied to the existing folder "/a" targets "/a/b"
    // again.
    if (IsWithin(target, src)) return false;  // a folder cannot be copied into itself
    if (fs::is_directory(src, ec)) {
        fs::create_directories(target, ec);
        if (ec) return false;
        // Merges into a target that exists: files of the same name are replaced, and files found
        // only in the target stay.
        fs::copy(src, target, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    } else {
        // Missing parent folders are not created for a single file; the copy then fails and the
        // answer is false.
        fs::copy_file(src, target, fs::copy_options::overwrite_existing, ec);
    }
    return !ec;
}

bool TkvFileHelpers::MoveTree(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    fs::path src = StripTrailingSeparator(source);
    if (src.empty() || destination.empty() || !fs::exists(fs::symlink_status(src, ec))) return false;
    fs::path target = TreeTarget(src, StripTrailingSeparator(destination));
    if (IsWithin(target, src)) return false;
    // Within one file system this renames the tree without copying any file contents.
    fs::rename(src, target, ec);
    // rename cannot cross file systems, so the tree is copied and the source removed only after
    // the copy succeeded. If the removal fails, the answer is false although the copy is in place.
    if (ec == std::errc::cross_device_link) {
        if (!CopyTree(src, target)) return false;
        ec.clear();
        fs::remove_all(src, ec);
    }
    return !ec;
}

// The -1 for a missing file is the very value that SizeText shows as "-".
std::int64_t TkvFileHelpers::FileSizeOf(const fs::path& fileName) {
    std::error_code ec;
    fs::path full = fs::absolute(fileName, ec);
    TSearchRec rec;
    if (ec || !FindEntry(full, rec)) return -1;
    return SearchRecSize(rec);
}

// Answers HTML text: the entity keeps number and unit on one line, so the result must not be
// escaped again. 1536 gives 1.50 and then "1.5&nbsp;KB"; 2048 gives "2&nbsp;KB".
std::string TkvFileHelpers::SizeText(std::int64_t size) {
    std::uint64_t s = static_cast<std::uint64_t>(size);
    if (s == ~std::uint64_t{0}) return "-";
    if (s == 1) return "1&nbsp;byte";
    if (s < 1024) return std::to_string(s) + "&nbsp;bytes";
    auto scaled = [](long double value, const char* unit) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.2Lf", value);
        std::string text = buf;
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
        return text + "&nbsp;" + unit;
    };
    long double v = static_cast<long double>(s);
    if (s < 1048576) return scaled(v / 1024, "KB");
    if (s < 1073741824) return scaled(v / 1024 / 1024, "MB");
    return scaled(v / 1024 / 1024 / 1024, "GB");
}

// A remembered state answers without touching the disk and gives the size at listing time.
// Otherwise the line is taken as a path, so a list of bare names would be looked up in the current
// directory.
std::int64_t TkvFileHelpers::ListItemSize(const TStringList& list, int index) {
    if (const auto* state = dynamic_cast<const TSearchObject*>(list.Objects(index))) return SearchRecSize(state->SearchRec);
    return FileSizeOf(fs::path(list[index]));
}

// False for a leading "$", slash, backslash or "~" and for a drive such as "C:"; "data/x" is
// relative. A path of fewer than two characters also answers false.
bool TkvFileHelpers::IsRelativePath(std::u16string_view path) {
    if (path.size() < 2) return false;
    char16_t first = path[0];
    if (first == u'$' || first == u'\\' || first == u'/' || first == u'~') return false;
    return path[1] != u':';
}

// ---------------------------------------------------------------------------------------
// TStringMap

namespace {
// nearbyint follows the current rounding mode, by default to even: 10 buckets at 0.5 give 5, and
// 21 give 10.5, so 10.
int ThresholdOf(int capacity, float loadFactor) {
    // Nearest whole number, halves to the even one.
    return static_cast<int>(std::nearbyint(static_cast<double>(capacity) * loadFactor));
}
// Frees one entry at a time. Leaving it to the unique_ptr chain would nest one destructor call per
// entry and could exhaust the stack on a long chain.
void FreeChain(std::unique_ptr<TStringMap::Entry>& head) {
    while (head) head = std::move(head->Next);
}
}  // namespace

// Capacity 0 is allowed: there are no buckets and the threshold is 0, so the first Add grows the
// map before using a bucket.
TStringMap::TStringMap(int capacity) {
    if (capacity < 0) AssertionFailed("Capacity must not be negative", "Common\\kvCommon", __LINE__);
    capacity_ = capacity;
    threshold_ = ThresholdOf(capacity_, loadFactor_);
    buckets_ = std::make_shared<BucketArray>(static_cast<std::size_t>(capacity_));
}

TStringMap::~TStringMap() { Clear(); }

// The remainder keeps the hash between 0 and 254. For "ab" it runs 97, then 97 * 31 + 98 = 3105,
// and 3105 mod 255 = 45.
std::uint32_t TStringMap::HashOf(std::string_view key) noexcept {
    std::uint32_t h = 0;
    for (unsigned char b : key) h = ((h * 31 + b) % 255) & 255;
    return h;
}

// Needs a capacity above 0, or the remainder divides by zero. Find and Remove leave early for an
// empty table, and Add grows it first.
std::size_t TStringMap::BucketOf(std::string_view key) const noexcept {
    return static_cast<std::size_t>((HashOf(key) & 0x7FFFFFFF) % static_cast<std::uint32_t>(capacity_));
}

void* TStringMap::Add(std::string_view key, void* value) {
    // Tested before anything changes, so a refused duplicate leaves the map as it was.
    if (Exists(key)) throw EListError(Format("List does not allow duplicates ($0%x)", 0));
    // Growing comes before the bucket is chosen, because the index depends on the capacity. With
    // 10 buckets the sixth Add finds 5 entries at threshold 5 and grows the map to 21.
    if (count_ >= threshold_) Grow();
    auto entry = std::make_unique<Entry>();
    entry->Key = std::string(key);
    entry->Value = value;
    auto& head = (*buckets_)[BucketOf(key)];
    // The new entry becomes the head of its chain, so within a bucket the iterator meets it before
    // the older ones.
    entry->Next = std::move(head);
    head = std::move(entry);
    ++count_;
    return value;
}

// Capacity runs 0, 10, 21, 43 and so on. Entries are relinked, not copied, so their addresses stay
// valid, but their bucket and their order within a chain can change.
void TStringMap::Grow() {
    int capacity = capacity_ == 0 ? 10 : 2 * capacity_ + 1;
    auto fresh = std::make_shared<BucketArray>(static_cast<std::size_t>(capacity));
    auto old = buckets_;
    // Array and capacity must be switched before the loop, since BucketOf computes with the new
    // capacity.
    buckets_ = fresh;
    capacity_ = capacity;
    threshold_ = ThresholdOf(capacity_, loadFactor_);
    for (std::size_t i = old->size(); i-- > 0;) {
        auto chain = std::move((*old)[i]);
        while (chain) {
            // The rest of the chain is detached first, because Next is overwritten when the entry
            // joins its new bucket.
            auto next = std::move(chain->Next);
            auto& head = (*buckets_)[BucketOf(chain->Key)];
            chain->Next = std::move(head);
            head = std::move(chain);
            chain = std::move(next);
        }
    }
}

// On false the value is left untouched, so callers must look at the answer. This also tells a
// stored null from a missing key.
bool TStringMap::Find(std::string_view key, void*& value) const {
    if (capacity_ == 0) return false;
    for (const Entry* e = (*buckets_)[BucketOf(key)].get(); e; e = e->Next.get()) {
        if (e->Key == key) {
            value = e->Value;
            return true;
        }
    }
    return false;
}

bool TStringMap::Exists(std::string_view key) const {
    void* ignored = nullptr;
    return Find(key, ignored);
}

void* TStringMap::Remove(std::string_view key) {
    if (capacity_ == 0) return nullptr;
    // Points at the link that leads to the entry, be it the bucket's head or a Next field, so
    // removing the first entry needs no special case.
    std::unique_ptr<Entry>* link = &(*buckets_)[BucketOf(key)];
    while (*link) {
        if ((*link)->Key == key) {
            // Read before the link is overwritten, which frees the entry. The caller still owns
            // whatever the value points to.
            void* value = (*link)->Value;
            *link = std::move((*link)->Next);
            --count_;
            return value;
        }
        link = &(*link)->Next;
    }
    return nullptr;
}

// Frees the entries but keeps the bucket array and the capacity, so refilling the map need not
// grow it again.
void TStringMap::Clear() {
    for (auto& head : *buckets_) FreeChain(head);
    count_ = 0;
}

std::unique_ptr<TStringMapIterator> TStringMap::GetIterator() const { return std::make_unique<TStringMapIterator>(*this); }

// Shares the bucket array instead of copying it. The index starts one past the last bucket,
// because HasNext steps down before it looks.
TStringMapIterator::TStringMapIterator(const TStringMap& map) : buckets_(map.buckets_), index_(map.capacity_) {}

// Finds the entry that Next will deliver and stays on it, so repeated calls skip nothing. An empty
// map runs down to index 0 and answers false.
bool TStringMapIterator::HasNext() {
    if (current_) return true;
    while (index_ > 0) {
        --index_;
        if (const auto* head = (*buckets_)[static_cast<std::size_t>(index_)].get()) {
            current_ = head;
            return true;
        }
    }
    return false;
}

void TStringMapIterator::Next(std::string& key, void*& value) {
    // Calling HasNext here lets a caller use Next without asking first; key and value are
    // untouched when it throws.
    if (!HasNext()) throw EBucketList("No more entries left");
    key = current_->Key;
    value = current_->Value;
    // Becomes null at the end of a chain, which sends the next HasNext on to the bucket below.
    current_ = current_->Next.get();
}

}  // namespace kv
