#include "kvWinHelpCursor.h"

namespace kv {

void RaiseWinHelpDamaged(const char* What) {
    throw EParseFileError(Format("Error: The help file is damaged: %s.", What));
}

}  // namespace kv
