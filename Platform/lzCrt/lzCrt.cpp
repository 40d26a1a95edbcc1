/*
 * Decodes a compressed section into the caller's buffer and reports the outcome as one of the lzx
 * result codes. TLzxDecoder keeps only the prepared window and reset interval; each decoding call
 * that has output to produce builds its own Decoder, whose Run walks the output frame by frame.
 * Run reads a block header when the last block is used up, then copies stored bytes or decodes
 * literals and matches through Huffman codes fed by the BitReader. Code lengths and the three
 * recent match offsets carry over from block to block until a reset clears them. E8 translation
 * comes last, once all the output exists, because matches must copy the bytes as they were before
 * it.
 */
#include "lzCrt/lzCrt.h"

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace kv {

namespace {

constexpr int kMaxCodeLength = 16;
constexpr int kPretreeSymbols = 20;
constexpr int kLengthSymbols = 249;
constexpr int kAlignedSymbols = 8;
constexpr int kLiterals = 256;
constexpr int kMaxPositionSlots = 50;
constexpr int kMaxMainSymbols = kLiterals + 8 * kMaxPositionSlots;
// Frames past this count are never E8-translated (the translation covers the first
// 1 GiB of output only).
constexpr std::uint32_t kE8FrameLimit = 32768;

enum BlockType : int { blockVerbatim = 1, blockAligned = 2, blockUncompressed = 3 };

// Extra bits and base of each position slot.
struct SlotTables {
    std::array<std::uint8_t, kMaxPositionSlots> extra{};
    std::array<std::uint32_t, kMaxPositionSlots> base{};
    constexpr SlotTables() {
        std::uint32_t b = 0;
        for (int i = 0; i < kMaxPositionSlots; ++i) {
            int e = i < 4 ? 0 : (i - 2) / 2;
            if (e > 17) e = 17;
            extra[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(e);
            base[static_cast<std::size_t>(i)] = b;
            b += 1u << e;
        }
    }
};
constexpr SlotTables kSlots;

// The count is the number of slots whose spans together cover the window: with 15 bits, the 30
// slots end just before 32768. A result of 0 marks an unsupported window size, which Prepare
// relies on to refuse it.
int PositionSlots(int windowBits) {
    switch (windowBits) {
        case 15: return 30;
        case 16: return 32;
        case 17: return 34;
        case 18: return 36;
        case 19: return 38;
        case 20: return 42;
        case 21: return 50;
        default: return 0;
    }
}

// Reads the stream as 16-bit little-endian words, each word's bits from the most
// significant one. Past the end of the input it reads zero bits, and Overrun tells
// whether any of those were consumed.
class BitReader {
public:
    BitReader(const std::uint8_t* data, std::size_t length) : data_(data), length_(length) {}

    // Tops the buffer up to at least 49 bits, enough for the longest Peek. pos_ moves on even when
    // the input has ended, so that Overrun can compare what was consumed with what exists.
    void Refill() {
        while (bits_ <= 48) {
            std::uint64_t w = 0;
            if (pos_ + 1 < length_)
                w = static_cast<std::uint64_t>(data_[pos_]) | (static_cast<std::uint64_t>(data_[pos_ + 1]) << 8);
            else if (pos_ < length_)
                w = data_[pos_];
            pos_ += 2;
            // The held bits sit at the top of buf_, so the new word goes directly below them. With
            // 40 bits held it is shifted left by 8; the loop limit of 48 keeps that shift from
            // going negative.
            buf_ |= w << (48 - bits_);
            bits_ += 16;
        }
    }
    // n from 1 to 32; Refill must have run since at least n bits were taken.
    std::uint32_t Peek(int n) const { return static_cast<std::uint32_t>(buf_ >> (64 - n)); }
    void Consume(int n) {
        buf_ <<= n;
        bits_ -= n;
    }
    std::uint32_t Read(int n) {
        // Position slots without extra bits do ask for 0 bits, and Peek(0) would shift a 64-bit
        // value by 64, which is undefined.
        if (n == 0) return 0;
        if (bits_ < n) Refill();
        std::uint32_t v = Peek(n);
        Consume(n);
        return v;
    }
    int Available() const { return bits_; }

    // Drops the bits up to the next 16-bit boundary.
    void Align() { Consume(bits_ & 15); }
    // Leaves bit mode for bytes: drops the bits up to the next 16-bit boundary (the
    // whole next word when already on one) and answers the byte position after them.
    std::size_t EnterBytes() {
        int partial = bits_ & 15;
        if (partial != 0) {
            Consume(partial);
        } else {
            if (bits_ < 16) Refill();
            Consume(16);
        }
        // Refill may have read ahead, so the whole bytes still buffered are given back. After a
        // 1-bit stream header and a 27-bit block header, 36 bits remain with pos_ at 8; dropping 4
        // leaves 32, and the byte position is 8 - 4 = 4.
        std::size_t at = pos_ - static_cast<std::size_t>(bits_ / 8);
        RestartAt(at);
        return at;
    }
    // Discards whatever is buffered; the next Read or Decode refills from the new byte position.
    void RestartAt(std::size_t at) {
        pos_ = at;
        buf_ = 0;
        bits_ = 0;
    }
    bool Overrun() const { return pos_ * 8 - static_cast<std::size_t>(bits_) > length_ * 8; }

private:
    const std::uint8_t* data_;
    std::size_t length_;
    std::size_t pos_ = 0;
    std::uint64_t buf_ = 0;
    int bits_ = 0;
};

// A canonical Huffman code (shorter codes first, within one length the lower symbols
// first), decoded through a table of TableBits bits and, for longer codes, a walk over
// the code lengths.
template <int MaxSymbols, int TableBits>
class HuffmanCode {
public:
    static constexpr std::uint32_t kInvalid = 0xFFFFFFFFu;
    static constexpr std::uint32_t kLong = 0xFFFFFFFEu;

    // False for lengths that over-subscribe the code. An all-zero code is valid but
    // decodes nothing; holes of an incomplete code fail when they are met.
    bool Build(const std::uint8_t* lengths, int symbols) {
        std::array<int, kMaxCodeLength + 1> count{};
        for (int i = 0; i < symbols; ++i) ++count[lengths[i]];
        // Symbols without a code must not take part in the code numbering below, which starts from
        // count[0].
        count[0] = 0;
        int left = 1;
        for (int len = 1; len <= kMaxCodeLength; ++len) {
            // left is the number of codes of this length still free. Lengths 1, 2, 2 give 1, then
            // 0, a full code; a third length of 2 would give -1 and is refused, which also keeps
            // the table writes below in range.
            left = (left << 1) - count[static_cast<std::size_t>(len)];
            if (left < 0) return false;
        }
        table_.fill(kInvalid);
        std::array<std::uint32_t, kMaxCodeLength + 2> next{};
        std::uint32_t code = 0;
        int index = 0;
        for (int len = 1; len <= kMaxCodeLength; ++len) {
            // The first code of a length follows the last code of the length before, with one bit
            // appended. For lengths 1, 2, 2 the codes are 0, then 10 and 11 in binary.
            code = (code + static_cast<std::uint32_t>(count[static_cast<std::size_t>(len - 1)])) << 1;
            next[static_cast<std::size_t>(len)] = code;
            first_[static_cast<std::size_t>(len)] = code;
            offset_[static_cast<std::size_t>(len)] = index;
            count_[static_cast<std::size_t>(len)] = count[static_cast<std::size_t>(len)];
            index += count[static_cast<std::size_t>(len)];
        }
        std::array<int, kMaxCodeLength + 1> filled{};
        for (int s = 0; s < symbols; ++s) {
            int len = lengths[s];
            if (len == 0) continue;
            std::uint32_t c = next[static_cast<std::size_t>(len)]++;
            sorted_[static_cast<std::size_t>(offset_[static_cast<std::size_t>(len)] + filled[static_cast<std::size_t>(len)]++)] =
                static_cast<std::uint16_t>(s);
            // A short code fills each table slot that begins with its bits, so one lookup resolves
            // it whatever bits follow. In an 8-bit table a 1-bit code 0 takes slots 0 to 127, and
            // a 2-bit code 10 takes slots 128 to 191.
            if (len <= TableBits) {
                std::uint32_t from = c << (TableBits - len);
                std::uint32_t n = 1u << (TableBits - len);
                // The symbol is stored above the low 8 bits, which hold the length. Such entries
                // stay far below kLong, so Decode can tell them from the two markers with one
                // comparison.
                std::uint32_t entry = (static_cast<std::uint32_t>(s) << 8) | static_cast<std::uint32_t>(len);
                for (std::uint32_t i = 0; i < n; ++i) table_[from + i] = entry;
            } else {
                // Longer codes that share their first TableBits bits share this slot, which only
                // sends Decode to the length walk.
                table_[c >> (len - TableBits)] = kLong;
            }
        }
        return true;
    }

    // The next symbol, or -1 for a code that the lengths do not assign.
    int Decode(BitReader& in) const {
        // Both the table lookup and the walk may peek up to 16 bits, so they must be there before
        // either starts.
        if (in.Available() < kMaxCodeLength) in.Refill();
        std::uint32_t e = table_[in.Peek(TableBits)];
        if (e < kLong) {
            in.Consume(static_cast<int>(e & 0xFF));
            return static_cast<int>(e >> 8);
        }
        if (e == kInvalid) return -1;
        for (int len = TableBits + 1; len <= kMaxCodeLength; ++len) {
            // The subtraction is unsigned: a value below the first code of this length wraps to a
            // huge number and fails the count test, so one comparison checks both ends of the
            // range.
            std::uint32_t c = in.Peek(len) - first_[static_cast<std::size_t>(len)];
            if (c < static_cast<std::uint32_t>(count_[static_cast<std::size_t>(len)])) {
                in.Consume(len);
                return sorted_[static_cast<std::size_t>(offset_[static_cast<std::size_t>(len)]) + c];
            }
        }
        return -1;
    }

private:
    std::array<std::uint32_t, 1u << TableBits> table_{};
    std::array<std::uint32_t, kMaxCodeLength + 1> first_{};
    std::array<int, kMaxCodeLength + 1> offset_{};
    std::array<int, kMaxCodeLength + 1> count_{};
    // Symbols in order of their codes; offset_ gives the place where the symbols of each length
    // begin.
    std::array<std::uint16_t, MaxSymbols> sorted_{};
};

// One stretch of frames with the same translation size. It lasts until the firstFrame of the next
// entry, or to the frame limit for the last one.
struct E8Span {
    std::uint32_t firstFrame;
    std::uint32_t translationSize;  // 0: no translation from firstFrame on
};

class Decoder {
public:
    Decoder(int windowBits, std::uint32_t resetInterval, std::uint32_t firstFrame, const std::uint8_t* src,
            std::uint32_t srcLen, std::uint8_t* dst, std::uint32_t dstLen)
        : windowSize_(1u << windowBits),
          mainSymbols_(kLiterals + 8 * PositionSlots(windowBits)),
          resetInterval_(resetInterval),
          firstFrame_(firstFrame),
          src_(src),
          srcLen_(srcLen),
          dst_(dst),
          dstLen_(dstLen),
          in_(src, srcLen) {}

    // Frames count from the start of the section; output positions from the start of
    // the first frame decoded.
    bool Run() {
        std::uint32_t frame = firstFrame_;
        while (out_ < dstLen_) {
            if (frame == firstFrame_ || (resetInterval_ != 0 && frame % resetInterval_ == 0)) {
                if (blockRemaining_ > 0) return false;  // a block may not run across a reset
                ResetState();
                if (!ReadHeader(frame)) return false;
            }
            std::uint64_t frameEnd = static_cast<std::uint64_t>(frame - firstFrame_) * lzxFrameSize + lzxFrameSize;
            std::uint32_t end = frameEnd < dstLen_ ? static_cast<std::uint32_t>(frameEnd) : dstLen_;
            // A match may carry out_ a little past end. As a match has at most 257 bytes, far less
            // than a frame, the next frame still starts with output to produce unless dstLen_ was
            // reached.
            while (out_ < end) {
                if (blockRemaining_ <= 0 && !ReadBlockHeader()) return false;
                bool ok = blockType_ == blockUncompressed ? CopyStored(end) : DecodeTokens(end);
                if (!ok) return false;
            }
            if (blockType_ != blockUncompressed || blockRemaining_ <= 0) in_.Align();
            // The bit reader supplies zeros after the input ends instead of failing, so a
            // truncated stream may decode for a while and is detected here, once per frame.
            if (in_.Overrun() || rawOverrun_) return false;
            ++frame;
        }
        TranslateE8();
        return true;
    }

private:
    // The code lengths must go back to 0 because the next block sends its lengths as deltas to
    // them. Any overshoot left by the last match is dropped too. out_ and the E8 spans belong to
    // the whole run and stay.
    void ResetState() {
        r0_ = r1_ = r2_ = 1;
        mainLengths_.fill(0);
        lengthLengths_.fill(0);
        blockRemaining_ = 0;
        blockType_ = 0;
    }

    bool ReadHeader(std::uint32_t frame) {
        std::uint32_t size = 0;
        if (in_.Read(1) != 0) {
            // The 32-bit size comes as two 16-bit reads, high half first.
            std::uint32_t hi = in_.Read(16);
            size = (hi << 16) | in_.Read(16);
        }
        // A span is recorded only when the size changes, and a leading size of 0 needs none. Sizes
        // 0, 5000, 5000, 0 at successive resets give two entries: one that starts translation and
        // one that ends it.
        if (e8_.empty() ? size != 0 : e8_.back().translationSize != size) e8_.push_back({frame, size});
        return true;
    }

    bool ReadBlockHeader() {
        int type = static_cast<int>(in_.Read(3));
        std::uint32_t size = in_.Read(24);
        if (size == 0) return false;
        // blockRemaining_ is 0 or negative here. If the last match ran 5 bytes past its block and
        // this one declares 100, 95 bytes are left to decode; a block too small to cover the
        // overshoot is refused.
        std::int64_t remaining = blockRemaining_ + static_cast<std::int64_t>(size);
        if (remaining <= 0) return false;
        // The aligned lengths stand in the stream before the main code lengths, so they have to be
        // read first.
        if (type == blockAligned) {
            std::array<std::uint8_t, kAlignedSymbols> lengths{};
            for (auto& l : lengths) l = static_cast<std::uint8_t>(in_.Read(3));
            if (!aligned_.Build(lengths.data(), kAlignedSymbols)) return false;
        }
        switch (type) {
            case blockAligned:
            case blockVerbatim:
                // The literal part and the match part of the main code each come with their own
                // pretree, hence two calls on one array. The lengths stay in the member arrays as
                // the base for the next block's deltas.
                if (!ReadLengths(mainLengths_.data(), 0, kLiterals) ||
                    !ReadLengths(mainLengths_.data(), kLiterals, mainSymbols_) ||
                    !main_.Build(mainLengths_.data(), mainSymbols_) ||
                    !ReadLengths(lengthLengths_.data(), 0, kLengthSymbols) ||
                    !length_.Build(lengthLengths_.data(), kLengthSymbols))
                    return false;
                break;
            case blockUncompressed: {
                // A stored block continues in whole bytes: three 32-bit little-endian recent
                // offsets, then the data. These replace the offsets held so far, while the code
                // lengths are left alone for a later compressed block.
                std::size_t at = in_.EnterBytes();
                if (at > srcLen_ || srcLen_ - at < 12) return false;
                r0_ = ReadU32(at);
                r1_ = ReadU32(at + 4);
                r2_ = ReadU32(at + 8);
                raw_ = at + 12;
                break;
            }
            default:
                return false;
        }
        blockType_ = type;
        blockSize_ = size;
        blockRemaining_ = remaining;
        return true;
    }

    std::uint32_t ReadU32(std::size_t at) const {
        return static_cast<std::uint32_t>(src_[at]) | (static_cast<std::uint32_t>(src_[at + 1]) << 8) |
               (static_cast<std::uint32_t>(src_[at + 2]) << 16) | (static_cast<std::uint32_t>(src_[at + 3]) << 24);
    }

    // Code lengths of symbols [first, last) as deltas to their previous lengths,
    // through a pretree read first.
    bool ReadLengths(std::uint8_t* lengths, int first, int last) {
        std::array<std::uint8_t, kPretreeSymbols> pre{};
        for (auto& l : pre) l = static_cast<std::uint8_t>(in_.Read(4));
        if (!pretree_.Build(pre.data(), kPretreeSymbols)) return false;
        int x = first;
        while (x < last) {
            int z = pretree_.Decode(in_);
            if (z < 0) return false;
            int run = 1;
            int value = 0;
            if (z == 17) {
                run = static_cast<int>(in_.Read(4)) + 4;
            } else if (z == 18) {
                run = static_cast<int>(in_.Read(5)) + 20;
            } else if (z == 19) {
                run = static_cast<int>(in_.Read(1)) + 4;
                int d = pretree_.Decode(in_);
                if (d < 0 || d > 16) return false;
                // The delta is taken from the old length at the start of the run only, and the
                // result is written to the whole run.
                value = (lengths[x] + 17 - d) % 17;
            } else {
                // Subtraction modulo 17 keeps the result within 0 to 16: an old length of 8 with
                // symbol 2 gives 6, and an old length of 3 with symbol 5 gives 15.
                value = (lengths[x] + 17 - z) % 17;
            }
            // A run that goes past the range is cut, which keeps the memset inside this part of
            // the array.
            if (run > last - x) run = last - x;
            std::memset(lengths + x, value, static_cast<std::size_t>(run));
            x += run;
        }
        return true;
    }

    // Copies up to the end of the frame or the block, whichever comes first. raw_ keeps the place
    // in the input, so a block that spans frames goes on from there in the next call. Needs out_
    // below end and blockRemaining_ above 0.
    bool CopyStored(std::uint32_t end) {
        std::uint64_t want = static_cast<std::uint64_t>(blockRemaining_);
        if (want > end - out_) want = end - out_;
        std::uint32_t n = static_cast<std::uint32_t>(want);
        if (raw_ > srcLen_ || srcLen_ - raw_ < n) {
            rawOverrun_ = true;
            return false;
        }
        std::memcpy(dst_ + out_, src_ + raw_, n);
        raw_ += n;
        out_ += n;
        blockRemaining_ -= n;
        if (blockRemaining_ == 0) {
            if (blockSize_ & 1) ++raw_;  // stored blocks of odd size carry one pad byte
            // Only now does the bit reader take over again, at the byte after the block and its
            // pad, ready for the next block header.
            in_.RestartAt(raw_);
        }
        return true;
    }

    // Decodes literals and matches until the block or the frame is used up. False means an
    // unassigned code or an impossible match offset.
    bool DecodeTokens(std::uint32_t end) {
        const bool aligned = blockType_ == blockAligned;
        while (blockRemaining_ > 0 && out_ < end) {
            int sym = main_.Decode(in_);
            if (sym < 0) return false;
            if (sym < kLiterals) {
                dst_[out_++] = static_cast<std::uint8_t>(sym);
                --blockRemaining_;
                continue;
            }
            // A match symbol combines the position slot with a 3-bit length part. Symbol 299
            // leaves 43: length part 3, so 5 bytes, and slot 5 with base 6 and 1 extra bit. If
            // that bit is 1, the offset is 6 + 1 - 2 = 5.
            sym -= kLiterals;
            std::uint32_t len = static_cast<std::uint32_t>(sym & 7);
            // Length parts 0 to 6 stand for 2 to 8 bytes. A part of 7 adds a symbol from the
            // length code, reaching 9 to 257 bytes.
            if (len == 7) {
                int extra = length_.Decode(in_);
                if (extra < 0) return false;
                len += static_cast<std::uint32_t>(extra);
            }
            len += 2;
            int slot = sym >> 3;
            std::uint32_t offset;
            if (slot == 0) {
                offset = r0_;
            } else if (slot == 1) {
                offset = r1_;
                r1_ = r0_;
                r0_ = offset;
            } else if (slot == 2) {
                offset = r2_;
                r2_ = r0_;
                r0_ = offset;
            } else {
                int extra = kSlots.extra[static_cast<std::size_t>(slot)];
                std::uint32_t footer;
                // In aligned blocks the low 3 bits of the footer come from the aligned code and
                // only the bits above them are read plainly. For slot 10, with base 32 and 4 extra
                // bits, a plain bit of 1 and symbol 5 give 8 + 5 = 13 and an offset of 43.
                if (aligned && extra >= 3) {
                    footer = in_.Read(extra - 3) << 3;
                    int a = aligned_.Decode(in_);
                    if (a < 0) return false;
                    footer += static_cast<std::uint32_t>(a);
                } else {
                    footer = in_.Read(extra);
                }
                // Slots 0 to 2 are taken by the recent offsets, so new offsets are stored 2
                // higher; slot 3 gives 3 - 2 = 1, the smallest one.
                offset = kSlots.base[static_cast<std::size_t>(slot)] + footer - 2;
                r2_ = r1_;
                r1_ = r0_;
                r0_ = offset;
            }
            // An offset of 0 can come from the values a stored block loads. out_ counts from the
            // first decoded frame, so the second test keeps the copy from reading before dst_.
            if (offset == 0 || offset > out_ || offset > windowSize_) return false;
            std::uint32_t n = len;
            if (n > dstLen_ - out_) n = dstLen_ - out_;
            std::uint8_t* to = dst_ + out_;
            const std::uint8_t* from = to - offset;
            if (offset >= n) {
                std::memcpy(to, from, n);
            } else {
                // Source and destination overlap, and the copy must run forward byte by byte so
                // that it reads what it has just written. Offset 2 after "ab" with 5 bytes gives
                // "ababa"; memcpy does not allow overlap.
                for (std::uint32_t i = 0; i < n; ++i) to[i] = from[i];
            }
            out_ += n;
            // The full length is charged even when the copy was cut at dstLen_, and this is how
            // the count can drop below 0.
            blockRemaining_ -= len;
        }
        return true;
    }

    // E8 translation is undone frame by frame on the finished output: each frame's
    // translation depends only on its own decoded bytes and its position.
    void TranslateE8() {
        for (std::size_t i = 0; i < e8_.size(); ++i) {
            std::uint32_t size = e8_[i].translationSize;
            if (size == 0) continue;
            std::uint64_t lastFrame = i + 1 < e8_.size() ? e8_[i + 1].firstFrame : kE8FrameLimit;
            if (lastFrame > kE8FrameLimit) lastFrame = kE8FrameLimit;
            for (std::uint64_t f = e8_[i].firstFrame; f < lastFrame; ++f) {
                std::uint64_t start = (f - firstFrame_) * lzxFrameSize;
                // Spans are in frame order, so once one frame starts past the output, all later
                // ones do too.
                if (start >= dstLen_) return;
                std::uint64_t frameLen = dstLen_ - start < lzxFrameSize ? dstLen_ - start : lzxFrameSize;
                if (frameLen <= 10) continue;
                TranslateFrame(dst_ + start, static_cast<std::uint32_t>(frameLen),
                               static_cast<std::int64_t>(f * lzxFrameSize), static_cast<std::int64_t>(size));
            }
        }
    }

    // Turns the absolute target after each 0xE8 byte back into a relative one, in place.
    // frameOffset is the frame's position in the whole section, not in dst_. The last 10 bytes of
    // a frame are not examined as opcodes.
    static void TranslateFrame(std::uint8_t* p, std::uint32_t len, std::int64_t frameOffset, std::int64_t size) {
        for (std::uint32_t i = 0; i + 10 < len; ++i) {
            if (p[i] != 0xE8) continue;
            std::int64_t cur = frameOffset + i;
            std::int32_t value = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[i + 1]) |
                                                           (static_cast<std::uint32_t>(p[i + 2]) << 8) |
                                                           (static_cast<std::uint32_t>(p[i + 3]) << 16) |
                                                           (static_cast<std::uint32_t>(p[i + 4]) << 24));
            if (value >= -cur && value < size) {
                // With cur 1000 and size 100000, a stored value of 5000 becomes 4000, and -300
                // becomes 99700. Values outside -cur to size - 1 are left as they are.
                std::int64_t target = value >= 0 ? value - cur : value + size;
                std::uint32_t t = static_cast<std::uint32_t>(target);
                p[i + 1] = static_cast<std::uint8_t>(t);
                p[i + 2] = static_cast<std::uint8_t>(t >> 8);
                p[i + 3] = static_cast<std::uint8_t>(t >> 16);
                p[i + 4] = static_cast<std::uint8_t>(t >> 24);
            }
            // Together with the loop's own step this passes over the operand, so a 0xE8 byte
            // inside it is not taken for another call, whether or not the value was changed.
            i += 4;
        }
    }

    const std::uint32_t windowSize_;
    const int mainSymbols_;
    const std::uint32_t resetInterval_;
    const std::uint32_t firstFrame_;
    const std::uint8_t* src_;
    const std::uint32_t srcLen_;
    std::uint8_t* dst_;
    const std::uint32_t dstLen_;
    BitReader in_;
    // Bytes written so far, which is also how far back a match may reach within the window.
    std::uint32_t out_ = 0;

    std::uint32_t r0_ = 1, r1_ = 1, r2_ = 1;
    int blockType_ = 0;
    std::uint32_t blockSize_ = 0;
    // Bytes the current block still declares; below 0 when its last match ran past
    // its end, which the next block's size pays back.
    std::int64_t blockRemaining_ = 0;
    // Position in src_ of the next stored byte; it has meaning only while a stored block is
    // current.
    std::size_t raw_ = 0;
    bool rawOverrun_ = false;

    std::array<std::uint8_t, kMaxMainSymbols> mainLengths_{};
    std::array<std::uint8_t, kLengthSymbols> lengthLengths_{};
    HuffmanCode<kMaxMainSymbols, 12> main_;
    HuffmanCode<kLengthSymbols, 10> length_;
    HuffmanCode<kAlignedSymbols, 7> aligned_;
    HuffmanCode<kPretreeSymbols, 8> pretree_;
    std::vector<E8Span> e8_;
};

}  // namespace

