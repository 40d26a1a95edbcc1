// The contents file of a WinHelp help file: lines, the tree they build, included
// contents files, linked help files and the dates that the tree compares.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Sys/kvFileStream.h"
#include "Sys/kvPaths.h"
#include "fixtures/kvHlpHelpBuilder.h"
#include "fixtures/kvHlpParagraphWriter.h"
#include "fixtures/kvTempDir.h"
#include "kvFormatUtils.h"
#include "WinHelp/kvFormatWinHelpCnt.h"
#include "kvFormatKeywordsList.h"
#include "WinHelp/kvWinHelpKeywords.h"
#include "kvWinHelpSamples.h"

namespace {

namespace fs = std::filesystem;
using kvtest::hlp::ContentsFile;

// Renders the contents through Text and puts the bytes on disk in binary mode, so LineEnd arrives
// as given; text mode on Windows would turn "\n" into "\r\n" and spoil the line-end test.
fs::path WriteCnt(const ContentsFile& Cnt, const fs::path& File, const std::string& LineEnd = "\r\n") {
    const std::string text = Cnt.Text(LineEnd);
    FILE* f = std::fopen(File.c_str(), "wb");
    // The result of fclose counts as well as that of fwrite, since buffered bytes may reach the
    // disk only on closing. A failure is recorded but does not stop the calling test.
    EXPECT_TRUE(f && std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fclose(f) == 0) << File;
    return File;
}

// A reader that links every file beginning with the WinHelp magic.
class CntHost final : public kv::TkvWinHelpCntReader {
public:
    explicit CntHost(fs::path HelpFile) : helpFile(std::move(HelpFile)) {}
    kv::WideString GetFileName() override { return kv::Utf8ToWide(helpFile.string()); }
    kv::WideString GetKey() override { return u"key"; }
    // Compares by SameHelpFileName instead of ==, so a different spelling of a file already linked
    // counts as that file.
    bool IsLinkedFile(const kv::WideString& Name) override {
        for (const kv::WideString& l : linked)
            if (kv::SameHelpFileName(l, Name)) return true;
        return false;
    }
    // Counts the attempt before looking at the bytes, so a refused file raises opened but not
    // linked. rfind with position 0 is a prefix test, which a file shorter than the four bytes
    // fails. The magic needs its explicit length because its last byte is zero.
    bool LinkHelpFile(const kv::WideString& FileName) override {
        ++opened;
        if (kvtest::ReadFileBytes(kv::NativePath(FileName)).rfind(std::string("\x3F\x5F\x03\x00", 4), 0) != 0) return false;
        linked.push_back(FileName);
        return true;
    }

