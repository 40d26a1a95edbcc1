#include "RokUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Sys/kvFileStream.h"

namespace kv::RokUtils {

namespace {

// A file descriptor closed on every path.
class TFd {
public:
    explicit TFd(int fd) : fd_(fd) {}
    ~TFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return fd_; }
    // Closes now and answers whether the close succeeded (a failing close of a written
    // file means its data may be lost).
    bool Close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

bool CopyBytes(int from, int to) {
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
    }
}

}  // namespace

std::string MakeAnchor(std::string_view href, std::string_view text) {
    return "<a href=\"" + std::string(href) + "\">" + std::string(text) + "</a>";
}

bool IsBlank(std::string_view s) {
    for (unsigned char c : s)
        if (c > ' ') return false;
    return true;
}

int CopyFileTo(const std::filesystem::path& source, const std::filesystem::path& target, bool keepDate) {
    std::error_code ec;
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
    TFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.Get() < 0)
        throw EFOpenError("Cannot open file \"" + source.string() + "\". " + std::strerror(errno));
    TFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.Get() < 0) return 2;
    if (!CopyBytes(in.Get(), out.Get())) return 1;
    if (!out.Close()) return 1;
    if (keepDate) {
        auto time = std::filesystem::last_write_time(source, ec);
        if (!ec) std::filesystem::last_write_time(target, time, ec);
        if (ec) return 1;
    }
    return 0;
}

}  // namespace kv::RokUtils
