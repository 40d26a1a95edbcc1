#include "Host/kvHostState.h"

#include "Host/kvHostConnection.h"
#include "Host/kvHostListener.h"

namespace kv::host {

namespace {

std::vector<std::unique_ptr<net::io_context>> MakeContexts(int count) {
    std::vector<std::unique_ptr<net::io_context>> contexts;
    for (int i = 0; i < count; ++i) contexts.push_back(std::make_unique<net::io_context>(1));
    return contexts;
}

}  // namespace

THostState::THostState(const THostOptions& o)
    : options(o),
      contexts(MakeContexts(o.Threads)),
      serverPool(static_cast<std::size_t>(o.ServerThreads)),
      log(o.AccessLog) {}

net::io_context& THostState::NextContext() {
    return *contexts[nextContext.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
}

void THostState::Track(const std::shared_ptr<TConnection>& connection) {
    std::lock_guard lock(mutex);
    // Forget connections that have ended.
    connections.remove_if([](const std::weak_ptr<TConnection>& w) { return w.expired(); });
    connections.push_back(connection);
}

void THostState::ConnectionOpened() {
    std::lock_guard lock(acceptMutex);
    ++open;
}

bool THostState::AcceptMore(TListener& listener) {
    std::lock_guard lock(acceptMutex);
    if (open < options.MaxConnections) return true;
    paused.push_back(&listener);
    return false;
}

void THostState::ConnectionClosed() {
    TListener* resume = nullptr;
    {
        std::lock_guard lock(acceptMutex);
        --open;
        if (!paused.empty() && open < options.MaxConnections && !stopping) {
            resume = paused.back();
            paused.pop_back();
        }
    }
    if (resume) resume->Resume();
}

void THostState::RequestStarted() {
    std::lock_guard lock(mutex);
    ++active;
}

void THostState::RequestEnded() {
    bool last;
    {
        std::lock_guard lock(mutex);
        last = --active == 0;
    }
    // Only the shut-down waits, and only for the last one.
    if (last && stopping) requestEnded.notify_all();
}

}  // namespace kv::host
