// The contents tree of a WinHelp help file, read from the ".cnt" contents file beside
// it. Reading the contents file also links the help files that it names into the
// reader's set (TkvWinHelpParser::LinkHelpFile).
#pragma once

#include <filesystem>

#include "kvFormatIntf.h"

namespace kv {

class TkvWinHelpParser;

// The tree of the contents file ContentsPath of Reader; none when the file gives no
// tree. Raises EFOpenError when the contents file cannot be opened.
ComPtr<IHelpTopicTree> CreateContentsTree(TkvWinHelpParser& Reader, const std::filesystem::path& ContentsPath);

}  // namespace kv
