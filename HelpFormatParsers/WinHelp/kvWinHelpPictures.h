// The pictures of a WinHelp help file: each internal file "|bm<n>" is a small picture
// container that may hold several pictures (device-dependent and device-independent
// bitmaps, metafiles), packed in the WinHelp ways. THelpBitmap turns such a file into
// Windows BMP files, THelpBitmapList keeps the converted pictures of a reader by name,
// and TkvWinHelpBitmapTopic hands one BMP out as a topic.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kvFormatIntf.h"
#include "kvWinHelpReaderBase.h"

namespace kv {

inline constexpr std::uint16_t kvPictureMagicSHG = 0x506C;
inline constexpr std::uint16_t kvPictureMagicMRB = 0x706C;

class THelpBitmap {
public:
    static constexpr std::uint8_t TypeDDB = 5;
    static constexpr std::uint8_t TypeDIB = 6;
    static constexpr std::uint8_t TypeMetafile = 8;

    // Converts the picture file Data ("Error: Internal error 0035!" for a wrong
    // magic); the |SYSTEM minor version of Reader decides whether the resolution is
    // kept. The data stays the caller's.
    THelpBitmap(TkvWinHelpReaderBase& Reader, std::string_view Data);
    // The same for a given |SYSTEM minor version.
    THelpBitmap(std::uint16_t MinorVersion, std::string_view Data);

    // Set once a bitmap of the file has been turned into a BMP.
    bool Converted() const noexcept { return converted_; }
    std::int32_t PictureCount() const noexcept { return static_cast<std::int32_t>(blocks_.size()); }
    // The BMP bytes of picture Index; empty for pictures that are not bitmaps.
    const std::string& Block(std::int32_t Index) const;
    // The first picture that became a BMP, or null.
    const std::string* FirstBitmap() const noexcept;

private:
    void Convert(std::uint16_t MinorVersion, std::string_view Data);

    bool converted_ = false;
    std::vector<std::string> blocks_;
};

class THelpBitmapList final : public ComObject<IkvBitmapList> {
public:
    // The picture registered under Name (without regard to case); when there is none,
    // Data is converted and registered under Name. A conversion that fails registers
    // nothing and raises.
    THelpBitmap* AddBitmap(TkvWinHelpReaderBase& Reader, const AnsiString& Name, std::string_view Data);
    // True when Name is registered and its file holds a bitmap: Data and Size are then
    // that bitmap's BMP bytes, owned by the list until ClearBitmaps.
    bool FindBitmap(const AnsiString& Name, const std::uint8_t*& Data, std::int32_t& Size) override;
    void ClearBitmaps();
    std::int32_t Count();

private:
    struct TNameLess {
        bool operator()(const AnsiString& A, const AnsiString& B) const;
    };

    // The list is shared by a reader and its linked files, which lock apart.
    std::mutex lock_;
    std::map<AnsiString, std::unique_ptr<THelpBitmap>, TNameLess> bitmaps_;
};

// A picture as a topic: a copy of its BMP bytes, served as "image/bmp".
class TkvWinHelpBitmapTopic final : public ComObject<IkvTopic> {
public:
    TkvWinHelpBitmapTopic(const void* Data, std::size_t Size);

    WideString GetTitle() override { return {}; }
    WideString GetCaption() override { return {}; }
    WideString GetHeading() override { return {}; }
    AnsiString GetContent(bool BodyOnly) override;
    void Reset() override {}
    WideString GetFileName() override { return {}; }
    AnsiString GetEntryMacros() override { return {}; }
    AnsiString GetTopicLink() override { return {}; }
    AnsiString GetContentType() override { return "image/bmp"; }

private:
    const AnsiString content_;
};

}  // namespace kv
