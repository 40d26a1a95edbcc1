// The exports of kvResources.so over the table that the build embeds into it.
#include "kvResources.h"

#include "kvResourceIndex.h"

namespace {

const kv::res::TkvResourceIndex& Index() {
    static const kv::res::TkvResourceIndex index(kv::res::EmbeddedResources());
    return index;
}

}  // namespace

extern "C" {

bool kvGetResource(const char* Name, const void** Data, std::int32_t* Size) noexcept {
    return kv::res::GetResource(Index(), Name, Data, Size);
}

void kvFreeResource(const void** Data) noexcept { kv::res::FreeItem(Data); }

bool kvGetThemePart(const char* Name, const void** Data, std::int32_t* Size) noexcept {
    return kv::res::GetThemePart(Index(), Name, Data, Size);
}

void kvFreeThemePart(const void** Data) noexcept { kv::res::FreeItem(Data); }

const char* kvGetThemeParts(const char* ThemeId) noexcept { return kv::res::GetThemeParts(Index(), ThemeId); }
}
