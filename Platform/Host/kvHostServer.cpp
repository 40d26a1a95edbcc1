#include "Host/kvHostServer.h"

#include <cstdio>
#include <functional>
#include <thread>

#include "Host/kvHostConnection.h"
#include "Host/kvHostListener.h"
#include "Host/kvHostState.h"
#include "Host/kvHostStop.h"
#include "Sys/kvFileWrite.h"

namespace kv::host {

namespace {

// How often deadlines are checked: time limits hold to within this.
constexpr std::chrono::milliseconds kSweepInterval{50};

// Ends the connections' operations that are past their deadline, a few times a second.
class TSweeper {
public:
    explicit TSweeper(THostState& server) : server_(server), timer_(server.ioc) { Schedule(); }
    void Cancel() {
        net::post(server_.ioc, [this] { timer_.cancel(); });
    }

private:
    void Schedule() {
        timer_.expires_after(kSweepInterval);
        timer_.async_wait([this](error_code ec) {
            if (ec) return;
            Clock::time_point now = Clock::now();
            server_.ForEachConnection([now](TConnection& c) { c.CheckDeadline(now); });
            Schedule();
        });
    }

    THostState& server_;
    net::steady_timer timer_;
};

void WritePortFile(const std::string& file, std::uint16_t port) {
    // Written whole, so that a reader never sees half of it.
    if (std::error_code ec = WriteWholeFile(file, std::to_string(port) + "\n", TFileWriteMode::Replace))
        std::fprintf(stderr, "kvhost: cannot write %s: %s\n", file.c_str(), ec.message().c_str());
}

void ReportServing(const TListener& listener) {
    std::string mounts;
    for (const auto& name : listener.Mounts().ScriptNames) mounts += " " + name;
    tcp::endpoint at = listener.Endpoint();
    std::fprintf(stderr, "kvhost: serving http://%s:%u/ (mounts:%s)\n", at.address().to_string().c_str(),
                 static_cast<unsigned>(at.port()), mounts.empty() ? " none" : mounts.c_str());
}

}  // namespace

THostServer::THostServer(const THostOptions& options, const std::vector<std::unique_ptr<TLoadedExtension>>& extensions,
                         int listenFd)
    : state_(std::make_unique<THostState>(options)) {
    TMounts mounts;
    for (const auto& e : extensions) {
        extensions_.push_back(e.get());
        mounts.Extensions.push_back(e.get());
        mounts.ScriptNames.push_back(e->ScriptName());
    }
    listeners_.push_back(std::make_unique<TListener>(*state_, std::move(mounts), listenFd));
}

THostServer::~THostServer() = default;

int THostServer::Run() {
    THostState& s = *state_;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
    for (auto& c : s.contexts) work.push_back(net::make_work_guard(*c));
    THostStop stop(s);
    for (auto& listener : listeners_) listener->Start();
    TSweeper sweeper(s);

    if (!s.options.PortFile.empty()) WritePortFile(s.options.PortFile, listeners_.front()->Endpoint().port());
    for (auto& listener : listeners_) ReportServing(*listener);

    std::vector<std::thread> threads;
    for (auto& c : s.contexts) threads.emplace_back([context = c.get()] { context->run(); });

    stop.WaitForSignal();
    bool drained = stop.StopServing(listeners_);
    stop.EndExtensions(extensions_);
    stop.Cancel();
    sweeper.Cancel();
    work.clear();
    for (auto& c : s.contexts) c->stop();
    for (auto& t : threads) t.join();
    if (!drained) {
        // Threads of the host may still be inside an extension: leave without waiting.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
    }
    s.serverPool.join();
    std::fprintf(stderr, "kvhost: stopped\n");
    return 0;
}

}  // namespace kv::host
