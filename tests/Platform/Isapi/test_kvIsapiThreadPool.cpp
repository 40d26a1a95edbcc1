#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include "Isapi/kvIsapiThreadPool.h"
#include "Platform/Isapi/kvFakeEcb.h"

namespace {

using kv::isapi::RequestThreadPool;
using kvtest::FakeEcb;
using namespace std::chrono_literals;

TEST(RequestThreadPool, StartsItsWorkersAtTheFirstRequestAndAnswersPending) {
    std::atomic<int> handled{0};
    RequestThreadPool pool([&](EXTENSION_CONTROL_BLOCK*) {
        ++handled;
        return DWORD(HSE_STATUS_SUCCESS);
    });
    EXPECT_EQ(pool.WorkerCount(), 0);
    FakeEcb e;
    EXPECT_EQ(pool.Enqueue(e.Block()), DWORD(HSE_STATUS_PENDING));
    EXPECT_EQ(pool.WorkerCount(), 25);
    ASSERT_TRUE(e.WaitDone());
    EXPECT_EQ(e.doneStatus, DWORD(HSE_STATUS_SUCCESS));
    EXPECT_EQ(pool.Enqueue(nullptr), DWORD(HSE_STATUS_ERROR));
    EXPECT_TRUE(pool.Stop());
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(e.doneCount, 1);
}

TEST(RequestThreadPool, RunsTwentyFiveRequestsAtOnceAndQueuesTheRest) {
    std::mutex m;
    std::condition_variable cv;
    int inside = 0, most = 0;
    bool release = false;
    RequestThreadPool pool([&](EXTENSION_CONTROL_BLOCK*) {
        std::unique_lock lock(m);
        most = std::max(most, ++inside);
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        --inside;
        return DWORD(HSE_STATUS_SUCCESS);
    });
    std::vector<std::unique_ptr<FakeEcb>> requests;
    for (int i = 0; i < 40; ++i) {
        requests.push_back(std::make_unique<FakeEcb>());
        EXPECT_EQ(pool.Enqueue(requests.back()->Block()), DWORD(HSE_STATUS_PENDING));
    }
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return inside == 25; });
        release = true;
    }
    cv.notify_all();
    for (auto& r : requests) ASSERT_TRUE(r->WaitDone());
    EXPECT_EQ(most, 25);
    for (auto& r : requests) EXPECT_EQ(r->doneCount, 1);
}

TEST(RequestThreadPool, AnswersBusyAtOncePastTheBoundOfItsQueue) {
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, release = false;
    RequestThreadPool pool(
        [&](EXTENSION_CONTROL_BLOCK*) {
            std::unique_lock lock(m);
            inside = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
            return DWORD(HSE_STATUS_SUCCESS);
        },
        1, 2);
    FakeEcb running, queued1, queued2, refused, head;
    head.method = "HEAD";
    EXPECT_EQ(pool.Enqueue(running.Block()), DWORD(HSE_STATUS_PENDING));
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return inside; });
    }
    EXPECT_EQ(pool.Enqueue(queued1.Block()), DWORD(HSE_STATUS_PENDING));
    EXPECT_EQ(pool.Enqueue(queued2.Block()), DWORD(HSE_STATUS_PENDING));
    // The worker is busy and the queue is full: answered here, never reported done.
    EXPECT_EQ(pool.Enqueue(refused.Block()), DWORD(HSE_STATUS_SUCCESS));
    EXPECT_EQ(refused.status, "503 Service Unavailable");
    EXPECT_NE(refused.header.find("Retry-After: 1\r\n"), std::string::npos) << refused.header;
    EXPECT_NE(refused.header.find("Content-Length: " + std::to_string(refused.sent.size()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(refused.sent.find("Too many requests at once"), std::string::npos);
    EXPECT_EQ(pool.Enqueue(head.Block()), DWORD(HSE_STATUS_SUCCESS));
    EXPECT_EQ(head.status, "503 Service Unavailable");
    EXPECT_TRUE(head.sent.empty());
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    for (FakeEcb* e : {&running, &queued1, &queued2}) ASSERT_TRUE(e->WaitDone());
    EXPECT_EQ(refused.doneCount, 0);
    // Once the queue has room again, requests are queued.
    FakeEcb later;
    EXPECT_EQ(pool.Enqueue(later.Block()), DWORD(HSE_STATUS_PENDING));
    ASSERT_TRUE(later.WaitDone());
}

TEST(RequestThreadPool, ReportsAFailingHandlerAsAnError) {
    RequestThreadPool pool([](EXTENSION_CONTROL_BLOCK* ecb) -> DWORD {
        if (std::string(ecb->lpszPathInfo) == "/throw") throw std::runtime_error("page failed");
        return HSE_STATUS_ERROR;
    });
    FakeEcb thrown, failed;
    thrown.pathInfo = "/throw";
    pool.Enqueue(thrown.Block());
    pool.Enqueue(failed.Block());
    ASSERT_TRUE(thrown.WaitDone());
    ASSERT_TRUE(failed.WaitDone());
    EXPECT_EQ(thrown.doneStatus, DWORD(HSE_STATUS_ERROR));
    EXPECT_EQ(failed.doneStatus, DWORD(HSE_STATUS_ERROR));
}

TEST(RequestThreadPool, StopRunsWhatIsQueuedThenRefusesNewRequests) {
    std::atomic<int> handled{0};
    RequestThreadPool pool(
        [&](EXTENSION_CONTROL_BLOCK*) {
            std::this_thread::sleep_for(5ms);
            ++handled;
            return DWORD(HSE_STATUS_SUCCESS);
        },
        2);
    std::vector<std::unique_ptr<FakeEcb>> requests;
    for (int i = 0; i < 10; ++i) {
        requests.push_back(std::make_unique<FakeEcb>());
        pool.Enqueue(requests.back()->Block());
    }
    EXPECT_TRUE(pool.Stop());  // the stop messages queue behind the requests
    EXPECT_EQ(handled, 10);
    FakeEcb late;
    EXPECT_EQ(pool.Enqueue(late.Block()), DWORD(HSE_STATUS_ERROR));
    EXPECT_EQ(late.doneCount, 0);
}

TEST(RequestThreadPool, StopGivesUpOnABusyWorkerAfterItsWait) {
    std::atomic<bool> release{false};
    auto pool = std::make_unique<RequestThreadPool>([&](EXTENSION_CONTROL_BLOCK*) {
        while (!release) std::this_thread::sleep_for(1ms);
        return DWORD(HSE_STATUS_SUCCESS);
    });
    FakeEcb e;
    pool->Enqueue(e.Block());
    EXPECT_FALSE(pool->Stop(50ms));
    pool.reset();  // does not wait again
    release = true;
    ASSERT_TRUE(e.WaitDone());  // the worker finishes on its own
    EXPECT_TRUE(RequestThreadPool([](EXTENSION_CONTROL_BLOCK*) { return DWORD(HSE_STATUS_SUCCESS); }).Stop(0ms));
}

}  // namespace
