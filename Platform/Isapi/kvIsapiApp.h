// The web application of an extension: the three entry points of the extension
// interface, run over the request thread pool and the web request handler.
//
// An extension defines its entry points with KV_ISAPI_ENTRY_POINTS in one of its
// source files, naming its description and its start-up and shut-down steps:
//
//   KV_ISAPI_ENTRY_POINTS("Help sites", &StartUp, &ShutDown)
//
// GetExtensionVersion runs the start-up steps (a failure refuses the load), then makes
// the request thread pool. Each request is queued and answered pending; a worker turns
// it into a request and a response of the web request layer and lets the web request
// handler serve it. TerminateExtension stops the pool, frees the cached module sets and
// runs the shut-down steps.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "Isapi/kvIsapi.h"
#include "Isapi/kvIsapiThreadPool.h"

namespace kv::web {
class TWebRequestHandler;
}

namespace kv::isapi {

class TIsapiApplication {
public:
    using TStep = std::function<void()>;

    explicit TIsapiApplication(web::TWebRequestHandler& handler);
    ~TIsapiApplication();
    TIsapiApplication(const TIsapiApplication&) = delete;
    TIsapiApplication& operator=(const TIsapiApplication&) = delete;

    BOOL GetExtensionVersion(HSE_VERSION_INFO* version, const char* description, const TStep& startUp, TStep shutDown);
    DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb);
    BOOL TerminateExtension(DWORD flags);

    // Serves one request on the calling thread (the pool's workers call it).
    DWORD HandleRequest(EXTENSION_CONTROL_BLOCK* ecb);

    // The bound of the queue of requests waiting for a worker; set it before the pool
    // is made (in the start-up steps).
    void SetMaxQueuedRequests(int count) { maxQueued_ = count; }

private:
    web::TWebRequestHandler& handler_;
    std::mutex mutex_;
    std::unique_ptr<RequestThreadPool> pool_;
    TStep shutDown_;
    bool started_ = false;
    std::atomic<int> maxQueued_{RequestThreadPool::DefaultMaxQueued};
};

// The application of this extension, over its web request handler.
TIsapiApplication& Application();

}  // namespace kv::isapi

#define KV_ISAPI_ENTRY_POINTS(description, startUp, shutDown)                                              \
    extern "C" KV_ISAPI_EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* pVer) {                          \
        return ::kv::isapi::Application().GetExtensionVersion(pVer, (description), (startUp), (shutDown)); \
    }                                                                                                      \
    extern "C" KV_ISAPI_EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) {                    \
        return ::kv::isapi::Application().HttpExtensionProc(pECB);                                         \
    }                                                                                                      \
    extern "C" KV_ISAPI_EXPORT BOOL TerminateExtension(DWORD dwFlags) {                                    \
        return ::kv::isapi::Application().TerminateExtension(dwFlags);                                     \
    }                                                                                                      \
    /* Every request goes to the request thread pool. */                                                  \
    extern "C" KV_ISAPI_EXPORT BOOL kvExtensionQueuesRequests(void) { return TRUE; }
