// One window definition of a WinHelp help file (a |SYSTEM record of type 6, in the
// short 90-byte or the long 134-byte layout), answering IkvHelpWindow. A value that
// the record's flags do not mark as given is answered with a fixed default. The
// window's configuration macros come from its "|CF<n>" file and open its button bar.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kvFormatIntf.h"
#include "kvWinHelpReaderBase.h"
#include "kvWinHelpSystem.h"

namespace kv {

class TkvWinHelpWindowInfo final : public ComObject<IkvHelpWindow> {
public:
    enum class TLayout { Short, Long };
    static constexpr std::size_t ShortRecordSize = 90;
    static constexpr std::size_t LongRecordSize = 134;

    // The default window: a long-layout record, all zero but the name "main".
    TkvWinHelpWindowInfo();
    // A record of 90 (short layout) or 134 bytes (long layout); any other size raises
    // "Error: Internal error 0048!".
    explicit TkvWinHelpWindowInfo(std::string_view Record);

    // Reads the window's configuration file "|CF<Number>" of Reader.
    void AttachConfigFile(TkvWinHelpReaderBase& Reader, std::int32_t Number);
    // Takes a configuration file read elsewhere.
    void AttachConfigFile(std::unique_ptr<TConfigFile> Config);
    // The caption answered when the record gives none.
    void SetCaptionFallback(AnsiString Caption) { captionFallback_ = std::move(Caption); }

    TLayout Layout() const noexcept { return layout_; }
    std::uint16_t Flags() const noexcept { return flags_; }
    std::uint16_t ButtonFlags() const;

    std::int32_t GetLeft() override;
    std::int32_t GetTop() override;
    std::int32_t GetWidth() override;
    std::int32_t GetHeight() override;
    AnsiString GetName() override;
    WideString GetCaption() override;
    std::int32_t GetNonScrollingColor() override;
    std::int32_t GetMainColor() override;
    AnsiString GetButtonBarHTML() override;

private:
    std::int32_t Value(std::uint16_t Flag, std::size_t ShortOffset, std::int32_t Default) const;
    std::int32_t Color(std::uint16_t Flag, std::size_t ShortOffset, std::size_t LongOffset) const;
    std::string_view Text(std::uint16_t Flag, std::size_t Offset, std::size_t Width) const;
    AnsiString BuildButtonBar();

    TLayout layout_;
    std::string record_;
    std::uint16_t flags_ = 0;
    AnsiString captionFallback_;
    std::unique_ptr<TConfigFile> config_;
    std::mutex barLock_;
    AnsiString buttonBar_;
};

}  // namespace kv
