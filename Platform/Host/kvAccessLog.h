// The access log of kvhost: one line per request on stdout, in the common log format
// followed by the time the request took:
//   127.0.0.1 - - [06/Nov/2024:08:49:37 +0000] "GET /kvShell.dll/ HTTP/1.1" 200 5120 3ms
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace kv::host {

class TAccessLog {
public:
    explicit TAccessLog(bool enabled) : enabled_(enabled) {}

    // requestLine: the method, target and version as received ("-" when the request
    // could not be read); bytes outside printable ASCII and the double quote are
    // written as "\xNN".
    void Write(const std::string& remote, std::string_view requestLine, int status, std::uint64_t bytes,
               std::chrono::steady_clock::duration took);

    static std::string Escape(std::string_view text);

private:
    bool enabled_;
    std::mutex mutex_;
};

}  // namespace kv::host
