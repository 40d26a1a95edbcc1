#include "Isapi/kvIsapiThreadPool.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

namespace kv::isapi {

void DoneWithSession(EXTENSION_CONTROL_BLOCK* ecb, DWORD status) {
    DWORD final = status;
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, &final, nullptr, nullptr);
}

bool SendServiceUnavailable(EXTENSION_CONTROL_BLOCK* ecb) {
    static const std::string page =
        "<html><head><title>Service Unavailable</title></head><body><h1>Service Unavailable</h1>"
        "<p>Too many requests at once. Please try again later.</p></body></html>\r\n";
    std::string header = "Content-Type: text/html\r\nRetry-After: 1\r\nContent-Length: " +
                         std::to_string(page.size()) + "\r\n\r\n";
    HSE_SEND_HEADER_EX_INFO info{};
    std::string_view status = "503 Service Unavailable";
    info.pszStatus = status.data();
    info.cchStatus = static_cast<DWORD>(status.size());
    info.pszHeader = header.c_str();
    info.cchHeader = static_cast<DWORD>(header.size());
    info.fKeepConn = TRUE;
    if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr))
        return false;
    ecb->dwHttpStatusCode = 503;
    if (ecb->lpszMethod && std::strcmp(ecb->lpszMethod, "HEAD") == 0) return true;
    DWORD n = static_cast<DWORD>(page.size());
    return ecb->WriteClient(ecb->ConnID, page.data(), &n, 0) != FALSE;
}

RequestThreadPool::RequestThreadPool(Handler handler, int workerCount, int maxQueued)
    : workerCount_(workerCount > 0 ? workerCount : 1),
      maxQueued_(static_cast<std::size_t>(maxQueued > 0 ? maxQueued : 1)),
      state_(std::make_shared<State>()) {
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
    bool full = false;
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
        if (state_->queue.size() >= maxQueued_) {
            full = true;
        } else {
            state_->queue.push_back(ecb);
        }
    }
    if (full) return SendServiceUnavailable(ecb) ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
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
