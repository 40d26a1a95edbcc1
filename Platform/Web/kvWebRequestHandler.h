// The web request handler: serves each request in a module set of its own.
//
// Factories are registered at start-up. Module sets are built from them when needed
// and kept in a cache for later requests; one set serves one request at a time. At
// most MaxConnections requests are served at once: past that a request waits up to
// MaxConnectionWait for a set to come free, then gets 503. The rest of a body that did
// not come whole with the request is read only when TAdapterDispatcher::MayReadBody lets
// the visitor send it to the page; otherwise the request is answered without it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Text/kvText.h"
#include "Web/kvWebModules.h"

namespace kv::web {

class TWebRequest;
class TWebResponse;

class TWebRequestHandler {
public:
    static constexpr int DefaultMaxConnections = 32;
    static constexpr std::chrono::milliseconds DefaultMaxConnectionWait{2000};

    TWebRequestHandler();
    ~TWebRequestHandler();
    TWebRequestHandler(const TWebRequestHandler&) = delete;
    TWebRequestHandler& operator=(const TWebRequestHandler&) = delete;

    // Registers a factory; done at start-up, before the first request.
    void AddWebModuleFactory(TWebModuleFactory factory);

    int MaxConnections() const;
    void SetMaxConnections(int value);
    std::chrono::milliseconds MaxConnectionWait() const;
    void SetMaxConnectionWait(std::chrono::milliseconds value);
    // False: a module set is freed after its request instead of being kept.
    void SetCacheConnections(bool value);

    int ActiveCount() const;    // module sets serving a request now
    int InactiveCount() const;  // module sets kept for later requests

    // Serves one request and sends its response. Never raises: every failure becomes
    // an answer (503 past the limit, 404 for a page that no factory names, 500 for an
    // exception that no handler takes).
    void HandleRequest(TWebRequest& request, TWebResponse& response);

    // Frees the cached module sets; done at shut-down, after the last request.
    void FreeModules();

private:
    std::unique_ptr<TWebModuleList> AcquireModules(TWebResponse& response);
    void ReleaseModules(std::unique_ptr<TWebModuleList> modules);
    void Dispatch(TWebModuleList& modules, TWebRequest& request, TWebResponse& response);
    // Makes the page, or the login page in its place, or refuses it (403).
    void DispatchPage(TWebModuleList& modules, const std::string& pageName, TWebResponse& response);

    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<std::shared_ptr<const TWebModuleFactory>> factories_;
    std::vector<std::unique_ptr<TWebModuleList>> inactive_;
    int active_ = 0;
    int maxConnections_ = DefaultMaxConnections;
    std::chrono::milliseconds maxConnectionWait_ = DefaultMaxConnectionWait;
    bool cacheConnections_ = true;
    std::atomic<std::uint64_t> serial_{0};
};

// The request handler of this module (each web extension has its own).
TWebRequestHandler& WebRequestHandler();

// The answer of the platform itself when nothing else answers: the status, its reason
// as a small HTML page, and the detail (escaped) when there is one.
void SendPlatformAnswer(TWebResponse& response, int statusCode, const std::string& detail = std::string());

using kv::HtmlEscape;

}  // namespace kv::web
