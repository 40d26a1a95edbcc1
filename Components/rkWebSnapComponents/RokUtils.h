// Small routines of the page components: an anchor, a blank test, a file copy.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kv::RokUtils {

// <a href="HREF">Text</a>, both written as they are: callers pass fixed page texts.
std::string MakeAnchor(std::string_view href, std::string_view text);
// True when nothing but blanks and control characters is left after trimming.
bool IsBlank(std::string_view s);

// Copies Source to Target (Target's folders made, an existing Target replaced), with
// Source's modification time when KeepDate. Answers 0 when every byte reached Target
// and it was closed without error, 1 when the copy failed (a partial Target may stay),
// 2 when Target could not be made. A Source that cannot be opened raises EFOpenError.
int CopyFileTo(const std::filesystem::path& source, const std::filesystem::path& target, bool keepDate);

}  // namespace kv::RokUtils
