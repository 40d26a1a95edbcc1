#include "kvAliasFileStream.h"

namespace kv {

std::filesystem::path MapFileName(const std::filesystem::path& FileName) { return FileName; }

void TkvReaderStream::SetFileName(const std::filesystem::path& FileName) {
    std::lock_guard guard(lock_);
    fileName_ = FileName;
}

std::filesystem::path TkvReaderStream::FileName() {
    std::lock_guard guard(lock_);
    return fileName_;
}

TAliasFileStream& TkvReaderStream::Acquire() {
    std::lock_guard guard(lock_);
    if (!stream_) {
        KV_ASSERT(useCount_ == 0, "stream use count without a stream");
        stream_ = std::make_unique<TAliasFileStream>(fileName_, mode_);
    }
    ++useCount_;
    return *stream_;
}

void TkvReaderStream::Release() {
    std::lock_guard guard(lock_);
    if (useCount_ <= 1) {
        KV_ASSERT(useCount_ == 1, "stream released more often than acquired");
        stream_.reset();
    }
    --useCount_;
}

std::int32_t TkvReaderStream::UseCount() {
    std::lock_guard guard(lock_);
    return useCount_;
}

TAliasFileStream* TkvReaderStream::Stream() {
    std::lock_guard guard(lock_);
    return stream_.get();
}

}  // namespace kv
