// Rendering of WinHelp text records: a paragraph record (type 0x20, TL_DISPLAYClass)
// or a table record (type 0x23, TL_TABLEClass) into HTML for the topic page or into
// plain text for the full-text search.
//
// A record keeps its formatting in LinkData1 and its text in LinkData2: LinkData1
// holds the paragraph attributes and then a stream of command bytes; before each
// command one NUL-terminated text segment of LinkData2 is written. Attributes become
// alignment, an indent table and border rules; font changes become font tags;
// hotspots become links built by the link-syntax provider; picture commands become
// image tags whose pictures go into the reader's picture cache.
//
// Every command is read with its data size, so a command that is not shown (or one
// this renderer does not know of) never throws the rest of the stream out of step.
// What cannot be rendered is left out and the rest of the record renders: a damaged
// command stream ends the paragraph where it breaks, a table of an unknown kind
// renders nothing, a font the table lacks leaves the current font in place, and a
// picture that cannot be shown gets no image.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kvFormatIntf.h"
#include "kvWinHelpSystem.h"
#include "kvWinHelpTopicSet.h"

namespace kv {

class TkvWinHelpParser;

// What a rendering asks of the help file that its record belongs to.
class TkvWinHelpRenderHost {
public:
    // The font table; none when the help file's table cannot be read.
    virtual const THlpFontFile* Fonts() = 0;
    // The help file's key and name, and the link-file number of a file of its set.
    virtual WideString Key() = 0;
    virtual WideString FileName() = 0;
    virtual std::int32_t LinkedFileIndex(const WideString& File) = 0;
    // The name of window Number; empty when the help file has no such window.
    virtual AnsiString WindowName(std::int32_t Number) = 0;
    // Puts picture Number ("|bm<Number>") into the picture cache under Name. False
    // when the help file holds the picture but the cache has no image of it; true
    // when it has one, and when the help file has no such picture.
    virtual bool ShowPicture(std::int32_t Number, const AnsiString& Name) = 0;

protected:
    ~TkvWinHelpRenderHost() = default;
};

// The host of a record of a WinHelp reader.
class TkvWinHelpReaderRenderHost final : public TkvWinHelpRenderHost {
public:
    explicit TkvWinHelpReaderRenderHost(TkvWinHelpParser& Reader) : reader_(Reader) {}

    const THlpFontFile* Fonts() override;
    WideString Key() override;
    WideString FileName() override;
    std::int32_t LinkedFileIndex(const WideString& File) override;
    AnsiString WindowName(std::int32_t Number) override;
    bool ShowPicture(std::int32_t Number, const AnsiString& Name) override;

private:
    TkvWinHelpParser& reader_;
    const THlpFontFile* fonts_ = nullptr;
    bool fontsRead_ = false;
};

// One rendering of one record: its current font, text cursor, attributes and
// hotspot state belong to it alone.
class TkvWinHelpRecordRenderer {
public:
    TkvWinHelpRecordRenderer(TkvWinHelpRenderHost& Host, bool Plain) : host_(Host), plain_(Plain) {}

    // Appends the rendering of a paragraph record's LinkData1 (the bytes after the
    // link header up to DataLen1) with its text LinkData2 to Out.
    void RenderParagraph(std::string_view LinkData1, std::string_view LinkData2, std::string& Out);
    // The same for a table record.
    void RenderTable(std::string_view LinkData1, std::string_view LinkData2, std::string& Out);

    // The width written for column Index of a table: gap and column width, both
    // scaled to the table's minimum width in tables of the kinds 0 and 2.
    static std::int32_t ColumnWidth(std::uint8_t TableKind, std::int16_t MinimumWidth, std::int16_t Gap,
                                    std::int16_t Width);

private:
    struct TAttributes {
        std::uint16_t Bits = 0;
        std::int32_t LeftIndent = 0;
        std::int32_t FirstLineIndent = 0;
        std::uint8_t Border = 0;
        bool RightAligned = false;
        bool Centred = false;
    };

    void Start(std::string_view LinkData2, std::string& Out);
    void ReadAttributes(TkvWinHelpCursor& Cursor);
    void RunCommands(TkvWinHelpCursor& Cursor);
    // One command whose byte Cursor has just passed; false at the end of the stream.
    bool RunCommand(std::uint8_t Command, TkvWinHelpCursor& Cursor);
    void OpenParagraph();
    void CloseParagraph();
    std::int32_t Indent() const;
    void EmitText();
    void SelectFont(std::int32_t Number);
    void ShortHotspot(std::uint8_t Command, TkvWinHelpCursor& Cursor);
    void LongHotspot(std::uint8_t Command, TkvWinHelpCursor& Cursor);
    void PictureLink(TkvWinHelpCursor& Cursor);
    void WriteLink(const AnsiString& Window, bool Popup, std::uint32_t Hash, const WideString& File);
    void Write(std::string_view Text) { out_->append(Text); }

    TkvWinHelpRenderHost& host_;
    const bool plain_;
    std::string* out_ = nullptr;
    std::string_view text_;
    std::size_t textCursor_ = 0;
    TAttributes attributes_;
    TkvFontSelection font_;
    const THlpFontFile* fonts_ = nullptr;
    bool hotspotColor_ = false;
    bool underline_ = false;
};

// A table record; the base of the paragraph record. Renders once, on first need.
class TL_TABLEClass : public TTopicLinkObject {
public:
    TL_TABLEClass(THlpTopicSet& Set, TkvWinHelpParser& Reader, std::uint8_t Plain, std::int32_t Position,
                  const TTopicLinkHeader& LinkHeader);

    const std::string& GetRenderedText();

protected:
    virtual void Render(TkvWinHelpRecordRenderer& Renderer, std::string& Out);
    std::string_view FormatData() const;
    // LinkData2, or nothing when it cannot be expanded.
    std::string_view TextData();

private:
    TkvWinHelpParser& reader_;
    std::string output_;
    bool rendered_ = false;
};

// A paragraph record.
class TL_DISPLAYClass final : public TL_TABLEClass {
public:
    using TL_TABLEClass::TL_TABLEClass;

protected:
    void Render(TkvWinHelpRecordRenderer& Renderer, std::string& Out) override;
};

}  // namespace kv
