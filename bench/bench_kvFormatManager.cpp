// The spine's hot paths: the full-text search walk, building and parsing links, and
// cache hits of OpenHelpFile from many request threads.
#include <benchmark/benchmark.h>

#include "HelpFormatParsers/kvFakeParser.h"
#include "kvLinkSyntax.h"

namespace {

// A search walk over 5000 topics of 4 KB plain text each (20 MB per walk).
void BM_SearchWalk(benchmark::State& state) {
    static kvtest::FakeReader reader;
    if (reader.Topics.empty()) {
        std::string filler;
        for (int i = 0; filler.size() < 4096; ++i) filler += "word" + std::to_string(i % 97) + " ";
        for (int i = 0; i < 5000; ++i)
            reader.Topics.push_back({filler + (i % 10 == 0 ? "needle" : "hay"), u"Title", "l" + std::to_string(i)});
    }
    auto manager = kv::MakeCom<kv::TkvHelpFormatManager>(std::vector{kvtest::FactoryOf(reader)});
    kv::ComPtr<kv::IkvFormatParser> parser;
    manager->OpenHelpFile(u"k", u"f", parser);
    kv::ComPtr<kv::IkvSearchManager> search;
    manager->CreateSearchManager(parser.get(), search);
    std::size_t hits = 0;
    for (auto _ : state) {
        search->StartSearch("word5 needle");
        kv::WideString title;
        kv::AnsiString link;
        while (search->Next(title, link)) hits += !link.empty();
    }
    benchmark::DoNotOptimize(hits);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 5000 * 4096);
}
BENCHMARK(BM_SearchWalk)->Unit(benchmark::kMillisecond);

void BM_BuildAndParseTopicLink(benchmark::State& state) {
    auto p = kv::MakeCom<kv::TkvLinkSyntaxProvider>();
    p->SetPrefix("/scripts/kvShell.dll/");
    kv::AnsiString link, window, path;
    kv::TkvLinkKind kind;
    kv::WideString key;
    std::int32_t lfn;
    bool popup;
    for (auto _ : state) {
        p->BuildTopicLink(u"helpsite", 3, "main", false, "html\\chapter 2\\topic.htm", link);
        benchmark::DoNotOptimize(p->ParseLink(link, kind, key, lfn, window, path, popup));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildAndParseTopicLink);

void BM_OpenHelpFileCacheHit(benchmark::State& state) {
    static kvtest::FakeReader reader;
    static auto manager = [] {
        auto m = kv::MakeCom<kv::TkvHelpFormatManager>(std::vector{kvtest::FactoryOf(reader)});
        // A cache of 50 sites; the benchmark asks for the last one.
        for (int i = 0; i < 50; ++i) {
            kv::ComPtr<kv::IkvFormatParser> p;
            m->OpenHelpFile(u"site" + kv::AnsiToWide(std::to_string(i)), u"/nonexistent/help.chm", p);
        }
        return m;
    }();
    for (auto _ : state) {
        kv::ComPtr<kv::IkvFormatParser> p;
        manager->OpenHelpFile(u"site49", u"/nonexistent/help.chm", p);
        benchmark::DoNotOptimize(p.get());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenHelpFileCacheHit)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
