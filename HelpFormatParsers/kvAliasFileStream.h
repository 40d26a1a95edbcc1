// The readers' file stream: TAliasFileStream, the read-only stream that every reader
// opens on its help file, and TkvReaderStream, a reader's one stream with its use
// count and its lock, open only while some read is under way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "Sys/kvFileStream.h"

namespace kv {

// The mapping step that every help-file name passes before it is opened: the name
// unchanged.
std::filesystem::path MapFileName(const std::filesystem::path& FileName);

class TAliasFileStream final : public TFileStream {
public:
    TAliasFileStream(const std::filesystem::path& FileName, std::uint16_t Mode)
        : TFileStream(MapFileName(FileName), Mode) {}
};

// One reader's file stream. The first Acquire opens it on the file name, each Acquire
// counts, and the Release that brings the count back to 0 closes it; nested uses (a
// reader that calls another of its readers while it holds the stream) share the one
// open stream. Acquire and Release run under the reader's lock, which the holding
// thread may take again; a whole sequence of seeks and reads runs under it through
// TkvStreamUse, so that no two threads share the position.
class TkvReaderStream {
public:
    explicit TkvReaderStream(std::uint16_t Mode) : mode_(Mode) {}
    TkvReaderStream(const TkvReaderStream&) = delete;
    TkvReaderStream& operator=(const TkvReaderStream&) = delete;

    // The file that the next first Acquire opens.
    void SetFileName(const std::filesystem::path& FileName);
    std::filesystem::path FileName();

    // Raises the platform's open error (EFOpenError) when the file cannot be opened;
    // the count is then unchanged.
    TAliasFileStream& Acquire();
    void Release();

    std::int32_t UseCount();
    // The open stream, or none while the count is 0.
    TAliasFileStream* Stream();

    std::recursive_mutex& Lock() { return lock_; }

private:
    std::recursive_mutex lock_;
    std::uint16_t mode_;
    std::filesystem::path fileName_;
    std::unique_ptr<TAliasFileStream> stream_;
    std::int32_t useCount_ = 0;
};

// One use of a reader's stream: takes the reader's lock and acquires the stream, and
// releases both, in the reverse order, on every way out.
class TkvStreamUse {
public:
    explicit TkvStreamUse(TkvReaderStream& Owner) : owner_(Owner), lock_(Owner.Lock()), stream_(Owner.Acquire()) {}
    ~TkvStreamUse() { owner_.Release(); }
    TkvStreamUse(const TkvStreamUse&) = delete;
    TkvStreamUse& operator=(const TkvStreamUse&) = delete;

    TAliasFileStream& operator*() const { return stream_; }
    TAliasFileStream* operator->() const { return &stream_; }

private:
    TkvReaderStream& owner_;
    std::lock_guard<std::recursive_mutex> lock_;
    TAliasFileStream& stream_;
};

}  // namespace kv
