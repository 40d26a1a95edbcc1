// The HTML Help reader on files that chmcmd compiles from projects written here: a
// help file with contents, index, window and default topic that merges a second file,
// opened through the format manager's chain of readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

#include "fixtures/kvChmProject.h"
#include "fixtures/kvTempDir.h"
#include "CHM/kvFormatCHMParser.h"
#include "kvFormatManager.h"
#include "kvLinkSyntax.h"

namespace {

using kv::AnsiString;
using kv::ComPtr;
using kv::IkvFormatParser;
using kv::WideString;
using kvtest::ChmProject;
using kvtest::ChmSitemapEntry;

// Used for the project's files and for the expected contents alike, so topics can be compared
// whole, byte for byte.
std::string Page(const std::string& title, const std::string& body) {
    return "<html><head><title>" + title + "</title></head><body>" + body + "</body></html>";
}

// The tests below rely on the details here: the order of the contents entries gives the node IDs,
// the words of the pages decide the search hits, and notes.txt is the one file without a title.
ChmProject MainProject() {
    ChmProject p;
    p.name = "main";
    p.title = "Main Help";
    p.defaultTopic = "html/intro.htm";
    p.contents = {
        {"Introduction", {"html/intro.htm"}, {}, {{"Alpha", {"html/alpha.htm"}, {}, {}}, {"Beta", {"html/beta.htm"}, {}, {}}}},
        {"Last words", {"html/zz.htm"}, {}, {}},
    };
    // Three of these entries have a topic: "alpha", "beta" and the nested "sub". With the two of
    // the other file they make the 5 keywords that the tests expect.
    p.index = {
        {"alpha", {"html/alpha.htm"}, {}, {}},
        {"beta", {"html/beta.htm"}, {}, {{"sub", {"html/beta.htm"}, {}, {}}}},
        {"gamma", {}, "beta", {}},
    };
    // The rectangle is left, top, right, bottom. [10,20,610,420] is therefore read back as width
    // 610 - 10 = 600 and height 420 - 20 = 400.
    p.windows = {"main=\"Main Help\",\"toc.hhc\",\"index.hhk\",\"html/intro.htm\",\"html/intro.htm\",,,,,0x63520,,"
                 "0x384e,[10,20,610,420],,,,,,,0"};
    p.files = {
        {"html/intro.htm", Page("Introduction", "Welcome: red and green.")},
        {"html/alpha.htm", Page("Alpha", "red <b>blue</b>")},
        {"html/beta.htm", Page("Beta", "blue green")},
        {"html/zz.htm", Page("Last words", "Red green blue, the end.")},
        {"notes.txt", "plain red text, blue"},
    };
    p.mergeFiles = {"other.chm"};
    return p;
}

ChmProject OtherProject() {
    ChmProject p;
    p.name = "other";
    p.title = "Other Help";
    p.defaultTopic = "o1.htm";
    // "alpha" is also a keyword of the main file, which shows that both entries are kept; "omega"
    // stands only here, so its link has to lead into the merged file.
    p.index = {{"alpha", {"o1.htm"}, {}, {}}, {"omega", {"o2.htm"}, {}, {}}};
    p.files = {{"o1.htm", Page("Other one", "blue")}, {"o2.htm", Page("Other two", "red blue green")}};
    return p;
}

// Compiling is done once for the whole suite, while manager and reader are made anew for each
// test. A test may thus clear the cache or drop its reader without touching the others.
class ChmcmdFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new kvtest::TempDir;
        // Both files go into one folder, because the main file names the merged one without a
        // path.
        other_ = kvtest::CompileChm(OtherProject(), dir_->path());
        main_ = kvtest::CompileChm(MainProject(), dir_->path());
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        // These checks are fatal in SetUp, so when compiling or opening fails the test body is not
        // run and may use parser_ without asking.
        ASSERT_FALSE(main_.empty()) << "chmcmd did not compile the fixtures";
        manager_ = kv::MakeCom<kv::TkvHelpFormatManager>();
        manager_->OpenHelpFile(u"site", kv::Utf8ToWide(main_.string()), parser_);
        ASSERT_TRUE(parser_);
    }

    // The cast is unchecked. It holds because the chain of readers gives main.chm to the HTML Help
    // reader.
    kv::TkvFormatCHMParser& Reader() { return *static_cast<kv::TkvFormatCHMParser*>(parser_.get()); }

    static kvtest::TempDir* dir_;
    static std::filesystem::path main_, other_;
    ComPtr<kv::IkvHelpFormatManager> manager_;
    ComPtr<IkvFormatParser> parser_;
};

