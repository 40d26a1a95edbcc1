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

// Walks an LZ77 stream: a flag byte governs the next eight items, lowest bit first; a
// clear bit is a literal byte, a set bit a u16 code {length - 3 in the high 4 bits;
// distance - 1 in the low 12}. The sink takes the items and answers false when its
// output is full. A set bit with only one source byte left ends the stream.
template <class Sink>
void Lz77Walk(std::string_view Source, Sink& sink) {
    const auto* src = reinterpret_cast<const unsigned char*>(Source.data());
    const std::size_t n = Source.size();
    std::size_t i = 0;
    unsigned flags = 0, mask = 0;
    while (i < n) {
        if (mask == 0) {
            flags = src[i++];
            mask = 1;
            // Eight literals in a row, when the sink can take them at once.
            if (flags == 0 && n - i >= 8 && sink.Literals8(src + i)) {
                i += 8;
                mask = 0;
            }
            continue;
        }
        bool more;
        if (flags & mask) {
            if (n - i < 2) break;
            const unsigned code = src[i] | (static_cast<unsigned>(src[i + 1]) << 8);
            i += 2;
            more = sink.Reference((code & 0x0FFF) + 1, (code >> 12) + 3);
        } else {
            more = sink.Literal(src[i++]);
        }
        if (!more) break;
        mask = (mask << 1) & 0xFF;
    }
}

// LZ77 with copied output: the output itself serves as the ring, since every byte
// that enters the ring is also written out. Positions before the start read as zero.
class CopySink {
public:
    explicit CopySink(std::span<char> Destination) : out_(Destination.data()), cap_(Destination.size()) {}
    std::size_t Written() const { return pos_; }

    bool Literals8(const unsigned char* bytes) {
        if (cap_ - pos_ < 8) return false;
        std::memcpy(out_ + pos_, bytes, 8);
        pos_ += 8;
        return true;
    }
    bool Literal(std::uint8_t b) {
        if (pos_ == cap_) return false;
        out_[pos_++] = static_cast<char>(b);
        return true;
    }
    bool Reference(std::size_t distance, std::size_t length) {
        if (distance >= 8 && distance <= pos_ && cap_ - pos_ >= 24) {
            // Room for whole 8-byte pieces; each reads only bytes written before it.
            for (std::size_t k = 0; k < length; k += 8) std::memcpy(out_ + pos_ + k, out_ + pos_ + k - distance, 8);
            pos_ += length;
            return true;
        }
        const bool last = length >= cap_ - pos_;
        if (last) length = cap_ - pos_;
        std::size_t k = 0;
        // Ring positions before the start of the output have not been written: zeros.
        for (; k < length && k + pos_ < distance; ++k) out_[pos_ + k] = 0;
        // The copy may overlap the bytes it produces: one byte at a time.
        for (std::size_t from = pos_ + k - distance; k < length; ++k, ++from) out_[pos_ + k] = out_[from];
        pos_ += length;
        return !last;
    }

private:
    char* out_;
    std::size_t cap_;
    std::size_t pos_ = 0;
};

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

// LZ77 through the run-length step: the ring keeps the bytes that LZ77 produces, and
// they go through the run-length decoding in order, a stretch of the ring at a time
// (whenever the ring position wraps, and at the end).
class RunLengthSink {
public:
    RunLengthSink(std::uint8_t& State, TkvDecompressTarget& Target) : state_(State), target_(Target) {}

    bool Literals8(const unsigned char* bytes) {
        const std::size_t at = pos_ & kRingMask;
        if (target_.Full() || at + 8 > kRingSize) return false;
        std::memcpy(ring_ + at, bytes, 8);
        pos_ += 8;
        if ((pos_ & kRingMask) == 0) Flush();
        return true;
    }
    bool Literal(std::uint8_t b) {
        ring_[pos_++ & kRingMask] = b;
        return (pos_ & kRingMask) != 0 || Flush();
    }
    bool Reference(std::size_t distance, std::size_t length) {
        const std::size_t to = pos_ & kRingMask, from = (pos_ - distance) & kRingMask;
        if (distance >= length && to + length < kRingSize && from + length <= kRingSize) {
            // Neither stretch wraps. A source in the ring's previous lap may lie just
            // after the target; memmove then copies as byte by byte forward would.
            std::memmove(ring_ + to, ring_ + from, length);
            pos_ += length;
            return true;
        }
        for (std::size_t k = 0; k < length; ++k) {
            ring_[pos_ & kRingMask] = ring_[(pos_ - distance) & kRingMask];
            if ((++pos_ & kRingMask) == 0 && !Flush()) return false;
        }
        return true;
    }
    // Runs the bytes produced since the last flush through the run-length decoding;
    // false once the output is full.
    bool Flush() {
        const std::size_t at = flushed_ & kRingMask;
        const std::size_t count = pos_ - flushed_;
        RunLengthPlain(state_, std::string_view(reinterpret_cast<const char*>(ring_) + at, count), target_);
        flushed_ = pos_;
        return !target_.Full();
    }

private:
    std::uint8_t& state_;
    TkvDecompressTarget& target_;
    std::uint8_t ring_[kRingSize] = {};
    std::size_t pos_ = 0;
    std::size_t flushed_ = 0;
};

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
        if (lz77) {
            CopySink sink(Destination);
            Lz77Walk(Source, sink);
            return sink.Written();
        }
        const std::size_t n = std::min(Source.size(), Destination.size());
        if (n) std::memcpy(Destination.data(), Source.data(), n);
        return n;
    }
    std::uint8_t& state = tRunLengthState;
    state = 0;
    TkvDecompressTarget target(Destination);
    if (target.Full()) return 0;
    if (lz77) {
        RunLengthSink sink(state, target);
        Lz77Walk(Source, sink);
        sink.Flush();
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
