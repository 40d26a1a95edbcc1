#include <gtest/gtest.h>

#include <atomic>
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
