#include "kvWinHelpRender.h"

#include "kvFormatWinHelp.h"
#include "kvLinkSyntax.h"
#include "kvWinHelpDecompress.h"
#include "kvWinHelpPictures.h"

namespace kv {

namespace {

// Command bytes of the command stream.
enum : std::uint8_t {
    cmdField = 0x20,
    cmdDataType = 0x21,
    cmd41 = 0x41,
    cmdFont = 0x80,
    cmdLineBreak = 0x81,
    cmdParagraphEnd = 0x82,
    cmdTab = 0x83,
    cmdPictureCentre = 0x86,
    cmdPictureLeft = 0x87,
    cmdPictureRight = 0x88,
    cmdHotspotEnd = 0x89,
    cmdNonBreakSpace = 0x8B,
    cmdNonBreakHyphen = 0x8C,
    cmdMacro = 0xC8,
    cmdMacroPlain = 0xCC,
    cmdEnd = 0xFF,
};

// Attribute bits of a paragraph.
enum : std::uint16_t {
    attUnknown = 0x0001,
    attSpaceAbove = 0x0002,
    attSpaceBelow = 0x0004,
    attLineSpacing = 0x0008,
    attLeftIndent = 0x0010,
    attRightIndent = 0x0020,
    attFirstLineIndent = 0x0040,
    attBorder = 0x0100,
    attTabs = 0x0200,
    attRightAligned = 0x0400,
    attCentred = 0x0800,
};

constexpr std::uint8_t kBorderTop = 0x02;
constexpr std::uint8_t kBorderBottom = 0x08;

const char* const kRule = "<hr color=\"#CCCCCC\"><br>";
const char* const kTableStart = "<table border=\"0\" cellpadding=\"0\" cellspacing=\"0\">";

// Text of a structure that ends at its NUL or at the end of the structure.
std::string_view ReadBoundedString(TkvWinHelpCursor& Cursor) {
    const std::string_view rest = Cursor.Data().substr(Cursor.Position());
    const std::size_t nul = rest.find('\0');
    const std::string_view text = rest.substr(0, nul);
    Cursor.Skip(nul == std::string_view::npos ? rest.size() : nul + 1);
    return text;
}

AnsiString TopicLink(TkvWinHelpRenderHost& Host, const WideString& File, const AnsiString& Window, bool Popup,
                     const WideString& Path) {
    IkvLinkSyntaxProvider* provider = LinkSyntax();
    KV_ASSERT(provider, "No link-syntax provider");
    AnsiString link;
    provider->BuildTopicLink(Host.Key(), Host.LinkedFileIndex(File), Window, Popup, WideToAnsi(Path), link);
    return link;
}

// The font family of fixed-pitch fonts in a font descriptor.
constexpr std::uint8_t kFamilyModern = 1;

// Text with "<" and ">" written as character references.
std::string EscapeAngles(std::string_view Text) {
    if (Text.find_first_of("<>") == std::string_view::npos) return std::string(Text);
    std::string out;
    out.reserve(Text.size() + 16);
    for (const char c : Text) {
        if (c == '>')
            out += "&gt;";
        else if (c == '<')
            out += "&lt;";
        else
            out += c;
    }
    return out;
}

// A paragraph keeps every blank, a browser collapses runs of them: each blank of a run
// of two or more but its last becomes a non-breaking space, so the run keeps its width
// and a line may still break after it. Single blanks stay.
std::string KeepBlankRuns(std::string Text) {
    if (Text.find("  ") == std::string::npos) return Text;
    std::string out;
    out.reserve(Text.size() + 32);
    for (std::size_t i = 0; i < Text.size();) {
        if (Text[i] != ' ') {
            out += Text[i++];
            continue;
        }
        std::size_t end = i;
        while (end < Text.size() && Text[end] == ' ') ++end;
        for (std::size_t n = end - i; n > 1; --n) out += "&nbsp;";
        out += ' ';
        i = end;
    }
    return out;
}

}  // namespace

// --- the host of a reader's records ------------------------------------------------

const THlpFontFile* TkvWinHelpReaderRenderHost::Fonts() {
    if (!fontsRead_) {
        fontsRead_ = true;
        try {
            fonts_ = &reader_.GetFontFile();
        } catch (const std::exception&) {
            // A font table of a form this reader cannot read: text without fonts.
            fonts_ = nullptr;
        }
    }
    return fonts_;
}

WideString TkvWinHelpReaderRenderHost::Key() { return reader_.GetKey(); }

WideString TkvWinHelpReaderRenderHost::FileName() { return reader_.GetFileName(); }

std::int32_t TkvWinHelpReaderRenderHost::LinkedFileIndex(const WideString& File) {
    return reader_.GetLinkedFileIndex(File);
}

AnsiString TkvWinHelpReaderRenderHost::WindowName(std::int32_t Number) {
    try {
        const ComPtr<IkvHelpWindow> window = reader_.GetWindow(Number);
        return window ? window->GetName() : AnsiString();
    } catch (const Exception&) {
        return {};
    }
}

bool TkvWinHelpReaderRenderHost::ShowPicture(std::int32_t Number, const AnsiString& Name) {
    try {
        const ComPtr<THelpBitmapList> pictures = reader_.GetBitmapListObject();
        const std::uint8_t* data = nullptr;
        std::int32_t size = 0;
        if (pictures->FindBitmap(Name, data, size)) return true;
        std::string bytes;
        if (!reader_.ReadHelpInternalFile(Format("|bm%d", Number), bytes)) return true;
        const THelpBitmap* picture = pictures->AddBitmap(reader_, Name, bytes);
        return picture && picture->Converted();
    } catch (const Exception&) {
        // A picture that cannot be read or converted is not shown.
        return false;
    }
}

// --- the renderer ------------------------------------------------------------------

std::int32_t TkvWinHelpRecordRenderer::ColumnWidth(std::uint8_t TableKind, std::int16_t MinimumWidth,
                                                    std::int16_t Gap, std::int16_t Width) {
    if (TableKind == 1 || TableKind == 3) return Gap + Width;
    // Relative tables scale to their minimum width; a minimum width that gives no
    // scale (0, or more than the whole range) keeps the widths as stored.
    const std::int32_t q = MinimumWidth == 0 ? 0 : 32767 / MinimumWidth;
    if (q == 0) return Gap + Width;
    return Gap / q + Width / q;
}

void TkvWinHelpRecordRenderer::Start(std::string_view LinkData2, std::string& Out) {
    out_ = &Out;
    text_ = LinkData2;
    textCursor_ = 0;
    attributes_ = TAttributes{};
    ResetCurrentFont(font_);
    fonts_ = host_.Fonts();
    hotspotColor_ = false;
    underline_ = false;
}

void TkvWinHelpRecordRenderer::RenderParagraph(std::string_view LinkData1, std::string_view LinkData2,
                                               std::string& Out) {
    Start(LinkData2, Out);
    TkvWinHelpCursor cursor(LinkData1);
    try {
        ScanSignedLong(cursor);     // record size
        ScanUnsignedShort(cursor);  // character count
        cursor.Skip(4);
        ReadAttributes(cursor);
    } catch (const Exception&) {
        return;  // a paragraph whose attributes cannot be read shows nothing
    }
    RunCommands(cursor);
}

void TkvWinHelpRecordRenderer::RenderTable(std::string_view LinkData1, std::string_view LinkData2, std::string& Out) {
    Start(LinkData2, Out);
    TkvWinHelpCursor cursor(LinkData1);
    std::uint8_t kind = 0;
    std::int16_t minimumWidth = -1;
    std::string_view columns;
    try {
        ScanSignedLong(cursor);     // record size
        ScanUnsignedShort(cursor);  // character count
        const std::uint8_t count = cursor.ReadU8();
        kind = cursor.ReadU8();
        if (kind == 0 || kind == 2)
            minimumWidth = cursor.ReadI16();
        else if (kind != 1 && kind != 3)
            return;  // a table of a kind this renderer does not know shows nothing
        columns = cursor.ReadBytes(static_cast<std::size_t>(count) * 4);
    } catch (const Exception&) {
        return;
    }
    if (!plain_) {
        Write(kTableStart);
        Write("<tr><td>");
    }
    std::int32_t last = -1;
    try {
        while (!cursor.AtEnd()) {
            TkvWinHelpCursor peek = cursor;
            const std::int16_t column = peek.ReadI16();
            if (column == -1) break;
            if (column > last) {
                last = column;
                if (!plain_) {
                    std::int16_t gap = 0;
                    std::int16_t width = 0;
                    if (static_cast<std::size_t>(column) * 4 + 4 <= columns.size()) {
                        TkvWinHelpCursor entry(columns, static_cast<std::size_t>(column) * 4);
                        gap = entry.ReadI16();
                        width = entry.ReadI16();
                    }
                    const std::string attribute = Format(" width=\"%d\"", ColumnWidth(kind, minimumWidth, gap, width));
                    Write(column == 0 ? "<td" : "</td><td");
                    Write(attribute);
                    Write(">");
                }
            }
            cursor.Skip(5);
            cursor.Skip(4);
            ReadAttributes(cursor);
            RunCommands(cursor);
        }
    } catch (const Exception&) {
        // A cell that cannot be read ends the table.
    }
    if (!plain_) Write("</td></tr></table>");
}

void TkvWinHelpRecordRenderer::ReadAttributes(TkvWinHelpCursor& Cursor) {
    TAttributes& a = attributes_;
    const std::uint16_t bits = Cursor.ReadU16();
    // What earlier cells of a table set stays set.
    a.Bits |= bits;
    if (bits & attUnknown) ScanSignedLong(Cursor);
    if (bits & attSpaceAbove) ScanSignedShort(Cursor);
    if (bits & attSpaceBelow) ScanSignedShort(Cursor);
    if (bits & attLineSpacing) ScanSignedShort(Cursor);
    if (bits & attLeftIndent) a.LeftIndent = ScanSignedShort(Cursor);
    if (bits & attRightIndent) ScanSignedShort(Cursor);
    if (bits & attFirstLineIndent) a.FirstLineIndent = ScanSignedShort(Cursor);
    if (bits & attBorder) {
        a.Border = Cursor.ReadU8() & 0x7F;
        Cursor.ReadI16();  // border width
    }
    if (bits & attTabs) {
        const std::int32_t stops = ScanSignedShort(Cursor);
        for (std::int32_t i = 0; i < stops; ++i) {
            const std::int32_t stop = ScanUnsignedShort(Cursor);
            if (stop & 0x4000) ScanUnsignedShort(Cursor);  // tab type
        }
    }
    if (bits & attRightAligned) a.RightAligned = true;
    if (bits & attCentred) a.Centred = true;
}

std::int32_t TkvWinHelpRecordRenderer::Indent() const {
    const TAttributes& a = attributes_;
    return ((a.Bits & attLeftIndent) ? a.LeftIndent : 0) + ((a.Bits & attFirstLineIndent) ? a.FirstLineIndent : 0);
}

void TkvWinHelpRecordRenderer::OpenParagraph() {
    const TAttributes& a = attributes_;
    const char* align = a.Centred ? "<p align=\"center\">" : a.RightAligned ? "<p align=\"right\">" : nullptr;
    if (align) Write(align);
    const std::int32_t indent = Indent();
    if (indent > 0) {
        Write(kTableStart);
        Write("<tr>");
        Write(Format("<td width=\"%d\"> </td><td>", indent));
    }
    if (align) Write(align);
    if ((a.Bits & attBorder) && (a.Border & kBorderTop)) Write(kRule);
    // Tab stops never make table cells: a tab is always written as blanks.
    attributes_.Bits &= static_cast<std::uint16_t>(~attTabs);
}

void TkvWinHelpRecordRenderer::CloseParagraph() {
    const TAttributes& a = attributes_;
    if (Indent() > 0) Write("</td></tr></table>");
    if ((a.Bits & attBorder) && (a.Border & kBorderBottom)) Write(kRule);
    if (a.Centred || a.RightAligned) Write("</p></p>");
}

void TkvWinHelpRecordRenderer::RunCommands(TkvWinHelpCursor& Cursor) {
    if (!plain_) OpenParagraph();
    try {
        while (!Cursor.AtEnd()) {
            const std::uint8_t command = Cursor.ReadU8();
            if (command == 0) continue;
            EmitText();
            if (!RunCommand(command, Cursor)) break;
        }
    } catch (const Exception&) {
        // A command whose data is damaged ends the paragraph there.
    }
    if (!plain_) CloseParagraph();
}

bool TkvWinHelpRecordRenderer::RunCommand(std::uint8_t Command, TkvWinHelpCursor& Cursor) {
    switch (Command) {
        case cmdEnd:
            return false;
        case cmdField:
            Cursor.Skip(4);
            break;
        case cmdDataType:
            Cursor.Skip(2);
            break;
        case cmd41:
            Cursor.Skip(1);
            break;
        case cmdFont:
            SelectFont(Cursor.ReadI16());
            break;
        case cmdLineBreak:
        case cmdParagraphEnd:
            Write(plain_ ? " " : "<br>");
            break;
        case cmdTab:
            Write(plain_ ? " " : "<code>    </code>");
            break;
        case cmdNonBreakSpace:
            // The blank itself is not part of the text.
            Write(plain_ ? " " : "&nbsp;");
            break;
        case cmdNonBreakHyphen:
            break;  // the hyphen is part of the text
        case cmdPictureCentre:
        case cmdPictureLeft:
        case cmdPictureRight:
            PictureLink(Cursor);
            break;
        case cmdHotspotEnd:
            Write(plain_ ? " " : "</a>");
            hotspotColor_ = false;
            underline_ = false;
            break;
        case cmdMacro:
        case cmdMacroPlain: {
            const std::int16_t length = Cursor.ReadI16();
            if (length < 0) RaiseWinHelpDamaged("a macro hotspot has a negative length");
            Cursor.Skip(static_cast<std::size_t>(length));
            if (plain_) {
                Write(" ");
            } else {
                Write("<a href=\"#\">");
                hotspotColor_ = underline_ = Command == cmdMacro;
            }
            break;
        }
        case 0xE0:
        case 0xE1:
        case 0xE2:
        case 0xE3:
        case 0xE6:
        case 0xE7:
            ShortHotspot(Command, Cursor);
            break;
        case 0xEA:
        case 0xEB:
        case 0xEE:
        case 0xEF:
            LongHotspot(Command, Cursor);
            break;
        default:
            break;  // a command without data that is not shown
    }
    return true;
}

void TkvWinHelpRecordRenderer::EmitText() {
    if (textCursor_ >= text_.size()) return;
    const std::size_t nul = text_.find('\0', textCursor_);
    // A segment that runs past the text is not written; every later one is empty.
    if (nul == std::string_view::npos) return;
    const std::string_view segment = text_.substr(textCursor_, nul - textCursor_);
    textCursor_ = nul + 1;
    if (!font_.Font) SelectFont(0);
    if (segment.empty()) return;

    if (plain_) {
        // The search reads the text with its blanks as they are.
        Write(EscapeAngles(segment));
        return;
    }
    std::string text = KeepBlankRuns(EscapeAngles(segment));
    if (hotspotColor_ || underline_) text = "<u>" + text + "</u>";
    const THlpFont* font = font_.Font;
    if (!font) {
        // No font to show the text in (the help file's font table cannot be read).
        if (hotspotColor_) Write("<font color=\"#008800\">");
        Write(text);
        return;
    }
    std::string open;
    std::string close;
    if (font->IsBold()) open += "<b>", close = "</b>";
    if (font->IsItalic()) open += "<i>", close = "</i>" + close;
    if (font->IsStrikeOut()) open += "<s>", close += "</s>";
    const std::uint8_t* rgb = font->FontColorBytes();
    const std::uint8_t color[3] = {rgb[0], rgb[1], rgb[2]};
    Write("<font face=\"");
    Write(font->FaceName());
    // A fixed-pitch font shows code: on a machine without its face, another fixed-pitch one.
    if (font->Family() == kFamilyModern) Write(", monospace");
    Write(Format("\" size=\"%d\" color=\"#", font->FontSizeValue() / 3));
    Write(hotspotColor_ ? AnsiString("008800") : RGBToHex(color));
    Write("\">");
    Write(open);
    Write(text);
    Write(close);
}

void TkvWinHelpRecordRenderer::SelectFont(std::int32_t Number) {
    if (font_.Font && font_.Index == Number) return;
    // A font that the table lacks leaves the current font in place.
    if (!fonts_ || Number < 0 || Number >= fonts_->FontCount()) return;
    font_.Font = &fonts_->FontAt(Number);
    font_.Index = Number;
}

void TkvWinHelpRecordRenderer::WriteLink(const AnsiString& Window, bool Popup, std::uint32_t Hash,
                                         const WideString& File) {
    const AnsiString link = TopicLink(host_, File, Window, Popup, TkvWinHelpParser::MakeHashPath(Hash));
    Write("<a href=\"");
    Write(link);
    Write("\">");
}

void TkvWinHelpRecordRenderer::ShortHotspot(std::uint8_t Command, TkvWinHelpCursor& Cursor) {
    const std::uint32_t hash = Cursor.ReadU32();
    if (plain_) {
        Write(" ");
        return;
    }
    const bool popup = Command == 0xE0 || Command == 0xE2 || Command == 0xE6;
    WriteLink({}, popup, hash, host_.FileName());
    if (Command == 0xE6 || Command == 0xE7) {
        hotspotColor_ = false;
        underline_ = true;
    } else {
        hotspotColor_ = true;
    }
}

void TkvWinHelpRecordRenderer::LongHotspot(std::uint8_t Command, TkvWinHelpCursor& Cursor) {
    const std::int16_t size = Cursor.ReadI16();
    if (size < 0) RaiseWinHelpDamaged("a hotspot has a negative size");
    TkvWinHelpCursor data(Cursor.ReadBytes(static_cast<std::size_t>(size)));
    const std::uint8_t kind = data.ReadU8();
    const std::uint32_t hash = data.ReadU32();
    std::int32_t windowNumber = 0xFF;
    AnsiString file;
    AnsiString window;
    if (kind == 1) {
        if (!data.AtEnd()) windowNumber = data.ReadU8();
    } else {
        file = ReadBoundedString(data);
        if (kind == 6) window = ReadBoundedString(data);
    }
    if (plain_) {
        Write(" ");
        return;
    }
    if (kind == 1 && windowNumber != 0xFF) window = host_.WindowName(windowNumber);
    WriteLink(window, Command == 0xEA, hash, file.empty() ? host_.FileName() : AnsiToWide(file));
    hotspotColor_ = Command != 0xEF;
}

void TkvWinHelpRecordRenderer::PictureLink(TkvWinHelpCursor& Cursor) {
    const std::uint8_t kind = Cursor.ReadU8();
    const std::int32_t size = ScanSignedLong(Cursor);
    if (kind == 0x22) ScanUnsignedShort(Cursor);  // the number of hotspots
    if (size < 0) RaiseWinHelpDamaged("a picture has a negative size");
    // The picture's data, whatever its kind: the stream goes on after it.
    TkvWinHelpCursor data(Cursor.ReadBytes(static_cast<std::size_t>(size)));
    if (plain_ || (kind != 3 && kind != 0x22) || data.Remaining() < 4) return;
    // Pictures stored inside the topic (and flags of no known meaning) are not shown.
    if (data.ReadU16() != 0) return;
    const std::int16_t number = data.ReadI16();
    AnsiString url = TopicLink(host_, host_.FileName(), {}, false, TkvWinHelpParser::MakeBitmapPath(number));
    AnsiString name;
    LinkSyntax()->ExtractLinkPath(url, name);
    if (!host_.ShowPicture(number, name)) url.clear();
    if (url.empty()) return;
    Write("<img src=\"");
    Write(url);
    Write("\">");
}

// --- the records ---------------------------------------------------------------------

TL_TABLEClass::TL_TABLEClass(THlpTopicSet& Set, TkvWinHelpParser& Reader, std::uint8_t Plain, std::int32_t Position,
                             const TTopicLinkHeader& LinkHeader)
    : TTopicLinkObject(Set, Plain, Position, LinkHeader), reader_(Reader) {}

std::string_view TL_TABLEClass::FormatData() const {
    const std::size_t length = static_cast<std::size_t>(LinkHeader().DataLen1) - TTopicLinkHeader::Size;
    return GetLinkData1().substr(0, length);
}

std::string_view TL_TABLEClass::TextData() {
    try {
        return GetLinkData2();
    } catch (const Exception&) {
        return {};  // text that cannot be expanded: the record's markup alone
    }
}

const std::string& TL_TABLEClass::GetRenderedText() {
    if (!rendered_) {
        TkvWinHelpReaderRenderHost host(reader_);
        TkvWinHelpRecordRenderer renderer(host, Plain != 0);
        Render(renderer, output_);
        rendered_ = true;
    }
    return output_;
}

void TL_TABLEClass::Render(TkvWinHelpRecordRenderer& Renderer, std::string& Out) {
    Renderer.RenderTable(FormatData(), TextData(), Out);
}

void TL_DISPLAYClass::Render(TkvWinHelpRecordRenderer& Renderer, std::string& Out) {
    Renderer.RenderParagraph(FormatData(), TextData(), Out);
}

}  // namespace kv
