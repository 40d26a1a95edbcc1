/*
 * Answers questions about one help window from its raw binary record. The record's length alone
 * picks one of two layouts, and the getters read their fields on demand at offsets that depend on
 * it. A flag word at the front tells which fields hold a value, and a getter whose flag is clear
 * answers a default. The button bar is put together on request from the macros of an attached
 * configuration file and a fixed table of buttons, then kept, so the configuration has to be
 * attached first.
 */
#include "kvWinHelpWindows.h"

#include "kvWinHelpCursor.h"

namespace kv {

namespace {

constexpr std::uint16_t kFlagName = 0x0002;
constexpr std::uint16_t kFlagCaption = 0x0004;
constexpr std::uint16_t kFlagLeft = 0x0008;
constexpr std::uint16_t kFlagTop = 0x0010;
constexpr std::uint16_t kFlagWidth = 0x0020;
constexpr std::uint16_t kFlagHeight = 0x0040;
constexpr std::uint16_t kFlagMainColor = 0x0100;
constexpr std::uint16_t kFlagNonScrollingColor = 0x0200;

constexpr std::size_t kNameOffset = 12;
// The text fields lie back to back: 12 + 9 = 21 is where the caption starts, and 21 + 51 = 72 is
// where the numbers start in the short layout.
constexpr std::size_t kNameWidth = 9;
constexpr std::size_t kCaptionOffset = 21;
constexpr std::size_t kCaptionWidth = 51;
// Offsets of the short layout; the long layout has two more bytes before the left.
constexpr std::size_t kLeftOffset = 72;
constexpr std::size_t kTopOffset = 74;
constexpr std::size_t kWidthOffset = 76;
constexpr std::size_t kHeightOffset = 78;
constexpr std::size_t kButtonsOffset = 80;
constexpr std::size_t kMainColorShort = 82;
// The colors move by 31 bytes in the long layout rather than by 2, so they need an offset for each
// layout.
constexpr std::size_t kMainColorLong = 113;
constexpr std::size_t kNonScrollingColorShort = 86;
constexpr std::size_t kNonScrollingColorLong = 117;

constexpr const char* kMainName = "main";

struct TButton {
    std::uint16_t Flag;
    bool OnMain;  // always on a window named "main"
    const char* Identifier;
    const char* Label;
    const char* Macro;
};

// The order here is the order in the bar. The flags are tested against the word from ButtonFlags,
// not against flags_, so 0x0100 does not clash with kFlagMainColor.
constexpr TButton kButtons[] = {
    {0x0400, true, "btn_contents", "Contents", "Contents()"}, {0x0800, true, "btn_search", "Index", "Search()"},
    {0x8000, true, "btn_find", "Find", "Find()"},             {0x1000, false, "btn_topics", "Help Topics", "Finder()"},
    {0x2000, false, "btn_print", "Print", "Print()"},         {0x4000, true, "btn_back", "Back", "Back()"},
    {0x0100, false, "btn_menu", "Option", "Menu()"},
};

}  // namespace

TkvWinHelpWindowInfo::TkvWinHelpWindowInfo() : layout_(TLayout::Long), record_(LongRecordSize, '\0') {
    // Replaces four bytes with four, so the record keeps its full length and the zero behind them
    // ends the name.
    record_.replace(kNameOffset, 4, kMainName);
}

TkvWinHelpWindowInfo::TkvWinHelpWindowInfo(std::string_view Record) : record_(Record) {
    if (Record.size() == ShortRecordSize)
        layout_ = TLayout::Short;
    else if (Record.size() == LongRecordSize)
        layout_ = TLayout::Long;
    else
        throw Exception("Error: Internal error 0048!");
    // Read only after the size check, which settles that the record is one of the two known
    // lengths.
    flags_ = TkvWinHelpCursor(record_).ReadU16();
}

void TkvWinHelpWindowInfo::AttachConfigFile(TkvWinHelpReaderBase& Reader, std::int32_t Number) {
    // The data is not used until BuildButtonBar runs, and a bar already kept is not built again
    // for a new configuration.
    config_ = std::make_unique<TConfigFile>(Reader, Number);
}

void TkvWinHelpWindowInfo::AttachConfigFile(std::unique_ptr<TConfigFile> Config) { config_ = std::move(Config); }

std::uint16_t TkvWinHelpWindowInfo::ButtonFlags() const {
    // No presence flag guards this word; it sits at 80 in the short layout and at 82 in the long
    // one.
    return TkvWinHelpCursor(record_, kButtonsOffset + (layout_ == TLayout::Long ? 2 : 0)).ReadU16();
}

std::int32_t TkvWinHelpWindowInfo::Value(std::uint16_t Flag, std::size_t ShortOffset, std::int32_t Default) const {
    if (!(flags_ & Flag)) return Default;
    // Read as signed, so a negative left or top stays negative. The width, for example, is at 76
    // or, in the long layout, 78.
    return TkvWinHelpCursor(record_, ShortOffset + (layout_ == TLayout::Long ? 2 : 0)).ReadI16();
}

std::int32_t TkvWinHelpWindowInfo::Color(std::uint16_t Flag, std::size_t ShortOffset, std::size_t LongOffset) const {
    if (!(flags_ & Flag)) return 0xFFFFFF;
    TkvWinHelpCursor c(record_, layout_ == TLayout::Long ? LongOffset : ShortOffset);
    // Three separate statements fix the order of the reads, which a single expression would not.
    // Bytes 10, 20, 30 (hex) become 0x302010, with red lowest.
    const std::int32_t red = c.ReadU8();
    const std::int32_t green = c.ReadU8();
    const std::int32_t blue = c.ReadU8();
    return red | (green << 8) | (blue << 16);
}

// A character field of the record, up to its NUL and never beyond its width.
std::string_view TkvWinHelpWindowInfo::Text(std::uint16_t Flag, std::size_t Offset, std::size_t Width) const {
    if (!(flags_ & Flag)) return {};
    return TkvWinHelpCursor(record_, Offset).ReadCString(Width);
}

std::int32_t TkvWinHelpWindowInfo::GetLeft() { return Value(kFlagLeft, kLeftOffset, 200); }
std::int32_t TkvWinHelpWindowInfo::GetTop() { return Value(kFlagTop, kTopOffset, 200); }
std::int32_t TkvWinHelpWindowInfo::GetWidth() { return Value(kFlagWidth, kWidthOffset, 600); }
std::int32_t TkvWinHelpWindowInfo::GetHeight() { return Value(kFlagHeight, kHeightOffset, 700); }

AnsiString TkvWinHelpWindowInfo::GetName() {
    // Only a clear flag gives "main"; a flagged name that is empty stays empty.
    if (!(flags_ & kFlagName)) return kMainName;
    return AnsiString(Text(kFlagName, kNameOffset, kNameWidth));
}

WideString TkvWinHelpWindowInfo::GetCaption() {
    const std::string_view caption = Text(kFlagCaption, kCaptionOffset, kCaptionWidth);
    // Unlike the name, a caption that is flagged but empty also uses the fallback.
    return AnsiToWide(caption.empty() ? std::string_view(captionFallback_) : caption);
}

std::int32_t TkvWinHelpWindowInfo::GetNonScrollingColor() {
    return Color(kFlagNonScrollingColor, kNonScrollingColorShort, kNonScrollingColorLong);
}

std::int32_t TkvWinHelpWindowInfo::GetMainColor() { return Color(kFlagMainColor, kMainColorShort, kMainColorLong); }

AnsiString TkvWinHelpWindowInfo::GetButtonBarHTML() {
    // Keeps two threads from building the bar at once; callers get their own copy.
    std::lock_guard guard(barLock_);
    if (buttonBar_.empty()) buttonBar_ = BuildButtonBar();
    return buttonBar_;
}

AnsiString TkvWinHelpWindowInfo::BuildButtonBar() {
    // The window's macros: the configuration file holds them one after another, each
    // ending with a NUL; each ends with ";" in the bar.
    AnsiString bar;
    if (config_) {
        std::string_view rest = config_->Data();
        while (!rest.empty()) {
            const std::size_t nul = rest.find('\0');
            // Without a NUL, substr takes all that is left, so a last macro lacking its terminator
            // still counts.
            const std::string_view macro = rest.substr(0, nul);
            rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
            // Skips the empty pieces that repeated NULs produce, which would otherwise break the
            // call to back() below.
            if (macro.empty()) continue;
            bar.append(macro);
            if (macro.back() != ';') bar.push_back(';');
        }
    }
    // A window named "main" shows Contents, Index, Find and Back even when its button word is 0.
    const bool isMain = GetName() == kMainName;
    const std::uint16_t buttons = ButtonFlags();
    for (const TButton& b : kButtons)
        if ((buttons & b.Flag) || (b.OnMain && isMain))
            bar += Format("CB(`%s',`%s',`%s');", b.Identifier, b.Label, b.Macro);
    return bar;
}

}  // namespace kv
