// WinHelp's decompression (LZ77 over a 4096-byte ring, run-length coding, or both),
// its compressed numbers, and small text routines that topics use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvFormatIntf.h"
#include "kvWinHelpCursor.h"

namespace kv {

// Bits of the method byte of a decompression: 0 copies, 3 is LZ77 whose output is
// then run-length decoded.
inline constexpr std::uint8_t kvMethodRunLength = 0x01;
inline constexpr std::uint8_t kvMethodLZ77 = 0x02;

// The output of a decompression: the caller's buffer and the count written so far.
// Nothing is ever written past the end of the buffer.
class TkvDecompressTarget {
public:
    explicit TkvDecompressTarget(std::span<char> Destination) noexcept : out_(Destination) {}

    std::size_t Written() const noexcept { return pos_; }
    std::size_t Room() const noexcept { return out_.size() - pos_; }
    bool Full() const noexcept { return pos_ == out_.size(); }

    // Writes one byte; answers 1, or 0 when the buffer is full.
    int Put(std::uint8_t Byte) noexcept {
        if (pos_ == out_.size()) return 0;
        out_[pos_++] = static_cast<char>(Byte);
        return 1;
    }
    // Writes Count copies of Byte, as many as there is room for; answers how many.
    int Fill(std::uint8_t Byte, int Count) noexcept;
    // Writes as many of the bytes as there is room for.
    void Append(std::string_view Bytes) noexcept;

private:
    std::span<char> out_;
    std::size_t pos_ = 0;
};

// The two output steps; each answers the number of bytes it wrote.
int CopyStep(TkvDecompressTarget& Destination, std::uint8_t Byte) noexcept;
// The run-length step with the calling thread's run state (reset by every
// decompression whose method has the run-length bit).
int RunLengthStep(TkvDecompressTarget& Destination, std::uint8_t Byte) noexcept;
// The run-length step with a run state of the caller's own (0 = the next byte is a
// control byte), for decoders that run one state across several pieces of output.
int RunLengthStep(std::uint8_t& State, TkvDecompressTarget& Destination, std::uint8_t Byte) noexcept;

// Decompresses all of Source with the method into Destination and answers the number
// of bytes written. Output that would not fit into Destination is dropped; nothing is
// written outside Destination, though bytes beyond the answered count may be scratch.
std::size_t Decompress(std::uint8_t Method, std::string_view Source, std::span<char> Destination);

// Compressed numbers: the lowest bit of the first byte chooses the long form. Each
// reads at the cursor and moves it past the bytes it used.
std::int32_t ScanUnsignedShort(TkvWinHelpCursor& Cursor);  // 1 or 2 bytes: 0..32767
std::int32_t ScanSignedShort(TkvWinHelpCursor& Cursor);    // 1 or 2 bytes: -16384..16383
std::int32_t ScanUnsignedLong(TkvWinHelpCursor& Cursor);   // 2 or 4 bytes: 0..0x7FFFFFFF
std::int32_t ScanSignedLong(TkvWinHelpCursor& Cursor);     // 2 or 4 bytes: -0x40000000..0x3FFFFFFF

// The words of Text (taken as an 8-bit string) between single blanks: two blanks in a
// row give an empty word, a blank at the end none.
void SplitAtBlanks(const WideString& Text, std::vector<AnsiString>& List);

// Six upper-case hexadecimal digits: the three bytes in memory order.
AnsiString RGBToHex(const std::uint8_t (&Color)[3]);
// The colour 0x00BBGGRR as RRGGBB.
AnsiString ColorToHex(std::int32_t Color);

}  // namespace kv
