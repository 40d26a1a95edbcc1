#include "Sys/kvFileStream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {

TFileStream::TFileStream(const std::filesystem::path& FileName, std::uint16_t Mode)
    : fileName_(FileName), mode_(Mode) {
    if ((Mode & 0x000F) != fmOpenRead)
        throw EFOpenError(Format("Cannot open file \"%s\". The stream is read-only.", FileName.c_str()));
    fd_ = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        int err = errno;
        throw EFOpenError(Format("Cannot open file \"%s\". %s", FileName.c_str(), std::strerror(err)));
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw EFOpenError(Format("Cannot open file \"%s\". Not a file.", FileName.c_str()));
    }
    size_ = static_cast<std::int64_t>(st.st_size);
}

TFileStream::~TFileStream() {
    if (fd_ >= 0) ::close(fd_);
}

std::int64_t TFileStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
    std::int64_t base = 0;
    switch (Origin) {
        case TSeekOrigin::soBeginning: base = 0; break;
        case TSeekOrigin::soCurrent: base = position_; break;
        case TSeekOrigin::soEnd: base = size_; break;
    }
    std::int64_t target = 0;
    if (__builtin_add_overflow(base, Offset, &target) || target < 0) throw EStreamError("Invalid stream position");
    position_ = target;
    return position_;
}

std::size_t TFileStream::Read(void* Buffer, std::size_t Count) {
    auto* out = static_cast<char*>(Buffer);
    std::size_t done = 0;
    while (done < Count) {
        ssize_t n = ::pread(fd_, out + done, Count - done, static_cast<off_t>(position_));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw EReadError(Format("Stream read error. %s", std::strerror(errno)));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
        position_ += n;
    }
    return done;
}

void TFileStream::ReadBuffer(void* Buffer, std::size_t Count) {
    if (Read(Buffer, Count) != Count) throw EReadError("Stream read error");
}

}  // namespace kv
