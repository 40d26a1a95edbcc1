// The platform's read-only file stream: a file opened for reading with a position that
// Seek moves and Read advances. Readers of help files keep one open while they read.
#pragma once

#include <cstdint>
#include <filesystem>

#include "Sys/kvSysUtils.h"

namespace kv {

// Errors of file streams; EFOpenError is raised when a file cannot be opened.
KV_DECLARE_EXCEPTION(EFileStreamError, EStreamError);
KV_DECLARE_EXCEPTION(EFOpenError, EFileStreamError);

// Open modes: the access in the low bits, the sharing wish in 0x10-0x40. This system
// only ever reads through a file stream; the sharing wish has no counterpart on Linux
// and is kept only as given.
inline constexpr std::uint16_t fmOpenRead = 0x0000;
inline constexpr std::uint16_t fmShareExclusive = 0x0010;
inline constexpr std::uint16_t fmShareDenyWrite = 0x0020;
inline constexpr std::uint16_t fmShareDenyNone = 0x0040;

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TFileStream {
public:
    // Opens FileName for reading; raises EFOpenError when it cannot be opened (a folder
    // is refused too). Any access other than fmOpenRead is refused.
    TFileStream(const std::filesystem::path& FileName, std::uint16_t Mode);
    virtual ~TFileStream();
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    const std::filesystem::path& FileName() const { return fileName_; }
    std::uint16_t Mode() const { return mode_; }

    // The file's size when it was opened.
    std::int64_t Size() const { return size_; }
    std::int64_t Position() const { return position_; }
    // Moves the position and answers it. A position before the start is refused with
    // EStreamError; one beyond the end is allowed (reads there answer 0 bytes).
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin = TSeekOrigin::soBeginning);

    // Reads up to Count bytes at the position, advances it, and answers how many bytes
    // were read: fewer than Count only at the end of the file.
    std::size_t Read(void* Buffer, std::size_t Count);
    // Reads exactly Count bytes or raises EReadError ("Stream read error").
    void ReadBuffer(void* Buffer, std::size_t Count);

private:
    std::filesystem::path fileName_;
    std::uint16_t mode_;
    int fd_ = -1;
    std::int64_t size_ = 0;
    std::int64_t position_ = 0;
};

}  // namespace kv
