/*
 * Passes damage reports from the cursor and B-tree checks to RaiseDamagedHelpData.
 */
#include "kvWinHelpCursor.h"

#include "kvDamagedFile.h"

namespace kv {

void RaiseWinHelpDamaged(const char* What) { RaiseDamagedHelpData(What); }

}  // namespace kv
