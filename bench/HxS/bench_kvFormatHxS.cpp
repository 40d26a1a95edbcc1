// The Help 2 reader on a generated file of 5,000 topics and 20,000 directory entries:
// opening it, 10,000 stored-file lookups (by name, without the leading "/", with "\",
// by ending) and 10,000 topic reads by link, building and walking the contents tree,
// and one full search walk.
#include <benchmark/benchmark.h>

#include "fixtures/kvHxsHelpWriter.h"
#include "fixtures/kvHxsWriter.h"
#include "fixtures/kvTempDir.h"
#include "HxS/kvFormatHxS.h"
#include "kvFormatManager.h"
#include "kvLinkSyntax.h"

namespace {

constexpr int kTopics = 5000;
constexpr int kEntries = 20000;

struct HxsFile {
    kvtest::TempDir dir;
    kvtest::HxsHelp help;
    std::filesystem::path file;
    std::size_t entries = 0;

    HxsFile() {
        help.topics = kvtest::ManyHxsTopics(kTopics);
        std::vector<kvtest::HxsLeaf> leaves;
        for (int i = 0; i < kTopics; ++i) {
            const std::string n = std::to_string(i);
            leaves.emplace_back(std::vector<std::u16string>{u"keyword " + std::u16string(n.begin(), n.end())},
                                std::vector<std::uint32_t>{static_cast<std::uint32_t>(i)});
        }
        help.leafPages = kvtest::PackLeaves(leaves);
        kvtest::HxsOptions o;
        o.files = kvtest::HxsHelpFiles(help);
        for (int i = 0; o.files.size() + 6 < kEntries; ++i)
            o.files.push_back({"/images/i" + std::to_string(i) + ".gif", "GIF89a" + std::to_string(i), 0});
        entries = o.files.size() + 6;
        file = dir.Write("large.hxs", kvtest::WriteHxs(o));
    }
};

const HxsFile& File() {
    static const HxsFile file;
    return file;
}

kv::ComPtr<kv::TkvFormatHxSParser> OpenFile() {
    auto parser = kv::MakeCom<kv::TkvFormatHxSParser>();
    parser->Open(kv::Utf8ToWide(File().file.string()), u"bench");
    return parser;
}

void BM_HxsOpen(benchmark::State& state) {
    const auto name = kv::Utf8ToWide(File().file.string());
    for (auto _ : state) {
        auto parser = kv::MakeCom<kv::TkvFormatHxSParser>();
        if (!parser->Open(name, u"bench")) state.SkipWithError("the file did not open");
    }
    state.counters["entries"] = static_cast<double>(File().entries);
}
BENCHMARK(BM_HxsOpen)->Unit(benchmark::kMillisecond);

void BM_HxsLookups(benchmark::State& state) {
    kv::THTML2Reader reader;
    reader.OpenContainer(kv::Utf8ToWide(File().file.string()));
    const auto& entries = reader.Directory().Entries();
    std::vector<kv::WideString> paths;
    for (std::size_t i = 0; paths.size() < 10000; i = (i + 7919) % entries.size()) {
        const std::string& name = entries[i].Name;
        if (name.empty() || name[0] != '/') continue;
        std::string backslashed = name;
        for (char& c : backslashed)
            if (c == '/') c = '\\';
        switch (paths.size() % 4) {
            case 0: paths.push_back(kv::AnsiToWide(name)); break;
            case 1: paths.push_back(kv::AnsiToWide(name.substr(1))); break;
            case 2: paths.push_back(kv::AnsiToWide(backslashed)); break;
            default: paths.push_back(kv::AnsiToWide(name.substr(name.rfind('/') + 1))); break;
        }
    }
    std::size_t found = 0;
    for (auto _ : state)
        for (const auto& p : paths) found += reader.FindEntry(p) != kv::TkvDirectory::npos;
    if (found != paths.size() * state.iterations()) state.SkipWithError("a lookup failed");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * paths.size()));
}
BENCHMARK(BM_HxsLookups)->Unit(benchmark::kMillisecond);

void BM_HxsTopicsByLink(benchmark::State& state) {
    auto parser = OpenFile();
    std::vector<kv::AnsiString> links;
    for (int i = 0; links.size() < 10000; i = (i + 7) % kTopics) {
        kv::AnsiString link;
        kv::LinkSyntax()->BuildTopicLink(u"bench", -1, "main", false, "html/t" + std::to_string(i) + ".htm", link);
        links.push_back(link);
    }
    std::size_t bytes = 0;
    for (auto _ : state)
        for (const auto& link : links)
            if (auto topic = parser->GetTopic(link)) bytes += topic->GetContent(false).size();
    if (bytes == 0) state.SkipWithError("no topic was read");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * links.size()));
}
BENCHMARK(BM_HxsTopicsByLink)->Unit(benchmark::kMillisecond);

std::size_t Walk(kv::IkvCntNode& node) {
    std::size_t n = 1;
    node.GetTitle();
    node.GetLocal();
    for (std::int32_t i = 0, count = node.GetChildCount(); i < count; ++i) n += Walk(*node.GetChild(i));
    return n;
}

void BM_HxsContentsBuild(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto parser = OpenFile();
        state.ResumeTiming();
        kv::ComPtr<kv::IHelpTopicTree> tree;
        parser->GetContents(tree);
        benchmark::DoNotOptimize(tree.get());
    }
}
BENCHMARK(BM_HxsContentsBuild)->Unit(benchmark::kMillisecond);

void BM_HxsContentsWalk(benchmark::State& state) {
    auto parser = OpenFile();
    kv::ComPtr<kv::IHelpTopicTree> tree;
    parser->GetContents(tree);
    std::size_t nodes = 0;
    for (auto _ : state) nodes = Walk(*tree);
    state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_HxsContentsWalk)->Unit(benchmark::kMillisecond);

void BM_HxsSearchWalk(benchmark::State& state) {
    auto manager = kv::MakeCom<kv::TkvHelpFormatManager>();
    auto parser = OpenFile();
    std::size_t walked = 0, matched = 0;
    for (auto _ : state) {
        kv::ComPtr<kv::IkvSearchManager> search;
        manager->CreateSearchManager(parser.get(), search);
        search->StartSearch("fizz buzz");
        kv::WideString title;
        kv::AnsiString link;
        walked = matched = 0;
        while (search->Next(title, link)) {
            ++walked;
            matched += !link.empty();
        }
    }
    if (walked != kTopics - 1) state.SkipWithError("the walk did not cover every topic");
    state.counters["topics"] = static_cast<double>(walked);
    state.counters["matched"] = static_cast<double>(matched);
}
BENCHMARK(BM_HxsSearchWalk)->Unit(benchmark::kMillisecond);

}  // namespace