    fs::path helpFile;
    // In the order of linking, which the tests rely on when they index it.
    std::vector<kv::WideString> linked;
    int opened = 0;
};

// The length is spelled out because the zero byte at index 3 would otherwise end the string there:
// 4 magic bytes and 20 of text make 24.
const std::string kHlpBytes("\x3F\x5F\x03\x00 rest of a help file", 24);

// The tree as text: one line per node, indented by depth: "id title|local|file|window".
void Dump(kv::IkvCntNode& node, int depth, std::string& out) {
    // Walks depth first, a node's whole subtree before its next sibling. The node passed in is not
    // printed itself, so callers hand over the root with depth 0 and see only what hangs below it.
    for (std::int32_t i = 0; i < node.GetChildCount(); ++i) {
        kv::ComPtr<kv::IkvCntNode> child = node.GetChild(i);
        out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + std::to_string(child->GetID()) + " " +
               kv::WideToUtf8(child->GetTitle());
        // Only nodes with the topic interface get the bars, which lets the expected texts tell an
        // empty topic field from a heading: "2 t|t_id||" is a topic, "1 A" a heading.
        if (child.as<kv::IHlpCntDocument>())
            out += "|" + kv::WideToUtf8(child->GetLocal()) + "|" + kv::WideToUtf8(child->GetHelpFile()) + "|" +
                   kv::WideToUtf8(child->GetWindowName());
        out += "\n";
        Dump(*child, depth + 1, out);
    }
}

struct Folder {
    Folder() : help(dir.Write("Guide.hlp", kHlpBytes)), host(help) {}
    // Overwrites Guide.cnt and reads it at once: the parser opens the file while it is
    // constructed, so a file that cannot be opened shows up as an exception from this call.
    kv::ComPtr<kv::THlpCntParser> Parse(const ContentsFile& cnt) {
        WriteCnt(cnt, dir.path() / "Guide.cnt");
        return kv::MakeCom<kv::THlpCntParser>(host, dir.path() / "Guide.cnt");
    }
    std::string Tree(const ContentsFile& cnt) {
        std::string out;
        Dump(*Parse(cnt), 0, out);
        return out;
    }
    // The order of these three members matters: help is made from dir, and host from help, and
    // members are initialised in the order of declaration.
    kvtest::TempDir dir;
    fs::path help;
    CntHost host;
};

// Each row pairs contents lines with the dump they must give. Levels place a node: after A at 1, B
// at 2 and "deep" at 3, "mid" at 2 climbs back under A and "top" at 1 to the root. IDs simply
// follow the lines. File and window fall back to the base separately, so "d", which names only
// f.hlp, keeps the window basewin.
TEST(WinHelpCnt, LinesBuildTheTree) {
    struct Case {
        const char* Name;
        ContentsFile Cnt;
        const char* Tree;
    };
    // In the last row only the first blank after the level separates; the title is " Two  blanks
    // ", and the other blank before it in the dump comes from Dump.
    const std::vector<Case> cases = {
        {"two top-level headings", ContentsFile().Heading(1, "A").Heading(1, "B"), "1 A\n2 B\n"},
        {"headings hold the deeper entries",
         ContentsFile().Heading(1, "A").Topic(2, "x", "x_id").Topic(2, "y", "y_id").Heading(1, "B").Topic(2, "z", "z_id"),
         "1 A\n  2 x|x_id||\n  3 y|y_id||\n4 B\n  5 z|z_id||\n"},
        {"an entry of the heading's own level is top-level", ContentsFile().Heading(1, "A").Topic(1, "t", "t_id"),
         "1 A\n2 t|t_id||\n"},
        {"nested headings climb back",
         ContentsFile().Heading(1, "A").Heading(2, "B").Topic(3, "deep", "d").Topic(2, "mid", "m").Topic(1, "top", "t"),
         "1 A\n  2 B\n    3 deep|d||\n  4 mid|m||\n5 top|t||\n"},
        {"the base gives file and window", ContentsFile().Base("other.hlp>proc").Topic(1, "Setup", "setup_id"),
         "1 Setup|setup_id|other.hlp|proc\n"},
        {"a base without a window", ContentsFile().Base("other.hlp").Topic(1, "Setup", "setup_id"),
         "1 Setup|setup_id|other.hlp|\n"},
        {"file after @ and window after >, in either order",
         ContentsFile()
             .Base("base.hlp>basewin")
             .Topic(1, "a", "id", "f.hlp", "w")
             .Line("1 b=id>w@f.hlp")
             .Topic(1, "c", "id", "", "w")
             .Topic(1, "d", "id", "f.hlp"),
         "1 a|id|f.hlp|w\n2 b|id|f.hlp|w\n3 c|id|base.hlp|w\n4 d|id|f.hlp|basewin\n"},
        {"a comment is cut, the blank before it stays", ContentsFile().Line("1 Title=topic_id ; a comment"),
         "1 Title|topic_id ||\n"},
        {"the title is the text before the first =", ContentsFile().Line("1 a=b=c"), "1 a|b=c||\n"},
        {"lines without a blank, :index and word keys make no node",
         ContentsFile().Line("nonsense").Index("Index=guide.hlp").Line("word Title=x").Line("1x Title=y").Heading(1, "kept"),
         "1 kept\n"},
        {"commands are matched without regard to case", ContentsFile().Line(":BASE b.hlp>w").Topic(1, "t", "i"),
         "1 t|i|b.hlp|w\n"},
        {"a heading keeps the whole rest", ContentsFile().Line("1  Two  blanks "), "1  Two  blanks \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new folder for each row, so that no file or link of an earlier row is left over.
        Folder f;
        EXPECT_EQ(f.Tree(c.Cnt), c.Tree);
    }
}

TEST(WinHelpCnt, EveryLineEndIsALineEnd) {
    for (const char* end : {"\r\n", "\n", "\r"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(end)));
        Folder f;
        WriteCnt(ContentsFile().Heading(1, "A").Topic(2, "x", "x_id").Heading(1, "B"), f.dir.path() / "Guide.cnt", end);
        std::string out;
        Dump(*kv::MakeCom<kv::THlpCntParser>(f.host, f.dir.path() / "Guide.cnt"), 0, out);
        EXPECT_EQ(out, "1 A\n  2 x|x_id||\n3 B\n");
    }
    // Now the ends are mixed within one file: CRLF pairs, then LF followed by CR. Empty lines use
    // up no ID, so B is still 3.
    Folder f;
    f.dir.Write("Guide.cnt", "1 A\r\n\r\n2 x=x_id\n\r1 B");  // blank lines, and a last line without an end
    std::string out;
    Dump(*kv::MakeCom<kv::THlpCntParser>(f.host, f.dir.path() / "Guide.cnt"), 0, out);
    EXPECT_EQ(out, "1 A\n  2 x|x_id||\n3 B\n");
}

TEST(WinHelpCnt, RootAndNodeLookups) {
    Folder f;
    // The IDs are A = 1, x = 2 and y = 3, with 0 for the root. The lookups below count on these
    // numbers.
    kv::ComPtr<kv::THlpCntParser> tree = f.Parse(ContentsFile().Heading(1, "A").Topic(2, "x", "x_id").Topic(1, "y", "y_id"));
    EXPECT_EQ(tree->GetID(), 0);
    EXPECT_FALSE(tree->GetParent());
    EXPECT_TRUE(tree->GetTitle().empty());
    EXPECT_TRUE(tree->GetLocal().empty());
    EXPECT_TRUE(tree->GetDescription().empty());
    EXPECT_EQ(tree->GetChildCount(), 2);
    // Child indexes run from 0 to 1 here, so 2 is the first one past the end. A bad index throws,
    // whereas a bad ID makes GetNode return false.
    EXPECT_THROW(tree->GetChild(2), kv::EListError);
    EXPECT_THROW(tree->GetChild(-1), kv::EListError);

    kv::ComPtr<kv::IkvCntNode> node;
    ASSERT_TRUE(tree->GetNode(0, node));
    // ID 0 is the tree object itself; the cast makes both sides pointers to the same interface.
    EXPECT_EQ(node.get(), static_cast<kv::IkvCntNode*>(tree.get()));
    ASSERT_TRUE(tree->GetNode(2, node));
    EXPECT_EQ(kv::WideToUtf8(node->GetTitle()), "x");
    EXPECT_EQ(kv::WideToUtf8(node->GetLocal()), "x_id");
    ASSERT_TRUE(node->GetParent());
    EXPECT_EQ(node->GetParent()->GetID(), 1);
    ASSERT_TRUE(tree->GetNode(1, node));
    // The root can be reached by ID 0, yet it is not reported as a parent. Code that climbs
    // through GetParent therefore stops at a top-level node.
    EXPECT_FALSE(node->GetParent()) << "top-level nodes have no parent";
    EXPECT_TRUE(node->GetLocal().empty());
    EXPECT_TRUE(node->GetHelpFile().empty());
    EXPECT_FALSE(node.as<kv::IHlpCntDocument>()) << "headings are no topic entries";
    EXPECT_THROW(node->GetChild(1), kv::EListError);
    // 4 is the first ID past the last node, y.
    for (std::int32_t bad : {4, 5, -1}) {
        EXPECT_FALSE(tree->GetNode(bad, node)) << bad;
        // On the first round node still holds heading A from the lookup above, so its being empty
        // shows that a failed GetNode clears the result.
        EXPECT_FALSE(node);
    }
}

TEST(WinHelpCnt, ANodeKeptAfterItsTreeHasNoParent) {
    Folder f;
    kv::ComPtr<kv::IkvCntNode> kept;
    {
        // The tree's only reference is held in this block, so it is released at the closing brace
        // while kept still refers to node 3.
        kv::ComPtr<kv::THlpCntParser> tree = f.Parse(ContentsFile().Heading(1, "A").Heading(2, "B").Topic(3, "x", "x_id"));
        ASSERT_TRUE(tree->GetNode(3, kept));
        // Checked while the tree is alive, so that the empty parent after the block is known to
        // come from the tree's release and not from the node's place.
        ASSERT_TRUE(kept->GetParent());
    }
    EXPECT_EQ(kv::WideToUtf8(kept->GetTitle()), "x");
    // The title outlives the tree, but the parent link does not: a kept node must report none
    // instead of reaching into a released tree.
    EXPECT_FALSE(kept->GetParent());
}

TEST(WinHelpCnt, IncludesReadInPlace) {
    Folder f;
    WriteCnt(ContentsFile().Base("inner.hlp>iw").Topic(2, "inside", "in_id").Heading(2, "Sub").Topic(3, "deeper", "d_id"), 
        f.dir.path() / "Part.CNT");
    // Levels and IDs run on through the include: "inside" at level 2 lands under "Before" of the
    // outer file, and "after" leaves "Sub" and takes ID 5. Only the base is put back when the
    // included file ends.
    EXPECT_EQ(f.Tree(ContentsFile()
                         .Base("outer.hlp")
                         .Heading(1, "Before")
                         .Include("part.cnt")  // another case than on disk
                         .Topic(2, "after", "a_id")),
              "1 Before\n  2 inside|in_id|inner.hlp|iw\n  3 Sub\n    4 deeper|d_id|inner.hlp|iw\n  5 "
              "after|a_id|outer.hlp|\n")
        << "the include's base does not reach the lines after it";
}

TEST(WinHelpCnt, IncludesStayInTheHelpFolderAndCyclesEnd) {
    Folder f;
    // Files outside the help folder with the names that the includes give.
    kvtest::TempDir outside;
    WriteCnt(ContentsFile().Heading(1, "outside"), outside.path() / "evil.cnt");
    fs::create_directories(f.dir.path() / "sub");
    WriteCnt(ContentsFile().Heading(1, "in a subfolder"), f.dir.path() / "sub" / "deep.cnt");
    // a includes b, b includes a and itself.
    WriteCnt(ContentsFile().Heading(1, "a").Include("b.cnt"), f.dir.path() / "a.cnt");
    WriteCnt(ContentsFile().Heading(2, "b").Include("A.cnt").Include("b.cnt").Topic(2, "b end", "be"), f.dir.path() / "b.cnt");
    // This file does exist under its full path, so its absence from the tree comes from the limit
    // to the help folder and not from a missing file.
    const std::string outsideName = (outside.path() / "evil.cnt").string();
    const std::string tree = f.Tree(ContentsFile()
                                        .Include("Guide.cnt")
                                        .Include(outsideName)
                                        .Include("..\\evil.cnt")
                                        .Include("sub\\deep.cnt")
                                        .Include("missing.cnt")
                                        .Include("a.cnt")
                                        .Heading(1, "last"));
    // The first five includes add nothing and do not stop the lines after them. a.cnt gives 1 and
    // b.cnt gives 2; inside b.cnt both includes name files still being read and are skipped, so "b
    // end" is 3 and "last" is 4.
    EXPECT_EQ(tree, "1 a\n  2 b\n  3 b end|be||\n4 last\n");
}

// The guard against cycles concerns files that are still being read. A file that has been read to
// its end may be included again, and its lines then become new nodes with new IDs.
TEST(WinHelpCnt, ADiamondOfIncludesIsReadTwice) {
    Folder f;
    WriteCnt(ContentsFile().Heading(1, "shared"), f.dir.path() / "shared.cnt");
    EXPECT_EQ(f.Tree(ContentsFile().Include("shared.cnt").Include("shared.cnt")), "1 shared\n2 shared\n");
}

TEST(WinHelpCnt, IncludesThatMultiplyStopAtTheLineBudget) {
    Folder f;
    // Each level includes the next one twice: 2^40 lines without a budget.
    for (int level = 0; level < 40; ++level) {
        const std::string next = "l" + std::to_string(level + 1) + ".cnt";
        WriteCnt(ContentsFile().Include(next).Include(next), f.dir.path() / ("l" + std::to_string(level) + ".cnt"));
    }
    // The end of the chain, and the only file here that makes a node.
    WriteCnt(ContentsFile().Heading(1, "leaf"), f.dir.path() / "l40.cnt");
    kv::ComPtr<kv::THlpCntParser> tree = f.Parse(ContentsFile().Include("l0.cnt"));
    // No included file has more than two lines, so MaxIncludes of them bring at most twice that
    // number, and Guide.cnt adds its single line.
    EXPECT_LE(tree->Lines().size(), 2 * kv::THlpCntParser::MaxIncludes + 1);
    // The first way down to l40.cnt takes 41 includes, from l0 to l40. A node in the tree shows
    // that the limit lets at least one leaf through.
    EXPECT_GT(tree->GetChildCount(), 0);
}

TEST(WinHelpCnt, LinksOpenHelpFilesBesideTheHelpFile) {
    Folder f;
    f.dir.Write("Other.HLP", kHlpBytes);
    f.dir.Write("third.hlp", kHlpBytes);
    f.dir.Write("notes.txt", "not a help file");
    kvtest::TempDir outside;
    // A real help file, so only its place outside the folder can keep it from being linked.
    outside.Write("far.hlp", kHlpBytes);
    f.Parse(ContentsFile()
                .Link("other.hlp")
                .Link("C:\\Help\\OTHER.hlp")  // the same file again, by its file-name part
                .Link("notes.txt")
                .Link("missing.hlp")
                .Link((outside.path() / "far.hlp").string())
                .Link("..\\third.hlp")
                .Heading(1, "A"));
    ASSERT_EQ(f.host.linked.size(), 2u);
    // The path carries the spelling on disk, Other.HLP, not the one in the link line. The third
    // entry is found in the help folder although its line says "..\\", as only the name part is
    // used.
    EXPECT_EQ(kv::NativePath(f.host.linked[0]), f.dir.path() / "Other.HLP");
    EXPECT_EQ(kv::NativePath(f.host.linked[1]), f.dir.path() / "third.hlp");
    // The second spelling of other.hlp is recognised before it is opened again, and names not
    // found in the help folder do not reach the host. notes.txt does, and is refused there for its
    // first bytes.
    EXPECT_EQ(f.host.opened, 3) << "other.hlp, notes.txt, third.hlp";
}

TEST(WinHelpCnt, AMissingContentsFileFailsToOpenAndOneInAnotherCaseIsFound) {
    Folder f;
    // Folder writes only Guide.hlp, so there is no contents file yet.
    EXPECT_THROW(kv::MakeCom<kv::THlpCntParser>(f.host, f.dir.path() / "Guide.cnt"), kv::EFOpenError);
    WriteCnt(ContentsFile().Heading(1, "found"), f.dir.path() / "GUIDE.CNT");
    std::string out;
    Dump(*kv::MakeCom<kv::THlpCntParser>(f.host, f.dir.path() / "Guide.cnt"), 0, out);
    EXPECT_EQ(out, "1 found\n");
}

void SetTime(const fs::path& file, int secondsAfter) {
    // Being static, the base is taken once, so times set in different calls can be compared by
    // their offsets. It lies a day back, which keeps even an offset of 100 seconds older than a
    // file the test writes afterwards.
    static const auto base = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(file, base + std::chrono::seconds(secondsAfter));
}

// Reads the time through the same type that IsOlderThan takes, so the comparison uses the file
// system's stored value, not the one asked for. If it cannot be read, a failure is recorded and 0
// returned.
kv::TDateTime TimeOf(const fs::path& file) {
    kv::TDateTime t = 0;
    EXPECT_TRUE(kv::FileDateTime(file, t));
    return t;
}

TEST(WinHelpCnt, TheTreeIsAsOldAsItsNewestSource) {
    // TDateTime counts in days, and a day has 86,400,000 milliseconds.
    constexpr kv::TDateTime kMs = 1.0 / 86400000.0;
    // Each source takes its turn as the newest, at 100 seconds against 10 for the others. A source
    // left out of the comparison would make its own round fail.
    for (const char* newest : {"Guide.hlp", "Guide.cnt", "part.cnt", "linked.hlp"}) {
        SCOPED_TRACE(newest);
        Folder f;
        f.dir.Write("linked.hlp", kHlpBytes);
        WriteCnt(ContentsFile().Heading(1, "part"), f.dir.path() / "part.cnt");
        WriteCnt(ContentsFile().Include("part.cnt").Link("linked.hlp"), f.dir.path() / "Guide.cnt");
        for (const char* file : {"Guide.hlp", "Guide.cnt", "part.cnt", "linked.hlp"})
            SetTime(f.dir.path() / file, std::string(file) == newest ? 100 : 10);
        kv::ComPtr<kv::THlpCntParser> tree = kv::MakeCom<kv::THlpCntParser>(f.host, f.dir.path() / "Guide.cnt");
        const kv::TDateTime newestTime = TimeOf(f.dir.path() / newest);
        // Any source but the newest will do; Guide.cnt steps in when Guide.hlp is the newest
        // itself.
        const kv::TDateTime olderTime = TimeOf(f.dir.path() / (std::string(newest) == "Guide.hlp" ? "Guide.cnt" : "Guide.hlp"));
        EXPECT_FALSE(tree->IsOlderThan(olderTime)) << "a time between the sources' times";
        EXPECT_FALSE(tree->IsOlderThan(newestTime));
        EXPECT_FALSE(tree->IsOlderThan(newestTime + kMs / 2)) << "less than a millisecond counts as the same time";
        // Two milliseconds, not one, to stay clear of the tolerance and of rounding in the
        // floating-point days.
        EXPECT_TRUE(tree->IsOlderThan(newestTime + 2 * kMs));
    }
}

// --- through the reader --------------------------------------------------------------------

namespace hlp = kvtest::hlp;

hlp::HelpFileDef Topics(const std::string& Title, const std::vector<std::pair<std::string, std::string>>& TitleAndContext,
                        const std::vector<std::string>& Keywords = {}) {
    hlp::HelpFileDef def;
    def.Title = Title;
    for (const auto& [title, context] : TitleAndContext) def.Topics.push_back(hlp::TextTopic(title, context, {title + " text"}));
    // Keywords go to topics by position: with {"shared", "install"}, "Welcome" gets the first and
    // "Setup" the second. Surplus keywords are dropped, and topics beyond the list have none.
    for (std::size_t k = 0; k < Keywords.size() && k < def.Topics.size(); ++k) def.Topics[k].Keywords = {Keywords[k]};
    return def;
}

// Main.hlp with Guide.cnt-style contents: a book of its own topics, one topic of the
// linked file, which lies beside it as "Other.HLP" and is linked as "other.hlp".
hlp::HelpSetDef LinkedSet() {
    hlp::HelpSetDef set;
    set.Name = "Main.hlp";
    set.Help = Topics("Main Help", {{"Welcome", "welcome"}, {"Setup", "setup_id"}}, {"shared", "install"});
    // The include comes before the first heading, so the entry from part.cnt takes ID 1 and the
    // entries written here start at 2.
    set.Contents = hlp::ContentsFile()
                       .Title("Main Help")
                       .Link("other.hlp")
                       .Include("part.cnt")
                       .Heading(1, "Getting started")
                       .Topic(2, "Welcome", "welcome")
                       .Topic(2, "Setup", "setup_id", "", "proc")
                       .Topic(1, "Elsewhere", "far_id", "other.hlp");
    // The keyword "shared" occurs in both files on purpose, so that the index tests can see
    // whether the two entries stay apart.
    set.Linked = {{"Other.HLP", Topics("Other Help", {{"Far Away", "far_id"}}, {"shared"})}};
    return set;
}

struct LinkedFolder {
    // part.cnt is written only after help has been set up. The tests expect its entry in the tree,
    // so they depend on the contents being read at a later request and not during setup.
    LinkedFolder() : help(LinkedSet()) {
        WriteCnt(ContentsFile().Topic(1, "Included", "setup_id"), help.dir.path() / "part.cnt");
    }
    kvtest::OpenedHelp help;
};

TEST(WinHelpContents, TheReaderBuildsTheTreeWhoseTopicsOpen) {
    LinkedFolder f;
    ASSERT_TRUE(f.help.opened);
    kv::ComPtr<kv::IHelpTopicTree> tree;
    ASSERT_TRUE(f.help.reader->GetContents(tree));
    std::string out;
    Dump(*tree, 0, out);
    EXPECT_EQ(out,
              "1 Included|setup_id||\n2 Getting started\n  3 Welcome|welcome||\n  4 Setup|setup_id||proc\n"
              "5 Elsewhere|far_id|other.hlp|\n");
    kv::ComPtr<kv::IHelpTopicTree> again;
    ASSERT_TRUE(f.help.reader->GetContents(again));
    EXPECT_EQ(again.get(), tree.get()) << "built once";
    // Every topic entry opens its topic, in the file that it names.
    const std::vector<std::pair<int, std::string>> expected{{1, "Setup"}, {3, "Welcome"}, {4, "Setup"}, {5, "Far Away"}};
    for (const auto& [id, title] : expected) {
        kv::ComPtr<kv::IkvCntNode> node;
        ASSERT_TRUE(tree->GetNode(id, node));
        // -1 stands for the help file itself, used when an entry names no file; otherwise the name
        // is turned into the linked file's index, which is 0 for other.hlp.
        const std::int32_t lfn = node->GetHelpFile().empty() ? -1 : f.help.reader->GetLinkedFileIndex(node->GetHelpFile());
        EXPECT_EQ(f.help.TitleOf(kv::WideToAnsi(node->GetLocal()), lfn), title) << id;
    }
    EXPECT_EQ(f.help.reader->GetLinkedFileIndex(u"OTHER.hlp"), 0);
}

TEST(WinHelpContents, KeywordsOfLinkedFilesJoinTheIndexUnderTheirOwnNames) {
    LinkedFolder f;
    kv::ComPtr<kv::IkvKeywords> keywords = f.help.reader->GetKeywords();
    std::vector<std::string> rows;
    for (std::int32_t i = 0; i < keywords->GetCount(); ++i) {
        kv::ComPtr<kv::IkvKeywordEntry> entry = keywords->GetEntry(i);
        kv::AnsiString keyword, file, link;
        entry->GetKeyword(keyword);
        entry->GetFileName(file);
        // Only the first topic of each entry is followed, which is enough as each keyword here
        // belongs to one topic per file.
        entry->GetTopicURL(0, link);
        kv::ComPtr<kv::IkvTopic> topic = f.help.reader->GetTopic(link);
        // The folder is cut off the file name because the temporary directory is not a fixed path.
        rows.push_back(keyword + "|" + fs::path(file).filename().string() + "|" +
                       (topic ? kv::WideToAnsi(topic->GetTitle()) : "(none)"));
    }
    // Sorting leaves the order of the index out of this test; what counts is that "shared" gives
    // two rows, each leading into its own file.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"install|Main.hlp|Setup", "shared|Main.hlp|Welcome",
                                              "shared|Other.HLP|Far Away"}));
}

