// The binding of kvCore's one export. kvShell.so links kvCore.so, so the dynamic loader
// binds GetHelpFormatManager when kvShell is loaded, and kvShell does not load without
// kvCore.
#pragma once

#include "kvFormatIntf.h"  // declares GetHelpFormatManager and HelpFormatManager()
