#include "Sys/kvPaths.h"

#include <system_error>

#include "Text/kvText.h"

namespace kv {

std::filesystem::path NativePath(std::u16string_view fileName) {
    std::string utf8 = WideToUtf8(fileName);
    for (char& c : utf8)
        if (c == '\\') c = '/';
    return std::filesystem::path(utf8);
}

namespace {

bool IsPlainFileName(std::u16string_view Name) {
    if (Name.empty() || Name == u"." || Name == u"..") return false;
    return Name.find_first_of(std::u16string_view(u"/\\\0", 3)) == std::u16string_view::npos;
}

bool IsFileEntry(const std::filesystem::directory_entry& Entry) {
    std::error_code ec;
    return Entry.exists(ec) && !Entry.is_directory(ec);
}

}  // namespace

std::filesystem::path FindFileInFolder(const std::filesystem::path& Folder, std::u16string_view Name) {
    if (!IsPlainFileName(Name)) return {};
    const std::string utf8 = WideToUtf8(Name);
    std::error_code ec;
    const std::filesystem::directory_entry exact(Folder / utf8, ec);
    if (!ec && IsFileEntry(exact)) return exact.path();

    std::filesystem::path found;
    std::filesystem::directory_iterator it(Folder.empty() ? std::filesystem::path(".") : Folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string candidate = it->path().filename().string();
        if (!WideSameText(Utf8ToWide(candidate), Name) || !IsFileEntry(*it)) continue;
        if (found.empty() || candidate < found.filename().string()) found = Folder / candidate;
    }
    return found;
}

}  // namespace kv
