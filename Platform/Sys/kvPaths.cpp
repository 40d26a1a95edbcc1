#include "Sys/kvPaths.h"

#include "Text/kvText.h"

namespace kv {

std::filesystem::path NativePath(std::u16string_view fileName) {
    std::string utf8 = WideToUtf8(fileName);
    for (char& c : utf8)
        if (c == '\\') c = '/';
    return std::filesystem::path(utf8);
}

}  // namespace kv
