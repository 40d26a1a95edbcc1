// The small internal files that describe a WinHelp help file and let its reader find
// things: |SYSTEM (title, copyright, contents topic, windows), |FONT, |CONTEXT,
// |CTXOMAP, |TTLBTREE, the phrase tables (|Phrases, or |PhrIndex with |PhrImage) and
// the |CF<n> macro files of the windows. Each object reads its internal file whole,
// once, through the checked byte cursor; damaged data raises EParseFileError.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvFormatIntf.h"
#include "kvWinHelpBTree.h"
#include "kvWinHelpReaderBase.h"

namespace kv {

class TkvWinHelpWindowInfo;

inline constexpr std::uint16_t kvSystemMagic = 0x036C;

// The configuration macros of one window: the internal file "|CF<n>", or no data.
class TConfigFile {
public:
    TConfigFile(TkvWinHelpReaderBase& Reader, std::int32_t WindowNumber);
    // The bytes of a configuration file given directly.
    explicit TConfigFile(std::string Data) : data_(std::move(Data)) {}

    const std::string& Data() const noexcept { return data_; }
    std::size_t Size() const noexcept { return data_.size(); }

private:
    std::string data_;
};

class THSystemFile {
public:
    // Reads the records of the |SYSTEM data; the windows are told Reader.
    THSystemFile(TkvWinHelpReaderBase& Reader, std::string Data);
    ~THSystemFile();
    THSystemFile(const THSystemFile&) = delete;
    THSystemFile& operator=(const THSystemFile&) = delete;

    const AnsiString& Title() const noexcept { return title_; }
    // Absent when the file has no copyright record.
    const std::optional<AnsiString>& Copyright() const noexcept { return copyright_; }
    // The topic offset of the default topic; 0 when the file names none.
    std::uint32_t ContentsTopic() const noexcept { return contents_; }
    std::uint16_t GetMinorVersion() const noexcept { return minor_; }
    std::uint16_t GetFlags() const noexcept { return flags_; }
    // The window definitions, at least one.
    const std::vector<ComPtr<TkvWinHelpWindowInfo>>& Windows() const noexcept { return windows_; }
    std::int32_t WindowCount() const noexcept { return static_cast<std::int32_t>(windows_.size()); }
    // Window Index; EListError outside 0 to WindowCount - 1.
    ComPtr<IkvHelpWindow> GetWindow(std::int32_t Index) const;
    void ReleaseWindows();

private:
    void ReadSystemRecords(TkvWinHelpReaderBase& Reader);

    const std::string data_;
    AnsiString title_;
    std::optional<AnsiString> copyright_;
    std::uint32_t contents_ = 0;
    std::uint16_t minor_ = 0;
    std::uint16_t flags_ = 0;
    std::vector<ComPtr<TkvWinHelpWindowInfo>> windows_;
};

// One font descriptor of |FONT.
class THlpFont {
public:
    static constexpr std::size_t DescriptorSize = 11;

    THlpFont(AnsiString FaceName, std::string_view Descriptor);

    // The foreground colour: red, green, blue.
    const std::uint8_t* FontColorBytes() const noexcept { return descriptor_ + 5; }
    // Half points halved, less 3.
    std::int32_t FontSizeValue() const noexcept { return (descriptor_[1] >> 1) - 3; }
    bool IsBold() const noexcept { return attributes_ & 0x01; }
    bool IsItalic() const noexcept { return attributes_ & 0x02; }
    bool IsUnderline() const noexcept { return attributes_ & 0x04; }
    bool IsStrikeOut() const noexcept { return attributes_ & 0x08; }
    const AnsiString& FaceName() const noexcept { return faceName_; }
    std::uint8_t Attributes() const noexcept { return attributes_; }
    std::uint8_t Family() const noexcept { return descriptor_[2]; }

private:
    AnsiString faceName_;
    std::uint8_t descriptor_[DescriptorSize] = {};
    std::uint8_t attributes_ = 0;
};

// The font table of |FONT (the 8-byte header with 11-byte descriptors). A help file
// without |FONT has no fonts; the newer, longer headers raise "Continue Process ...".
class THlpFontFile {
public:
    explicit THlpFontFile(TkvWinHelpReaderBase& Reader);
    // The table of |FONT data given directly.
    explicit THlpFontFile(std::string Data);

