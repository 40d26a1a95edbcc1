// WinHelp topics: 5,000 generated topics (a non-scrolling band, paragraphs of prose
// with font changes, jumps and a macro, a table in every tenth topic) rendered to
// their HTML pages, and one full search walk over them through the search manager,
// in a help file of plain 4 KB blocks and in one of LZ77-packed blocks.
#include <benchmark/benchmark.h>

#include <memory>

#include "fixtures/kvHlpHelpBuilder.h"
#include "fixtures/kvHlpParagraphWriter.h"
#include "fixtures/kvTempDir.h"
#include "fixtures/kvTextCorpus.h"
#include "kvFormatManager.h"
#include "WinHelp/kvFormatWinHelp.h"
#include "kvLinkSyntax.h"
#include "WinHelp/kvWinHelpSystem.h"

namespace {

namespace hlp = kvtest::hlp;
constexpr int kTopics = 5000;

hlp::TopicDef GeneratedTopic(int n) {
    hlp::TopicDef topic;
    topic.Title = "Topic " + std::to_string(n);
    topic.Contexts = {"topic_" + std::to_string(n)};
    topic.NonScrolling.push_back(hlp::TextRecord(hlp::ParagraphBuilder().Centred().Font(1).Text(topic.Title).End()));
    for (int p = 0; p < 3; ++p) {
        const std::string prose = kvtest::MakeHelpText(400, static_cast<std::uint32_t>(n * 3 + p + 1));
        topic.Scrolling.push_back(hlp::TextRecord(hlp::ParagraphBuilder()
                                                      .LeftIndent(p * 10)
                                                      .Text(prose.substr(0, 150))
                                                      .Font(2)
                                                      .Text(prose.substr(150, 20))
                                                      .Font(0)
                                                      .ShortHotspot(0xE3, kv::ContextHash("topic_" + std::to_string((n + 1) % kTopics)))
                                                      .Text("next topic")
                                                      .HotspotEnd()
                                                      .Text(prose.substr(170))
                                                      .Macro(0xC8, "Back()")
                                                      .Text("back")
                                                      .HotspotEnd()
                                                      .ParagraphEnd()
                                                      .End()));
    }
    if (n % 10 == 0)
        topic.Scrolling.push_back(hlp::TableRecord(hlp::TableBuilder(0, 1000)
                                                       .Column(10, 400)
                                                       .Column(10, 400)
                                                       .Cell(0, hlp::ParagraphBuilder().Text("left cell").End())
                                                       .Cell(1, hlp::ParagraphBuilder().Text("right cell").End())));
    return topic;
}

struct GeneratedHelp {
    explicit GeneratedHelp(std::uint16_t Flags) {
        hlp::HelpFileDef def;
        def.System.Flags = Flags;
        def.FaceNames = {"Arial", "Times New Roman", "Courier New"};
        def.Fonts.resize(3);
        def.Fonts[1].FaceIndex = 1;
        def.Fonts[1].Attributes = 0x01;
        def.Fonts[2].FaceIndex = 2;
        for (int n = 0; n < kTopics; ++n) def.Topics.push_back(GeneratedTopic(n));
        set = hlp::WriteHelpSet(dir.path(), {"generated.hlp", def, {}, {}});
        reader = kv::MakeCom<kv::TkvWinHelpParser>();
        reader->Open(kv::Utf8ToWide(set.Help.string()), u"generated");
        for (int n = 0; n < kTopics; ++n) {
            kv::AnsiString link;
            kv::LinkSyntax()->BuildTopicLink(u"generated", -1, "main", false,
                                             "TPOS_" + std::to_string(set.Built.Position(n)), link);
            links.push_back(link);
        }
    }
    kvtest::TempDir dir;
    hlp::WrittenHelpSet set;
    kv::ComPtr<kv::TkvWinHelpParser> reader;
    std::vector<kv::AnsiString> links;
};

GeneratedHelp& Help(std::uint16_t Flags) {
    static std::unique_ptr<GeneratedHelp> plain;
    static std::unique_ptr<GeneratedHelp> packed;
    std::unique_ptr<GeneratedHelp>& help = Flags == 4 ? packed : plain;
    if (!help) help = std::make_unique<GeneratedHelp>(Flags);
    return *help;
}

void BM_RenderTopics(benchmark::State& state) {
    GeneratedHelp& help = Help(static_cast<std::uint16_t>(state.range(0)));
    std::int64_t bytes = 0;
    for (auto _ : state) {
        for (const kv::AnsiString& link : help.links) {
            kv::ComPtr<kv::IkvTopic> topic = help.reader->GetTopic(link);
            if (!topic) {
                state.SkipWithError("a topic is missing");
                return;
            }
            bytes += static_cast<std::int64_t>(topic->GetContent(false).size());
        }
    }
    state.SetItemsProcessed(state.iterations() * kTopics);
    state.SetBytesProcessed(bytes);
    state.counters["file MB"] = static_cast<double>(help.set.Built.Bytes.size()) / 1e6;
}
BENCHMARK(BM_RenderTopics)->Arg(0)->Arg(4)->ArgName("flags")->Unit(benchmark::kMillisecond);

void BM_SearchWalk(benchmark::State& state) {
    GeneratedHelp& help = Help(static_cast<std::uint16_t>(state.range(0)));
    kv::TkvHelpFormatManager manager;
    kv::ComPtr<kv::IkvSearchManager> search;
    manager.CreateSearchManager(help.reader.get(), search);
    int walked = 0;
    int hits = 0;
    for (auto _ : state) {
        search->StartSearch("next topic");
        kv::WideString title;
        kv::AnsiString link;
        walked = hits = 0;
        while (search->Next(title, link)) {
            ++walked;
            hits += !link.empty();
        }
    }
    if (walked != kTopics || hits != kTopics) state.SkipWithError("the walk missed topics");
    state.SetItemsProcessed(state.iterations() * walked);
}
BENCHMARK(BM_SearchWalk)->Arg(0)->Arg(4)->ArgName("flags")->Unit(benchmark::kMillisecond);

}  // namespace
