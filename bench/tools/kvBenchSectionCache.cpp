// The hit rate of the process cache of compressed-section intervals for uniformly
// random topics of a generated help file (kvBenchChm), as the HTTP benchmark asks for
// them: kvBenchSectionCache <help file> <budget MiB, 0: no bound> <topics> <reads>
// [threads [spool folder]] reads every topic once in random order, then <reads> random
// topics (spread over the threads), and prints the share of interval reads of the
// second part that found their interval decoded, and the reads per second. With a
// spool folder it waits for the spool before the second part.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CHM/kvFormatCHM.h"

int main(int argc, char** argv) {
    if (argc < 5 || argc > 7 || std::atoi(argv[3]) <= 0 || std::atoi(argv[4]) <= 0 ||
        (argc >= 6 && std::atoi(argv[5]) <= 0)) {
        std::fprintf(stderr, "usage: kvBenchSectionCache <help file> <budget MiB> <topics> <reads> [threads [spool]]\n");
        return 2;
    }
    const int threads = argc >= 6 ? std::atoi(argv[5]) : 1;
    const long budget = std::atol(argv[2]);
    const int topics = std::atoi(argv[3]);
    const int reads = std::atoi(argv[4]);
    kv::TkvSectionCache& cache = kv::TkvSectionCache::Process();
    cache.SetBudget(budget <= 0 ? kv::kvUnboundedSectionCache : static_cast<std::size_t>(budget) << 20);
    if (argc == 7) cache.SetSpoolFolder(argv[6]);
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
    if (argc == 7)
        while (!reader.Section().Spooled()) {
            read(all[0]);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    const std::uint64_t hits = cache.Hits(), misses = cache.Misses();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            std::mt19937 own(static_cast<unsigned>(t + 1));
            std::uniform_int_distribution<int> pick(0, topics - 1);
            for (int i = t; i < reads; i += threads) read(pick(own));
        });
    for (auto& w : workers) w.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double h = static_cast<double>(cache.Hits() - hits), m = static_cast<double>(cache.Misses() - misses);
    std::printf("%.1f%% of %.0f interval reads (%zu MiB kept of %u MiB decoded%s), %.0f reads/s on %d threads\n",
                h + m > 0 ? 100.0 * h / (h + m) : 0.0, h + m, cache.Bytes() >> 20, reader.Section().Length() >> 20,
                reader.Section().Spooled() ? ", spooled" : "", reads / seconds, threads);
    return 0;
}
