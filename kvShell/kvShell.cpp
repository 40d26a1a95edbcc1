// kvShell.so, the help-site web extension: its entry points, and the start-up and
// shut-down of its units in their order.
//
// Start-up: the heap's policy for large blocks, the exception watcher's hooks first, then the exception manager and its
// watcher, the default data folder, the configuration manager, the module's own
// resources and the registration of the page modules; last the web application makes
// its request thread pool. Shut-down, after the pool has stopped and the module sets
// are freed, undoes the steps in reverse order.
#include <malloc.h>

#include "Isapi/kvIsapiApp.h"
#include "kvCommon.h"
#include "kvConfigManager.h"
#include "kvException.h"
#include "kvFormatUtils.h"
#include "kvProductCommon.h"
#include "kvResourceIndex.h"
#include "kvShellContents.h"
#include "kvShellDataModule.h"
#include "kvShellIndex.h"
#include "kvShellMain.h"
#include "kvShellSearch.h"
#include "kvShellTopic.h"

namespace {

// Blocks of this size and more (search pages, large topics, the buffers they are built
// in) are mapped on their own and go back to the system when freed. By default the C
// library raises that threshold to the largest block freed so far, so that every
// request thread's arena would keep the peak of the largest answers it ever built.
constexpr int kLargeBlock = 256 * 1024;

void StartUp() {
    ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
    kv::ExceptionManagerStartUp();  // installs the watcher's hooks before it makes the two
    kv::ProductCommonStartUp();
    kv::ConfigManagerStartUp();
    // The page templates R0001 to R0003, embedded into this module at build time.
    kv::TkvHelpers::SetModuleResources(kv::res::EmbeddedResources().Items);
    kv::kvShellMainStartUp();
    kv::kvShellDataModuleStartUp();
    kv::kvShellContentsStartUp();
    kv::kvShellIndexStartUp();
    kv::kvShellSearchStartUp();
    kv::kvShellTopicStartUp();
}

void ShutDown() {
    kv::TkvHelpers::SetModuleResources({});
    kv::ConfigManagerShutDown();
    kv::ProductCommonShutDown();
    kv::FormatUtilsShutDown();
    kv::ExceptionManagerShutDown();
    kv::dqExWatcherShutDown();
}

}  // namespace

KV_ISAPI_ENTRY_POINTS("kvShell help sites", &StartUp, &ShutDown)
