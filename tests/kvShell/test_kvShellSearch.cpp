// The search page end to end, for every format the fixtures write: every hit in the
// help file's topic order, words matched with regard to case and all of them needed,
// the separators between words, queries that no topic answers, empty and very long
// queries, and searches of many clients over one help file at once.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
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

// A refused search: 503 at once, with a time to wait and nothing else.
bool IsRefusal(const kvtest::HttpResponse& r) {
    return r.Status == 503 && r.Header("Retry-After") == "5" && r.Body.empty();
}

TEST_P(SearchPage, ManyClientsSearchOneHelpFileAtOnce) {
    // More clients than searches may wait for one file: a refused client tries again
    // until it has its whole result.
    const std::string alpha = Hits({2, 5, 9, 17}), beta = Hits({5, 11});
    std::atomic<int> good{0}, bad{0}, refused{0};
    std::vector<std::thread> clients;
    constexpr int kClients = 16, kSearches = 5;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            kvtest::HttpConnection connection(Port());
            for (int i = 0; i < kSearches; ++i) {
                const bool a = (c + i) % 2 == 0;
                kvtest::HttpResponse r;
                for (;;) {
                    r = connection.Get(Ext + Site() + "/__kvSearch?keywords=" + (a ? "alpha" : "Beta"));
                    if (r.Status != 503) break;
                    (IsRefusal(r) ? refused : bad)++;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                (r.Status == 200 && TakeTopicLinks(r.Body).body == Frame(a ? alpha : beta) ? good : bad)++;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(good.load(), kClients * kSearches);
}

INSTANTIATE_TEST_SUITE_P(Formats, SearchPage, ::testing::ValuesIn(FormatNames()), FormatName);

// Three sites over one help file of many topics, each search of which lasts seconds (a
// pause of a millisecond per topic): more searches than the bounds allow are sent at
// once, and the extras are refused while the others run; the other pages are answered
// meanwhile.
TEST(SearchBounds, SearchesBeyondTheBoundsAreRefusedAtOnceAndOtherPagesStillAnswer) {
    kvtest::SiteHelp help;
    help.title = "Many topics";
    for (int i = 0; i < 6000; ++i) {
        const std::string n = std::to_string(100000 + i);
        help.topics.push_back({"html/t" + n + ".htm", "Topic " + n, "Body of topic " + n + "."});
    }
    ShellInstall install;
    const fs::path data = install.DefaultData();
    const kvtest::SiteHelpFormat& format = kvtest::SiteHelpFormats().front();
    const std::string file = "many" + format.extension;
    format.write(help, data / "many" / file);
    std::vector<kvtest::NodeRecord> nodes;
    const std::vector<std::string> sites{"one", "two", "three"};
    for (const std::string& site : sites) nodes.push_back({site, "", "TRUE", "many", file, "0"});
    ShellInstall::WriteNodes(data, nodes);
    std::unique_ptr<kvtest::KvHostProcess> host = install.Start();
    ASSERT_TRUE(host->Started());
    const std::uint16_t port = host->Port();
    // The files are opened before the searches, so that no search waits for an open.
    for (const std::string& site : sites)
        ASSERT_EQ(kvtest::HttpGet(port, Ext + "/" + site + "/__kvTopics/" + help.topics[0].path).Status, 200);

    // Seven searches per file: at most 1 + 4 of a file run, and at most 12 in all.
    constexpr int kPerSite = 7, kAdmitted = 12;
    std::atomic<int> refused{0}, finished{0}, other{0};
    std::vector<std::thread> clients;
    for (const std::string& site : sites)
        for (int i = 0; i < kPerSite; ++i)
            clients.emplace_back([&, site] {
                kvtest::HttpConnection connection(port);
                kvtest::HttpResponse r = connection.Get(Ext + "/" + site + "/__kvSearch?keywords=Body");
                if (r.Status == 200)
                    ++finished;
                else
                    (IsRefusal(r) ? refused : other)++;
            });
    const int expectedRefusals = static_cast<int>(sites.size()) * kPerSite - kAdmitted;
    while (refused.load() + other.load() < expectedRefusals && finished.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(refused.load(), expectedRefusals);
    EXPECT_EQ(other.load(), 0);
    // A theme file and a topic of a file being searched are answered while the first
    // searches still run.
    kvtest::HttpResponse theme = kvtest::HttpGet(port, Ext + "/one/");
    kvtest::HttpResponse topic = kvtest::HttpGet(port, Ext + "/one/__kvTopics/" + help.topics[10].path);
    EXPECT_EQ(finished.load(), 0) << "a search ended before the other pages were answered";
    EXPECT_EQ(theme.Status, 200);
    EXPECT_NE(theme.Body.find("<html"), std::string::npos);
    EXPECT_EQ(topic.Status, 200);
    EXPECT_NE(topic.Body.find("Body of topic 100010."), std::string::npos);
    EXPECT_EQ(refused.load(), expectedRefusals) << "a search was refused after it had waited";
    // The searches that run would take minutes to end one after the other.
    host->Stop(SIGKILL);
    for (auto& t : clients) t.join();
}

}  // namespace
