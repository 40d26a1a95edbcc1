// The HTML Help reader on a chmcmd-compiled file of 5,000 generated topics with a
// contents tree and a 20,000-keyword index: opening it, building its contents tree and
// its keyword index, paging through the keywords, reading 10,000 topics, and one full
// search walk.
#include <benchmark/benchmark.h>

#include "fixtures/kvChmProject.h"
#include "Sys/kvPaths.h"
#include "fixtures/kvTempDir.h"
#include "CHM/kvCHMContentsTree.h"
#include "CHM/kvFormatCHMParser.h"
#include "kvFormatManager.h"
#include "kvLinkSyntax.h"

namespace {

constexpr int kTopics = 5000;
constexpr int kKeywords = 20000;

// The compiled file, made once for every benchmark of the program.
const kv::WideString& HelpFile() {
    static kvtest::TempDir dir;
    static const kv::WideString file = [] {
        const std::filesystem::path built = kvtest::CompileChm(kvtest::GeneratedChmProject(kTopics, kKeywords), dir.path());
        return kv::Utf8ToWide(built.string());
    }();
    return file;
}

kv::ComPtr<kv::TkvFormatCHMParser> OpenReader(const kv::WideString& file = HelpFile()) {
    kv::ComPtr<kv::TkvFormatCHMParser> reader = kv::MakeCom<kv::TkvFormatCHMParser>();
    if (file.empty() || !reader->Open(file, u"bench")) return {};
    return reader;
}

void BM_ChmOpen(benchmark::State& state) {
    if (!OpenReader()) return state.SkipWithError("chmcmd did not compile the file");
    for (auto _ : state) benchmark::DoNotOptimize(OpenReader());
    state.counters["MB"] = static_cast<double>(std::filesystem::file_size(kv::NativePath(HelpFile()))) / 1e6;
}
BENCHMARK(BM_ChmOpen)->Unit(benchmark::kMillisecond);

// Times Build (a part that a reader makes on first use) on a freshly opened reader in
// every iteration; opening and closing the reader are not timed. Build answers the
// size of what it made.
template <class Build>
void OnFreshReaders(benchmark::State& state, const kv::WideString& file, const char* counter, Build&& build) {
    std::int32_t made = 0;
    for (auto _ : state) {
        state.PauseTiming();
        kv::ComPtr<kv::TkvFormatCHMParser> reader = OpenReader(file);
        state.ResumeTiming();
        if (!reader) return state.SkipWithError("the help file did not open");
        made = build(*reader);
        state.PauseTiming();
        reader.reset();
        state.ResumeTiming();
    }
    state.counters[counter] = made;
}

void BM_ChmContentsTree(benchmark::State& state) {
    OnFreshReaders(state, HelpFile(), "nodes", [](kv::TkvFormatCHMParser& reader) {
        kv::ComPtr<kv::IHelpTopicTree> tree;
        reader.GetContents(tree);
        return static_cast<kv::TkvCHMContentsTree*>(tree.get())->NodeCount() - 1;
    });
}
BENCHMARK(BM_ChmContentsTree)->Unit(benchmark::kMillisecond);

void BM_ChmKeywordIndexBuild(benchmark::State& state) {
    OnFreshReaders(state, HelpFile(), "keywords",
                   [](kv::TkvFormatCHMParser& reader) { return reader.GetKeywords()->GetCount(); });
}
BENCHMARK(BM_ChmKeywordIndexBuild)->Unit(benchmark::kMillisecond);

// Every page of 25 keywords, as the index page shows them: keyword, topic count, and
// the link and title of each topic.
void BM_ChmKeywordPaging(benchmark::State& state) {
    kv::ComPtr<kv::TkvFormatCHMParser> reader = OpenReader();
    if (!reader) return state.SkipWithError("chmcmd did not compile the file");
    kv::ComPtr<kv::IkvKeywords> index = reader->GetKeywords();
    std::int64_t links = 0;
    for (auto _ : state) {
        for (std::int32_t i = 0; i < index->GetCount(); ++i) {
            kv::ComPtr<kv::IkvKeywordEntry> e = index->GetEntry(i);
            kv::AnsiString keyword, link, title;
            std::int32_t topics = 0;
            e->GetKeyword(keyword);
            e->GetTopicCount(topics);
            for (std::int32_t t = 0; t < topics; ++t, ++links) {
                e->GetTopicURL(t, link);
                e->GetTopicTitle(t, false, title);
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * index->GetCount());
    state.counters["topic links"] = static_cast<double>(links) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ChmKeywordPaging)->Unit(benchmark::kMillisecond);

void BM_ChmReadTopics(benchmark::State& state) {
    kv::ComPtr<kv::TkvFormatCHMParser> reader = OpenReader();
    if (!reader) return state.SkipWithError("chmcmd did not compile the file");
    std::vector<kv::AnsiString> links;
    for (int i = 0; i < 10000; ++i) {
        const int n = (i * 7919) % kTopics;
        kv::AnsiString link;
        kv::LinkSyntax()->BuildTopicLink(u"bench", -1, "", false,
                                         "f" + std::to_string(n / 100) + "/t" + std::to_string(n) + ".htm", link);
        links.push_back(link);
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const kv::AnsiString& link : links) {
            kv::ComPtr<kv::IkvTopic> topic = reader->GetTopic(link);
            if (!topic) return state.SkipWithError("a topic is missing");
            bytes += topic->GetContent(false).size();
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(links.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ChmReadTopics)->Unit(benchmark::kMillisecond);

void BM_ChmSearchWalk(benchmark::State& state) {
    kv::ComPtr<kv::TkvFormatCHMParser> reader = OpenReader();
    if (!reader) return state.SkipWithError("chmcmd did not compile the file");
    kv::ComPtr<kv::IkvHelpFormatManager> manager = kv::MakeCom<kv::TkvHelpFormatManager>();
    std::int64_t topics = 0, hits = 0;
    for (auto _ : state) {
        kv::ComPtr<kv::IkvSearchManager> search;
        manager->CreateSearchManager(reader.get(), search);
        search->StartSearch("the help");
        kv::WideString title;
        kv::AnsiString link;
        while (search->Next(title, link)) {
            ++topics;
            hits += !link.empty();
        }
    }
    state.SetItemsProcessed(topics);
    state.counters["topics"] = static_cast<double>(topics) / static_cast<double>(state.iterations());
    state.counters["hits"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ChmSearchWalk)->Unit(benchmark::kMillisecond);

}  // namespace
