/*
 * Collects a request body and offers it as one contiguous view, from memory or from a mapped file.
 * ReadUploadBody feeds blocks to Append, which opens the spool file once the threshold would be
 * passed; from then on memory_ is only a write buffer that FlushSpool empties. An open fd_ marks
 * the spooled state. Finish has to run before View, because a spooled body has no mapping until
 * then.
 */
#include "kvUploadBody.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "Web/kvWebContent.h"
#include "Web/kvWebExceptions.h"
#include "Web/kvWebRequest.h"
#include "kvCommon.h"

namespace kv {

namespace {

constexpr std::size_t kReadSize = 4096;
constexpr std::size_t kSpoolWriteSize = 256u << 10;  // bytes gathered before one write

[[noreturn]] void SpoolFailed(const char* what) {
    throw EFCreateError(Format("Cannot %s the spool file of the upload: %s", what, std::strerror(errno)));
}

}  // namespace

// Mapping and descriptor each keep the unlinked file alive, so its disk space is freed only when
// both are gone.
TUploadBody::~TUploadBody() {
    if (map_) ::munmap(const_cast<char*>(map_), mapSize_);
    if (fd_ >= 0) ::close(fd_);
}

std::string_view TUploadBody::View() const {
    if (Spooled()) return {map_, mapSize_};
    return memory_;
}

void TUploadBody::StartSpool(const TUploadBodyOptions& options) {
    std::error_code ec;
    // The error code is not looked at: a folder that could not be made shows when mkstemp fails
    // below.
    std::filesystem::create_directories(options.SpoolFolder, ec);
    std::filesystem::permissions(options.SpoolFolder, std::filesystem::perms::owner_all, ec);
    std::string name = (options.SpoolFolder / "upload-XXXXXX").string();
    // mkstemp writes the final name into the string, and unlink needs that name.
    fd_ = ::mkstemp(name.data());
    if (fd_ < 0) SpoolFailed("create");
    // Unlinked at once: the file lives as long as its descriptor, on every path.
    ::unlink(name.c_str());
}

void TUploadBody::FlushSpool() {
    const char* p = memory_.data();
    std::size_t left = memory_.size();
    while (left > 0) {
        // write may take fewer bytes than asked, so the loop goes on with the rest; an interrupted
        // call wrote nothing and is repeated.
        ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) SpoolFailed("write");
        p += n;
        left -= static_cast<std::size_t>(n);
        spooled_ += static_cast<std::uint64_t>(n);
    }
    memory_.clear();
}

void TUploadBody::Append(const char* bytes, std::size_t size, const TUploadBodyOptions& options) {
    // Tested before the bytes are added. With the default threshold of 1048576 and full blocks of
    // 4096, 256 blocks still fit in memory; the next one opens the file, and everything gathered
    // so far is written in order.
    if (!Spooled() && memory_.size() + size > options.SpoolThreshold) StartSpool(options);
    memory_.append(bytes, size);
    if (Spooled() && memory_.size() >= kSpoolWriteSize) FlushSpool();
}

void TUploadBody::Finish() {
    if (!Spooled()) return;
    FlushSpool();
    // Swapping with an empty string gives the heap memory back, which clear need not do.
    std::string().swap(memory_);
    mapSize_ = static_cast<std::size_t>(spooled_);
    // mmap refuses a length of 0; the view is then empty.
    if (mapSize_ == 0) return;
    void* map = ::mmap(nullptr, mapSize_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (map == MAP_FAILED) {
        mapSize_ = 0;
        SpoolFailed("map");
    }
    map_ = static_cast<const char*>(map);
}

std::unique_ptr<TUploadBody> ReadUploadBody(web::TWebRequest& request, std::uint64_t limit,
                                            const TUploadBodyOptions& options) {
    const bool known = request.ContentLengthKnown();
    const std::uint64_t declared = request.ContentLength();
    if (known && declared > limit) web::RefuseTooLarge(limit);
    auto body = std::make_unique<TUploadBody>();
    std::uint64_t total = 0;
    char buffer[kReadSize];
    while (!known || total < declared) {
        std::size_t want = kReadSize;
        if (known) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, declared - total));
        // Capping the result at want keeps total within the declared length and Append within the
        // buffer.
        std::size_t got = std::min(request.ReadClient(buffer, want), want);
        if (got == 0) break;
        // Tested before Append, so the body does not grow past the limit even for a moment.
        if (!known && total + got > limit) web::RefuseTooLarge(limit);
        body->Append(buffer, got, options);
        total += got;
    }
    if (known && total < declared)
        throw web::EWebRequestRefused(400, Format("The request body ended after %llu of its %llu bytes",
                                                  static_cast<unsigned long long>(total),
                                                  static_cast<unsigned long long>(declared)));
    body->Finish();
    return body;
}

}  // namespace kv