kvtest::TempDir* ChmcmdFiles::dir_ = nullptr;
std::filesystem::path ChmcmdFiles::main_, ChmcmdFiles::other_;

// The key has to be the one that SetUp opens the file with. A lfn of -1 means the opened file
// itself, 0 the first file it merges.
AnsiString TopicLink(const AnsiString& path, std::int32_t lfn = -1) {
    AnsiString link;
    kv::LinkSyntax()->BuildTopicLink(u"site", lfn, "", false, path, link);
    return link;
}

// A missing topic gives a text that no fixture page has, so a comparison fails with a readable
// message instead of dereferencing null.
std::string Content(const ComPtr<kv::IkvTopic>& topic) { return topic ? topic->GetContent(false) : "<none>"; }

// "ID:Title=Local" for every node, children in parentheses.
std::string Render(kv::IkvCntNode& node) {
    std::string out;
    // Only what lies below the given node is written, so the root of a tree does not show in the
    // result.
    for (std::int32_t i = 0; i < node.GetChildCount(); ++i) {
        ComPtr<kv::IkvCntNode> child = node.GetChild(i);
        if (i) out += ",";
        out += std::to_string(child->GetID()) + ":" + kv::WideToUtf8(child->GetTitle()) + "=" +
               kv::WideToUtf8(child->GetLocal());
        if (child->GetChildCount()) out += "(" + Render(*child) + ")";
    }
    return out;
}

// One row for each topic of a keyword. The defaulted comparison lets whole lists be checked with a
// single EXPECT_EQ.
struct KeywordRow {
    std::string keyword, file, link, title;
    bool operator==(const KeywordRow&) const = default;
};

// Goes by topics, so a keyword that has none leaves no row, and one with two leaves two. The
// number of rows equals GetCount only while each counted keyword has exactly one topic.
std::vector<KeywordRow> Rows(kv::IkvKeywords& index) {
    std::vector<KeywordRow> rows;
    for (std::int32_t i = 0; i < index.GetCount(); ++i) {
        ComPtr<kv::IkvKeywordEntry> e = index.GetEntry(i);
        AnsiString keyword, file;
        std::int32_t topics = 0;
        e->GetKeyword(keyword);
        e->GetFileName(file);
        e->GetTopicCount(topics);
        for (std::int32_t t = 0; t < topics; ++t) {
            AnsiString link, title;
            e->GetTopicURL(t, link);
            e->GetTopicTitle(t, false, title);
            // Only the file's name is kept, since the folder is a temporary one that differs from
            // run to run.
            rows.push_back({keyword, std::filesystem::path(file).filename().string(), link, title});
        }
    }
    // Equal keywords of two files may stand in either order.
    std::sort(rows.begin(), rows.end(), [](const KeywordRow& a, const KeywordRow& b) {
        // Rows with the same keyword and file compare as equal, and std::sort does not keep their
        // order. Fixtures checked through Rows should give a keyword no more than one topic in a
        // file.
        return std::tie(a.keyword, a.file) < std::tie(b.keyword, b.file);
    });
    return rows;
}

