#include "kvWinHelpCursor.h"

#include <algorithm>

namespace kv {

void RaiseWinHelpDamaged(const char* What) {
    throw EParseFileError(Format("Error: The help file is damaged: %s.", What));
}

std::string_view TkvWinHelpCursor::ReadCString(std::size_t Max) {
    std::size_t span = std::min(Max, Remaining());
    std::string_view window = data_.substr(pos_, span);
    std::size_t nul = window.find('\0');
    if (nul != std::string_view::npos) {
        pos_ += nul + 1;
        return window.substr(0, nul);
    }
    if (span < Max) RaiseWinHelpDamaged("a string runs past the end of its data");
    pos_ += span;
    return window;
}

}  // namespace kv
