// The Help 2 reader, through the format manager, on files that the HxS writers make.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "fixtures/kvHxsHelpWriter.h"
#include "fixtures/kvHxsWriter.h"
#include "fixtures/kvTempDir.h"
#include "HxS/kvFormatHxS.h"
#include "kvFormatManager.h"
#include "kvLinkSyntax.h"
#include "HelpFormatParsers/kvTreeShape.h"

namespace {

using kv::ComPtr;
using kv::IkvCntNode;
using kv::IkvFormatParser;
using kvtest::HxsHelp;
using kvtest::HxsLeaf;
using kvtest::HxsOptions;
using kvtest::HxsTopic;

// Several strings make one keyword with its sub-keywords: "Printing" and "Options" are read back
// as "Printing, Options".
HxsLeaf Leaf(std::vector<std::u16string> strings, std::vector<std::uint32_t> topics) {
    return HxsLeaf(std::move(strings), std::move(topics));
}

// Five topics (topic 0 is the title page), keywords, a nested TOC.
HxsHelp Sample() {
    // The last value of a topic is the section that stores its page: 0 is stored plainly, 1 is
    // compressed. The mix matters to the damage tests, where b.htm stays readable and start.htm
    // does not. One URL uses a backslash and no leading slash, to check that it is answered as
    // recorded.
    HxsHelp h;
    h.topics = {
        {u"Title page", u"/html/title.htm", "<html>title page fizz</html>", 0},
        {u"Start", u"/html/start.htm", "<html><body>Start <b>fizz</b> buzz</body></html>", 1},
        {u"B", u"/html/b.htm", "<html><p>only buzz</p></html>", 0},
        {u"C", u"/html/c.htm", "<html>fizz again</html>", 1},
        {u"D", u"html\\d.htm", "<html>fizzbuzz</html>", 1},
    };
    // Three leaves give four keywords, because "Printing" appears as an entry of its own in front
    // of "Printing, Options". Topic 9 of "Zebra" lies beyond the five topics on purpose.
    h.leafPages = {{Leaf({u"Apple"}, {1, 2}), Leaf({u"Printing", u"Options"}, {3}), Leaf({u"Zebra"}, {4, 9})}};
    // The first URL has a backslash and the others slashes, and the last node has no Title, so the
    // tree must both even out the paths and supply "Untitled".
    h.tocText =
        "<?xml version=\"1.0\"?>\n<HelpTOC DTDVersion=\"1.0\">\n"
        "  <HelpTOCNode Title=\"Start\" Url=\"html\\start.htm\">\n"
        "    <HelpTOCNode Title=\"B\" Url=\"html/b.htm\"/>\n"
        "  </HelpTOCNode>\n"
        "  <HelpTOCNode Url=\"html/c.htm\"/>\n"
        "</HelpTOC>\n";
    return h;
}

std::string Link(const std::string& path) {
    kv::AnsiString link;
    // The key is the one under which Open opens its files, and the window is the single "main"
    // window that the reader offers.
    kv::LinkSyntax()->BuildTopicLink(u"site", -1, "main", false, path, link);
    return link;
}

std::string Content(const ComPtr<kv::IkvTopic>& topic) { return topic ? topic->GetContent(false) : "<none>"; }

using kvtest::Shape;

class HxsReaderTest : public ::testing::Test {
protected:
    std::filesystem::path Write(const HxsHelp& help, const std::string& name = "help.hxs", HxsOptions options = {}) {
        // The file list is always taken from the help description, so whatever list the caller put
        // in the options is replaced; their other settings, such as corruptContent, are kept.
        options.files = kvtest::HxsHelpFiles(help);
        return WriteContainer(options, name);
    }
    std::filesystem::path WriteContainer(const HxsOptions& options, const std::string& name) {
        return dir_.Write(name, kvtest::WriteHxs(options));
    }
    ComPtr<IkvFormatParser> Open(const std::filesystem::path& file) {
        ComPtr<IkvFormatParser> parser;
        // A file that cannot be opened leaves the pointer null instead of raising an error. The
        // manager hands out the same parser when a file is opened again, so tests that vary the
        // content write each variant under its own name.
        manager_->OpenHelpFile(u"site", kv::Utf8ToWide(file.string()), parser);
        return parser;
    }
    // The titles and links that a search for Query answers, one "title -> link" line
    // per walked topic (the link empty when the topic does not match).
    std::vector<std::string> Search(const ComPtr<IkvFormatParser>& parser, const std::string& query) {
        ComPtr<kv::IkvSearchManager> search;
        manager_->CreateSearchManager(parser.get(), search);
        search->StartSearch(query);
        std::vector<std::string> out;
        kv::WideString title;
        kv::AnsiString link;
        // The guard bounds the walk, so a search that never reports its end gives a wrong list and
        // not a hanging test.
        for (int guard = 0; guard < 1000 && search->Next(title, link); ++guard)
            out.push_back(kv::WideToUtf8(title) + " -> " + link);
        return out;
    }
    // The full text is compared, path and code included, so the path must be spelled as it was
    // when passed to the manager.
    std::string Message(const std::filesystem::path& file, int code) const {
        return "Error: The \"" + file.string() + "\" file is not a Windows Help file, or the file is corrupted (" +
               std::to_string(code) + ").";
    }

