// The HTTP/1.1 server of kvhost: accepts connections on a listening socket, reads
// requests, hands those under a mount to its extension through an extension control
// block, and answers the rest itself. Its parts: the listener (kvHostListener), the
// connection (kvHostConnection), the request checks and limits (kvHostRequest,
// kvHttpTarget, kvHttpMessage), the bridge to the extensions (kvExtensionBridge,
// kvHostResponse) and the stop logic (kvHostStop).
//
// Connections are kept alive between requests; past the limit of open connections the
// server accepts no more until one closes. Requests the host cannot serve never reach
// an extension: a malformed request gets 400, headers over the limit 431, a body over
// the limit 413, a client too slow to send its request 408, a path that no extension
// is mounted at 404. Bodies are handed to the extension as they arrive; a chunked body
// that grows past the limit while the extension reads it is answered 413 too.
//
// SIGTERM or SIGINT stops the server: it accepts no more connections, closes the idle
// ones, waits for the requests in flight, then terminates the extensions.
#pragma once

#include <memory>
#include <vector>

#include "Host/kvHostExtension.h"
#include "Host/kvHostOptions.h"

namespace kv::host {

struct THostState;
class TListener;

class THostServer {
public:
    // Serves on an open listening socket (which it takes over) the extensions given.
    THostServer(const THostOptions& options, const std::vector<std::unique_ptr<TLoadedExtension>>& extensions,
                int listenFd);
    ~THostServer();
    THostServer(const THostServer&) = delete;
    THostServer& operator=(const THostServer&) = delete;

    // Serves until a stop signal; answers the process's exit code.
    int Run();

private:
    std::unique_ptr<THostState> state_;
    std::vector<TLoadedExtension*> extensions_;
    std::vector<std::unique_ptr<TListener>> listeners_;  // ended before the state
};

}  // namespace kv::host
