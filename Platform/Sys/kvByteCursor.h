// The checked byte cursor: a view of bytes already in memory and a position in it,
// through which every structure read from a file is decoded. Every read is checked
// against the end of the view; a read that would leave it raises the error of the
// reader that uses the cursor and moves nothing. Numbers are little-endian.
//
// The error comes from a policy: a type with
//     [[noreturn]] static void OutOfData(const char* What);
// so that each reader raises its own documented exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kv {

template <class TPolicy>
class TByteCursor {
public:
    TByteCursor() = default;
    explicit TByteCursor(std::string_view Data, std::size_t Position = 0) : data_(Data) { Seek(Position); }

    std::string_view Data() const noexcept { return data_; }
    std::size_t Position() const noexcept { return pos_; }
    std::size_t Size() const noexcept { return data_.size(); }
    std::size_t Remaining() const noexcept { return data_.size() - pos_; }
    bool AtEnd() const noexcept { return pos_ == data_.size(); }

    void Seek(std::size_t Position) {
        if (Position > data_.size()) TPolicy::OutOfData("a position lies outside its data");
        pos_ = Position;
    }
    void Skip(std::size_t Count) {
        Need(Count);
        pos_ += Count;
    }

    std::uint8_t PeekU8() const {
        Need(1);
        return static_cast<std::uint8_t>(Byte(pos_));
    }
    std::uint8_t ReadU8() {
        Need(1);
        return static_cast<std::uint8_t>(Byte(pos_++));
    }
    std::uint16_t ReadU16() { return static_cast<std::uint16_t>(ReadLE(2)); }
    std::uint32_t ReadU32() { return static_cast<std::uint32_t>(ReadLE(4)); }
    std::uint64_t ReadU64() { return ReadLE(8); }
    std::int16_t ReadI16() { return static_cast<std::int16_t>(ReadU16()); }
    std::int32_t ReadI32() { return static_cast<std::int32_t>(ReadU32()); }

    // The next Count bytes, as a view into the data.
    std::string_view ReadBytes(std::size_t Count) {
        Need(Count);
        std::string_view v = data_.substr(pos_, Count);
        pos_ += Count;
        return v;
    }
    // The next Size bytes, copied to Out.
    void ReadBytes(void* Out, std::size_t Size) {
        std::string_view v = ReadBytes(Size);
        if (Size) std::memcpy(Out, v.data(), Size);
    }

    // A NUL-terminated string of at most Max bytes, the NUL included: answers the bytes
    // before the NUL and moves past the NUL. Without a NUL within Max bytes it answers
    // and passes those Max bytes. The string must end inside the data.
    std::string_view ReadCString(std::size_t Max) {
        std::size_t span = Max < Remaining() ? Max : Remaining();
        std::string_view window = data_.substr(pos_, span);
        std::size_t nul = window.find('\0');
        if (nul != std::string_view::npos) {
            pos_ += nul + 1;
            return window.substr(0, nul);
        }
        if (span < Max) TPolicy::OutOfData("a string runs past the end of its data");
        pos_ += span;
        return window;
    }

    // ENCINT: 7 bits a byte, the most significant group first, the top bit set on every
    // byte but the last; at most 5 bytes, kept in 32 bits.
    std::uint32_t ReadEncInt() {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 5; ++i) {
            Need(i + 1);
            std::uint32_t b = Byte(pos_ + i);
            v = (v << 7) | (b & 0x7Fu);
            if ((b & 0x80u) == 0) {
                pos_ += i + 1;
                return v;
            }
        }
        TPolicy::OutOfData("an encoded number is longer than 5 bytes");
    }

private:
    void Need(std::size_t Count) const {
        if (Count > data_.size() - pos_) TPolicy::OutOfData("its data ends too early");
    }
    std::uint32_t Byte(std::size_t At) const noexcept { return static_cast<unsigned char>(data_[At]); }
    std::uint64_t ReadLE(std::size_t Count) {
        Need(Count);
        std::uint64_t v = 0;
        for (std::size_t i = Count; i-- > 0;) v = (v << 8) | Byte(pos_ + i);
        pos_ += Count;
        return v;
    }

    std::string_view data_;
    std::size_t pos_ = 0;
};

}  // namespace kv