    // Members are destroyed in reverse order, so the manager gives up the parsers it holds before
    // the directory object ends.
    kvtest::TempDir dir_;
    ComPtr<kv::TkvHelpFormatManager> manager_ = kv::MakeCom<kv::TkvHelpFormatManager>();
};

TEST_F(HxsReaderTest, OpensThroughTheFormatManagerWithItsTitleAndOneWindow) {
    const auto file = Write(Sample());
    ComPtr<IkvFormatParser> parser = Open(file);
    ASSERT_TRUE(parser);
    EXPECT_EQ(parser->GetTitle(), u"Sample Help");
    EXPECT_EQ(parser->GetFileName(), kv::Utf8ToWide(file.string()));
    EXPECT_EQ(parser->GetKey(), u"site");
    EXPECT_EQ(parser->GetCopyright(), u"");
    EXPECT_FALSE(parser->GetBitmapList());
    // Even the file's own name is not found, as no linked files are listed.
    EXPECT_EQ(parser->GetLinkedFileIndex(u"help.hxs"), -1);
    EXPECT_EQ(parser->GetWindowCount(), 1);
    ComPtr<kv::IkvHelpWindow> window = parser->GetWindow(0);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->GetName(), "main");
    EXPECT_EQ(window->GetCaption(), u"Sample Help");
    EXPECT_EQ(window->GetLeft(), kv::kvWindowValueNotSet);
    EXPECT_EQ(window->GetHeight(), kv::kvWindowValueNotSet);
    EXPECT_EQ(window->GetMainColor(), 0xFFFFFF);
    EXPECT_EQ(window->GetNonScrollingColor(), 0xFFFFFF);
    EXPECT_EQ(window->GetButtonBarHTML(), "");
    EXPECT_FALSE(parser->GetWindow(1));
    // Window names are compared without regard to case: the window is called "main". An unknown
    // name or an index past the single window answers null.
    EXPECT_TRUE(parser->GetWindowByName("Main"));
    EXPECT_FALSE(parser->GetWindowByName("other"));

    auto handler = parser.as<kv::IkvParserHandler>();
    ASSERT_TRUE(handler);
    kv::WideString path;
    // A context number without a topic answers the text "NULL", not an empty path.
    handler->GetContextTopic(u"", 12, path);
    EXPECT_EQ(path, u"NULL");
    kv::WideString title;
    handler->GetTopicTitle("", 3, false, title);
    EXPECT_EQ(title, u"C");
    // Topics are numbered 0 to 4, so 5 is the first number out of range. Both ends are checked, as
    // -1 must not index the table either.
    handler->GetTopicTitle("", 5, false, title);  // the number of topics
    EXPECT_EQ(title, u"Untitled");
    handler->GetTopicTitle("", -1, false, title);
    EXPECT_EQ(title, u"Untitled");
    path.clear();
    handler->GetTopicURL(u"", 4, path);
    EXPECT_EQ(path, u"html\\d.htm");  // as recorded, no "/" put in front
    // The marker shows that a number out of range leaves the output alone. GetTopicTitle differs
    // here: it writes "Untitled".
    path = u"untouched";
    handler->GetTopicURL(u"", 5, path);
    EXPECT_EQ(path, u"untouched");

