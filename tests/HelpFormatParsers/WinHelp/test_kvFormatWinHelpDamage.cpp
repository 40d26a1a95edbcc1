// Truncated and corrupted copies of WinHelp help files (fixed seeds), opened through
// the format manager and asked for everything the reader answers: each copy must open
// or not, answer or raise the reader's documented errors, and never crash, read out of
// bounds or hang.
#include <gtest/gtest.h>

#include <random>

#include "fixtures/kvHlpBytes.h"
#include "kvFormatManager.h"
#include "kvWinHelpSamples.h"
#include "WinHelp/kvWinHelpSystem.h"

namespace {

using kv::AnsiString;
using kv::ComPtr;
using kv::WideString;
namespace hlp = kvtest::hlp;

// Only kv::Exception counts as an answer. Another exception type, such as std::out_of_range from a
// bad index, passes through and fails the test. Since each step has its own call, an error ends
// that step alone and the next one still runs on the same parser.
template <class Step>
void Try(Step&& step, int& raised) {
    try {
        step();
    } catch (const kv::Exception&) {
        ++raised;
    }
}

struct Sample {
    std::string Name;
    hlp::BuiltHelpFile Built;
    std::vector<std::string> Paths;  // topic paths that the intact file answers
};

// The first three paths do not depend on the topics; the rest lead to each topic by position, by
// offset, by the positions in place.Scrolling and by context string. Def.Topics and the built
// places are read with the same index, so the builder must return one place per topic in the same
// order.
Sample MakeSample(const std::string& Name, const hlp::HelpFileDef& Def) {
    Sample s{Name, hlp::BuildHelpFile(Def), {"id-default", "TPOS_", "nosuch"}};
    for (std::size_t t = 0; t < Def.Topics.size(); ++t) {
        const hlp::TopicPlace& place = s.Built.Topics.Topics[t];
        s.Paths.push_back("TPOS_" + std::to_string(place.Position));
        s.Paths.push_back("OFFSET_" + std::to_string(place.Offset));
        for (std::int32_t p : place.Scrolling) s.Paths.push_back("TPOS_" + std::to_string(p));
        for (const std::string& c : Def.Topics[t].Contexts) s.Paths.push_back(c);
    }
    return s;
}

std::vector<Sample> Samples() {
    std::vector<Sample> samples;
    for (const kvtest::SampleGeometry& g : kvtest::kSampleGeometries)
        samples.push_back(MakeSample(g.Name, kvtest::SampleHelp(g.Minor, g.Flags)));
    // The same topics are built once with each phrase coding, so that damage also reaches the
    // reader's phrase expansion and not just plain text.
    for (hlp::PhraseCode code : {hlp::PhraseCode::Phrases, hlp::PhraseCode::PhraseIndex}) {
        hlp::HelpFileDef def = kvtest::SampleHelp(33, 4);
        def.Code = code;
        def.Phrases = {"help", "topic", "window", "index", "search", "record"};
        samples.push_back(MakeSample(code == hlp::PhraseCode::Phrases ? "Phrases" : "PhraseIndex", def));
    }
    return samples;
}

// Asks one parser for everything in turn, and adds to raised for each step that fails. The parser
// is not reopened between steps, so a step also runs on whatever state an earlier failed one left
// behind.
void Exercise(kv::IkvFormatParser& parser, const std::vector<std::string>& paths, int& raised) {
    Try([&] { parser.GetTitle(); }, raised);
    Try([&] { parser.GetCopyright(); }, raised);
    Try(
        [&] {
            for (std::int32_t i = 0; i < parser.GetWindowCount(); ++i) parser.GetWindow(i)->GetCaption();
            parser.GetWindowByName("main");
        },
        raised);
    Try(
        [&] {
            ComPtr<kv::IHelpTopicTree> tree;
            parser.GetContents(tree);
        },
        raised);
    for (bool associative : {false, true}) {
        Try(
            [&] {
                ComPtr<kv::IkvKeywords> index = associative ? parser.GetAssociativeKeywords() : parser.GetKeywords();
                // A damaged count can be huge, so at most 50 entries and 10 topics of each are
                // asked for. That bounds the work without hiding a failure on the first ones.
                for (std::int32_t i = 0; i < index->GetCount() && i < 50; ++i) {
                    ComPtr<kv::IkvKeywordEntry> e = index->GetEntry(i);
                    std::int32_t topics = 0;
                    e->GetTopicCount(topics);
                    for (std::int32_t t = 0; t < topics && t < 10; ++t) {
                        AnsiString link, title;
                        // The three calls are guarded apart, so a failed GetTopicURL does not stop
                        // the title from being asked for, and GetTopic then gets whatever link
                        // holds at that point.
                        Try([&] { e->GetTopicURL(t, link); }, raised);
                        Try([&] { e->GetTopicTitle(t, true, title); }, raised);
                        Try([&] { parser.GetTopic(link); }, raised);
                    }
                }
            },
            raised);
    }
    for (const std::string& path : paths) {
        Try(
            [&] {
                AnsiString link;
                kv::LinkSyntax()->BuildTopicLink(parser.GetKey(), -1, "main", false, path, link);
                ComPtr<kv::IkvTopic> topic = parser.GetTopic(link);
                // No topic is an accepted answer: "nosuch" names none, and damage may lose the
                // others.
                if (!topic) return;
                topic->GetTitle();
                topic->GetEntryMacros();
                topic->GetContent(false);
                // The topic's own link goes back to the parser, so the link that the reader builds
                // is tested as input too.
                parser.GetTopic(topic->GetTopicLink());
                ComPtr<kv::IHlpBrowseSequence> browse = topic.as<kv::IHlpBrowseSequence>();
                // Browse links can be damaged while the topic itself is sound. Guarding them here
                // keeps an error from skipping the paragraphs below.
                Try([&] { browse->GetLastBrowseTopic(); }, raised);
                Try([&] { browse->GetFirstBrowseTopic(); }, raised);
                auto* header = dynamic_cast<kv::TL_TOPICHDRClass*>(topic.get());
                header->CollectParagraphs();
                // The paragraphs are read one by one under their own guard, so a bad one does not
                // hide those after it, in either region.
                for (const auto* region : {&header->NonScrollingParagraphs(), &header->ScrollingParagraphs()})
                    for (const auto& p : *region) Try([&] { p->GetLinkData2(); }, raised);
            },
            raised);
    }
    Try(
        [&] {
            ComPtr<kv::IkvSearchSource> walk = ComPtr<kv::IkvFormatParser>(&parser).as<kv::IkvSearchSource>();
            walk->Reset();
            AnsiString text, link;
            WideString title;
            // A damaged chain could lead the walk in a circle. The limit turns that into a failure
            // at step 1000, and the fatal assertion leaves only this lambda, so the steps below
            // still run.
            for (int steps = 0; walk->Next(text, title, link); ++steps) ASSERT_LT(steps, 1000) << "the walk runs on";
        },
        raised);
    Try(
        [&] {
            ComPtr<kv::THlpTopicSet> set = dynamic_cast<kv::TkvWinHelpParser&>(parser).GetTopicSetObject();
            int visited = 0;
            // The callback cannot break out of the search by returning, so on the 1000th visit it
            // reports the failure and asks the set to stop.
            set->SearchTopics(u"help topic", {}, {}, [&] {
                if (++visited < 1000) return;
                ADD_FAILURE() << "the search runs on";
                set->StopSearch();
            });
        },
        raised);
    ComPtr<kv::IkvParserHandler> handler = ComPtr<kv::IkvFormatParser>(&parser).as<kv::IkvParserHandler>();
    // The numbers lie at the edges of the 16-bit ranges: 0x7FFF is the largest signed value,
    // 0x8000 the first beyond it, and 0x10000 no longer fits 16 bits at all.
    for (std::int32_t n : {-1, 0, 1, 100, 200, 0x7FFF, 0x8000, 0x10000}) {
        WideString text;
        Try([&] { handler->GetTopicTitle(kv::WideToAnsi(parser.GetFileName()), n, true, text); }, raised);
        Try([&] { handler->GetContextTopic(u"", n, text); }, raised);
    }
}

// Writes the copy to disk, because the manager opens files by path, and exercises it if it opens.
// OpenHelpFile is called outside Try: a file that is refused must leave parser empty, and an
// exception from opening fails the test.
void OpenAndExercise(kv::TkvHelpFormatManager& manager, const kvtest::TempDir& dir, const std::string& name,
                     const std::string& bytes, const std::vector<std::string>& paths, int& opened, int& raised) {
    const std::filesystem::path file = dir.Write(name, bytes);
    ComPtr<kv::IkvFormatParser> parser;
    manager.OpenHelpFile(kv::Utf8ToWide(name), kv::Utf8ToWide(file.string()), parser);
    if (!parser) return;
    ++opened;
    Exercise(*parser, paths, raised);
    auto* reader = dynamic_cast<kv::TkvWinHelpParser*>(parser.get());
    ASSERT_TRUE(reader);
    // Exercise has released its topics and indexes by now, so a count above zero means that some
    // read, perhaps one that raised, did not give the stream back.
    EXPECT_EQ(reader->HelpStream().UseCount(), 0) << "a read left the file open";
}

// The baseline for the damage tests: with no error on the intact bytes, an error on a copy comes
// from its damage, and the sample's paths are known to be answerable.
TEST(WinHelpDamage, TheIntactSamplesAnswerEverything) {
    kvtest::TempDir dir;
    kv::TkvHelpFormatManager manager;
    for (const Sample& s : Samples()) {
        int opened = 0, raised = 0;
        OpenAndExercise(manager, dir, s.Name + ".hlp", s.Built.Bytes, s.Paths, opened, raised);
        EXPECT_EQ(opened, 1) << s.Name;
        EXPECT_EQ(raised, 0) << s.Name;
    }
}

TEST(WinHelpDamage, TruncatedCopies) {
    kvtest::TempDir dir;
    kv::TkvHelpFormatManager manager;
    for (const Sample& s : Samples()) {
        SCOPED_TRACE(s.Name);
        const std::string& bytes = s.Built.Bytes;
        // The fixed cuts lie closely around byte 16, the end of the help file header. The loops
        // add 23 evenly spread cuts and one every 997 bytes from the topics on; as 997 is odd,
        // these fall at shifting offsets within blocks whose size is a power of two.
        std::vector<std::size_t> cuts{0, 1, 15, 16, 17, 100};
        for (std::size_t i = 1; i < 24; ++i) cuts.push_back(bytes.size() * i / 24);
        for (std::size_t at = s.Built.TopicStart; at < bytes.size(); at += 997) cuts.push_back(at);
        int opened = 0, raised = 0;
        for (std::size_t cut : cuts) {
            SCOPED_TRACE(cut);
            OpenAndExercise(manager, dir, s.Name + "_cut" + std::to_string(cut) + ".hlp", bytes.substr(0, cut),
                            s.Paths, opened, raised);
        }
        EXPECT_GT(opened, 0);
        // The directory comes last, so the cuts above mostly lose it: cut |TOPIC alone
        // too, by the used space in its file header.
        const std::size_t topicSize = s.Built.Topics.Bytes.size();
        // The added 1 keeps the step above zero for a tiny |TOPIC and limits the loop to 29
        // copies. With 2900 bytes the step is 101, giving 0, 101 and so on up to 2828.
        for (std::size_t used = 0; used < topicSize; used += topicSize / 29 + 1) {
            SCOPED_TRACE(used);
            const std::string cut =
                hlp::Patched(bytes, s.Built.TopicStart - 5, hlp::LE32(static_cast<std::uint32_t>(used)));
            OpenAndExercise(manager, dir, s.Name + "_topic" + std::to_string(used) + ".hlp", cut, s.Paths, opened,
                            raised);
        }
        manager.ClearCache();
    }
}

TEST(WinHelpDamage, CorruptedCopies) {
    kvtest::TempDir dir;
    kv::TkvHelpFormatManager manager;
    std::uint32_t seed = 14;
    for (const Sample& s : Samples()) {
        SCOPED_TRACE(s.Name);
        // Each sample has its own seed, so a sample added at the end leaves the damage of the
        // earlier ones unchanged. The raw generator output is fixed by the C++ standard, so a
        // failing copy number can be repeated elsewhere.
        std::mt19937 random(seed++);
        const std::string& bytes = s.Built.Bytes;
        const std::size_t topicEnd = s.Built.TopicStart + s.Built.Topics.Bytes.size();
        int opened = 0, raised = 0;
        for (int copy = 0; copy < 60; ++copy) {
            std::string damaged = bytes;
            // Most copies are damaged inside |TOPIC, the rest anywhere.
            const bool inTopics = copy % 4 != 0;
            // The first 16 bytes stay intact, so the file header still leads to the directory.
            const std::size_t from = inTopics ? s.Built.TopicStart : 16;
            const std::size_t to = inTopics ? topicEnd : damaged.size();
            // The copy number chooses the kind of damage. Copy 8 gets three random bytes anywhere
            // after the header (8 % 4 is 0, 8 % 6 is 2), and copy 9 gets four 0xFF bytes inside
            // |TOPIC (9 % 3 is 0).
            const int flips = 1 + copy % 6;
            for (int f = 0; f < flips; ++f) {
                const std::size_t at = from + random() % (to - from);
                damaged[at] = static_cast<char>(copy % 3 == 0 ? 0xFF : random() & 0xFF);
            }
            SCOPED_TRACE(copy);
            OpenAndExercise(manager, dir, s.Name + "_bad" + std::to_string(copy) + ".hlp", damaged, s.Paths, opened,
                            raised);
        }
        // If no copy opened, the test would pass without having exercised the reader.
        EXPECT_GT(opened, 0);
        manager.ClearCache();
    }
}

}  // namespace
