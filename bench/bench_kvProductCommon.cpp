// The lookups that kvShell makes on every request: the help file and the theme of a
// site among 1,000 sites (2,000 nodes), and the opening of a theme file that is already
// written, from 8 threads.
#include <benchmark/benchmark.h>

#include "fixtures/kvDataFiles.h"
#include "fixtures/kvTempDir.h"
#include "fixtures/resources/kvFakeResources.h"
#include "kvConfigManager.h"
#include "kvProductCommon.h"

namespace {

constexpr int kSites = 1000;

struct DataFolder {
    kvtest::TempDir dir;
    DataFolder() {
        kvtest::SetFakeResources({}, {{"0/index.html", std::string(4096, 'x')}});
        kvtest::RewriteFile(dir.path() / "kvNodes.xml", kvtest::NodesXml(kvtest::ManySites(kSites)));
        kvtest::RewriteFile(dir.path() / "kvSettings.xml", kvtest::SettingsXml({{"MainHelpSite", "site7"}}));
        kv::ConfigManager()->SetDataFolder(kv::Utf8ToWide(dir.path().string()));
    }
};

DataFolder& Data() {
    static DataFolder data;
    return data;
}

void BM_NodeHelpFile(benchmark::State& state) {
    Data();
    auto manager = kv::ConfigManager();
    int i = state.thread_index() * 97;
    std::size_t chars = 0;
    for (auto _ : state) {
        kv::WideString file;
        std::string locale = i % 2 ? "de-de" : "";
        manager->GetNodeHelpFile(kv::AnsiToWide("site" + std::to_string(i++ % kSites)), locale, file);
        chars += file.size();
    }
    benchmark::DoNotOptimize(chars);
}
BENCHMARK(BM_NodeHelpFile)->Threads(1)->Threads(8)->UseRealTime();

void BM_OpenThemedFile(benchmark::State& state) {
    Data();
    auto manager = kv::ConfigManager();
    std::size_t opened = 0;
    for (auto _ : state) opened += manager->OpenThemedFile(u"default", "", "index.html") ? 1 : 0;
    benchmark::DoNotOptimize(opened);
}
BENCHMARK(BM_OpenThemedFile)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