TEST_F(ChmcmdFiles, OpenThroughTheChainWithTheirTitleWindowAndDefaultTopic) {
    EXPECT_EQ(parser_->GetFileName(), kv::Utf8ToWide(main_.string()));
    EXPECT_EQ(parser_->GetKey(), u"site");
    EXPECT_EQ(parser_->GetTitle(), u"Main Help");
    EXPECT_EQ(parser_->GetCopyright(), u"");
    EXPECT_FALSE(parser_->GetBitmapList());
    EXPECT_EQ(Reader().ContentsFile(), u"toc.hhc");

    ASSERT_EQ(parser_->GetWindowCount(), 1);
    // Window names are found without regard to case: the file calls it "main". The next check
    // wants the very object that the index gives, not a copy.
    ComPtr<kv::IkvHelpWindow> window = parser_->GetWindowByName("MAIN");
    ASSERT_TRUE(window);
    EXPECT_EQ(window.get(), parser_->GetWindow(0).get());
    EXPECT_EQ(window->GetName(), "main");
    EXPECT_EQ(window->GetCaption(), u"Main Help");
    EXPECT_EQ(std::vector<std::int32_t>({window->GetLeft(), window->GetTop(), window->GetWidth(), window->GetHeight()}),
              std::vector<std::int32_t>({10, 20, 600, 400}));
    EXPECT_EQ(window->GetMainColor(), 0xFFFFFF);
    EXPECT_EQ(window->GetButtonBarHTML(), "");
    // With one window, index 1 is the first past the end and gives null.
    EXPECT_FALSE(parser_->GetWindow(1));

    EXPECT_EQ(parser_->GetDefaultTopicPath(), "html/intro.htm");
    // "id-default" is no file in the project; it stands for the default topic, here
    // html/intro.htm.
    ComPtr<kv::IkvTopic> topic = parser_->GetTopic(TopicLink("id-default"));
    EXPECT_EQ(Content(topic), Page("Introduction", "Welcome: red and green."));
    EXPECT_EQ(topic->GetContentType(), "text/html");
    // The file is named html/alpha.htm. Case is ignored in the path, and the part after # is not
    // taken as belonging to the file name.
    EXPECT_EQ(Content(parser_->GetTopic(TopicLink("html/ALPHA.htm#part"))), Page("Alpha", "red <b>blue</b>"));
    EXPECT_EQ(Content(parser_->GetTopic(TopicLink("notes.txt"))), "plain red text, blue");
    EXPECT_EQ(parser_->GetTopic(TopicLink("notes.txt"))->GetContentType(), "text/plain");
    // A page that does not exist gives null, not an exception.
    EXPECT_FALSE(parser_->GetTopic(TopicLink("html/missing.htm")));

    // The manager hands out the cached reader.
    ComPtr<IkvFormatParser> again;
    manager_->OpenHelpFile(u"site", kv::Utf8ToWide(main_.string()), again);
    EXPECT_EQ(again.get(), parser_.get());
}

TEST_F(ChmcmdFiles, BuildTheirContentsTreeOnceFromTheSitemap) {
    ComPtr<kv::IHelpTopicTree> tree;
    ASSERT_TRUE(parser_->GetContents(tree));
    // IDs count from 1 in the order of the sitemap, with children before the next sibling:
    // Introduction is 1, its children are 2 and 3, and Last words is 4.
    EXPECT_EQ(Render(*tree),
              "1:Introduction=html/intro.htm(2:Alpha=html/alpha.htm,3:Beta=html/beta.htm),4:Last words=html/zz.htm");
    ComPtr<kv::IHelpTopicTree> again;
    ASSERT_TRUE(parser_->GetContents(again));
    // The same object, so a second call does not parse the sitemap again.
    EXPECT_EQ(again.get(), tree.get());
}

TEST_F(ChmcmdFiles, IndexTheKeywordsOfBothFilesWithLinksIntoTheMergedFile) {
    ASSERT_EQ(Reader().MergedFiles().size(), 1u);
    const WideString otherName = kv::Utf8ToWide(other_.string());
    EXPECT_EQ(Reader().MergedFiles()[0].Path, otherName);
    EXPECT_EQ(parser_->GetLinkedFileIndex(otherName), 0);
    // A merged file is recognised by its name alone: neither the unknown folder nor the capitals
    // matter.
    EXPECT_EQ(parser_->GetLinkedFileIndex(u"somewhere/OTHER.CHM"), 0);
    // The opened file is not among its merged files. The -1 is the same value that TopicLink uses
    // by default for the file itself.
    EXPECT_EQ(parser_->GetLinkedFileIndex(parser_->GetFileName()), -1);

    ComPtr<kv::IkvKeywords> index = parser_->GetKeywords();
    ASSERT_TRUE(index);
    // chmcmd gives each keyword's topic the keyword as its title; "gamma" is a
    // see-also entry and lists no topic.
    const std::vector<KeywordRow> want = {
        {"alpha", "main.chm", TopicLink("html/alpha.htm"), "alpha"},
        {"alpha", "other.chm", TopicLink("o1.htm", 0), "alpha"},
        {"beta", "main.chm", TopicLink("html/beta.htm"), "beta"},
        {"beta, sub", "main.chm", TopicLink("html/beta.htm"), "beta"},
        {"omega", "other.chm", TopicLink("o2.htm", 0), "omega"},
    };
    // A nested keyword is joined to its parent as "beta, sub". Its title is still "beta", because
    // both point at html/beta.htm and "beta" named that topic first.
    EXPECT_EQ(Rows(*index), want);
    EXPECT_EQ(Content(parser_->GetTopic(TopicLink("o2.htm", 0))), Page("Other two", "red blue green"));
    // The same path with lfn -1 is looked up in main.chm, which has no o2.htm; the merged files
    // are not tried in its place.
    EXPECT_FALSE(parser_->GetTopic(TopicLink("o2.htm")));
    // Here the path names the container itself, so the topic comes from other.chm although the
    // link's lfn is -1.
    EXPECT_EQ(Content(parser_->GetTopic(TopicLink("MS-ITS:other.chm::/o1.htm"))), Page("Other one", "blue"));

    // chmcmd writes no associative keywords.
    ComPtr<kv::IkvKeywords> associative = parser_->GetAssociativeKeywords();
    // An index without entries is still an object, not null, so callers can ask for its count.
    ASSERT_TRUE(associative);
    EXPECT_EQ(associative->GetCount(), 0);
}

