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

#include "Sys/kvByteCursor.h"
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

// A short read raises EReadError.
struct TByteReaderPolicy {
    [[noreturn]] static void OutOfData(const char*) { throw EReadError("Stream read error"); }
};
using TByteReader = TByteCursor<TByteReaderPolicy>;

}  // namespace kv
