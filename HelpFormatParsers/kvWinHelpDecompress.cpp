#include "kvWinHelpDecompress.h"

#include <algorithm>
#include <cstring>

namespace kv {

namespace {

// The run-length state of the calling thread: 0 = the next byte is a control byte;
// bit 7 set = the count of literal bytes still to come; below 0x80 = the repeat count
// for the next byte.
thread_local std::uint8_t tRunLengthState = 0;

constexpr std::size_t kRingSize = 4096;
constexpr std::size_t kRingMask = kRingSize - 1;

struct CopyOut {
    TkvDecompressTarget& Target;
    int operator()(std::uint8_t Byte) noexcept { return Target.Put(Byte); }
};

struct RunLengthOut {
    std::uint8_t& State;
    TkvDecompressTarget& Target;
    int operator()(std::uint8_t Byte) noexcept { return RunLengthStep(State, Target, Byte); }
};

// LZ77 with copied output: the output itself serves as the ring, since every byte
// that enters the ring is also written out. Positions before the start read as zero.
std::size_t Lz77Copy(std::string_view Source, std::span<char> Destination) {
    const auto* src = reinterpret_cast<const unsigned char*>(Source.data());
    const std::size_t n = Source.size();
    char* out = Destination.data();
    const std::size_t cap = Destination.size();
    if (cap == 0) return 0;
    std::size_t i = 0, pos = 0;
    unsigned flags = 0, mask = 0;
    while (i < n) {
        if (mask == 0) {
            flags = src[i++];
            mask = 1;
            // Eight literals in a row: copied at once.
            if (flags == 0 && n - i >= 8 && cap - pos >= 8) {
                std::memcpy(out + pos, src + i, 8);
                i += 8;
                pos += 8;
                mask = 0;
            }
            continue;
        }
        if (flags & mask) {
            if (n - i < 2) break;
            const unsigned code = src[i] | (static_cast<unsigned>(src[i + 1]) << 8);
            i += 2;
            std::size_t length = (code >> 12) + 3;
            const std::size_t distance = (code & 0x0FFF) + 1;
            if (distance >= 8 && distance <= pos && cap - pos >= 24) {
                // Room for whole 8-byte pieces; each reads only bytes written before it.
                for (std::size_t k = 0; k < length; k += 8) std::memcpy(out + pos + k, out + pos + k - distance, 8);
                pos += length;
                mask = (mask << 1) & 0xFF;
                continue;
            }
            const bool last = length >= cap - pos;
            if (last) length = cap - pos;
            std::size_t k = 0;
            // Ring positions before the start of the output have not been written: zeros.
            for (; k < length && k + pos < distance; ++k) out[pos + k] = 0;
            const std::size_t from = pos + k - distance;
            if (k < length) {
                if (distance >= length) {
                    std::memcpy(out + pos + k, out + from, length - k);
                } else {
                    // The copy overlaps the bytes it produces: one byte at a time.
                    for (std::size_t j = 0; k + j < length; ++j) out[pos + k + j] = out[from + j];
                }
            }
            pos += length;
            if (last) break;
        } else {
            if (pos == cap) break;
            out[pos++] = static_cast<char>(src[i++]);
        }
        mask = (mask << 1) & 0xFF;
    }
    return pos;
}

// LZ77 through an output step: the ring keeps the bytes that LZ77 produces, and each
// goes through the step.
template <class Step>
void Lz77Ring(std::string_view Source, TkvDecompressTarget& Target, Step step) {
    std::uint8_t ring[kRingSize] = {};
    const auto* src = reinterpret_cast<const unsigned char*>(Source.data());
    const std::size_t n = Source.size();
    std::size_t i = 0, pos = 0;
    unsigned flags = 0, mask = 0;
    while (i < n) {
        if (mask == 0) {
            flags = src[i++];
            mask = 1;
            continue;
        }
        if (flags & mask) {
            if (n - i < 2) break;
            const unsigned code = src[i] | (static_cast<unsigned>(src[i + 1]) << 8);
            i += 2;
            const unsigned length = (code >> 12) + 3;
            std::size_t from = pos - ((code & 0x0FFF) + 1);
            for (unsigned k = 0; k < length; ++k) {
                const std::uint8_t b = ring[from++ & kRingMask];
                ring[pos++ & kRingMask] = b;
                step(b);
            }
        } else {
            const std::uint8_t b = src[i++];
            ring[pos++ & kRingMask] = b;
            step(b);
        }
        if (Target.Full()) return;
        mask = (mask << 1) & 0xFF;
    }
}

// Run-length decoding of the source bytes themselves: the same steps as RunLengthStep,
// with each group of literals copied at once.
void RunLengthPlain(std::uint8_t& State, std::string_view Source, TkvDecompressTarget& Target) {
    std::size_t i = 0;
    while (i < Source.size() && !Target.Full()) {
        if ((State & 0x7F) == 0) {
            State = static_cast<std::uint8_t>(Source[i++]);
        } else if (State & 0x80) {
            const std::size_t n = std::min({std::size_t{State & 0x7Fu}, Source.size() - i, Target.Room()});
            Target.Append(Source.substr(i, n));
            i += n;
            State = static_cast<std::uint8_t>(State - n);
        } else {
            const int count = State;
            State = 0;
            Target.Fill(static_cast<std::uint8_t>(Source[i++]), count);
        }
    }
}

}  // namespace

int TkvDecompressTarget::Fill(std::uint8_t Byte, int Count) noexcept {
    if (Count <= 0) return 0;
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(Count), Room());
    std::memset(out_.data() + pos_, Byte, n);
    pos_ += n;
    return static_cast<int>(n);
}

