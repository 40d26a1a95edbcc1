// Bodies the test extension generates and the digest it reports, shared with the tests
// that check them.
#pragma once

#include <cstdint>
#include <string>

namespace kvtest {

// Position i holds 'a' + (i * 7 + i / 4096) % 26.
inline std::string Pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return s;
}

inline std::uint32_t Fnv1a(const std::string& s) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h;
}

}  // namespace kvtest
