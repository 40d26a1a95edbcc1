#include "Host/kvHostListener.h"

#include <sys/socket.h>

#include <cstdio>

#include "Host/kvHostConnection.h"

namespace kv::host {

TListener::TListener(THostState& server, TMounts mounts, int listenFd)
    : server_(server), mounts_(std::move(mounts)), acceptor_(net::make_strand(server.ioc)) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    acceptor_.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listenFd);
}

void TListener::Resume() {
    net::post(acceptor_.get_executor(), [this] {
        if (!server_.stopping) DoAccept();
    });
}

void TListener::Close() {
    net::post(acceptor_.get_executor(), [this] {
        error_code ignored;
        acceptor_.close(ignored);
    });
}

void TListener::DoAccept() {
    acceptor_.async_accept(net::make_strand(server_.NextContext()),
                           [this](error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void TListener::OnAccept(error_code ec, tcp::socket socket) {
    if (ec) {
        if (!server_.stopping && ec != net::error::operation_aborted) {
            // Out of descriptors or a client that left before it was accepted: go on.
            std::fprintf(stderr, "kvhost: accept failed: %s\n", ec.message().c_str());
            auto timer = std::make_shared<net::steady_timer>(acceptor_.get_executor(), std::chrono::milliseconds(50));
            timer->async_wait([this, timer](error_code) { DoAccept(); });
        }
        return;
    }
    if (server_.stopping) return;
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<TConnection>(server_, mounts_, std::move(socket));
    server_.Track(connection);
    connection->Start();
    if (server_.AcceptMore(*this)) DoAccept();
}

}  // namespace kv::host
