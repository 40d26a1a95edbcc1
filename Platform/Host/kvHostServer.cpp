#include "Host/kvHostServer.h"

#include <cstdio>
#include <functional>
#include <thread>

#include "Host/kvHostConnection.h"
#include "Host/kvHostListener.h"
#include "Host/kvHostRoot.h"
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

// "127.0.0.1:8080", "[::1]:8080".
std::string AddressOf(const tcp::endpoint& at) {
    std::string address = at.address().to_string();
    if (at.address().is_v6()) address = "[" + address + "]";
    return address + ":" + std::to_string(at.port());
}

void WritePortFile(const std::string& file, const std::vector<std::unique_ptr<TListener>>& listeners,
                   const std::vector<std::vector<std::string>>& files) {
    std::string text;
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        text += AddressOf(listeners[i]->Endpoint());
        for (const auto& name : files[i]) text += " " + name;
        text += "\n";
    }
    // Written whole, so that a reader never sees half of it.
    if (std::error_code ec = WriteWholeFile(file, text, TFileWriteMode::Replace))
        std::fprintf(stderr, "kvhost: cannot write %s: %s\n", file.c_str(), ec.message().c_str());
}

// KV_MOUNTS: a line "SCRIPT_NAME ADDR:PORT" per mount of every listener.
std::string MountsOf(const std::vector<std::unique_ptr<TListener>>& listeners) {
    std::string text;
    for (const auto& listener : listeners)
        for (const auto& name : listener->Mounts().ScriptNames) text += name + " " + AddressOf(listener->Endpoint()) + "\n";
    return text;
}

void ReportServing(const TListener& listener) {
    std::fputs(ServingReport(AddressOf(listener.Endpoint()), listener.Mounts().ScriptNames).c_str(), stderr);
}

}  // namespace

THostServer::THostServer(const THostOptions& options, const std::vector<std::unique_ptr<TLoadedExtension>>& extensions,
                         const std::vector<TListenerSetup>& listeners)
    : state_(std::make_unique<THostState>(options)) {
    for (const auto& e : extensions) extensions_.push_back(e.get());
    for (const auto& setup : listeners) {
        TMounts mounts;
        for (TLoadedExtension* e : setup.Extensions) {
            mounts.Extensions.push_back(e);
            mounts.ScriptNames.push_back(e->ScriptName());
        }
        listeners_.push_back(std::make_unique<TListener>(*state_, std::move(mounts), setup.Fd));
        files_.push_back(setup.Files);
    }
    state_->mounts = MountsOf(listeners_);
}

THostServer::~THostServer() = default;

int THostServer::Run() {
    THostState& s = *state_;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
    for (auto& c : s.contexts) work.push_back(net::make_work_guard(*c));
    THostStop stop(s);
    for (auto& listener : listeners_) listener->Start();
    TSweeper sweeper(s);

    if (!s.options.PortFile.empty()) WritePortFile(s.options.PortFile, listeners_, files_);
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
