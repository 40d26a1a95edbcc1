#include "kvFormatWinHelpCnt.h"

#include "kvAliasFileStream.h"
#include "kvFormatWinHelp.h"

namespace kv {

ComPtr<IHelpTopicTree> CreateContentsTree(TkvWinHelpParser&, const std::filesystem::path& ContentsPath) {
    TAliasFileStream contents(ContentsPath, fmOpenRead | fmShareDenyWrite);
    // The lines of the contents file are not read into a tree yet: the help file has
    // no contents tree.
    return {};
}

}  // namespace kv