    // The manager keeps it; the process-wide manager opens it too.
    EXPECT_EQ(Open(file).get(), parser.get());
    ComPtr<IkvFormatParser> shared;
    kv::HelpFormatManager()->OpenHelpFile(u"shared", kv::Utf8ToWide(file.string()), shared);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->GetTitle(), u"Sample Help");
}

TEST_F(HxsReaderTest, ThreadsShareOneOpenFile) {
    HxsHelp h = Sample();
    ComPtr<IkvFormatParser> parser = Open(Write(h));
    ASSERT_TRUE(parser);
    // The threads count their mismatches here, and the test makes one check after they have ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // The index runs over topics 1 to 3, and the thread number shifts it: at i = 0 the
                // four threads ask for topics 1, 2, 3 and 1. Pages of both the plain and the
                // compressed section are thus read at the same time.
                const auto& topic = h.topics[static_cast<std::size_t>(1 + (i + t) % 3)];
                std::string url = kv::WideToUtf8(topic.url);
                if (Content(parser->GetTopic(Link(url))) != *topic.page) ++wrong;
                if (parser->GetKeywords()->GetCount() != 4) ++wrong;
                ComPtr<kv::IHelpTopicTree> tree;
                if (!parser->GetContents(tree) || tree->GetChildCount() != 2) ++wrong;
                if (parser->GetDefaultTopicPath() != "html/start.htm") ++wrong;
            }
        });
    // The threads use the parser, the help description and the counter by reference, so they must
    // all end before the count is read and these locals go away.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(HxsReaderTest, AnswersTheContentsTreeInDocumentOrderAndKeepsItAliveForItsHolders) {
    ComPtr<IkvFormatParser> parser = Open(Write(Sample()));
    ASSERT_TRUE(parser);
    ComPtr<kv::IHelpTopicTree> tree;
    ASSERT_TRUE(parser->GetContents(tree));
    ASSERT_TRUE(tree);
    // Each node prints as title(number) with its children in brackets. The numbers follow the
    // document from the root at 0: Start is 1, its child B is 2, and the node without a title is
    // 3.
    EXPECT_EQ(Shape(*tree), "Untitled(0)[Start(1)[B(2)] Untitled(3)]");
    ComPtr<kv::IHelpTopicTree> again;
    parser->GetContents(again);
    // The tree is built once per open file; a second request shares it.
    EXPECT_EQ(again.get(), tree.get());
    ComPtr<IkvCntNode> node;
    // Node numbers count across all levels, so 2 reaches B although it lies below Start.
    ASSERT_TRUE(tree->GetNode(2, node));
    EXPECT_EQ(node->GetLocal(), u"html/b.htm");

    // A tree and a node kept after the cache has let the file go stay valid.
    manager_->ClearCache();
    parser.reset();
    again.reset();
    // The parser and the second reference are gone by now, so the parent link and the node texts
    // must not depend on the open file.
    EXPECT_EQ(node->GetParent()->GetTitle(), u"Start");
    EXPECT_EQ(Shape(*tree), "Untitled(0)[Start(1)[B(2)] Untitled(3)]");
}

TEST_F(HxsReaderTest, FindsTheTocByTheCollectionFileOrByItsExtensionAndAnswersARootWithoutIt) {
    struct Case {
        const char* name;
        std::function<void(HxsHelp&)> change;
        const char* shape;
    };
    // A TOCDef that names a stored file decides. Without a TOCDef, or without the collection file,
    // the first .hxt entry is taken. A TOCDef that names a file not stored does not fall back to
    // that entry and gives the bare root.
    const Case cases[] = {
        {"named by TOCDef (other case)", [](HxsHelp&) {}, "Untitled(0)[Start(1)[B(2)] Untitled(3)]"},
        {"first .hxt entry", [](HxsHelp& h) { h.tocDef.reset(); }, "Untitled(0)[Start(1)[B(2)] Untitled(3)]"},
        {"no collection file", [](HxsHelp& h) { h.writeCollection = false; }, "Untitled(0)[Start(1)[B(2)] Untitled(3)]"},
        {"TOCDef names a file not stored", [](HxsHelp& h) { h.tocDef = "other.hxt"; }, "Untitled(0)"},
        {"no TOC at all", [](HxsHelp& h) { h.tocText = ""; }, "Untitled(0)"},
    };
    for (const auto& c : cases) {
        HxsHelp h = Sample();
        c.change(h);
        // The case's position in the array makes the file name unique, which works because c
        // refers to the array element itself. With one shared name the manager could answer the
        // parser of an earlier case.
        ComPtr<IkvFormatParser> parser = Open(Write(h, std::string("toc-") + std::to_string(&c - cases) + ".hxs"));
        ASSERT_TRUE(parser) << c.name;
        ComPtr<kv::IHelpTopicTree> tree;
        // A missing TOC is not a failure: the call still returns true and gives a tree with a
        // root.
        ASSERT_TRUE(parser->GetContents(tree)) << c.name;
        EXPECT_EQ(Shape(*tree), c.shape) << c.name;
    }
}

