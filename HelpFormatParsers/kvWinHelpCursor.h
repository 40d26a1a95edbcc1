// The checked byte cursor through which every WinHelp structure is read: a view of
// bytes already in memory and a position in it. Every read is checked against the end
// of the view; a read that would leave it raises EParseFileError and moves nothing.
// Numbers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kvFormatIntf.h"

namespace kv {

// Raises the damaged-data error of the WinHelp reader.
[[noreturn]] void RaiseWinHelpDamaged(const char* What);

class TkvWinHelpCursor {
public:
    TkvWinHelpCursor() = default;
    explicit TkvWinHelpCursor(std::string_view Data, std::size_t Position = 0) : data_(Data) { Seek(Position); }

    std::string_view Data() const noexcept { return data_; }
    std::size_t Position() const noexcept { return pos_; }
    std::size_t Size() const noexcept { return data_.size(); }
    std::size_t Remaining() const noexcept { return data_.size() - pos_; }
    bool AtEnd() const noexcept { return pos_ == data_.size(); }

    void Seek(std::size_t Position) {
        if (Position > data_.size()) RaiseWinHelpDamaged("a position lies outside its data");
        pos_ = Position;
    }
    void Skip(std::size_t Count) {
        Need(Count);
        pos_ += Count;
    }

    std::uint8_t PeekU8() const {
        Need(1);
        return Byte(pos_);
    }
    std::uint8_t ReadU8() {
        Need(1);
        return Byte(pos_++);
    }
    std::uint16_t ReadU16() {
        Need(2);
        std::uint16_t v = static_cast<std::uint16_t>(Byte(pos_) | (Byte(pos_ + 1) << 8));
        pos_ += 2;
        return v;
    }
    std::uint32_t ReadU32() {
        Need(4);
        std::uint32_t v = static_cast<std::uint32_t>(Byte(pos_)) | (static_cast<std::uint32_t>(Byte(pos_ + 1)) << 8) |
                          (static_cast<std::uint32_t>(Byte(pos_ + 2)) << 16) |
                          (static_cast<std::uint32_t>(Byte(pos_ + 3)) << 24);
        pos_ += 4;
        return v;
    }
    std::int16_t ReadI16() { return static_cast<std::int16_t>(ReadU16()); }
    std::int32_t ReadI32() { return static_cast<std::int32_t>(ReadU32()); }

    // The next Count bytes, as a view into the data.
    std::string_view ReadBytes(std::size_t Count) {
        Need(Count);
        std::string_view v = data_.substr(pos_, Count);
        pos_ += Count;
        return v;
    }

    // A NUL-terminated string of at most Max bytes, the NUL included: answers the bytes
    // before the NUL and moves past the NUL. Without a NUL within Max bytes it answers
    // and passes those Max bytes. The string must end inside the data.
    std::string_view ReadCString(std::size_t Max);

private:
    void Need(std::size_t Count) const {
        if (Count > data_.size() - pos_) RaiseWinHelpDamaged("its data ends too early");
    }
    std::uint32_t Byte(std::size_t At) const noexcept { return static_cast<unsigned char>(data_[At]); }

    std::string_view data_;
    std::size_t pos_ = 0;
};

}  // namespace kv
