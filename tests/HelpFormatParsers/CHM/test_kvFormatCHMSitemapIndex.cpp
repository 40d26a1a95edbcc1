// CHM files whose index is only their sitemap index file, as compilers other than
// Microsoft's write them: the index scanner, the index file that "/#SYSTEM" or the
// default window names, sub-keywords and topics that the topic table lacks; and a help
// file that halibut compiles, with upper-case sitemaps, read as a reader sees it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/kvChmBTreeWriter.h"
#include "fixtures/kvChmHelpWriter.h"
#include "fixtures/kvTempDir.h"
#include "CHM/kvCHMSitemap.h"
#include "CHM/kvFormatCHMParser.h"
#include "kvFormatManager.h"
#include "kvLinkSyntax.h"

namespace {

using kv::AnsiString;
using kv::ComPtr;
using kv::WideString;
using kvtest::ChmHelpSpec;
using kvtest::ChmPage;

// "keyword: title=path, title=path" for every keyword of the index, in index order.
std::vector<std::string> Describe(kv::IkvKeywords& keywords) {
    std::vector<std::string> out;
    for (std::int32_t i = 0; i < keywords.GetCount(); ++i) {
        ComPtr<kv::IkvKeywordEntry> entry = keywords.GetEntry(i);
        AnsiString keyword;
        entry->GetKeyword(keyword);
        std::int32_t count = 0;
        entry->GetTopicCount(count);
        std::string line = keyword + ":";
        for (std::int32_t t = 0; t < count; ++t) {
            AnsiString title, link, path;
            entry->GetTopicTitle(t, false, title);
            entry->GetTopicURL(t, link);
            // A link that does not parse fails the test, but the expectation does not stop it, so
            // the line is still built and shows which topic was affected. The number that the
            // parser puts into lfn is not compared.
            std::int32_t lfn = -1;
            EXPECT_TRUE(kv::ParseTopicLink(link, lfn, path)) << link;
            // The first topic follows the colon after a space and later ones after a comma, so a
            // keyword without topics prints as the bare "keyword:".
            line += (t ? ", " : " ") + title + "=" + path;
        }
        out.push_back(line);
    }
    return out;
}

// Works on the scanner's raw result, before the reader has ordered it or looked up titles. The
// title stands in brackets so that a missing one shows as "[]", which is how a Local without its
// own Name appears.
std::string Describe(const std::vector<kv::TkvSitemapKeyword>& keywords) {
    std::string out;
    for (const kv::TkvSitemapKeyword& k : keywords) {
        out += (out.empty() ? "" : "; ") + kv::WideToUtf8(k.Keyword) + ":";
        for (const auto& t : k.Topics) out += " [" + kv::WideToUtf8(t.Title) + "]" + kv::WideToUtf8(t.Local);
    }
    return out;
}

TEST(SitemapIndex, ScansKeywordsSubKeywordsAndTheirTopics) {
    // In the sub-keyword case each nested list puts its parent's full text in front: "solid" lies
    // two lists deep and becomes "colour, fill, solid". Both lists are closed before "zone", so it
    // stands without a prefix. "zone" has no Local and is still returned, with an empty topic
    // list.
    const struct {
        const char* name;
        std::string sitemap;
        const char* keywords;
    } cases[] = {
        {"one Name and several Locals, in upper case as halibut writes them",
         R"(<UL><LI><OBJECT TYPE="text/sitemap"><PARAM NAME="Name" VALUE="index term">)"
         R"(<PARAM NAME="Local" VALUE="a.html"><PARAM NAME="Local" VALUE="b.html"></OBJECT></UL>)",
         "index term: []a.html []b.html"},
        {"the first Name is the keyword, a later Name titles the Local after it",
         R"(<UL><LI><OBJECT type="text/sitemap"><param name="Name" value="print"><param name="Name" value="Printing">)"
         R"(<param name="Local" value="p.htm"><param name="Name" value="Printers"><param name="Local" value="q.htm">)"
         R"(</OBJECT></UL>)",
         "print: [Printing]p.htm [Printers]q.htm"},
        {"items in the list of an item are its sub-keywords, at every depth",
         R"(<UL><LI><OBJECT type="text/sitemap"><param name="Name" value="colour"><param name="Local" value="c.htm">)"
         R"(</OBJECT><UL><LI><OBJECT type="text/sitemap"><param name="Name" value="fill"><param name="Local" value="f.htm">)"
         R"(</OBJECT><UL><LI><OBJECT type="text/sitemap"><param name="Name" value="solid"><param name="Local" value="s.htm">)"
         R"(</OBJECT></UL></UL><LI><OBJECT type="text/sitemap"><param name="Name" value="zone"></OBJECT></UL>)",
         "colour: []c.htm; colour, fill: []f.htm; colour, fill, solid: []s.htm; zone:"},
        {"an object of another type adds nothing",
         R"(<OBJECT type="text/site properties"><param name="Name" value="x"></OBJECT><UL><LI>)"
         R"(<OBJECT type="text/sitemap"><param name="Name" value="a"><param name="Local" value="a.htm"></OBJECT></UL>)",
         "a: []a.htm"},
        {"no sitemap at all", "plain text", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The scanner takes wide text, so the UTF-8 literal is converted first. Text without a
        // sitemap object must give an empty list, which prints as the empty string.
        EXPECT_EQ(Describe(kv::ScanSitemapIndex(kv::Utf8ToWide(c.sitemap))), c.keywords);
    }
}

// An index sitemap with a keyword of two topics (one of them not in the topic table),
// sub-keywords and a heading without topics, in an order that is not the index order.
std::string IndexSitemap() {
    auto item = [](const std::string& name, const std::vector<std::string>& locals) {
        // The raw literal ends with the quote that opens the VALUE attribute; the escaped quote
        // after the name closes it. An empty list of locals leaves an item with a Name alone, as
        // for "border".
        std::string s = R"(<LI><OBJECT TYPE="text/sitemap"><PARAM NAME="Name" VALUE=")" + name + "\">";
        for (const std::string& l : locals) s += R"(<PARAM NAME="Local" VALUE=")" + l + "\">";
        return s + "</OBJECT>\n";
    };
    // The second topic of "apple" is titled in the sitemap; the first takes the topic
    // table's title.
    return "<HTML><BODY><UL>" + item("zebra", {"z.htm"}) + item("border", {}) + "<UL>" + item("width", {"w.htm"}) +
           item("colour", {"c.htm"}) + "</UL>" +
           R"(<LI><OBJECT TYPE="text/sitemap"><PARAM NAME="Name" VALUE="apple"><PARAM NAME="Local" VALUE="a.htm">)"
           R"(<PARAM NAME="Name" VALUE="More apples"><PARAM NAME="Local" VALUE="extra/more.htm"></OBJECT>)"
           "</UL></BODY></HTML>";
}

