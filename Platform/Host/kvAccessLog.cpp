#include "Host/kvAccessLog.h"

#include <cstdio>
#include <ctime>

namespace kv::host {

std::string TAccessLog::Escape(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

void TAccessLog::Write(const std::string& remote, std::string_view requestLine, int status, std::uint64_t bytes,
                       std::chrono::steady_clock::duration took) {
    if (!enabled_) return;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char when[64];
    std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S +0000", &tm);
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    std::string line = requestLine.empty() || requestLine == "-" ? std::string("-") : Escape(requestLine);
    std::lock_guard lock(mutex_);
    std::fprintf(stdout, "%s - - [%s] \"%s\" %d %llu %lldms\n", remote.c_str(), when, line.c_str(), status,
                 static_cast<unsigned long long>(bytes), ms);
    std::fflush(stdout);
}

}  // namespace kv::host
