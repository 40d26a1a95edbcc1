// The search page end to end, for every format the fixtures write: every hit in the
// help file's topic order, words matched with regard to case and all of them needed,
// the separators between words, queries that no topic answers, empty and very long
// queries, and searches of many clients over one help file at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kvShell/kvShellPages.h"

namespace {

using namespace kvshellpages;

// The table of hits on these topics, with "@" for the targets of their links.
std::string Hits(const std::vector<int>& topics) {
    std::string table = "<table>";
    for (int t : topics)
        table += "<tr><td class=\"help-topic-link\">" + TopicLink(PagesHelp().topics.at(static_cast<std::size_t>(t)).title) +
                 "</td></tr>";
    return table + "</table>";
}

std::vector<int> AllTopics() {
    std::vector<int> all;
    for (std::size_t t = 0; t < PagesHelp().topics.size(); ++t) all.push_back(static_cast<int>(t));
    return all;
}

class SearchPage : public PageSites {
protected:
    std::string Site() const { return "/" + GetParam(); }
};

TEST_P(SearchPage, EveryTopicThatHoldsAllWordsIsListedInTopicOrder) {
    struct Case {
        std::string keywords;  // as the query string carries it
        std::vector<int> topics;
    } cases[] = {
        {"alpha", {2, 5, 9, 17}},
        {"Beta", {5, 11}},
        {"beta", {9}},              // words are matched with regard to case
        {"BETA", {}},
        {"zeta", {6, 7}},           // titles with quotes and beyond ASCII
        {"delta", {3}},
        {"alpha+gamma", {5}},       // "+" is a blank; every word is needed
        {"alpha%20gamma", {5}},
        {"gamma,alpha", {5}},
        {"alpha:Beta", {5}},
        {"alpha;Beta;gamma", {5}},
        {"+alpha,,;:gamma+", {5}},
        {"%61lpha", {2, 5, 9, 17}},
        {"delta+epsilon", {}},      // each topic holds only one of them
        {"nowhere", {}},
        {"Body", AllTopics()},      // no limit and no paging
        {"topic+Body", AllTopics()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keywords);
        const TopicLinks page = TakeTopicLinks(Body(Site() + "/__kvSearch?keywords=" + c.keywords));
        EXPECT_EQ(page.body, Hits(c.topics));
        for (const std::string& link : page.links)
            EXPECT_TRUE(link.starts_with(Ext + "/" + GetParam() + "/__kvTopics/")) << link;
        ExpectTopics(page.links, c.topics);
    }
    // The site with its locale searches the same file; the links name the site alone.
    const TopicLinks local = TakeTopicLinks(Body(Site() + "_en-us/__kvSearch?keywords=Beta"));
    EXPECT_EQ(local.body, Hits({5, 11}));
    ExpectTopics(local.links, {5, 11});
}

TEST_P(SearchPage, EmptyAndVeryLongQueriesGiveNormalPages) {
    for (const std::string query : {"", "?keywords=", "?keywords", "?other=alpha", "?keywords=&keywords=alpha"})
        EXPECT_EQ(Body(Site() + "/__kvSearch" + query), "") << query;
    // The first field of a name counts; names are looked up without regard to case.
    EXPECT_EQ(TakeTopicLinks(Body(Site() + "/__kvSearch?KEYWORDS=delta&keywords=alpha")).body, Hits({3}));
    std::string words;
    while (words.size() < 12000) words += "alpha+";
    EXPECT_EQ(TakeTopicLinks(Body(Site() + "/__kvSearch?keywords=" + words)).body, Hits({2, 5, 9, 17}));
    EXPECT_EQ(Body(Site() + "/__kvSearch?keywords=" + std::string(12000, 'q')), "<table></table>");
    EXPECT_EQ(Body(Site() + "/__kvSearch?keywords=%3Cscript%3E"), "<table></table>");
}

TEST_P(SearchPage, ManyClientsSearchOneHelpFileAtOnce) {
    const std::string alpha = Hits({2, 5, 9, 17}), beta = Hits({5, 11});
    std::atomic<int> good{0}, bad{0};
    std::vector<std::thread> clients;
    constexpr int kClients = 16, kSearches = 5;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            kvtest::HttpConnection connection(Port());
            for (int i = 0; i < kSearches; ++i) {
                const bool a = (c + i) % 2 == 0;
                kvtest::HttpResponse r = connection.Get(Ext + Site() + "/__kvSearch?keywords=" + (a ? "alpha" : "Beta"));
                (r.Status == 200 && TakeTopicLinks(r.Body).body == Frame(a ? alpha : beta) ? good : bad)++;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(good.load(), kClients * kSearches);
}

INSTANTIATE_TEST_SUITE_P(Formats, SearchPage, ::testing::ValuesIn(FormatNames()), FormatName);

}  // namespace
