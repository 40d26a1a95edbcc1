// What the parts of kvhost's server share: the options, the I/O contexts and the
// extensions' threads, the access log, the open connections and their count, the
// requests in flight and whether the server is stopping.
#pragma once

// Boost 1.74's Asio uses std::exchange without including <utility> under C++20.
#include <utility>

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "Host/kvAccessLog.h"
#include "Host/kvHostOptions.h"

namespace kv::host {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

class TConnection;
class TListener;

struct THostState {
    explicit THostState(const THostOptions& o);
    THostState(const THostState&) = delete;
    THostState& operator=(const THostState&) = delete;

    THostOptions options;

    // Open connections; past the limit the listeners wait until one closes. Declared
    // before the I/O contexts, whose destruction may end the last connections.
    std::mutex acceptMutex;
    int open = 0;
    std::vector<TListener*> paused;  // listeners that wait for a connection to close

    // One I/O context per connection thread, each run by its thread alone: a connection
    // stays on the context it was accepted into, so that its handlers never wake
    // another thread. The first also runs the listeners, the signals and the sweeper.
    std::vector<std::unique_ptr<net::io_context>> contexts;
    net::io_context& ioc = *contexts.front();
    std::atomic<std::size_t> nextContext{0};
    net::thread_pool serverPool;  // calls the extensions that may wait for the client
    TAccessLog log;

    std::mutex mutex;
    std::condition_variable stopAsked;  // stopRequested became true
    std::condition_variable requestEnded;
    int active = 0;  // requests handed to an extension and not finished
    bool stopRequested = false;
    std::atomic<bool> stopping{false};
    std::list<std::weak_ptr<TConnection>> connections;

    // The context of the next connection, round-robin.
    net::io_context& NextContext();
    // Keeps a weak hold on a new connection, for the sweeper and the shut-down.
    void Track(const std::shared_ptr<TConnection>& connection);
    // Calls f on every connection still open; holds `mutex` meanwhile.
    template <class F>
    void ForEachConnection(F&& f) {
        std::lock_guard lock(mutex);
        for (auto it = connections.begin(); it != connections.end();) {
            if (auto c = it->lock()) {
                f(*c);
                ++it;
            } else {
                it = connections.erase(it);
            }
        }
    }

    void ConnectionOpened();
    // Called once a connection has been started: whether the listener accepts the next
    // one now; when not, it is resumed once a connection closes.
    bool AcceptMore(TListener& listener);
    void ConnectionClosed();

    void RequestStarted();
    void RequestEnded();
};

}  // namespace kv::host
