// WinHelp help files for the reader's tests: a sample help file in each topic geometry
// (several topics over several blocks, records that run over block ends, contexts,
// titles, keywords, map numbers, a browse sequence and windows), written into a folder
// of its own and opened by a reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fixtures/kvHlpHelpBuilder.h"
#include "fixtures/kvTempDir.h"
#include "WinHelp/kvFormatWinHelp.h"
#include "kvLinkSyntax.h"
#include "WinHelp/kvWinHelpTopic.h"

namespace kvtest {

// Words that read like text and pack like it: Seed varies them.
inline std::string Prose(int Seed, std::size_t Size) {
    static const char* const words[] = {"help", "topic", "window", "index", "search", "page",  "file",
                                        "text", "block", "record", "link",  "jump",   "macro", "font"};
    std::string text;
    unsigned state = static_cast<unsigned>(Seed) * 2654435761u + 1;
    while (text.size() < Size) {
        state = state * 1103515245u + 12345u;
        text += words[(state >> 16) % 14];
        text += (state >> 8) % 7 == 0 ? ". " : " ";
    }
    text.resize(Size);
    return text;
}

struct SampleGeometry {
    const char* Name;
    std::uint16_t Minor;
    std::uint16_t Flags;
};

inline const SampleGeometry kSampleGeometries[] = {
    {"Old2K", 15, 0},
    {"Plain4K", 33, 0},
    {"Packed4K", 33, 4},
    {"Packed2K", 33, 8},
};

// The sample: five topics; topic 1 is the contents topic, topic 2's header runs over
// a block end, topic 3 has a non-scrolling region and paragraphs running over block
// ends, topic 4 starts a block of its own. Browse sequence 0 -> 2 -> 3.
inline hlp::HelpFileDef SampleHelp(std::uint16_t Minor, std::uint16_t Flags) {
    hlp::HelpFileDef def;
    def.System.Minor = Minor;
    def.System.Flags = Flags;
    def.Title = "Sample Help";
    def.Copyright = "Copyright Sample Makers";
    def.ContentsTopic = 1;
    hlp::WindowDef main;
    main.Flags = 0x0002 | 0x0004;  // name and caption given
    main.Name = "main";
    main.Caption = "Sample Caption";
    hlp::WindowDef proc;
    proc.Flags = 0x0002;
    proc.Name = "proc";
    def.Windows = {main, proc};

    def.Topics.push_back(hlp::SimpleTopic("Introduction", "intro", {Prose(1, 300), Prose(2, 200)}));
    def.Topics[0].Keywords = {"basics", "start"};
    def.Topics[0].Macros = {"BrowseButtons()", "CB(\"x\")"};
    def.Topics.push_back(hlp::SimpleTopic("Contents", "contents_id", {Prose(3, 150)}));
    def.Topics[1].MapNumbers = {100};
    def.Topics.push_back(hlp::SimpleTopic("Setup", "setup_id", {Prose(4, 400)}));
    def.Topics[2].Place.Straddle = 9;  // the header runs over a block end
    def.Topics[2].Keywords = {"basics", "install"};
    def.Topics[2].AKeywords = {"setup_a"};
    def.Topics[2].MapNumbers = {200};
    hlp::TopicDef big = hlp::SimpleTopic("Reference", "ref_id", {Prose(5, 2500), Prose(6, 3000), Prose(7, 120)});
    hlp::ParagraphDef band;
    band.Text = "Reference band";
    big.NonScrolling.push_back(band);
    big.Scrolling[2].Place.Straddle = 40;
    big.Contexts.push_back("Second Name");
    def.Topics.push_back(big);
    def.Topics.push_back(hlp::SimpleTopic("Last Topic", "last_id", {Prose(8, 100)}));
    def.Topics[4].Place.NewBlock = true;
    def.Topics[0].BrowseForward = 2;
    def.Topics[2].BrowseBack = 0;
    def.Topics[2].BrowseForward = 3;
    def.Topics[3].BrowseBack = 2;
    return def;
}

// A help set in a folder of its own, and a reader that opened its help file.
struct OpenedHelp {
    explicit OpenedHelp(const hlp::HelpSetDef& Def, const std::u16string& Key = u"sample")
        : set(hlp::WriteHelpSet(dir.path(), Def)), reader(kv::MakeCom<kv::TkvWinHelpParser>()) {
        opened = reader->Open(kv::Utf8ToWide(set.Help.string()), Key);
    }
    explicit OpenedHelp(const hlp::HelpFileDef& Def) : OpenedHelp(hlp::HelpSetDef{"help.hlp", Def, {}, {}}) {}

    // The topic that a topic link with this path and link-file number names.
    kv::ComPtr<kv::IkvTopic> Topic(const std::string& Path, std::int32_t Lfn = -1) {
        kv::AnsiString link;
        kv::LinkSyntax()->BuildTopicLink(reader->GetKey(), Lfn, "main", false, Path, link);
        return reader->GetTopic(link);
    }
    // The title of that topic, "(none)" when there is none.
    std::string TitleOf(const std::string& Path, std::int32_t Lfn = -1) {
        kv::ComPtr<kv::IkvTopic> topic = Topic(Path, Lfn);
        return topic ? kv::WideToAnsi(topic->GetTitle()) : "(none)";
    }

    TempDir dir;
    hlp::WrittenHelpSet set;
    kv::ComPtr<kv::TkvWinHelpParser> reader;
    bool opened = false;
};

}  // namespace kvtest