TEST_F(ChmcmdFiles, SearchTheirOwnPagesForPagesThatHoldEveryWord) {
    ComPtr<kv::IkvSearchManager> search;
    manager_->CreateSearchManager(parser_.get(), search);
    search->StartSearch("red blue");
    std::vector<std::pair<std::string, std::string>> walked;
    WideString title;
    AnsiString link;
    // Each call moves on by one page and returns true for a page without a hit as well. Such a
    // page has a title but an empty link, and a hit has both. The guard only bounds the loop.
    for (int guard = 0; guard < 100 && search->Next(title, link); ++guard)
        walked.emplace_back(kv::WideToUtf8(title), link);
    AnsiString alpha, notes;
    // Links from a search carry the window name "main", which TopicLink leaves empty, so they are
    // built separately.
    kv::LinkSyntax()->BuildTopicLink(u"site", -1, "main", false, "html/alpha.htm", alpha);
    kv::LinkSyntax()->BuildTopicLink(u"site", -1, "main", false, "notes.txt", notes);
    // Words are matched with regard to case ("Red" is no "red"); the merged file's
    // pages are not walked; a hit without a title (the text file) shows its path.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Alpha", alpha}, {"Beta", ""}, {"Introduction", ""}, {"Last words", ""}, {"notes.txt", notes}};
    // Of the five pages only html/alpha.htm and notes.txt hold both "red" and "blue". Beta lacks
    // "red", Introduction lacks "blue", and Last words has "Red" with a capital. Pages come in the
    // order of their paths, so notes.txt follows those in html.
    EXPECT_EQ(walked, want);
}

TEST_F(ChmcmdFiles, ServeThreadsAtOnceFromPartsBuiltOnce) {
    std::vector<std::thread> threads;
    // The vectors get their full size before a thread starts, so every thread writes to its own
    // element and no lock is needed. The trees are kept as plain addresses, for comparison only.
    std::vector<kv::IHelpTopicTree*> trees(6);
    std::vector<std::int32_t> counts(6);
    std::vector<std::string> contents(6);
    for (std::size_t i = 0; i < trees.size(); ++i) {
        // The index is captured by value because the loop goes on changing it. SetUp has only
        // opened the file, so contents, keywords and the merged file may be asked for by several
        // threads for the first time.
        threads.emplace_back([&, i] {
            ComPtr<kv::IHelpTopicTree> tree;
            parser_->GetContents(tree);
            trees[i] = tree.get();
            counts[i] = parser_->GetKeywords()->GetCount();
            contents[i] = Content(parser_->GetTopic(TopicLink(i % 2 ? "id-default" : "MS-ITS:other.chm::/o1.htm")));
            WideString title;
            // The result is not checked. The call adds a further way into the merged file while
            // other threads read from it.
            parser_.as<kv::IkvParserHandler>()->GetTopicTitle("other.chm", 0, false, title);
        });
    }
    // Joining all threads first makes their results visible here and lets the checks run in one
    // thread.
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < trees.size(); ++i) {
        // Equal addresses show that one tree was built and shared, however many threads asked
        // first. The reader holds on to it after the threads have released theirs.
        EXPECT_EQ(trees[i], trees[0]);
        EXPECT_EQ(counts[i], 5);
        EXPECT_EQ(contents[i], i % 2 ? Page("Introduction", "Welcome: red and green.") : Page("Other one", "blue"));
    }
}