    // EListError outside 0 to FontCount - 1.
    const THlpFont& FontAt(std::int32_t Index) const;
    std::int32_t FontCount() const noexcept { return static_cast<std::int32_t>(fonts_.size()); }
    const std::vector<AnsiString>& FaceNames() const noexcept { return faceNames_; }

private:
    void Load();

    const std::string data_;
    std::vector<AnsiString> faceNames_;
    std::vector<std::unique_ptr<THlpFont>> fonts_;
};

// The font that one topic rendering selected last: its own state, never shared
// between two renderings.
struct TkvFontSelection {
    const THlpFont* Font = nullptr;
    std::int32_t Index = -1;
    bool Changed = true;
};
void ResetCurrentFont(TkvFontSelection& Selection);

// The hash of a context string (up to its NUL; blanks do not count).
std::uint32_t ContextHash(std::string_view Name);

// |CONTEXT: context hashes to topic offsets.
class THlpContextFile : public TBTreeDirectory {
public:
    explicit THlpContextFile(std::string Data) : TBTreeDirectory(std::move(Data)) {}
    // The topic offset of the first entry with this hash, in key order; -1 when none.
    std::int64_t FindContext(std::uint32_t Hash);
};

// |CTXOMAP: map numbers to topic offsets.
class THelpMAPFile {
public:
    explicit THelpMAPFile(std::string Data);
    // The topic offset of the first entry with this map number; -1 when none.
    std::int64_t FindMapEntry(std::int32_t MapNumber) const;
    // EAssertionFailed when the entry count does not fit the data.
    std::int32_t MapEntryCount() const;

private:
    const std::string data_;
    std::int32_t count_ = 0;
};

// |TTLBTREE: topic titles by topic offset.
class THelpTLBFile : public TBTreeDirectory {
public:
    THelpTLBFile(TkvWinHelpReaderBase& Reader, std::string Data);
    // The title of the last entry whose topic offset is not above Offset (empty when
    // none), followed by " (" help title ")" when WithHelpTitle.
    void TopicTitle(std::uint32_t Offset, bool WithHelpTitle, AnsiString& Title);

private:
    struct TEntry {
        std::uint32_t Offset;
        std::string_view Title;
    };

    TkvWinHelpReaderBase& reader_;
    std::vector<TEntry> entries_;
    bool ascending_ = true;
};

// The phrase table that topic text refers to.
class THlpPhrases {
public:
    // Loads |Phrases, or |PhrIndex with |PhrImage; raises when neither is usable.
    explicit THlpPhrases(TkvWinHelpReaderBase& Reader);

    std::int32_t Count() const noexcept { return count_; }
    // Phrase Index: its first byte, and its length in Length. "Error: Internal error
    // 0052!" outside 0 to Count - 1.
    const char* GetPhrase(std::int32_t Index, std::int32_t& Length) const;
    std::string_view Phrase(std::int32_t Index) const;
    const std::string& Text() const noexcept { return text_; }
    // True when the table came from |PhrIndex and |PhrImage, whose code topic text
    // uses differs from that of |Phrases.
    bool FromPhraseIndex() const noexcept { return fromIndex_; }

private:
    void LoadPhrases(TkvWinHelpReaderBase& Reader);
    void LoadPhrasesFile(std::string_view Data);
    void LoadPhraseIndex(TkvWinHelpReaderBase& Reader, std::string_view Index);

    std::string data_;
    std::vector<std::uint32_t> offsets_;
    std::string text_;
    std::int32_t count_ = 0;
    std::uint32_t textSize_ = 0;
    bool fromIndex_ = false;
};

}  // namespace kv
