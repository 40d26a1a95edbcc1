// The five calls of the resource library kvResources.so. Both web extensions link it;
// names are null-terminated 8-bit strings.
//
// kvGetResource hands out the bytes of a named item (page templates, images,
// transformation documents, default data files); kvGetThemePart those of one part of a
// built-in theme, named by the theme id, "/" and the part's file name. What they hand
// out stays valid until the matching free call, which clears the caller's pointer.
// kvGetThemeParts answers the part names of a theme, one per line, as text that the
// library owns (the caller copies it and never frees it), or null for no parts.
#pragma once

#include <cstdint>

#define KV_RESOURCES_API __attribute__((visibility("default")))

extern "C" {

KV_RESOURCES_API bool kvGetResource(const char* Name, const void** Data, std::int32_t* Size) noexcept;
KV_RESOURCES_API void kvFreeResource(const void** Data) noexcept;
KV_RESOURCES_API bool kvGetThemePart(const char* Name, const void** Data, std::int32_t* Size) noexcept;
KV_RESOURCES_API void kvFreeThemePart(const void** Data) noexcept;
KV_RESOURCES_API const char* kvGetThemeParts(const char* ThemeId) noexcept;
}
