// How kvhost stops. SIGTERM or SIGINT asks for it; then the server accepts no more
// connections, closes the idle ones, waits for the requests in flight (for at most
// the shut-down wait), terminates the extensions and gives the connections still
// closing a moment to finish.
#pragma once

#include <memory>
#include <vector>

#include "Host/kvHostExtension.h"
#include "Host/kvHostListener.h"
#include "Host/kvHostState.h"

namespace kv::host {

class THostStop {
public:
    // Watches for the stop signals on the server's first I/O context.
    explicit THostStop(THostState& server);
    THostStop(const THostStop&) = delete;
    THostStop& operator=(const THostStop&) = delete;

    // Blocks until a stop signal has come.
    void WaitForSignal();
    // Stops taking requests and waits for those in flight; answers false when some were
    // still running at the end of the wait.
    bool StopServing(const std::vector<std::unique_ptr<TListener>>& listeners);
    // Terminates the extensions, then waits a little for the connections still closing.
    void EndExtensions(const std::vector<TLoadedExtension*>& extensions);
    // No more signals are watched.
    void Cancel() { signals_.cancel(); }

private:
    void OnSignal(error_code ec, int signal);

    THostState& server_;
    net::signal_set signals_;
};

}  // namespace kv::host
