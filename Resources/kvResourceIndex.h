// A table of named byte items and the lookups behind the five calls of kvResources.h.
// The library answers from the table that the build embeds into it; tests put a table
// of their own behind the same calls.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::res {

struct TkvResourceItem {
    std::string_view Name;
    const unsigned char* Data;
    std::uint32_t Size;
};

struct TkvThemePartList {
    std::string_view ThemeId;
    const char* Parts;  // the part names, each followed by CR LF; null-terminated
};

struct TkvResourceTable {
    std::span<const TkvResourceItem> Items;
    std::span<const TkvResourceItem> ThemeParts;
    std::span<const TkvThemePartList> Themes;
};

// The table embedded into kvResources.so (generated at build time).
const TkvResourceTable& EmbeddedResources();

// Names are looked up without regard to ASCII case, "\" read as "/", as resource names
// of a module are.
class TkvResourceIndex {
public:
    explicit TkvResourceIndex(const TkvResourceTable& table);

    // An item by name. A name that is a path (a data file asked for by its full local
    // path) also matches the item named like its last component.
    const TkvResourceItem* FindItem(std::string_view name) const;
    // A theme part by its name: theme id, "/", part name.
    const TkvResourceItem* FindThemePart(std::string_view name) const;
    // The part list of a theme; null when the theme is not held.
    const char* ThemeParts(std::string_view themeId) const;

private:
    struct Key {
        std::string folded;
        const TkvResourceItem* item;
    };
    static std::vector<Key> SortedKeys(std::span<const TkvResourceItem> items);
    static const TkvResourceItem* Find(const std::vector<Key>& keys, std::string_view name);

    std::vector<Key> items_;
    std::vector<Key> themeParts_;
    std::vector<TkvThemePartList> themes_;
};

// The five calls over a given index; the library's exports forward to these.
bool GetResource(const TkvResourceIndex& index, const char* name, const void** data, std::int32_t* size) noexcept;
bool GetThemePart(const TkvResourceIndex& index, const char* name, const void** data, std::int32_t* size) noexcept;
void FreeItem(const void** data) noexcept;
const char* GetThemeParts(const TkvResourceIndex& index, const char* themeId) noexcept;

}  // namespace kv::res