TEST_F(HxsReaderTest, AnswersKeywordsWithTheTitlesAndLinksOfTheirTopics) {
    ComPtr<IkvFormatParser> parser = Open(Write(Sample()));
    ASSERT_TRUE(parser);
    ComPtr<kv::IkvKeywords> keywords = parser->GetKeywords();
    ASSERT_TRUE(keywords);
    ASSERT_EQ(keywords->GetCount(), 4);
    std::vector<std::string> texts;
    for (std::int32_t i = 0; i < 4; ++i) {
        kv::AnsiString text;
        keywords->GetEntry(i)->GetKeyword(text);
        texts.push_back(text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Apple", "Printing", "Printing, Options", "Zebra"}));

    ComPtr<kv::IkvKeywordEntry> apple = keywords->GetEntry(0);
    std::int32_t count = 0;
    apple->GetTopicCount(count);
    ASSERT_EQ(count, 2);
    kv::AnsiString title, link;
    // Index 1 is the second topic of this keyword, not a topic number. "Apple" lists topics 1 and
    // 2, so this is topic 2, titled "B".
    apple->GetTopicTitle(1, false, title);
    EXPECT_EQ(title, "B");
    apple->GetTopicURL(1, link);
    kv::AnsiString expected;
    // Links from the index carry an empty window name, and the path loses the leading slash of the
    // recorded "/html/b.htm". The link must then lead GetTopic back to the page.
    kv::LinkSyntax()->BuildTopicLink(u"site", -1, "", false, "html/b.htm", expected);
    EXPECT_EQ(link, expected);
    EXPECT_EQ(Content(parser->GetTopic(link)), "<html><p>only buzz</p></html>");
    // A topic number beyond the topic table.
    ComPtr<kv::IkvKeywordEntry> zebra = keywords->GetEntry(3);
    zebra->GetTopicTitle(1, false, title);
    EXPECT_EQ(title, "Untitled");

    // The associative index is always empty.
    ASSERT_TRUE(parser->GetAssociativeKeywords());
    EXPECT_EQ(parser->GetAssociativeKeywords()->GetCount(), 0);
}

TEST_F(HxsReaderTest, AnswersTopicsByLink) {
    HxsHelp h = Sample();
    h.extraFiles.push_back({"/empty.htm", "", 0});
    h.extraFiles.push_back({"/images/logo.gif", "GIF89a", 1});
    ComPtr<IkvFormatParser> parser = Open(Write(h));
    ASSERT_TRUE(parser);
    struct Case {
        std::string link;
        const char* content;
    };
    // A path is tried with its query and fragment cut off and with backslashes taken as slashes. A
    // path that is not found whole may match the end of a stored one, but only at a separator:
    // "c.htm" finds "/html/c.htm", while "e.htm" must not find "/empty.htm".
    const Case cases[] = {
        {Link("html/start.htm"), "<html><body>Start <b>fizz</b> buzz</body></html>"},
        {Link("/html/b.htm"), "<html><p>only buzz</p></html>"},
        {Link("html/b.htm#part"), "<html><p>only buzz</p></html>"},
        {Link("html/b.htm?x=1#part"), "<html><p>only buzz</p></html>"},
        {Link("html\\c.htm"), "<html>fizz again</html>"},
        {Link("c.htm"), "<html>fizz again</html>"},  // by ending
        {Link("images/logo.gif"), "GIF89a"},
        {Link("missing.htm"), "<none>"},
        {Link("empty.htm"), "<none>"},  // a stored file without bytes
        {Link("e.htm"), "<none>"},      // "e.htm" is no path part of "/empty.htm"
    };
    for (const auto& c : cases) EXPECT_EQ(Content(parser->GetTopic(c.link)), c.content) << c.link;
    EXPECT_EQ(parser->GetTopic(Link("images/logo.gif"))->GetContentType(), "image/gif");

    kv::AnsiString macro;
    kv::LinkSyntax()->BuildMacroLink(u"site", -1, "main", "html/b.htm", macro);
    // The macro link names a page that exists, so the null answer comes from the kind of link.
    // Text that is no link at all also answers null and raises nothing.
    EXPECT_FALSE(parser->GetTopic(macro));
    EXPECT_FALSE(parser->GetTopic("not a link"));
}

TEST_F(HxsReaderTest, FallsBackToIndexPagesThenToTheFirstContentsNodeForTheDefaultTopic) {
    struct Case {
        const char* name;
        std::function<void(HxsHelp&)> change;
        const char* path;
    };
    // The first two cases keep the sample TOC, whose first node is html/start.htm, so they show
    // that a stored index page wins over it. With neither an index page nor a node after the root,
    // the answer is "index.htm" even though no such file is stored.
    const Case cases[] = {
        {"index.html", [](HxsHelp& h) { h.extraFiles.push_back({"/index.html", "<html>index.html</html>", 1}); },
         "index.html"},
        {"index.htm", [](HxsHelp& h) { h.extraFiles.push_back({"/index.htm", "<html>index.htm</html>", 0}); },
         "index.htm"},
        {"first node html\\start.htm", [](HxsHelp&) {}, "html/start.htm"},
        {"first node with a leading /",
         [](HxsHelp& h) { h.tocText = "<HelpTOC><HelpTOCNode Url=\"/html/b.htm\"/></HelpTOC>"; }, "html/b.htm"},
        {"no node after the root", [](HxsHelp& h) { h.tocText = "<HelpTOC/>"; }, "index.htm"},
        {"no TOC", [](HxsHelp& h) { h.tocText = ""; }, "index.htm"},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh sample, so one change does not carry over into the next
        // case.
        HxsHelp h = Sample();
        c.change(h);
        ComPtr<IkvFormatParser> parser = Open(Write(h, std::string("default-") + std::to_string(&c - cases) + ".hxs"));
        ASSERT_TRUE(parser) << c.name;
        EXPECT_EQ(parser->GetDefaultTopicPath(), c.path) << c.name;
        // Asking twice checks that the first answer, which may have needed the TOC, does not alter
        // the second.
        EXPECT_EQ(parser->GetDefaultTopicPath(), c.path) << c.name << " (asked again)";
    }
    // The default topic link reads the page.
    HxsHelp h = Sample();
    ComPtr<IkvFormatParser> parser = Open(Write(h, "default-link.hxs"));
    // The special default path is resolved to html/start.htm when the topic is read, so callers
    // need not ask for the path first.
    EXPECT_EQ(Content(parser->GetTopic(Link(kv::kDefaultTopicPath))), "<html><body>Start <b>fizz</b> buzz</body></html>");
}

TEST_F(HxsReaderTest, ReadsTheIndexFromTheCompanionFileWhenTheCollectionFileSaysSo) {
    struct Case {
        const char* name;
        const char* compileResult;  // nullptr: no attribute
        const char* companion;      // the companion's file name; nullptr: none
        bool companionIsContainer;
        bool flag;
        bool indexRead;
    };
    // The flag depends on CompileResult alone, compared without regard to case, and stays set when
    // no companion exists. A companion that is not a container is still found, but gives no index.
    // Neither case makes the open fail; title and keywords are simply empty.
    const Case cases[] = {
        {"Hxs keeps everything in the help file", "Hxs", "help.hxi", true, false, false},
        {"Hxi with help.hxi", "Hxi", "help.hxi", true, true, true},
        {"hxs (another case) with help.hxI", "hxs", "help.hxI", true, true, true},
        {"Hxi with HELP.HXI", "Hxi", "HELP.HXI", true, true, true},
        {"Hxi without a companion", "Hxi", nullptr, false, true, false},
        {"a companion that is no container", "Hxi", "help.hxi", false, true, false},
        {"no CompileResult", nullptr, "help.hxi", true, false, false},
    };
    for (const auto& c : cases) {
        // Each case has its own directory, as a companion left by an earlier case would otherwise
        // be found beside the new help file.
        kvtest::TempDir dir;
        HxsHelp h = Sample();
        if (c.compileResult)
            h.compileResult = c.compileResult;
        else
            h.compileResult.reset();
        HxsOptions main;
        // The help file gets the content files without the index files. Where the companion is not
        // used, the title and the keywords must therefore be empty, even if a good help.hxi lies
        // beside it.
        main.files = kvtest::HxsContentFiles(h);
        const auto file = dir.Write("help.hxs", kvtest::WriteHxs(main));
        if (c.companion) {
            HxsOptions index;
            index.files = kvtest::HxsIndexFiles(h);
            dir.Write(c.companion, c.companionIsContainer ? kvtest::WriteHxs(index) : std::string("not a PE image"));
        }
        // The parser is created directly and not by the manager, because the companion checks
        // belong to the concrete class.
        auto parser = kv::MakeCom<kv::TkvFormatHxSParser>();
        ASSERT_TRUE(parser->Open(kv::Utf8ToWide(file.string()), u"site")) << c.name;
        EXPECT_EQ(parser->CompanionFlag(), c.flag) << c.name;
        EXPECT_EQ(parser->HasCompanion(), c.flag && c.companion != nullptr) << c.name;
        EXPECT_EQ(parser->GetTitle(), c.indexRead ? u"Sample Help" : u"") << c.name;
        EXPECT_EQ(parser->GetKeywords()->GetCount(), c.indexRead ? 4 : 0) << c.name;
        // Pages always come from the help file.
        EXPECT_EQ(Content(parser->GetTopic(Link("html/c.htm"))), "<html>fizz again</html>") << c.name;
    }
}

TEST_F(HxsReaderTest, SearchWalksTheTopicsFromNumberOnePassingOverMissingPages) {
    HxsHelp h = Sample();
    ComPtr<IkvFormatParser> parser = Open(Write(h));
    ASSERT_TRUE(parser);
    // Topic 0 is never walked; every word must occur, with regard to case.
    EXPECT_EQ(Search(parser, "fizz"), (std::vector<std::string>{"Start -> " + Link("/html/start.htm"), "B -> ",
                                                                "C -> " + Link("/html/c.htm"),
                                                                "D -> " + Link("html\\d.htm")}));
    // The order of the words does not matter: "Start" has them the other way round. "C" drops out
    // because it lacks "buzz".
    EXPECT_EQ(Search(parser, "buzz fizz"), (std::vector<std::string>{"Start -> " + Link("/html/start.htm"), "B -> ",
                                                                     "C -> ", "D -> " + Link("html\\d.htm")}));
    // Tags do not count as text.
    EXPECT_EQ(Search(parser, "body")[0], "Start -> ");

    // A topic whose page is not stored is passed over, not taken as the end of the walk.
    h.topics[2].page.reset();
    h.topics[3].page.reset();
    ComPtr<IkvFormatParser> gaps = Open(Write(h, "gaps.hxs"));
    // An empty query matches each walked topic. "B" and "C" are absent altogether, unlike topics
    // that do not match, which keep a line with an empty link.
    EXPECT_EQ(Search(gaps, ""), (std::vector<std::string>{"Start -> " + Link("/html/start.htm"),
                                                           "D -> " + Link("html\\d.htm")}));

    // Without the topic table, its titles or its URLs there is nothing to walk.
    const std::function<void(HxsHelp&)> changes[] = {[](HxsHelp& x) { x.writeTopics = false; },
                                                      [](HxsHelp& x) { x.writeStrings = false; },
                                                      [](HxsHelp& x) { x.writeUrls = false; }};
    // Each round removes one of the three tables from a fresh sample. The file still opens, and
    // the search ends at once instead of raising an error.
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        HxsHelp missing = Sample();
        changes[i](missing);
        ComPtr<IkvFormatParser> p = Open(Write(missing, "missing" + std::to_string(i) + ".hxs"));
        ASSERT_TRUE(p);
        EXPECT_TRUE(Search(p, "").empty());
    }
}

TEST_F(HxsReaderTest, MissingIndexFilesLeaveTheirPartsEmpty) {
    HxsHelp h = Sample();
    h.writeSystem = false;
    h.writeStrings = false;
    ComPtr<IkvFormatParser> parser = Open(Write(h));
    ASSERT_TRUE(parser);
    EXPECT_EQ(parser->GetTitle(), u"");
    EXPECT_EQ(parser->GetKeywords()->GetCount(), 1);  // no keyword count: the first entry only
    kv::WideString title;
    // Topic 1 is a valid number here; the title is "Untitled" because the strings are missing.
    // Pages do not depend on these tables and are still read below.
    parser.as<kv::IkvParserHandler>()->GetTopicTitle("", 1, false, title);
    EXPECT_EQ(title, u"Untitled");
    EXPECT_EQ(Content(parser->GetTopic(Link("html/b.htm"))), "<html><p>only buzz</p></html>");

    HxsHelp noLeaves = Sample();
    // The opposite case to the one above: the system file is written, but there are no entries to
    // read, so the count must be 0.
    noLeaves.leafPages.clear();
    ComPtr<IkvFormatParser> p2 = Open(Write(noLeaves, "no-leaves.hxs"));
    EXPECT_EQ(p2->GetKeywords()->GetCount(), 0);
}

TEST_F(HxsReaderTest, RefusesFilesItCannotReadAndRaisesForDamagedPartsAfterTheOpen) {
    HxsHelp h = Sample();
    // Not opened: no file, no PE image, a damaged container, a collection file that is
    // not well-formed, a damaged section that the open needs.
    EXPECT_FALSE(Open(dir_.path() / "missing.hxs"));
    EXPECT_FALSE(Open(dir_.Write("text.hxs", "plain text")));
    {
        HxsOptions o;
        o.optionalHeaderSize = 240;
        EXPECT_FALSE(Open(Write(h, "optional.hxs", o)));
    }
    {
        HxsHelp bad = Sample();
        // Both elements are left open. The collection file is read during the open, so this
        // refuses the whole file, whereas a malformed TOC shows up later, when the contents are
        // asked for.
        bad.collectionText = "<HelpCollection><CompilerOptions>";
        EXPECT_FALSE(Open(Write(bad, "collection.hxs")));
    }
    {
        HxsHelp inSection = Sample();
        // This moves the index files into the compressed section, which the open then has to
        // decode. The undamaged twin below must open, which shows that the damage causes the
        // refusal and not the placement.
        inSection.indexSection = 1;
        HxsOptions o;
        o.corruptContent = true;
        EXPECT_FALSE(Open(Write(inSection, "system-compressed.hxs", o)));
        EXPECT_TRUE(Open(Write(inSection, "system-compressed-ok.hxs")));
    }

    // Opened, but the compressed section does not decode: the failure reaches the
    // caller, every time, and section 0 is still read.
    HxsOptions o;
    o.corruptContent = true;
    const auto file = Write(h, "damaged.hxs", o);
    ComPtr<IkvFormatParser> parser = Open(file);
    ASSERT_TRUE(parser);
    // The second attempt checks that the failure is not remembered as a missing topic: the same
    // error must come again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            parser->GetTopic(Link("html/start.htm"));
            // Reached only when GetTopic returns without raising; otherwise control goes straight
            // to the handler.
            ADD_FAILURE() << "no error";
        } catch (const kv::EParseFileError& e) {
            EXPECT_EQ(e.Message(), Message(file, 9));
        }
    }
    ComPtr<kv::IHelpTopicTree> tree;
    EXPECT_THROW(parser->GetContents(tree), kv::EParseFileError);  // the TOC lies in that section
    // b.htm is stored in section 0, so the earlier failures in the compressed section must not
    // keep it from being read.
    EXPECT_EQ(Content(parser->GetTopic(Link("html/b.htm"))), "<html><p>only buzz</p></html>");

    // A TOC that is not well-formed.
    HxsHelp badToc = Sample();
    badToc.tocText = "<HelpTOC><HelpTOCNode>";
    ComPtr<IkvFormatParser> p2 = Open(Write(badToc, "bad-toc.hxs"));
    // The TOC is parsed on demand, so the open succeeds and the error waits for the first call
    // that needs the tree.
    ASSERT_TRUE(p2);
    EXPECT_THROW(p2->GetContents(tree), kv::EParseFileError);
    EXPECT_THROW(p2->GetDefaultTopicPath(), kv::EParseFileError);  // it needs the TOC's first node
}