TEST(WinHelpContents, LinkedFilesAreKnownWhateverIsAskedFirst) {
    // A link into the linked file as the first request of a new reader, and its
    // number, find the linked file without the tree being asked for.
    LinkedFolder f;
    EXPECT_EQ(f.help.TitleOf("far_id", 0), "Far Away");
    // A new folder and reader for each question, since the first request may already have linked
    // the file for those that follow.
    LinkedFolder g;
    EXPECT_EQ(g.help.reader->GetLinkedFileIndex(u"other.hlp"), 0);
    LinkedFolder h;
    // Asked for only to set off the linking; the count on the next line is what is tested.
    kv::ComPtr<kv::IkvKeywords> associative = h.help.reader->GetAssociativeKeywords();
    EXPECT_EQ(h.help.reader->LinkedFileCount(), 1);
}

// The keywords of a new reader of the folder's help file.
std::vector<std::string> KeywordsOfNewReader(const fs::path& Help) {
    // A new reader holds nothing from earlier calls, so its words can come only from the files on
    // disk, the cache among them. They are returned in index order, unsorted.
    kv::ComPtr<kv::TkvWinHelpParser> reader = kv::MakeCom<kv::TkvWinHelpParser>();
    EXPECT_TRUE(reader->Open(kv::Utf8ToWide(Help.string()), u"k"));
    kv::ComPtr<kv::IkvKeywords> keywords = reader->GetKeywords();
    std::vector<std::string> words;
    for (std::int32_t i = 0; i < keywords->GetCount(); ++i) {
        kv::AnsiString word;
        keywords->GetEntry(i)->GetKeyword(word);
        words.push_back(word);
    }
    return words;
}

