// The compressed section of an ITS container ("MSCompressed" in HTML Help and Help 2
// files): three stored files describe it, "ControlData" (the LZX window and reset
// interval), the reset table of its transform (the section's lengths) and "Content"
// (the LZX stream). The section is decompressed whole, once, through the LZX decoder
// and kept; stored files of the section are then copied out of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kvFormatIntf.h"
#include "lzCrt/lzCrt.h"

namespace kv {

// What differs between the containers that share this scheme.
struct TkvSectionScheme {
    // The transform GUID in the ResetTable path, braces form, upper-case digits.
    const char* TransformGUID;
    // Whether an answer of the decoder's Prepare other than 0 is a failure.
    bool CheckPrepare;
};

inline constexpr TkvSectionScheme kvCHMSectionScheme{"{7FC28940-9D31-11D0-9B27-00A0C91E9C7C}", false};
inline constexpr TkvSectionScheme kvHxSSectionScheme{"{0A9007C6-4076-11D3-8789-0000F8105754}", true};

// Reads a stored file of the container by path: false when it is not stored (or not
// usable). Data receives the file's bytes.
using TkvStoredFileReader = std::function<bool(const WideString& Path, std::string& Data)>;
// Makes the decoder for one decompression.
using TkvDecoderFactory = std::function<std::unique_ptr<TLzxDecoder>()>;
TkvDecoderFactory DefaultDecoderFactory();

class TkvCompressedSection {
public:
    explicit TkvCompressedSection(TkvSectionScheme Scheme, AnsiString SectionName = "MSCompressed");

    // Makes the section on its first need and answers true once it is made. False when
    // ControlData, the reset table or Content is not stored (a later call tries again),
    // or when it is called again while the section is being made (a describing file
    // that lies in the section itself). Raises EParseFileError with FileName and code 6
    // (ControlData longer than 32 bytes), 7 (window size not 1, 2, 4, ... 64 units of
    // 32 KB), 8 (Content's length differs from the reset table's) or 9 (the decoder
    // failed, or the reset table claims more than the Content can hold); a failure is
    // kept, and every later call raises it again.
    bool Make(const TkvStoredFileReader& Read, const WideString& FileName, const TkvDecoderFactory& Decoders);

    bool IsMade() const noexcept { return state_ == State::Made; }
    std::uint32_t Length() const noexcept { return length_; }
    // Copies Length bytes at Offset of the made section into Data; false when the range
    // reaches beyond the section.
    bool Copy(std::uint32_t Offset, std::uint32_t Length, std::string& Data) const;
    // Frees the section; the next Make starts afresh.
    void Clear();

    // The stored paths of the three describing files.
    WideString ControlDataPath() const;
    WideString ResetTablePath() const;
    WideString ContentPath() const;

private:
    enum class State { NotMade, Making, Made, Failed };

    bool MakeOnce(const TkvStoredFileReader& Read, const WideString& FileName, const TkvDecoderFactory& Decoders);
    [[noreturn]] void Fail(const WideString& FileName, int Code);

    TkvSectionScheme scheme_;
    AnsiString sectionName_;
    State state_ = State::NotMade;
    int failCode_ = 0;
    std::unique_ptr<std::uint8_t[]> buffer_;  // Length() + 1024 bytes
    std::uint32_t length_ = 0;
};

// The window bits that a ControlData window size (in units of 32 KB) stands for, or 0.
int WindowBitsOfSize(std::uint32_t WindowSize);

}  // namespace kv
