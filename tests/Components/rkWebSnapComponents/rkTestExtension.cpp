// rkTestExtension.so: the components' test application as a web extension for kvhost,
// over the data folder that the environment variable RK_TEST_DATA names.
#include <cstdlib>

#include "Isapi/kvIsapiApp.h"
#include "Web/kvWebRequestHandler.h"
#include "rkTestApp.h"

namespace {

void StartUp() {
    const char* folder = std::getenv("RK_TEST_DATA");
    rktest::RegisterTestApp(kv::web::WebRequestHandler(), folder ? folder : ".");
}

void ShutDown() {}

}  // namespace

KV_ISAPI_ENTRY_POINTS("page components test", &StartUp, &ShutDown)
