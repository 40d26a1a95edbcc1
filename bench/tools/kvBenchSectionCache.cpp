// The hit rate of the process cache of compressed-section intervals for uniformly
// random topics of a generated help file (kvBenchChm), as the HTTP benchmark asks for
// them: kvBenchSectionCache <help file> <budget MiB, 0: no bound> <topics> <reads>
// reads every topic once in random order, then <reads> random topics, and prints the
// share of interval reads of the second part that found their interval decoded.
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "CHM/kvFormatCHM.h"

int main(int argc, char** argv) {
    if (argc != 5 || std::atoi(argv[3]) <= 0 || std::atoi(argv[4]) <= 0) {
        std::fprintf(stderr, "usage: kvBenchSectionCache <help file> <budget MiB> <topics> <reads>\n");
        return 2;
    }
    const long budget = std::atol(argv[2]);
    const int topics = std::atoi(argv[3]);
    const int reads = std::atoi(argv[4]);
    kv::TkvSectionCache& cache = kv::TkvSectionCache::Process();
    cache.SetBudget(budget <= 0 ? kv::kvUnboundedSectionCache : static_cast<std::size_t>(budget) << 20);
    kv::TkvCHMContainer reader;
    reader.OpenContainer(kv::Utf8ToWide(argv[1]));
    auto read = [&](int n) {
        std::string data;
        const std::string path = "/f" + std::to_string(n / 100) + "/t" + std::to_string(n) + ".htm";
        if (!reader.ReadFileData(kv::AnsiToWide(path), data)) {
            std::fprintf(stderr, "kvBenchSectionCache: %s is not stored\n", path.c_str());
            std::exit(1);
        }
    };
    std::mt19937 rng(12345);
    std::vector<int> all(static_cast<std::size_t>(topics));
    std::iota(all.begin(), all.end(), 0);
    std::shuffle(all.begin(), all.end(), rng);
    for (int n : all) read(n);
    const std::uint64_t hits = cache.Hits(), misses = cache.Misses();
    std::uniform_int_distribution<int> pick(0, topics - 1);
    for (int i = 0; i < reads; ++i) read(pick(rng));
    const double h = static_cast<double>(cache.Hits() - hits), m = static_cast<double>(cache.Misses() - misses);
    std::printf("%.1f%% of %.0f interval reads (%zu MiB kept of %u MiB decoded)\n", h + m > 0 ? 100.0 * h / (h + m) : 0.0,
                h + m, cache.Bytes() >> 20, reader.Section().Length() >> 20);
    return 0;
}
