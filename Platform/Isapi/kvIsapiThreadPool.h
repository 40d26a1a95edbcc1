// The request thread pool of a web server extension.
//
// HttpExtensionProc hands each request to the pool, which queues it and answers
// HSE_STATUS_PENDING at once (HSE_STATUS_ERROR when it cannot be queued). The queue of
// requests waiting for a worker is bounded: past it, a request is answered 503 with
// Retry-After on the caller's thread, without waiting. A fixed set
// of worker threads, created at the first request, takes the requests in order, runs
// them and reports each one done with HSE_REQ_DONE_WITH_SESSION. Stop posts one stop
// message per worker behind the queued requests and waits a bounded time for the
// workers to finish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Isapi/kvIsapi.h"

namespace kv::isapi {

class RequestThreadPool {
public:
    // Runs one request and answers its status (HSE_STATUS_SUCCESS or HSE_STATUS_ERROR).
    using Handler = std::function<DWORD(EXTENSION_CONTROL_BLOCK*)>;

    static constexpr int DefaultWorkerCount = 25;
    static constexpr int DefaultMaxQueued = 1024;
    static constexpr std::chrono::milliseconds DefaultStopWait{120000};

    explicit RequestThreadPool(Handler handler, int workerCount = DefaultWorkerCount,
                               int maxQueued = DefaultMaxQueued);
    ~RequestThreadPool();
    RequestThreadPool(const RequestThreadPool&) = delete;
    RequestThreadPool& operator=(const RequestThreadPool&) = delete;

    // Queues the request: HSE_STATUS_PENDING, or HSE_STATUS_ERROR once the pool stops
    // or when the workers cannot be started. A request beyond the queue's bound is
    // answered 503 at once: HSE_STATUS_SUCCESS.
    DWORD Enqueue(EXTENSION_CONTROL_BLOCK* ecb);

    // Posts one stop per worker and waits at most `wait` for all of them to end. True
    // when they did (or none was ever started); false when some are still busy, which
    // are then left running on their own.
    bool Stop(std::chrono::milliseconds wait = DefaultStopWait);

    // Workers started so far (0 before the first request).
    int WorkerCount() const;

private:
    // Shared with the workers, so that a worker still busy after Stop gave up on it
    // keeps what it uses.
    struct State {
        Handler handler;
        std::mutex mutex;
        std::condition_variable queued;
        std::condition_variable ended;
        std::deque<EXTENSION_CONTROL_BLOCK*> queue;  // nullptr is a stop message
        int running = 0;
    };
    static void WorkerLoop(const std::shared_ptr<State>& state);

    const int workerCount_;
    const std::size_t maxQueued_;
    std::shared_ptr<State> state_;
    std::vector<std::thread> workers_;  // guarded by state_->mutex
    int started_ = 0;                   // guarded by state_->mutex
    bool stopping_ = false;             // guarded by state_->mutex
};

// Reports a request done to the server, with its final status.
void DoneWithSession(EXTENSION_CONTROL_BLOCK* ecb, DWORD status);

// Answers 503 with Retry-After and a short page; false when the server refused it.
bool SendServiceUnavailable(EXTENSION_CONTROL_BLOCK* ecb);

}  // namespace kv::isapi
