#include "Isapi/kvIsapiApp.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "Isapi/kvIsapiHttp.h"
#include "Web/kvWebRequestHandler.h"

namespace kv::isapi {

TIsapiApplication::TIsapiApplication(web::TWebRequestHandler& handler) : handler_(handler) {}

TIsapiApplication::~TIsapiApplication() = default;

BOOL TIsapiApplication::GetExtensionVersion(HSE_VERSION_INFO* version, const char* description, const TStep& startUp,
                                            TStep shutDown) {
    std::lock_guard lock(mutex_);
    if (started_) return FALSE;
    try {
        if (startUp) startUp();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: start-up failed: %s\n", description ? description : "extension", e.what());
        return FALSE;
    } catch (...) {
        std::fprintf(stderr, "%s: start-up failed\n", description ? description : "extension");
        return FALSE;
    }
    if (version) {
        version->dwExtensionVersion = HSE_VERSION;
        std::snprintf(version->lpszExtensionDesc, sizeof version->lpszExtensionDesc, "%s",
                      description ? description : "");
    }
    shutDown_ = std::move(shutDown);
    pool_ = std::make_unique<RequestThreadPool>([this](EXTENSION_CONTROL_BLOCK* ecb) { return HandleRequest(ecb); },
                                                RequestThreadPool::DefaultWorkerCount, maxQueued_.load());
    started_ = true;
    return TRUE;
}

DWORD TIsapiApplication::HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    RequestThreadPool* pool;
    {
        std::lock_guard lock(mutex_);
        pool = pool_.get();
    }
    if (!pool) return HSE_STATUS_ERROR;
    return pool->Enqueue(ecb);
}

DWORD TIsapiApplication::HandleRequest(EXTENSION_CONTROL_BLOCK* ecb) {
    TIsapiRequest request(ecb);
    TIsapiResponse response(request, ecb);
    handler_.HandleRequest(request, response);
    return response.Sent() ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
}

BOOL TIsapiApplication::TerminateExtension(DWORD) {
    std::unique_ptr<RequestThreadPool> pool;
    TStep shutDown;
    {
        std::lock_guard lock(mutex_);
        if (!started_) return TRUE;
        started_ = false;
        pool.swap(pool_);
        shutDown.swap(shutDown_);
    }
    if (!pool->Stop()) {
        // Workers still busy are left running with what they use: the module sets
        // and the units stay as they are.
        std::fprintf(stderr, "extension: requests still running after the wait; shut-down skipped\n");
        return FALSE;
    }
    pool.reset();
    handler_.FreeModules();
    try {
        if (shutDown) shutDown();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "extension: shut-down failed: %s\n", e.what());
    }
    return TRUE;
}

TIsapiApplication& Application() {
    static TIsapiApplication application(web::WebRequestHandler());
    return application;
}

}  // namespace kv::isapi
