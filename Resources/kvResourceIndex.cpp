#include "kvResourceIndex.h"

#include <algorithm>
#include <limits>

namespace kv::res {
namespace {

std::string Fold(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        else if (c == '\\') c = '/';
    }
    return folded;
}

std::string_view LastComponent(std::string_view name) {
    auto cut = name.find_last_of("/\\:");
    return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

bool HandOut(const TkvResourceItem* item, const void** data, std::int32_t* size) noexcept {
    if (!item || item->Size > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        *data = nullptr;
        *size = 0;
        return false;
    }
    *data = item->Data;
    *size = static_cast<std::int32_t>(item->Size);
    return true;
}

}  // namespace

std::vector<TkvResourceIndex::Key> TkvResourceIndex::SortedKeys(std::span<const TkvResourceItem> items) {
    std::vector<Key> keys;
    keys.reserve(items.size());
    for (const auto& item : items) keys.push_back(Key{Fold(item.Name), &item});
    // The first of two items whose names fold alike wins.
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.folded < b.folded; });
    return keys;
}

TkvResourceIndex::TkvResourceIndex(const TkvResourceTable& table)
    : items_(SortedKeys(table.Items)),
      themeParts_(SortedKeys(table.ThemeParts)),
      themes_(table.Themes.begin(), table.Themes.end()) {}

const TkvResourceItem* TkvResourceIndex::Find(const std::vector<Key>& keys, std::string_view name) {
    std::string folded = Fold(name);
    auto it = std::lower_bound(keys.begin(), keys.end(), folded,
                               [](const Key& key, const std::string& n) { return key.folded < n; });
    return it != keys.end() && it->folded == folded ? it->item : nullptr;
}

const TkvResourceItem* TkvResourceIndex::FindItem(std::string_view name) const {
    if (name.empty()) return nullptr;
    if (const auto* item = Find(items_, name)) return item;
    auto last = LastComponent(name);
    if (last.size() != name.size() && !last.empty()) return Find(items_, last);
    return nullptr;
}

const TkvResourceItem* TkvResourceIndex::FindThemePart(std::string_view name) const {
    return name.empty() ? nullptr : Find(themeParts_, name);
}

const char* TkvResourceIndex::ThemeParts(std::string_view themeId) const {
    for (const auto& theme : themes_)
        if (Fold(theme.ThemeId) == Fold(themeId)) return theme.Parts;
    return nullptr;
}

bool GetResource(const TkvResourceIndex& index, const char* name, const void** data, std::int32_t* size) noexcept {
    if (!data || !size) return false;
    try {
        return HandOut(name ? index.FindItem(name) : nullptr, data, size);
    } catch (...) {
        return HandOut(nullptr, data, size);
    }
}

bool GetThemePart(const TkvResourceIndex& index, const char* name, const void** data, std::int32_t* size) noexcept {
    if (!data || !size) return false;
    try {
        return HandOut(name ? index.FindThemePart(name) : nullptr, data, size);
    } catch (...) {
        return HandOut(nullptr, data, size);
    }
}

void FreeItem(const void** data) noexcept {
    // Items are read-only data of the library itself: nothing to release but the pointer.
    if (data) *data = nullptr;
}

const char* GetThemeParts(const TkvResourceIndex& index, const char* themeId) noexcept {
    try {
        return themeId ? index.ThemeParts(themeId) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace kv::res