ChmHelpSpec SitemapIndexSpec() {
    ChmHelpSpec spec;
    spec.title = "Sitemap index";
    // Positions in this list are the topic numbers, counted from 0, so Zebra is topic 3; the test
    // with a keyword tree refers to it by that number. The page extra/more.htm is stored below but
    // left out here, so its title can come only from the sitemap.
    spec.topics = {{"Apple", "a.htm"}, {"Colour", "c.htm"}, {"Width", "w.htm"}, {"Zebra", "z.htm"}};
    spec.files = {ChmPage("/a.htm", "Apple", "a"),        ChmPage("/c.htm", "Colour", "c"),
                  ChmPage("/w.htm", "Width", "w"),        ChmPage("/z.htm", "Zebra", "z"),
                  ChmPage("/extra/more.htm", "More", "m"), {"/keys.hhk", IndexSitemap(), 1},
                  {"/other.hhk", R"(<UL><LI><OBJECT type="text/sitemap"><param name="Name" value="wrong">)"
                                 R"(<param name="Local" value="a.htm"></OBJECT></UL>)",
                   1}};
    return spec;
}

// The expected index after sorting. "border" has no entry of its own because it has no topics,
// although the scanner does return such keywords; it survives as the prefix of its two
// sub-keywords.
const std::vector<std::string> kSitemapKeywords = {
    "apple: Apple=a.htm, More apples=extra/more.htm",
    "border, colour: Colour=c.htm",
    "border, width: Width=w.htm",
    "zebra: Zebra=z.htm",
};

