// kvAdmin.so, the administration web extension: its entry points, and the start-up and
// shut-down of its units in their order.
//
// Start-up: the exception watcher's hooks first, then the exception manager and its
// watcher, the default data folder ("Data" beside the module), then the data module
// (which points crash reports at the data folder's ".log") and the page modules: the
// application module THome, the login page, the users pages, the resources page and
// the help site pages with the parser of their uploads;
// last the web application makes its request thread pool. Shut-down, after the pool
// has stopped and the module sets are freed, undoes the steps in reverse order.
#include "Isapi/kvIsapiApp.h"
#include "Web/kvWebRequestHandler.h"
#include "dqExWatcher.h"
#include "kvAdminModules.h"
#include "kvException.h"
#include "kvFormatUtils.h"
#include "kvMultipartContentParser.h"
#include "kvProductCommon.h"

namespace {

void StartUp() {
    kv::ExceptionManagerStartUp();  // installs the watcher's hooks before it makes the two
    kv::ProductCommonStartUp();
    kv::RegisterAdminModules(kv::web::WebRequestHandler());
}

void ShutDown() {
    kv::kvMultipartContentParserShutDown();
    kv::ProductCommonShutDown();
    kv::FormatUtilsShutDown();
    kv::ExceptionManagerShutDown();
    kv::dqExWatcherShutDown();
}

}  // namespace

KV_ISAPI_ENTRY_POINTS("kvAdmin administration", &StartUp, &ShutDown)
