#include "Host/kvHostStop.h"

#include <cstdio>
#include <thread>

#include "Host/kvHostConnection.h"

namespace kv::host {

THostStop::THostStop(THostState& server) : server_(server), signals_(server.ioc, SIGTERM, SIGINT) {
    signals_.async_wait([this](error_code ec, int signal) { OnSignal(ec, signal); });
}

void THostStop::OnSignal(error_code ec, int signal) {
    if (ec) return;
    std::fprintf(stderr, "kvhost: signal %d, stopping\n", signal);
    {
        std::lock_guard lock(server_.mutex);
        server_.stopRequested = true;
    }
    server_.stopAsked.notify_all();
    // A second signal changes nothing.
    signals_.async_wait([this](error_code e, int s) { OnSignal(e, s); });
}

void THostStop::WaitForSignal() {
    std::unique_lock lock(server_.mutex);
    server_.stopAsked.wait(lock, [&] { return server_.stopRequested; });
}

bool THostStop::StopServing(const std::vector<std::unique_ptr<TListener>>& listeners) {
    server_.stopping = true;
    for (const auto& listener : listeners) listener->Close();
    server_.ForEachConnection([](TConnection& c) { c.CloseIfIdle(); });
    bool drained;
    {
        std::unique_lock lock(server_.mutex);
        drained = server_.requestEnded.wait_for(lock, server_.options.ShutdownWait, [&] { return server_.active == 0; });
    }
    if (!drained)
        std::fprintf(stderr, "kvhost: requests still running after %lld ms\n",
                     static_cast<long long>(server_.options.ShutdownWait.count()));
    return drained;
}

void THostStop::EndExtensions(const std::vector<TLoadedExtension*>& extensions) {
    for (TLoadedExtension* e : extensions) e->Terminate();
    auto deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
        bool any;
        {
            std::lock_guard lock(server_.mutex);
            server_.connections.remove_if([](const std::weak_ptr<TConnection>& w) { return w.expired(); });
            any = !server_.connections.empty();
        }
        if (!any || Clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace kv::host
