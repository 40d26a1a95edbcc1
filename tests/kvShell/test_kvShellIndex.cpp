// The index page end to end, for every format the fixtures write: the three pages of
// the 51 keywords with their groups at the comma and the lists of keywords with
// several topics, topic links that answer, the pager, page numbers at the ends, past
// them and that are no numbers, and a help file without keywords.
#include <gtest/gtest.h>

#include "kvShell/kvShellPages.h"

namespace {

using namespace kvshellpages;

constexpr char kList[] = "<ul class=\"help-index-node\">";
constexpr char kEnd[] = "</ul>\r\n";

// An item with a link to the keyword's topic.
std::string LinkItem(const std::string& text) { return "<li class=\"help-topic-link\">" + TopicLink(text) + "\r\n</li>\r\n"; }
// An item with the text alone.
std::string TextItem(const std::string& text) { return "<li class=\"help-topic-link\">" + Html(text) + "</li>\r\n"; }
// The list of a keyword's topics, by their titles.
std::string TopicList(const std::vector<int>& topics) {
    std::string list = kList;
    for (int t : topics)
        list += "<li class=\"help-topic-link\">" + TopicLink(PagesHelp().topics.at(static_cast<std::size_t>(t)).title) +
                "</li>\r\n";
    return list + "</ul>";
}
// A keyword without comma and with one topic: its link and its empty group.
std::string LinkGroup(const std::string& keyword) { return LinkItem(keyword) + kList + kEnd; }

// The pager of Pages pages, Current shown as text (0: none).
std::string Pager(int pages, int current) {
    std::string pager = "<br><table><tr>";
    for (int n = 1; n <= pages; ++n)
        pager += n == current ? "<td>" + std::to_string(n) + "</td>"
                              : "<td><a href=\"?pageidx=" + std::to_string(n) + "\">" + std::to_string(n) +
                                    "</a></td>";
    return pager + "</tr></table>\r\n";
}

std::string Filler(const std::string& prefix, int n) { return prefix + (n < 10 ? "0" : "") + std::to_string(n); }

// The three pages as they should be, with "@" for the targets of the topic links, and
// the topics those links lead to.
struct IndexPage {
    std::string body;
    std::vector<int> topics;
};

IndexPage Page1() {
    IndexPage p;
    p.body = kList;
    // "border, width" alone: the main part as text opens the group.
    p.body += TextItem("border") + kList + LinkItem(" width") + kEnd;
    // "colour" with one topic links, and its group holds the sub-keywords; "colour, text"
    // with two topics is text followed by the list of its topics.
    p.body += LinkItem("colour") + kList + LinkItem(" fill") + LinkItem(" line") + TextItem(" text") + TopicList({4, 5}) +
              kEnd;
    for (int n = 5; n <= 20; ++n) p.body += LinkGroup(Filler("filler ", n));
    p.body += LinkGroup("operator<");
    p.body += TextItem("print") + kList + TopicList({7, 8, 9}) + kEnd;
    // The group "zone" goes on to the next page.
    p.body += TextItem("zone") + kList + LinkItem(" a") + LinkItem(" b") + kEnd;
    p.body += kEnd;
    p.body += Pager(3, 1);
    p.topics = {0, 1, 2, 3, 4, 5};
    for (int n = 5; n <= 20; ++n) p.topics.push_back(n % 20);
    p.topics.insert(p.topics.end(), {6, 7, 8, 9, 10, 11});
    return p;
}

IndexPage Page2() {
    IndexPage p;
    p.body = kList;
    p.body += TextItem("zone") + kList + LinkItem(" c") + kEnd;
    p.topics = {12};
    for (int n = 26; n <= 49; ++n) {
        p.body += LinkGroup(Filler("zz ", n));
        p.topics.push_back(n % 20);
    }
    p.body += kEnd;
    p.body += Pager(3, 2);
    return p;
}

IndexPage Page3() {
    IndexPage p;
    p.body = kList + LinkGroup("zzz gr\xF6\xDF" "e") + kEnd + Pager(3, 3);
    p.topics = {13};
    return p;
}

class IndexPages : public PageSites {
protected:
    void ExpectPage(const std::string& path, const IndexPage& expected) {
        SCOPED_TRACE(path);
        const TopicLinks page = TakeTopicLinks(Body(path));
        EXPECT_EQ(page.body, expected.body);
        for (const std::string& link : page.links)
            EXPECT_TRUE(link.starts_with(Ext + "/" + GetParam() + "/__kvTopics/")) << link;
        ExpectTopics(page.links, expected.topics);
    }
    std::string Site() const { return "/" + GetParam(); }
};

TEST_P(IndexPages, KeywordsAreGroupedAtTheCommaAndListTheirTopics) {
    ExpectPage(Site() + "/__kvIndex", Page1());
    ExpectPage(Site() + "/__kvIndex/?pageidx=2", Page2());
    ExpectPage(Site() + "/__kvIndex/?pageidx=3", Page3());
    // The site with its locale shows the same pages, whose topic links name the site alone.
    ExpectPage(Site() + "_en-us/__kvIndex/?pageidx=2", Page2());
}

// A link of the pager resolved against the address of the page that shows it, as a
// browser resolves a reference that is a query alone.
std::string ResolvePagerLink(const std::string& page, const std::string& href) {
    EXPECT_TRUE(href.starts_with("?")) << href;
    return page.substr(0, page.find('?')) + href;
}

TEST_P(IndexPages, PagerLinksLeadToTheIndexPageItselfFromEveryPage) {
    const IndexPage expected[] = {Page1(), Page2(), Page3()};
    // Click by click, from the address the theme loads, in both directions: no click
    // adds a path step.
    std::string address = Site() + "/__kvIndex";
    for (int n : {2, 3, 1, 3, 2}) {
        const std::string body = Body(address);
        const std::string href = "?pageidx=" + std::to_string(n);
        ASSERT_NE(body.find("<a href=\"" + href + "\">"), std::string::npos) << address;
        address = ResolvePagerLink(address, href);
        EXPECT_EQ(address.find("__kvIndex/__kvIndex"), std::string::npos) << address;
        ExpectPage(address, expected[n - 1]);
    }
    EXPECT_EQ(ResolvePagerLink(Site() + "/__kvIndex/?pageidx=2", "?pageidx=1"), Site() + "/__kvIndex/?pageidx=1");
}

TEST_P(IndexPages, PageNumbersBeyondTheEndsAndNoNumbersGiveNormalPages) {
    const std::string none = std::string(kList) + kEnd + Pager(3, 0);
    struct Case {
        std::string pageidx;
        std::string body;  // with "@" for the topic links
    } cases[] = {
        {"1", Page1().body},
        {"", Page1().body},
        {"abc", Page1().body},
        {"2.5", Page1().body},
        {"99999999999", Page1().body},  // no 32-bit number
        {"3", Page3().body},
        {"4", Page3().body},
        {"1000", Page3().body},
        {"2147483647", Page3().body},
        {"0", none},
        {"-1", none},
        {"-2147483648", none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pageidx);
        EXPECT_EQ(TakeTopicLinks(Body(Site() + "/__kvIndex?pageidx=" + c.pageidx)).body, c.body);
    }
    EXPECT_EQ(TakeTopicLinks(Body(Site() + "/__kvIndex?PAGEIDX=2")).body, Page2().body);
    EXPECT_EQ(TakeTopicLinks(Body(Site() + "/__kvIndex?pageidx=" + std::string(5000, '7'))).body, Page1().body);
}

TEST_P(IndexPages, AHelpFileWithoutKeywordsShowsAnEmptyListOrNothing) {
    const std::string empty = std::string(kList) + kEnd + Pager(0, 0);
    for (const std::string query : {"", "?pageidx=2", "?pageidx=-3"}) {
        const std::string body = Body("/bare" + GetParam() + "/__kvIndex" + query);
        EXPECT_TRUE(body == empty || body.empty()) << query << ": " << body;
    }
}

TEST_P(IndexPages, KeywordsWithAnEmptyMainPartShareOneClosedGroup) {
    const std::string expected = std::string(kList) + TextItem("") + kList + LinkItem(" one") + LinkItem(" two") + kEnd +
                                 LinkGroup("three") + kEnd + Pager(1, 1);
    const TopicLinks page = TakeTopicLinks(Body("/comma" + GetParam() + "/__kvIndex"));
    EXPECT_EQ(page.body, expected);
    ExpectTopics(page.links, {0, 1, 2});
}

INSTANTIATE_TEST_SUITE_P(Formats, IndexPages, ::testing::ValuesIn(FormatNames()), FormatName);

}  // namespace