// Replaces the cache with one of the same files whose only keyword is "from-cache".
void PlantCache(const fs::path& Cache) {
    kv::TKeywordsSink written;
    written.LoadFromBytes(kvtest::ReadFileBytes(Cache));
    // A failed ASSERT leaves only this function, not the test that called it. The name at index 0,
    // used below, needs this check.
    ASSERT_GE(written.FileNames().Count(), 1);
    kv::TKeywordsSink planted;
    const std::int32_t topic = 0;
    // AddKeyword takes no file name, so the name is set before it. The remaining names follow in
    // their old order, which keeps the planted cache's file list equal to the real one.
    planted.SetFileName(written.FileNames().ItemView(0));
    planted.AddKeyword(1, &topic, "from-cache");
    for (std::int32_t i = 1; i < written.FileNames().Count(); ++i) planted.SetFileName(written.FileNames().ItemView(i));
    const std::string bytes = planted.SaveToBytes();
    FILE* out = std::fopen(Cache.c_str(), "wb");
    ASSERT_TRUE(out && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() && std::fclose(out) == 0);
}

TEST(WinHelpContents, TheKeywordCacheIsUsedWhileEverySourceIsOlder) {
    const std::vector<std::string> built{"install", "shared", "shared"};
    // No help file contains this word, so seeing it proves that the cache was read, and not seeing
    // it that the index was built again.
    const std::vector<std::string> cached{"from-cache"};
    struct Case {
        const char* Name;
        const char* Newer;  // the source made newer than the cache, if any
        bool RemoveContents;
        std::vector<std::string> Expected;
    };
    for (const Case& c : std::vector<Case>{{"every source older", nullptr, false, cached},
                                           {"the help file newer", "Main.hlp", false, built},
                                           {"the contents file newer", "Main.cnt", false, built},
                                           {"an included contents file newer", "part.cnt", false, built},
                                           {"a linked help file newer", "Other.HLP", false, built},
                                           // Without its contents file the help file links nothing.
                                           {"no contents file", nullptr, true, {"install", "shared"}}}) {
        SCOPED_TRACE(c.Name);
        LinkedFolder f;
        const fs::path folder = f.help.dir.path();
        const fs::path cache = folder / "Main.IDS";
        for (const char* file : {"Main.hlp", "Main.cnt", "part.cnt", "Other.HLP"}) SetTime(folder / file, 10);
        // The first reader finds no cache, builds the index from the help files and leaves
        // Main.IDS behind for PlantCache to replace.
        EXPECT_EQ(KeywordsOfNewReader(f.help.set.Help), built);
        ASSERT_TRUE(fs::exists(cache));
        PlantCache(cache);
        // Planting has just given the cache the current time. Setting it to 20 puts it after the
        // sources at 10 and before the one that a case moves to 30.
        SetTime(cache, 20);
        if (c.Newer) SetTime(folder / c.Newer, 30);
        // The remaining sources are still older than the cache here, so dates alone would accept
        // it. The expected words show that it must be rejected once its linked file no longer
        // belongs to the help file.
        if (c.RemoveContents) fs::remove(folder / "Main.cnt");
        EXPECT_EQ(KeywordsOfNewReader(f.help.set.Help), c.Expected);
        // The planted cache has one entry, so a count of 3, or of 2 without the linked file, can
        // come only from a new write.
        if (c.Expected != cached) {
            kv::TKeywordsSink rewritten;
            rewritten.LoadFromBytes(kvtest::ReadFileBytes(cache));
            EXPECT_EQ(rewritten.Count(), c.RemoveContents ? 2 : 3) << "the cache was written afresh";
        }
    }
}

