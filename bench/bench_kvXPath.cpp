// The XPath evaluator over kvNodes.xml, as kvShell asks it on every request: cached
// answers from many threads, and an answer after the file changed.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "fixtures/kvDataFiles.h"
#include "fixtures/kvTempDir.h"
#include "kvXPath.h"

namespace {

constexpr int kSites = 200;

struct NodesFile {
    kvtest::TempDir dir;
    std::filesystem::path file = dir.Write("kvNodes.xml", kvtest::NodesXml(kvtest::ManySites(kSites)));
    std::vector<std::string> queries;
    NodesFile() {
        for (int i = 0; i < kSites; ++i)
            queries.push_back("/nodes/node[@name='site" + std::to_string(i) + "' and @locale='de-de']/@fileName");
    }
};

NodesFile& Nodes() {
    static NodesFile nodes;
    return nodes;
}

// 100,000 answers in all, from 8 threads, every query answered from the cache.
void BM_CachedEvaluateString(benchmark::State& state) {
    static kv::TkvXPathEvaluator xp(Nodes().file);
    static bool warm = [] {
        for (const auto& q : Nodes().queries) xp.EvaluateString(q);
        return true;
    }();
    benchmark::DoNotOptimize(warm);
    const auto& queries = Nodes().queries;
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 17;
    std::size_t chars = 0;
    for (auto _ : state) {
        chars += xp.EvaluateString(queries[i++ % queries.size()]).size();
    }
    benchmark::DoNotOptimize(chars);
    if (state.thread_index() == 0) state.counters["parses"] = static_cast<double>(xp.ParseCount());
}
BENCHMARK(BM_CachedEvaluateString)->Threads(8)->Iterations(100000 / 8)->UseRealTime();

// One answer after every change of the file: a parse of the 400 nodes and an evaluation.
void BM_UncachedEvaluateString(benchmark::State& state) {
    kv::TkvXPathEvaluator xp(Nodes().file);
    const auto& file = Nodes().file;
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
    std::size_t chars = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++times[1].tv_nsec;
        ::utimensat(AT_FDCWD, file.c_str(), times, 0);
        state.ResumeTiming();
        chars += xp.EvaluateString(Nodes().queries[kSites / 2]).size();
    }
    benchmark::DoNotOptimize(chars);
    state.counters["parses"] = static_cast<double>(xp.ParseCount());
}
BENCHMARK(BM_UncachedEvaluateString)->Unit(benchmark::kMicrosecond);

}  // namespace