void TkvDecompressTarget::Append(std::string_view Bytes) noexcept {
    const std::size_t n = std::min(Bytes.size(), Room());
    if (n) std::memcpy(out_.data() + pos_, Bytes.data(), n);
    pos_ += n;
}

int CopyStep(TkvDecompressTarget& Destination, std::uint8_t Byte) noexcept { return Destination.Put(Byte); }

int RunLengthStep(std::uint8_t& State, TkvDecompressTarget& Destination, std::uint8_t Byte) noexcept {
    if ((State & 0x7F) == 0) {
        State = Byte;
        return 0;
    }
    if (State & 0x80) {
        --State;
        return Destination.Put(Byte);
    }
    const int count = State;
    State = 0;
    return Destination.Fill(Byte, count);
}

int RunLengthStep(TkvDecompressTarget& Destination, std::uint8_t Byte) noexcept {
    return RunLengthStep(tRunLengthState, Destination, Byte);
}

std::size_t Decompress(std::uint8_t Method, std::string_view Source, std::span<char> Destination) {
    const bool lz77 = (Method & kvMethodLZ77) != 0;
    if (!(Method & kvMethodRunLength)) {
        if (lz77) return Lz77Copy(Source, Destination);
        const std::size_t n = std::min(Source.size(), Destination.size());
        if (n) std::memcpy(Destination.data(), Source.data(), n);
        return n;
    }
    std::uint8_t& state = tRunLengthState;
    state = 0;
    TkvDecompressTarget target(Destination);
    if (lz77) {
        Lz77Ring(Source, target, RunLengthOut{state, target});
    } else {
        RunLengthPlain(state, Source, target);
    }
    return target.Written();
}

std::int32_t ScanUnsignedShort(TkvWinHelpCursor& Cursor) {
    if (Cursor.PeekU8() & 1) return Cursor.ReadU16() >> 1;
    return Cursor.ReadU8() >> 1;
}

std::int32_t ScanSignedShort(TkvWinHelpCursor& Cursor) {
    if (Cursor.PeekU8() & 1) return (Cursor.ReadU16() >> 1) - 16384;
    return (Cursor.ReadU8() >> 1) - 64;
}

std::int32_t ScanUnsignedLong(TkvWinHelpCursor& Cursor) {
    if (Cursor.PeekU8() & 1) return static_cast<std::int32_t>(Cursor.ReadU32() >> 1);
    return Cursor.ReadU16() >> 1;
}

std::int32_t ScanSignedLong(TkvWinHelpCursor& Cursor) {
    if (Cursor.PeekU8() & 1) return static_cast<std::int32_t>(Cursor.ReadU32() >> 1) - 0x40000000;
    return (Cursor.ReadU16() >> 1) - 16384;
}

void SplitAtBlanks(const WideString& Text, std::vector<AnsiString>& List) {
    List.clear();
    const AnsiString text = WideToAnsi(Text);
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t blank = rest.find(' ');
        if (blank == std::string_view::npos) {
            List.emplace_back(rest);
            break;
        }
        List.emplace_back(rest.substr(0, blank));
        rest.remove_prefix(blank + 1);
    }
}

AnsiString RGBToHex(const std::uint8_t (&Color)[3]) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    AnsiString text(6, '0');
    for (int i = 0; i < 3; ++i) {
        text[2 * i] = kDigits[Color[i] >> 4];
        text[2 * i + 1] = kDigits[Color[i] & 0x0F];
    }
    return text;
}

AnsiString ColorToHex(std::int32_t Color) {
    const auto c = static_cast<std::uint32_t>(Color);
    const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(c & 0xFF), static_cast<std::uint8_t>((c >> 8) & 0xFF),
                                   static_cast<std::uint8_t>((c >> 16) & 0xFF)};
    return RGBToHex(bytes);
}

}  // namespace kv