class SitemapIndexFiles : public ::testing::Test {
protected:
    ComPtr<kv::TkvFormatCHMParser> Open(const ChmHelpSpec& spec) {
        // Each call takes the next number for its file name, so a test can change its spec and
        // open it again without writing over the file of an earlier parser.
        const auto file = dir_.Write("help" + std::to_string(++count_) + ".chm", kvtest::WriteChmHelp(spec));
        ComPtr<kv::TkvFormatCHMParser> r = kv::MakeCom<kv::TkvFormatCHMParser>();
        // A failed open is recorded but the parser is still returned, so the caller's own checks
        // run as well.
        EXPECT_TRUE(r->Open(kv::Utf8ToWide(file.string()), u"key"));
        return r;
    }
    kvtest::TempDir dir_;
    int count_ = 0;
};

TEST_F(SitemapIndexFiles, TheIndexFileOfTheSystemFileGivesTheKeywordsWhenTheBTreeIsMissing) {
    ChmHelpSpec spec = SitemapIndexSpec();
    // The explicit length of 9 keeps the terminating zero after the eight characters of the name;
    // without it the string would end before the zero. Record 1 carries the name of the index
    // file.
    spec.extraSystemRecords = {{1, std::string("keys.hhk\0", 9)}};
    // A window that names another index file does not count beside "/#SYSTEM".
    spec.windows = std::vector<kvtest::ChmWindowSpec>{{"main", "Main", "", 0, 0, 0, 0}};
    // Entries go with the windows by position. If this file were read, the index would hold the
    // single keyword "wrong".
    spec.windowIndexFiles = {"other.hhk"};
    ComPtr<kv::TkvFormatCHMParser> r = Open(spec);
    EXPECT_EQ(r->IndexFile(), u"keys.hhk");
    EXPECT_EQ(Describe(*r->GetKeywords()), kSitemapKeywords);
    // The entries' keywords as the index page reads them: "main, sub" is a group.
    AnsiString keyword;
    r->GetKeywords()->GetEntry(1)->GetKeyword(keyword);
    EXPECT_EQ(keyword, "border, colour");
    // Sitemap keywords go to the keyword index alone; the associative index must not receive a
    // copy of them.
    EXPECT_EQ(r->GetAssociativeKeywords()->GetCount(), 0);
}

TEST_F(SitemapIndexFiles, WithoutASystemRecordTheDefaultWindowNamesTheIndexFile) {
    ChmHelpSpec spec = SitemapIndexSpec();
    // Record 5 names the default window. It is the second one on purpose: a reader that simply
    // took the first window would read other.hhk and answer "wrong".
    spec.extraSystemRecords = {{5, std::string("second\0", 7)}};
    spec.windows = std::vector<kvtest::ChmWindowSpec>{{"first", "First", "", 0, 0, 0, 0},
                                                      {"second", "Second", "", 0, 0, 0, 0}};
    spec.windowIndexFiles = {"other.hhk", "keys.hhk"};
    // The parser that Open returns is a temporary, which lives until the end of the full
    // expression, so the keywords can still be read while Describe runs.
    EXPECT_EQ(Describe(*Open(spec)->GetKeywords()), kSitemapKeywords);
    // No default window named: the first window's.
    spec.extraSystemRecords.clear();
    // The item in other.hhk has no title for its Local, so "Apple" comes from the topic table
    // entry of a.htm.
    EXPECT_EQ(Describe(*Open(spec)->GetKeywords()), std::vector<std::string>{"wrong: Apple=a.htm"});
}

TEST_F(SitemapIndexFiles, AFileWithTheBTreeReadsItAndNotItsSitemap) {
    ChmHelpSpec spec = SitemapIndexSpec();
    spec.extraSystemRecords = {{1, std::string("keys.hhk\0", 9)}};
    kvtest::BTreeOptions tree;
    // The tree's one keyword does not occur in keys.hhk, and record 1 still names that file, so
    // the result shows which source was used. Topic number 3 is Zebra.
    tree.keywords = {{u"tree only", {3}, {}}};
    spec.keywordBTree = kvtest::WriteBTree(tree);
    EXPECT_EQ(Describe(*Open(spec)->GetKeywords()), std::vector<std::string>{"tree only: Zebra=z.htm"});
}