// Damaged copies of a help file: the open answers failure, or the parts answer or
// raise the engine's errors; nothing crashes, hangs or reads beyond its data.
TEST_F(HxsReaderTest, SurvivesTruncatedAndCorruptedCopies) {
    HxsHelp h = Sample();
    // With an index page stored, the default topic can be answered in copies whose TOC is damaged.
    h.extraFiles.push_back({"/index.htm", "<html>index</html>", 1});
    HxsOptions o;
    o.files = kvtest::HxsHelpFiles(h);
    const std::string good = kvtest::WriteHxs(o);
    kvtest::HxsLayout layout;
    // The second run with the same options fills in the layout, whose contentStart limits the
    // damage below to the front of the file.
    kvtest::WriteHxs(o, &layout);
    // The fixed seed makes the generator give the same numbers on every run, so a failing round
    // can be repeated.
    std::mt19937 random(16);
    int opened = 0;
    for (int round = 0; round < 400; ++round) {
        std::string bytes = good;
        // Every fourth round, 100 of the 400, cuts the copy short. The range includes both ends,
        // so an empty file and an uncut one are possible.
        if (round % 4 == 0) {
            bytes.resize(std::uniform_int_distribution<std::size_t>(0, good.size())(random));
        } else {
            // Damage mostly the structures: the headers, the directory, section 0.
            const int flips = 1 + static_cast<int>(random() % 8);
            for (int i = 0; i < flips; ++i) {
                // Odd rounds hit the part up to 512 bytes past the content start; the other rounds
                // spread over the whole file. The minimum keeps the position inside the copy when
                // the file is shorter than that. A new byte can equal the old one, so a hit may
                // change nothing.
                std::size_t at = round % 2 ? random() % std::min<std::size_t>(good.size(), layout.contentStart + 512)
                                           : random() % good.size();
                bytes[at] = static_cast<char>(random());
            }
        }
        ComPtr<IkvFormatParser> parser;
        manager_->OpenHelpFile(u"site", kv::Utf8ToWide(dir_.Write("copy.hxs", bytes).string()), parser);
        // Refusing a damaged copy is a valid outcome; only copies that open go on to have their
        // parts read.
        if (!parser) continue;
        ++opened;
        // The results are not compared, since damage may change them in any way. What counts is
        // that each call returns or raises an engine error; an exception of another type is not
        // caught here and fails the test.
        try {
            parser->GetTitle();
            ComPtr<kv::IHelpTopicTree> tree;
            if (parser->GetContents(tree) && tree) Shape(*tree);
            ComPtr<kv::IkvKeywords> keywords = parser->GetKeywords();
            for (std::int32_t i = 0; i < keywords->GetCount(); ++i) {
                ComPtr<kv::IkvKeywordEntry> entry = keywords->GetEntry(i);
                std::int32_t count = 0;
                entry->GetTopicCount(count);
                for (std::int32_t t = 0; t < count; ++t) {
                    kv::AnsiString text;
                    entry->GetTopicTitle(t, false, text);
                    entry->GetTopicURL(t, text);
                    // Follows the link of each topic of each keyword, so damaged topic numbers and
                    // URLs also reach the page lookup.
                    parser->GetTopic(text);
                }
            }
            parser->GetDefaultTopicPath();
            parser->GetTopic(Link(kv::kDefaultTopicPath));
            Search(parser, "fizz");
        } catch (const kv::Exception&) {
            // The engine's documented errors.
        }
        // Each round writes to the same file name, so the manager must let go of this copy or the
        // next open could answer the parser of the old bytes.
        manager_->ClearCache();
    }
    // If every copy were refused, the loop would pass without reading a single part, so at least
    // one must have opened.
    EXPECT_GT(opened, 0);
}

}  // namespace
