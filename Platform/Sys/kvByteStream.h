// Byte streams in memory with explicit little-endian numbers: TByteWriter appends to a
// byte string that it owns; TByteReader reads a view of bytes, every read checked
// against the end of the data (a short read raises EReadError and moves nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "Sys/kvSysUtils.h"

namespace kv {

class TByteWriter {
public:
    void WriteU32(std::uint32_t v) {
        const char b[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                           static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
        bytes_.append(b, 4);
    }
    void WriteI32(std::int32_t v) { WriteU32(static_cast<std::uint32_t>(v)); }
    void WriteBytes(const void* data, std::size_t size) {
        if (size) bytes_.append(static_cast<const char*>(data), size);
    }
    void Reserve(std::size_t size) { bytes_.reserve(size); }

    std::size_t Size() const noexcept { return bytes_.size(); }
    const std::string& Bytes() const noexcept { return bytes_; }
    std::string Take() noexcept { return std::exchange(bytes_, std::string()); }

private:
    std::string bytes_;
};

class TByteReader {
public:
    explicit TByteReader(std::string_view data) noexcept : data_(data) {}

    std::size_t Position() const noexcept { return pos_; }
    std::size_t Remaining() const noexcept { return data_.size() - pos_; }
    bool AtEnd() const noexcept { return pos_ == data_.size(); }

    std::uint32_t ReadU32() {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(Take(4).data());
        return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
               (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    }
    std::int32_t ReadI32() { return static_cast<std::int32_t>(ReadU32()); }
    void ReadBytes(void* out, std::size_t size) {
        std::string_view v = Take(size);
        if (size) std::memcpy(out, v.data(), size);
    }
    // The next size bytes, as a view into the data.
    std::string_view ReadView(std::size_t size) { return Take(size); }

private:
    std::string_view Take(std::size_t size) {
        if (size > Remaining()) throw EReadError("Stream read error");
        std::string_view v = data_.substr(pos_, size);
        pos_ += size;
        return v;
    }

    std::string_view data_;
    std::size_t pos_ = 0;
};

}  // namespace kv
