// A listening socket of kvhost and the extensions mounted on it: accepts connections
// into the server's I/O contexts in turn and starts them. Past the server's limit of
// open connections it stops accepting until one closes.
#pragma once

#include <string>
#include <vector>

#include "Host/kvHostExtension.h"
#include "Host/kvHostState.h"

namespace kv::host {

// The extensions a listener serves, and the script names they are mounted at.
struct TMounts {
    std::vector<TLoadedExtension*> Extensions;
    std::vector<std::string> ScriptNames;
};

class TListener {
public:
    // Takes over the open listening socket.
    TListener(THostState& server, TMounts mounts, int listenFd);
    TListener(const TListener&) = delete;
    TListener& operator=(const TListener&) = delete;

    const TMounts& Mounts() const { return mounts_; }
    tcp::endpoint Endpoint() const { return acceptor_.local_endpoint(); }

    void Start() { DoAccept(); }
    // Accepts again after a pause for the connection limit.
    void Resume();
    // Accepts no more connections.
    void Close();

private:
    void DoAccept();
    void OnAccept(error_code ec, tcp::socket socket);

    THostState& server_;
    TMounts mounts_;
    tcp::acceptor acceptor_;  // its operations run on a strand of their own
};

}  // namespace kv::host
