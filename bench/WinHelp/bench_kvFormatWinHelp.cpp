// The WinHelp reader on a generated help file of 3000 topics in packed 4 KB blocks:
// opening it and finding the default topic, finding topics by context string and by
// topic position, and reading every topic's records in file order (one block decoded
// per block walked).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "fixtures/kvHlpHelpBuilder.h"
#include "fixtures/kvTempDir.h"
#include "WinHelp/kvFormatWinHelp.h"
#include "kvLinkSyntax.h"
#include "WinHelp/kvWinHelpTopic.h"
#include "WinHelp/kvWinHelpTopicSet.h"

namespace {

using kv::ComPtr;
namespace hlp = kvtest::hlp;

constexpr int kTopics = 3000;

std::string Text(int Seed, std::size_t Size) {
    static const char* const words[] = {"help", "topic", "window", "index", "search", "page", "file", "text",
                                        "block", "record", "link", "jump", "macro", "font", "table", "picture"};
    std::string text;
    std::mt19937 random(static_cast<std::uint32_t>(Seed));
    while (text.size() < Size) text += std::string(words[random() % 16]) + " ";
    return text;
}

struct LargeHelp {
    LargeHelp() {
        hlp::HelpFileDef def;
        def.System.Flags = 4;
        for (int t = 0; t < kTopics; ++t)
            def.Topics.push_back(hlp::SimpleTopic("Topic " + std::to_string(t), "ctx" + std::to_string(t),
                                                  {Text(t, 200), Text(t + kTopics, 400)}));
        set = hlp::WriteHelpSet(dir.path(), {"large.hlp", def, {}, {}});
    }
    ComPtr<kv::TkvWinHelpParser> Open() const {
        ComPtr<kv::TkvWinHelpParser> reader = kv::MakeCom<kv::TkvWinHelpParser>();
        reader->Open(kv::Utf8ToWide(set.Help.string()), u"large");
        return reader;
    }
    kvtest::TempDir dir;
    hlp::WrittenHelpSet set;
};

const LargeHelp& Large() {
    static const auto* help = new LargeHelp();
    return *help;
}

kv::AnsiString LinkTo(const std::string& Path) {
    kv::AnsiString link;
    kv::LinkSyntax()->BuildTopicLink(u"large", -1, "main", false, Path, link);
    return link;
}

void BM_WinHelpOpenAndDefaultTopic(benchmark::State& state) {
    const LargeHelp& help = Large();
    const kv::AnsiString link = LinkTo("id-default");
    for (auto _ : state) {
        ComPtr<kv::TkvWinHelpParser> reader = help.Open();
        benchmark::DoNotOptimize(reader->GetTopic(link));
    }
}
BENCHMARK(BM_WinHelpOpenAndDefaultTopic);

void BM_WinHelpTopicByContext(benchmark::State& state) {
    ComPtr<kv::TkvWinHelpParser> reader = Large().Open();
    std::vector<kv::AnsiString> links;
    std::mt19937 random(7);
    for (int i = 0; i < 256; ++i) links.push_back(LinkTo("ctx" + std::to_string(random() % kTopics)));
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(reader->GetTopic(links[i++ % links.size()]));
}
BENCHMARK(BM_WinHelpTopicByContext);

void BM_WinHelpTopicByPosition(benchmark::State& state) {
    const LargeHelp& help = Large();
    ComPtr<kv::TkvWinHelpParser> reader = help.Open();
    std::vector<kv::AnsiString> links;
    std::mt19937 random(9);
    for (int i = 0; i < 256; ++i) {
        const auto& place = help.set.Built.Topics.Topics[random() % kTopics];
        links.push_back(LinkTo("TPOS_" + std::to_string(place.Scrolling.back())));
    }
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(reader->GetTopic(links[i++ % links.size()]));
}
BENCHMARK(BM_WinHelpTopicByPosition);

void BM_WinHelpReadEveryTopic(benchmark::State& state) {
    ComPtr<kv::TkvWinHelpParser> reader = Large().Open();
    ComPtr<kv::THlpTopicSet> set = reader->GetTopicSetObject();
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (std::int32_t p = 12; p != -1; p = set->NextTopicPosition(p)) {
            ComPtr<kv::TL_TOPICHDRClass> topic = set->FindTopicHeader(p);
            topic->CollectParagraphs();
            for (const auto& paragraph : topic->ScrollingParagraphs()) bytes += paragraph->GetLinkData2().size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * kTopics);
}
BENCHMARK(BM_WinHelpReadEveryTopic)->Unit(benchmark::kMillisecond);

}  // namespace