int TLzxDecoder::Prepare(int WindowBits, std::uint32_t ResetIntervalFrames) {
    if (PositionSlots(WindowBits) == 0) {
        // A failed Prepare also cancels an earlier successful one, so decoding answers
        // lzxNotPrepared until a valid window is given.
        windowBits_ = 0;
        return lzxBadParameter;
    }
    windowBits_ = WindowBits;
    resetInterval_ = ResetIntervalFrames;
    return lzxOk;
}

int TLzxDecoder::Decompress(const std::uint8_t* Source, std::uint8_t* Destination, std::uint32_t SourceLength,
                            std::uint32_t DestinationLength) {
    // The qualified name bypasses virtual dispatch: a derived class that overrides
    // DecompressFrames does not change Decompress.
    return TLzxDecoder::DecompressFrames(0, Source, Destination, SourceLength, DestinationLength);
}

int TLzxDecoder::DecompressFrames(std::uint32_t FirstFrame, const std::uint8_t* Source, std::uint8_t* Destination,
                                  std::uint32_t SourceLength, std::uint32_t DestinationLength) {
    if (windowBits_ == 0) return lzxNotPrepared;
    if (FirstFrame != 0 && (resetInterval_ == 0 || FirstFrame % resetInterval_ != 0)) return lzxBadParameter;
    // The frame numbers of the output must stay countable.
    if ((static_cast<std::uint64_t>(DestinationLength) + lzxFrameSize - 1) / lzxFrameSize >
        std::uint64_t{0xFFFFFFFFu} - FirstFrame)
        return lzxBadParameter;
    // Tested before the pointers, so an empty request succeeds even with null buffers.
    if (DestinationLength == 0) return lzxOk;
    if (Source == nullptr || Destination == nullptr) return lzxBadParameter;
    // The decoder lives on the heap, which keeps its roughly 22 KB of lookup tables off the stack.
    // A new one for each call means that no stream state passes from one call to the next.
    auto decoder = std::make_unique<Decoder>(windowBits_, resetInterval_, FirstFrame, Source, SourceLength,
                                             Destination, DestinationLength);
    return decoder->Run() ? lzxOk : lzxDataError;
}

}  // namespace kv