TEST_F(ChmcmdFiles, LeaveWhatTheyHandedOutUsableAfterTheReaderHasGone) {
    ComPtr<kv::IkvHelpWindow> window = parser_->GetWindow(0);
    ComPtr<kv::IHelpTopicTree> tree;
    parser_->GetContents(tree);
    ComPtr<kv::IkvCntNode> node;
    // Node 2 is Alpha, a child of Introduction, so its link to a parent can be tested as well.
    ASSERT_TRUE(tree->GetNode(2, node));
    tree.reset();
    ComPtr<kv::IkvTopic> topic = parser_->GetTopic(TopicLink("html/beta.htm"));
    ComPtr<kv::IkvKeywords> index = parser_->GetKeywords();
    // The cache, the manager and the test each hold a reference to the reader. After these three
    // steps only the index keeps it alive.
    manager_->ClearCache();
    manager_.reset();
    parser_.reset();

    EXPECT_EQ(window->GetCaption(), u"Main Help");
    EXPECT_EQ(window->GetName(), "main");
    EXPECT_EQ(Content(topic), Page("Beta", "blue green"));
    // The index holds its reader: its links and titles still come from the file, and
    // the reader keeps its contents tree.
    ASSERT_EQ(index->GetCount(), 5);
    AnsiString link;
    // Entry 4 is the last of the five, "omega" from the merged file, so the link shows that the
    // merged file still serves too.
    EXPECT_EQ(index->GetEntry(4)->GetTopicURL(0, link), kv::kvStatusOk);
    EXPECT_EQ(link, TopicLink("o2.htm", 0));
    ASSERT_TRUE(node->GetParent());
    EXPECT_EQ(node->GetParent()->GetTitle(), u"Introduction");

    // Drops the last hold on the reader and with it the tree. The node keeps its own title, but
    // its link to the parent does not keep the parent alive, so GetParent gives null from here on.
    index.reset();
    EXPECT_EQ(node->GetTitle(), u"Alpha");
    EXPECT_FALSE(node->GetParent());
}

// chmcmd writes a keyword B-tree of more than one page with listing pages that each
// name themselves as the next one and a depth too small to reach them from the root:
// the reader takes its listing pages in block order. Trees of two pages, of one index
// level and of two, with see-also entries on several pages; the rest of the file
// still serves.
TEST(ChmcmdKeywordTrees, OfSeveralPagesGiveEveryKeywordWithItsTopicAndTitle) {
    for (const int keywords : {40, 300, 2000}) {
        SCOPED_TRACE(keywords);
        // All three sizes compile to many.chm, so each gets a folder of its own, and a manager of
        // its own further down.
        kvtest::TempDir dir;
        ChmProject p;
        p.name = "many";
        for (int page = 0; page < 7; ++page)
            p.files.push_back({"p" + std::to_string(page) + ".htm", Page("Page " + std::to_string(page), "text")});
        std::vector<KeywordRow> want;
        for (int k = 0; k < keywords; ++k) {
            char name[32];
            // Four digits with leading zeros make the order of the text the order of the numbers,
            // so want is already sorted the way Rows sorts.
            std::snprintf(name, sizeof name, "keyword %04d", k);
            // Keywords 49, 99, 149 and so on are see-also entries and add no row to want. With 40
            // keywords there are none, with 300 there are 6 and 294 rows remain, with 2000 there
            // are 40 and 1960 remain.
            if (k % 50 == 49) {
                p.index.push_back({name, {}, "keyword 0000", {}});
                continue;
            }
            // Seven pages are shared in turn. Keyword 10 points at p3.htm, which keyword 3 named
            // first, so its expected title is "keyword 0003". The lookup by k % 7 works because
            // none of the first seven keywords is a see-also entry, so row i belongs to keyword i.
            const std::string local = "p" + std::to_string(k % 7) + ".htm";
            p.index.push_back({name, {local}, {}, {}});
            // chmcmd gives a topic the keyword that first names it as its title.
            want.push_back({name, "many.chm", TopicLink(local), k < 7 ? name : want[k % 7].title});
        }
        const std::filesystem::path file = kvtest::CompileChm(p, dir.path());
        ASSERT_FALSE(file.empty()) << "chmcmd did not compile the fixture";
        ComPtr<kv::IkvHelpFormatManager> manager = kv::MakeCom<kv::TkvHelpFormatManager>();
        ComPtr<IkvFormatParser> reader;
        manager->OpenHelpFile(u"site", kv::Utf8ToWide(file.string()), reader);
        ASSERT_TRUE(reader);
        ComPtr<kv::IkvKeywords> index = reader->GetKeywords();
        ASSERT_TRUE(index);
        // The number of rows can stand for the count here because each keyword in want has one
        // topic and see-also entries are not counted.
        EXPECT_EQ(index->GetCount(), static_cast<std::int32_t>(want.size()));
        EXPECT_EQ(Rows(*index), want);
        EXPECT_EQ(Content(reader->GetTopic(TopicLink("p3.htm"))), Page("Page 3", "text"));
    }
}

}  // namespace