TEST(WinHelpContents, DamagedContentsFilesNeverFault) {
    LinkedFolder f;
    const std::string good = kvtest::ReadFileBytes(f.help.set.Contents);
    // A fixed seed, so that a failing round can be repeated exactly.
    std::mt19937 random(121);
    for (int round = 0; round < 300; ++round) {
        std::string bytes = good;
        // Every fourth round cuts the file to a random shorter length, which may be 0. The others
        // overwrite one to five bytes with characters that mean something to the format, or with
        // the zero byte that is the eleventh character of the literal.
        if (round % 4 == 0) {
            bytes.resize(random() % bytes.size());
        } else {
            for (int flips = 1 + static_cast<int>(random() % 5); flips > 0; --flips)
                bytes[random() % bytes.size()] = "=@>;: \r\n1x\0"[random() % 11];
        }
        f.help.dir.Write("Main.cnt", bytes);
        // The tree is built once per reader, so each damaged file needs a new one.
        kv::ComPtr<kv::TkvWinHelpParser> reader = kv::MakeCom<kv::TkvWinHelpParser>();
        ASSERT_TRUE(reader->Open(kv::Utf8ToWide(f.help.set.Help.string()), u"k"));
        kv::ComPtr<kv::IHelpTopicTree> tree;
        // Damage may change or empty the tree, but the request must still succeed.
        ASSERT_TRUE(reader->GetContents(tree));
        std::string out;
        Dump(*tree, 0, out);
        // The IDs deliberately run past the end of the tree. Neither the dump nor the parents are
        // compared with anything; the walk only has to get through.
        for (std::int32_t id = 0; id < 40; ++id) {
            kv::ComPtr<kv::IkvCntNode> node;
            if (tree->GetNode(id, node)) node->GetParent();
        }
    }
}

}  // namespace
