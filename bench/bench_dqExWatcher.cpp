// The cost of a C++ throw and catch with the exception watcher in front of the
// runtime: in a thread that no watcher is bound to, in a bound thread whose throws the
// throttle refuses (a burst), and in a bound thread where every throw is snapshotted
// (the walk and the copy of the stack).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "dqExWatcher.h"

namespace {

using namespace kv;

std::atomic<std::uint32_t> g_now{1000000};
std::uint32_t FakeTicks() { return g_now.load(std::memory_order_relaxed); }

[[gnu::noinline]] void Throw() { throw EListError("bench"); }

void ThrowAndCatch(benchmark::State& state, bool bound, std::uint32_t step) {
    dqExWatcherStartUp();
    dqSetTickSource(&FakeTicks);
    TdqExceptWatcher watcher;
    if (!bound) watcher.SetActive(false);
    for (auto _ : state) {
        g_now.fetch_add(step, std::memory_order_relaxed);
        try {
            Throw();
        } catch (const EListError& e) {
            benchmark::DoNotOptimize(&e);
        }
    }
    dqSetTickSource(nullptr);
}

void BM_ThrowUnboundThread(benchmark::State& state) { ThrowAndCatch(state, false, 0); }
void BM_ThrowRefusedByTheThrottle(benchmark::State& state) { ThrowAndCatch(state, true, 0); }
void BM_ThrowSnapshotted(benchmark::State& state) { ThrowAndCatch(state, true, 1000); }

BENCHMARK(BM_ThrowUnboundThread);
BENCHMARK(BM_ThrowRefusedByTheThrottle);
BENCHMARK(BM_ThrowSnapshotted);

}  // namespace
