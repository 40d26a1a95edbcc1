// Stored-file lookups of the CHM container: 100,000 paths per iteration in a directory
// of 20,000 entries, by full name, without the leading "/", in other case, and by
// their ending.
#include <benchmark/benchmark.h>

#include "fixtures/kvChmWriter.h"
#include "fixtures/kvTempDir.h"
#include "CHM/kvFormatCHM.h"

namespace {

void BM_ChmLookups(benchmark::State& state) {
    static kvtest::TempDir dir;
    static kvtest::ChmOptions options = [] {
        kvtest::ChmOptions o;
        o.files = kvtest::ManyChmFiles(20000 - 6, 100);
        return o;
    }();
    static const auto file = dir.Write("lookups.chm", kvtest::WriteChm(options));
    kv::TkvCHMContainer chm;
    chm.OpenContainer(kv::Utf8ToWide(file.string()));
    std::vector<kv::WideString> paths;
    for (std::size_t i = 0; paths.size() < 100000; i = (i + 7919) % options.files.size()) {
        const std::string& name = options.files[i].name;
        switch (paths.size() % 4) {
            case 0: paths.push_back(kv::AnsiToWide(name)); break;
            case 1: paths.push_back(kv::AnsiToWide(name.substr(1))); break;
            case 2: paths.push_back(kv::AnsiToWide(kv::AsciiLowerCase(name) + "")); break;
            default: paths.push_back(kv::AnsiToWide(name.substr(name.rfind('/') + 1))); break;
        }
    }
    std::size_t found = 0;
    for (auto _ : state)
        for (const auto& p : paths) found += chm.FindEntry(p) != kv::TkvDirectory::npos;
    if (found != paths.size() * state.iterations()) state.SkipWithError("a lookup failed");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * paths.size()));
    state.counters["entries"] = static_cast<double>(chm.Directory().Count());
}
BENCHMARK(BM_ChmLookups)->Unit(benchmark::kMillisecond);

}  // namespace
