// The bridge between kvhost and a web server extension: one request as an extension
// control block, the block's callbacks (server variables, writes, reads, the support
// functions), the call of HttpExtensionProc and the request's completion, which comes
// when HttpExtensionProc answers a final status or, after it answered pending, when
// the extension reports the session done.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "Host/kvHostExtension.h"
#include "Host/kvHostRequest.h"
#include "Host/kvHostResponse.h"
#include "Host/kvHostState.h"
#include "Isapi/kvIsapi.h"

namespace kv::host {

struct TRequestContext : std::enable_shared_from_this<TRequestContext> {
    EXTENSION_CONTROL_BLOCK ecb{};
    std::shared_ptr<TConnection> connection;
    TLoadedExtension* extension = nullptr;
    TRequestInfo info;  // what GetServerVariable answers
    std::string body;   // the bytes that come with the block
    Clock::time_point started;
    THostResponse response;  // touched by the extension's calls, and by the connection's strand once they end

    void ProcReturned(DWORD status);
    void DoneWithSession(DWORD status);

private:
    void Finish(DWORD status);

    std::mutex mutex_;
    bool procReturned_ = false;
    bool pending_ = false;
    bool doneReported_ = false;
    DWORD doneStatus_ = HSE_STATUS_SUCCESS;
    bool finished_ = false;
};

// Fills the control block and calls the extension: on this thread, the connection's
// strand, when the extension never waits for the client; otherwise on the pool.
void CallExtension(std::shared_ptr<TRequestContext> ctx, net::thread_pool& pool);

// Whether this thread is inside a call of CallExtension for the connection: a wait
// for its strand could never end.
bool CallingOnStrand(const TConnection* connection);

}  // namespace kv::host
