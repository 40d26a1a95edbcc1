// File names that cross the help-format engine's boundary are wide strings and may be
// written with "\" (values stored on other systems). NativePath turns them into a
// file-system path: UTF-8, either separator read as "/".
#pragma once

#include <filesystem>
#include <string_view>

namespace kv {

std::filesystem::path NativePath(std::u16string_view fileName);

}  // namespace kv
