// kvhost: the HTTP server that loads web server extensions.
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "Host/kvHostExtension.h"
#include "Host/kvHostOptions.h"
#include "Host/kvHostServer.h"
#include "Host/kvSupervisor.h"

namespace {

using kv::host::THostOptions;

// A listening socket on the address and port; -1 with a message on failure.
int OpenListener(const std::string& bindAddress, std::uint16_t portNumber) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string port = std::to_string(portNumber);
    if (int rc = getaddrinfo(bindAddress.c_str(), port.c_str(), &hints, &found); rc != 0) {
        std::fprintf(stderr, "kvhost: cannot use the address %s: %s\n", bindAddress.c_str(), gai_strerror(rc));
        return -1;
    }
    int fd = -1;
    int lastError = 0;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
            lastError = errno;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0)
        std::fprintf(stderr, "kvhost: cannot listen on %s:%u: %s\n", bindAddress.c_str(), static_cast<unsigned>(portNumber),
                     std::strerror(lastError));
    return fd;
}

// Loads the extensions and serves each on its listener; the serving process's exit code.
int Serve(const std::vector<kv::host::TListenOption>& listen, std::vector<int> fds, const THostOptions& o) {
    std::vector<std::unique_ptr<kv::host::TLoadedExtension>> extensions;
    std::vector<kv::host::TListenerSetup> listeners;
    try {
        for (std::size_t i = 0; i < listen.size(); ++i) {
            kv::host::TListenerSetup setup;
            setup.Fd = fds[i];
            setup.Files = listen[i].Extensions;
            for (const std::string& file : listen[i].Extensions) {
                // Checked before loading: a module loaded twice is one module, started twice.
                const std::string mount = kv::host::TLoadedExtension::ScriptNameOf(file);
                for (const auto& other : extensions)
                    if (strcasecmp(other->ScriptName().c_str(), mount.c_str()) == 0)
                        throw std::runtime_error("two extensions would be mounted at " + mount);
                auto e = std::make_unique<kv::host::TLoadedExtension>(file);
                std::fprintf(stderr, "kvhost: loaded %s at %s (%s)\n", file.c_str(), e->ScriptName().c_str(),
                             e->Description().c_str());
                setup.Extensions.push_back(e.get());
                extensions.push_back(std::move(e));
            }
            listeners.push_back(std::move(setup));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kvhost: %s\n", e.what());
        for (int fd : fds) close(fd);
        return 1;
    }
    int code;
    {
        kv::host::THostServer server(o, extensions, listeners);
        code = server.Run();
    }
    // Extensions are terminated by the server; unloaded here, the last loaded first.
    while (!extensions.empty()) extensions.pop_back();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    THostOptions options;
    std::string error;
    bool help = false;
    if (!kv::host::ParseHostOptions(argc, argv, options, error, help)) {
        std::fprintf(stderr, "kvhost: %s\n%s", error.c_str(), kv::host::HostUsage());
        return 2;
    }
    if (help) {
        std::fputs(kv::host::HostUsage(), stdout);
        return 0;
    }
    // A client that goes away must not end the server.
    signal(SIGPIPE, SIG_IGN);
    // The sockets are opened before a supervisor starts its serving process, which
    // inherits them.
    const std::vector<kv::host::TListenOption> listen = kv::host::ListenersOf(options);
    std::vector<int> fds;
    for (const auto& l : listen) {
        int fd = OpenListener(l.Bind, l.Port);
        if (fd < 0) {
            for (int open : fds) close(open);
            return 1;
        }
        fds.push_back(fd);
    }
    if (options.Supervise) return kv::host::Supervise([&] { return Serve(listen, fds, options); });
    return Serve(listen, fds, options);
}
