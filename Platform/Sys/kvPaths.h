// File names that cross the help-format engine's boundary are wide strings and may be
// written with "\" (values stored on other systems). NativePath turns them into a
// file-system path: UTF-8, either separator read as "/".
#pragma once

#include <filesystem>
#include <string_view>

namespace kv {

std::filesystem::path NativePath(std::u16string_view fileName);

// Help files name the files they link or merge without regard to case, while the
// file system here tells case apart. The file named Name in Folder: Folder / Name when
// it exists, otherwise the entry of Folder whose name equals Name without regard to
// case (the first in byte order when several do). Folders are never answered. Empty
// when there is no such file, or when Name is not a plain file name (empty, "." or
// "..", or holding "/", "\" or a NUL), so that a name never leads out of Folder.
std::filesystem::path FindFileInFolder(const std::filesystem::path& Folder, std::u16string_view Name);

}  // namespace kv
