// The kinds of link that the help-format engine builds and parses.
#pragma once

#include <cstdint>

namespace kv {

enum class TkvLinkKind : std::uint8_t {
    lkUnknown = 0,  // not a link, or an unknown kind name
    lkTopic = 1,    // "__kvTopics"
    lkMacro = 2,    // "ExeMacro"
    lkSearch = 3,   // "__kvSearch"
};

inline constexpr const char* kLinkKindTopics = "__kvTopics";
inline constexpr const char* kLinkKindMacro = "ExeMacro";
inline constexpr const char* kLinkKindSearch = "__kvSearch";

}  // namespace kv
