// lzCrt: the LZX decoder of the help containers (HTML Help and Help 2).
//
// A compressed section is one LZX stream in the variant of these containers: output in
// frames of 32 KB, the input re-aligned to 16 bits after each frame, the decoder state
// reset every N frames (N from the container's ControlData), and E8 call translation
// when the stream's header asks for it. Prepare and Decompress mirror the decoder
// library that the readers were written against (its _A0 and _A1); DecompressFrames
// decodes part of a section, from one of its resets on, which is what the readers use.
#pragma once

#include <cstdint>

namespace kv {

inline constexpr int lzxOk = 0;
inline constexpr int lzxBadParameter = 1;  // window bits outside 15..21, no buffers
inline constexpr int lzxNotPrepared = 2;   // Decompress before a successful Prepare
inline constexpr int lzxDataError = 3;     // the stream is damaged or too short

inline constexpr std::uint32_t lzxFrameSize = 32768;

class TLzxDecoder {
public:
    virtual ~TLzxDecoder() = default;

    // Prepares for a window of 2 to the power WindowBits bytes (15 to 21); the state
    // is reset every ResetIntervalFrames frames of 32 KB (0: only at the start).
    // Answers lzxOk or lzxBadParameter.
    virtual int Prepare(int WindowBits, std::uint32_t ResetIntervalFrames);

    // Decodes the whole stream Source[0, SourceLength) from its first byte and writes
    // the first DestinationLength bytes of the section to Destination. Decoding stops
    // at DestinationLength even where the stream's last block declares more. Never
    // writes at or beyond Destination + DestinationLength (the callers' buffers carry
    // 1024 spare bytes beyond it all the same). Answers lzxOk when all
    // DestinationLength bytes were decoded, else an error code; after an error the
    // destination holds no usable section.
    virtual int Decompress(const std::uint8_t* Source, std::uint8_t* Destination, std::uint32_t SourceLength,
                           std::uint32_t DestinationLength);

    // Decodes the section from frame FirstFrame on, where the state resets (0 or a
    // multiple of the reset interval): Source[0, SourceLength) is the stream from that
    // frame's first byte, and Destination receives the DestinationLength bytes of the
    // section that begin at FirstFrame * 32 KB. Resets met on the way are taken as in
    // Decompress; E8 translation counts from the start of the section. A match that
    // reaches back before the first frame is a data error. Answers as Decompress, and
    // lzxBadParameter for a FirstFrame where the state does not reset.
    // Once prepared, the decoder keeps no state between calls: several threads may
    // call this at once.
    virtual int DecompressFrames(std::uint32_t FirstFrame, const std::uint8_t* Source, std::uint8_t* Destination,
                                 std::uint32_t SourceLength, std::uint32_t DestinationLength);

private:
    int windowBits_ = 0;
    std::uint32_t resetInterval_ = 0;
};

}  // namespace kv
