#include "Sys/kvSysUtils.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kv {

void AssertionFailed(const char* message, const char* file, int line) {
    const char* base = std::strrchr(file, '/');
    throw EAssertionFailed(Format("%s (%s, line %d)", message && *message ? message : "Assertion failure",
                                  base ? base + 1 : file, line));
}

std::string Format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<std::size_t>(n));
        std::vsnprintf(out.data(), out.size() + 1, fmt, args);
    }
    va_end(args);
    return out;
}

}  // namespace kv
