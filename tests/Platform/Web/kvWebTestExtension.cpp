// A web server extension for the tests of the page framework through kvhost: the test
// application (login, paged grid of orders, form actions) served by the request
// thread pool, with the process-wide sessions of a real server.
#include "Isapi/kvIsapiApp.h"
#include "Web/kvWebRequestHandler.h"
#include "kvWebTestApp.h"

namespace {

void StartUp() {
    kvtest::RegisterTestApp(kv::web::WebRequestHandler());
}

void ShutDown() {}

}  // namespace

KV_ISAPI_ENTRY_POINTS("kvTest page framework", &StartUp, &ShutDown)