TEST_F(SitemapIndexFiles, NoIndexFileOrAMissingOneGivesAnEmptyIndex) {
    ChmHelpSpec spec = SitemapIndexSpec();
    // keys.hhk is stored in the file, but no record or window names it. It must not be found by
    // its extension.
    EXPECT_EQ(Open(spec)->GetKeywords()->GetCount(), 0);
    spec.extraSystemRecords = {{1, std::string("missing.hhk\0", 12)}};
    EXPECT_EQ(Open(spec)->GetKeywords()->GetCount(), 0);
}

// --- a help file that halibut compiles ------------------------------------------------

const char* kHalibutDocument = R"(\title Sample Manual

\C{intro} Introduction

This is \i{text} about \i{keywords}. See \k{other}.

\H{intro-sub} A subsection

More text with an \I{index term}index entry.

\C{other} Another chapter

More \i{keywords} here, and the \i{index term} again.
)";

// "Title=Local" of every node, children in parentheses.
std::string Render(kv::IkvCntNode& node) {
    // The node passed in is not printed, just its descendants, so the root of a contents tree
    // leaves no trace. A node without children gets no parentheses.
    std::string out;
    for (std::int32_t i = 0; i < node.GetChildCount(); ++i) {
        ComPtr<kv::IkvCntNode> child = node.GetChild(i);
        out += (i ? "," : "") + kv::WideToUtf8(child->GetTitle()) + "=" + kv::WideToUtf8(child->GetLocal());
        if (child->GetChildCount()) out += "(" + Render(*child) + ")";
    }
    return out;
}

TEST(HalibutChm, ShowsItsUpperCaseContentsItsSitemapIndexAndIsSearched) {
    if (std::system("command -v halibut >/dev/null 2>&1") != 0) GTEST_SKIP() << "halibut is not installed";
    kvtest::TempDir dir;
    dir.Write("doc.but", kHalibutDocument);
    // The directory change lasts for this shell command only, and the relative names keep the
    // sources, the result and the log inside the temporary directory. The log is shown if the
    // compiler fails.
    const std::string command = "cd '" + dir.path().string() + "' && halibut --chm=sample.chm doc.but >halibut.log 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << kvtest::ReadFileBytes(dir.path() / "halibut.log");

    ComPtr<kv::IkvHelpFormatManager> manager = kv::MakeCom<kv::TkvHelpFormatManager>();
    ComPtr<kv::IkvFormatParser> parser;
    manager->OpenHelpFile(u"site", kv::Utf8ToWide((dir.path() / "sample.chm").string()), parser);
    ASSERT_TRUE(parser);
    EXPECT_EQ(parser->GetTitle(), u"Sample Manual");

    ComPtr<kv::IHelpTopicTree> tree;
    ASSERT_TRUE(parser->GetContents(tree));
    EXPECT_EQ(Render(*tree),
              "Sample Manual=Contents.html,Introduction=Chapter1.html(A subsection=Section1.1.html),"
              "Another chapter=Chapter2.html");

    EXPECT_EQ(Describe(*parser->GetKeywords()),
              (std::vector<std::string>{
                  "index term: A subsection=Section1.1.html, Another chapter=Chapter2.html",
                  "keywords: Introduction=Chapter1.html, Another chapter=Chapter2.html",
                  "text: Introduction=Chapter1.html",
              }));

    ComPtr<kv::IkvSearchManager> search;
    manager->CreateSearchManager(parser.get(), search);
    search->StartSearch("keywords");
    std::vector<std::string> hits;
    WideString title;
    AnsiString link;
    // Next also returns true for a topic that does not match and then leaves the link empty, so
    // such topics are filtered out. The guard ends the loop if the search never reports its end.
    for (int guard = 0; guard < 100 && search->Next(title, link); ++guard)
        if (!link.empty()) hits.push_back(kv::WideToUtf8(title));
    EXPECT_EQ(hits, (std::vector<std::string>{"Introduction", "Another chapter"}));
}

}  // namespace
