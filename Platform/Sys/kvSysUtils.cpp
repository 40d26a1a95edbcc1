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

std::int32_t StrToIntDef(std::string_view s, std::int32_t Default) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int base = 10;
    if (i < s.size() && s[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    } else if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
        base = 16;
        ++i;
    }
    if (i == s.size()) return Default;
    std::int64_t value = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        int digit = c >= '0' && c <= '9' ? c - '0'
                    : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                         : -1;
        if (digit < 0) return Default;
        value = value * base + digit;
        // A hexadecimal value may fill all 32 bits; a decimal one must fit the type.
        if (value > (base == 16 ? 0xFFFFFFFFll : 0x80000000ll)) return Default;
    }
    if (base == 16 && !negative) return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return Default;
    return static_cast<std::int32_t>(value);
}

}  // namespace kv
