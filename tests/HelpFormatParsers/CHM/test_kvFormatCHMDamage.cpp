// Truncated and corrupted copies of HTML Help files (fixed seeds) opened through the
// format manager and asked for everything a reader answers: each must open or not,
// answer or raise its documented errors, never crash, read out of bounds or hang.
#include <gtest/gtest.h>

#include <random>

#include "fixtures/kvChmBTreeWriter.h"
#include "fixtures/kvChmHelpWriter.h"
#include "fixtures/kvChmProject.h"
#include "fixtures/kvTempDir.h"
#include "kvFormatManager.h"
#include "kvLinkSyntax.h"

namespace {

using kv::AnsiString;
using kv::ComPtr;
using kv::WideString;

// Runs Step; failures that the readers document (their exceptions) are allowed.
template <class Step>
void Try(Step&& step, int& raised) {
    // Only kv::Exception is allowed for. Any other type passes through to the test framework and
    // fails the test, so a stray standard exception is not taken for a documented error.
    try {
        step();
    } catch (const kv::Exception&) {
        ++raised;
    }
}

void Walk(kv::IkvCntNode& node, int depth, int& seen) {
    // A damaged tree may nest or spread without end, so the walk stops below depth 64 and after
    // 100000 visited nodes. Reaching a limit is no failure. The count in seen is shared by the
    // whole recursion.
    if (depth > 64 || ++seen > 100000) return;
    for (std::int32_t i = 0; i < node.GetChildCount(); ++i) {
        ComPtr<kv::IkvCntNode> child = node.GetChild(i);
        child->GetTitle();
        child->GetLocal();
        Walk(*child, depth + 1, seen);
    }
}

// The calls made here outside Try (title, windows, the cast to the handler) must not raise even on
// a damaged file: an exception from them leaves this function and fails the test. Answers are
// dropped, because only the reading itself is tested.
void Exercise(kv::IkvHelpFormatManager& manager, kv::IkvFormatParser& parser, int& raised) {
    parser.GetTitle();
    // The loop runs to the count itself, so the last index is one past the end. That must give
    // null, which the condition passes over.
    for (std::int32_t i = 0; i <= parser.GetWindowCount(); ++i)
        if (ComPtr<kv::IkvHelpWindow> w = parser.GetWindow(i)) w->GetWidth();
    parser.GetWindowByName("main");
    Try(
        [&] {
            ComPtr<kv::IHelpTopicTree> tree;
            if (parser.GetContents(tree)) {
                int seen = 0;
                Walk(*tree, 0, seen);
            }
        },
        raised);
    // Each index has its own Try, so an error in the keyword index does not keep the associative
    // one from being asked.
    for (bool associative : {false, true}) {
        Try(
            [&] {
                ComPtr<kv::IkvKeywords> index = associative ? parser.GetAssociativeKeywords() : parser.GetKeywords();
                if (!index) return;
                // The limits of 200 entries and 10 topics keep a round short when a damaged count
                // is huge.
                for (std::int32_t i = 0; i < index->GetCount() && i < 200; ++i) {
                    ComPtr<kv::IkvKeywordEntry> e = index->GetEntry(i);
                    // Starts at 0 so that the topic loop does not run on an unset number if the
                    // call below sets none.
                    std::int32_t topics = 0;
                    e->GetTopicCount(topics);
                    for (std::int32_t t = 0; t < topics && t < 10; ++t) {
                        AnsiString link, title;
                        // Three separate tries: when the link fails, the title is still asked for,
                        // and GetTopic is given whatever link then holds.
                        Try([&] { e->GetTopicURL(t, link); }, raised);
                        Try([&] { e->GetTopicTitle(t, false, title); }, raised);
                        Try([&] { parser.GetTopic(link); }, raised);
                    }
                }
            },
            raised);
    }
    ComPtr<kv::IkvParserHandler> handler = ComPtr<kv::IkvFormatParser>(&parser).as<kv::IkvParserHandler>();
    // Topic numbers below the range, inside it and far past it. The written file has topics 0 to
    // 2, so there 3 is the first that does not exist.
    for (std::int32_t n : {-1, 0, 1, 2, 3, 1000}) {
        WideString text;
        Try([&] { handler->GetTopicTitle("", n, false, text); }, raised);
        Try([&] { handler->GetTopicURL(u"", n, text); }, raised);
        Try([&] { handler->GetContextTopic(u"", n, text); }, raised);
    }
    // The default topic, a page of the written file, a page of the compiled main file and a page
    // of the merged file. A page that the opened file does not hold simply gives no topic.
    for (const char* path : {"id-default", "a.htm", "html/intro.htm", "MS-ITS:other.chm::/o1.htm"}) {
        AnsiString link;
        kv::LinkSyntax()->BuildTopicLink(parser.GetKey(), -1, "", false, path, link);
        Try([&] { parser.GetTopic(link); }, raised);
    }
    Try(
        [&] {
            ComPtr<kv::IkvSearchManager> search;
            manager.CreateSearchManager(&parser, search);
            search->StartSearch("red");
            WideString title;
            AnsiString link;
            // Next does the reading, so the body is empty. The guard ends a search that a damaged
            // directory would keep going.
            for (int guard = 0; guard < 10000 && search->Next(title, link); ++guard) {
            }
        },
        raised);
}

std::string WrittenHelpFile() {
    kvtest::BTreeOptions tree;
    // "alpha" has topics 0 and 1, "gamma" has topic 2, and "beta" only refers to "alpha". An entry
    // without topics is not counted by the reader, so this tree counts as 2 keywords.
    tree.keywords = {{u"alpha", {0, 1}, {}}, {u"beta", {}, u"alpha"}, {u"gamma", {2}, {}}};
    kvtest::ChmHelpSpec spec;
    spec.title = "Written";
    spec.defaultTopic = "a.htm";
    spec.contentsFile = "toc.hhc";
    spec.windows = {{"main", "Caption", "toc.hhc", 1, 2, 3, 4}, {"second", "", "", 0, 0, 0, 0}};
    spec.topics = {{"A", "a.htm"}, {"B", "b.htm"}, {"", "c.htm"}};
    spec.contexts = {{1, "a.htm"}, {2, "b.htm"}};
    // The test needs a file of this name in the same folder: its one keyword is part of the count
    // checked on the intact file.
    spec.merged = {"other.chm"};
    // The associative tree is written before the layout options below change, so the two trees of
    // the file differ in layout though their keywords are the same.
    spec.associativeBTree = kvtest::WriteBTree(tree);
    // The keyword index in chmcmd's layout of several pages, read in block order.
    tree.blockSize = 128;
    // One keyword to a page, so that three keywords are enough for a tree of several pages.
    tree.perPage = 1;
    tree.chmcmdLayout = true;
    spec.keywordBTree = kvtest::WriteBTree(tree);
    spec.files = {kvtest::ChmPage("/a.htm", "A", "red"), kvtest::ChmPage("/b.htm", "B", "red blue"),
                  {"/toc.hhc", kvtest::SitemapText({{"A", {"a.htm"}, {}, {{"B", {"b.htm"}, {}, {}}}}}), 0}};
    // Everything stored as it is, so that damage meets the structures themselves.
    std::vector<kvtest::ChmEntry> files = kvtest::ChmHelpFiles(spec);
    for (kvtest::ChmEntry& f : files) f.section = 0;
    kvtest::ChmOptions options;
    options.files = files;
    return kvtest::WriteChm(options);
}

TEST(ChmDamage, CorruptedCopiesOpenOrFailCleanlyAndAnswerOrRaiseTheirErrors) {
    kvtest::TempDir dir;
    kvtest::ChmProject main;
    main.name = "main";
    main.title = "Main";
    main.defaultTopic = "html/intro.htm";
    main.contents = {{"Intro", {"html/intro.htm"}, {}, {{"Sub", {"html/sub.htm"}, {}, {}}}}};
    main.index = {{"red", {"html/intro.htm", "html/sub.htm"}, {}, {}}, {"see", {}, "red", {}}};
    main.windows = {"main=\"Main\",\"toc.hhc\",\"index.hhk\",\"html/intro.htm\",,,,,,0x63520,,0x384e,[1,2,3,4],,,,,,,0"};
    main.files = {{"html/intro.htm", "<title>Intro</title>red"}, {"html/sub.htm", "<title>Sub</title>red blue"}};
    main.mergeFiles = {"other.chm"};
    kvtest::ChmProject other;
    other.name = "other";
    other.index = {{"red", {"o1.htm"}, {}, {}}};
    other.files = {{"o1.htm", "<title>O</title>red"}};
    // The bytes are kept in memory because the rounds below overwrite the files on disk.
    const std::string otherBytes = kvtest::ReadFileBytes(kvtest::CompileChm(other, dir.path()));
    const std::string mainBytes = kvtest::ReadFileBytes(kvtest::CompileChm(main, dir.path()));
    ASSERT_FALSE(mainBytes.empty()) << "chmcmd did not compile the fixtures";

    struct Fixture {
        const char* name;
        std::string bytes;
        const char* damagedName;  // the copy is written under this name, beside intact files
    };
    const Fixture fixtures[] = {{"chmcmd main", mainBytes, "damaged.chm"},
                                {"chmcmd merged file", otherBytes, "other.chm"},
                                {"written", WrittenHelpFile(), "damaged.chm"}};
    {
        // Intact, the written file has both indexes (the keyword index with the merged
        // file's one keyword): damage meets trees that are read.
        ComPtr<kv::IkvHelpFormatManager> manager = kv::MakeCom<kv::TkvHelpFormatManager>();
        ComPtr<kv::IkvFormatParser> parser;
        manager->OpenHelpFile(u"key", kv::Utf8ToWide(dir.Write("written.chm", fixtures[2].bytes).string()), parser);
        ASSERT_TRUE(parser);
        // "alpha" and "gamma" of the written file and "red" of other.chm make 3. The associative
        // index has no part from other.chm and stays at 2.
        EXPECT_EQ(parser->GetKeywords()->GetCount(), 3);
        EXPECT_EQ(parser->GetAssociativeKeywords()->GetCount(), 2);
    }
    // One generator runs through all fixtures, so a changed round count or a new fixture in front
    // alters the damage of everything after it.
    std::mt19937 rng(6);
    int opened = 0, refused = 0, raised = 0;
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        for (int round = 0; round < 150; ++round) {
            std::string bytes = f.bytes;
            // Rounds 0, 5, 10 and so on truncate, which makes 30 of the 150; the other 120 flip
            // bits. The new size is between 0 and one less than the old, so the copy may be empty
            // and is never whole.
            if (round % 5 == 0) {
                bytes.resize(rng() % bytes.size());
            } else {
                // One to eight single-bit flips. Two may hit the same bit and cancel out, so a
                // copy can now and then equal the original.
                const int flips = 1 + static_cast<int>(rng() % 8);
                for (int i = 0; i < flips; ++i) bytes[rng() % bytes.size()] ^= static_cast<char>(1u << (rng() % 8));
            }
            // The intact files are restored first and the damaged copy is written last. For the
            // merged fixture both have the name other.chm, and the reverse order would wipe out
            // the damage.
            dir.Write("main.chm", mainBytes);
            dir.Write("other.chm", otherBytes);
            const auto file = dir.Write(f.damagedName, bytes);
            // A damaged other.chm is not opened itself: the intact main.chm is, and meets the
            // damage when it merges the file.
            const std::filesystem::path help = std::string(f.damagedName) == "other.chm" ? dir.path() / "main.chm" : file;
            // A manager caches its readers, and key and path repeat from round to round. A new one
            // makes sure that the bytes just written are read.
            ComPtr<kv::IkvHelpFormatManager> manager = kv::MakeCom<kv::TkvHelpFormatManager>();
            ComPtr<kv::IkvFormatParser> parser;
            // Not inside Try: a file that cannot be read must leave the parser null, and an
            // exception here fails the test.
            manager->OpenHelpFile(u"key", kv::Utf8ToWide(help.string()), parser);
            if (!parser) {
                ++refused;
                continue;
            }
            ++opened;
            Exercise(*manager, *parser, raised);
        }
    }
    // Over the 450 rounds each outcome must occur at least once. Otherwise the damage would be too
    // weak or too strong to test anything.
    EXPECT_GT(opened, 0);
    EXPECT_GT(refused, 0);
    EXPECT_GT(raised, 0);
}

}  // namespace
