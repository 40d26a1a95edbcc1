// kvCore's start-up and shut-down, run when the shared object is loaded and unloaded.
// Start-up creates the format manager and takes its link-syntax provider for the
// readers; shut-down runs the readers' own steps, lets go of the provider and of the
// manager (with every cached file), and frees the MIME table last.
#include "kvFormatManager.h"
#include "kvFormatUtils.h"
#include "kvLinkSyntax.h"

namespace kv {
namespace {

struct TkvCoreModule {
    TkvCoreModule() { LinkSyntaxStartUp(); }
    ~TkvCoreModule() {
        ReaderChainShutDown();
        LinkSyntaxShutDown();
        FormatManagerShutDown();
        FormatUtilsShutDown();
    }
};

const TkvCoreModule g_coreModule;

}  // namespace
}  // namespace kv
