#include "Isapi/kvIsapiThreadPool.h"

#include <cstdio>
#include <exception>

namespace kv::isapi {

void DoneWithSession(EXTENSION_CONTROL_BLOCK* ecb, DWORD status) {
    DWORD final = status;
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, &final, nullptr, nullptr);
}

RequestThreadPool::RequestThreadPool(Handler handler, int workerCount)
    : workerCount_(workerCount > 0 ? workerCount : 1), state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
}

RequestThreadPool::~RequestThreadPool() {
    bool stopped;
    {
        std::lock_guard lock(state_->mutex);
        stopped = stopping_;
    }
    // After a Stop that gave up waiting, workers still busy are let go at once.
    Stop(stopped ? std::chrono::milliseconds(0) : DefaultStopWait);
}

int RequestThreadPool::WorkerCount() const {
    std::lock_guard lock(state_->mutex);
    return started_;
}

DWORD RequestThreadPool::Enqueue(EXTENSION_CONTROL_BLOCK* ecb) {
    if (ecb == nullptr) return HSE_STATUS_ERROR;
    {
        std::lock_guard lock(state_->mutex);
        if (stopping_) return HSE_STATUS_ERROR;
        if (started_ == 0) {
            workers_.reserve(static_cast<std::size_t>(workerCount_));
            try {
                for (int i = 0; i < workerCount_; ++i) {
                    workers_.emplace_back([state = state_] { WorkerLoop(state); });
                    ++state_->running;
                    ++started_;
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "request pool: cannot start its workers: %s\n", e.what());
                if (started_ == 0) return HSE_STATUS_ERROR;
            }
        }
        state_->queue.push_back(ecb);
    }
    state_->queued.notify_one();
    return HSE_STATUS_PENDING;
}

void RequestThreadPool::WorkerLoop(const std::shared_ptr<State>& state) {
    for (;;) {
        EXTENSION_CONTROL_BLOCK* ecb;
        {
            std::unique_lock lock(state->mutex);
            state->queued.wait(lock, [&] { return !state->queue.empty(); });
            ecb = state->queue.front();
            state->queue.pop_front();
        }
        if (ecb == nullptr) break;
        DWORD status = HSE_STATUS_ERROR;
        try {
            status = state->handler(ecb);
        } catch (...) {
            status = HSE_STATUS_ERROR;
        }
        DoneWithSession(ecb, status);
    }
    std::lock_guard lock(state->mutex);
    --state->running;
    state->ended.notify_all();
}

bool RequestThreadPool::Stop(std::chrono::milliseconds wait) {
    std::vector<std::thread> workers;
    bool ended;
    {
        std::unique_lock lock(state_->mutex);
        if (!stopping_) {
            stopping_ = true;
            for (int i = 0; i < started_; ++i) state_->queue.push_back(nullptr);
            state_->queued.notify_all();
        }
        ended = state_->ended.wait_for(lock, wait, [this] { return state_->running == 0; });
        workers.swap(workers_);
    }
    for (auto& t : workers) {
        if (ended)
            t.join();
        else
            t.detach();
    }
    return ended;
}

}  // namespace kv::isapi
