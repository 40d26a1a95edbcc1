// Writing a whole file at once: the bytes go to a temporary file in the target's folder,
// are flushed to the disk and only then take the target's name, so that a reader sees
// the old file or the whole new one, and a crash or a full disk leaves the old one.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace kv {

enum class TFileWriteMode {
    // The new file takes the place of a file of the name; a regular file that was there
    // passes its permission bits on.
    Replace,
    // A file of the name (of any kind, a dangling link too) is left as it is.
    NoReplace,
};

// Writes Bytes as the whole file File. A new file gets NewFileMode less the umask.
// Answers no error when the file was written; in NoReplace mode, EEXIST (as
// std::errc::file_exists) when a file of the name was there, which is then untouched;
// otherwise the system's error. The temporary file never outlives the call.
std::error_code WriteWholeFile(const std::filesystem::path& File, std::string_view Bytes, TFileWriteMode Mode,
                               unsigned NewFileMode = 0666);

}  // namespace kv
