#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "fixtures/kvTempDir.h"
#include "kvFakeParser.h"
#include "kvFormatManager.h"

namespace {

using kv::ComPtr;
using kv::IkvFormatParser;
using kv::IkvSearchManager;
using kvtest::FakeReader;

ComPtr<IkvFormatParser> Open(kv::IkvHelpFormatManager& m, const kv::WideString& key, const kv::WideString& file) {
    ComPtr<IkvFormatParser> p;
    m.OpenHelpFile(key, file, p);
    return p;
}

// Walks a search to its end and answers the links of the matching topics.
std::vector<std::string> Walk(IkvSearchManager& s) {
    std::vector<std::string> links;
    kv::WideString title;
    kv::AnsiString link;
    while (s.Next(title, link))
        if (!link.empty()) links.push_back(link);
    return links;
}

std::vector<kvtest::FakeTopic> Topics(int n) {
    std::vector<kvtest::FakeTopic> t;
    for (int i = 0; i < n; ++i) t.push_back({"text " + std::to_string(i), u"T", "l" + std::to_string(i)});
    return t;
}

TEST(FormatManagerCache, AnswersOneParserPerKeyAndFileName) {
    FakeReader r;
    auto m = kv::MakeCom<kv::TkvHelpFormatManager>(std::vector{kvtest::FactoryOf(r)});
    auto a = Open(*m, u"help", u"/x/a.chm");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->GetKey(), u"help");
    EXPECT_EQ(a->GetFileName(), u"/x/a.chm");
    EXPECT_EQ(Open(*m, u"help", u"/x/a.chm").get(), a.get());
    // Keys and file names are compared with regard to case.
    auto otherKey = Open(*m, u"Help", u"/x/a.chm");
    auto otherName = Open(*m, u"help", u"/x/A.chm");
    EXPECT_NE(otherKey.get(), a.get());
    EXPECT_NE(otherName.get(), a.get());
    EXPECT_NE(otherKey.get(), otherName.get());
    EXPECT_EQ(r.Opens, 3);
    EXPECT_EQ(m->CachedCount(), 3u);
}

TEST(FormatManagerCache, TriesTheReadersInOrderAndCachesNoFailure) {
    std::vector<std::string> log;
    FakeReader hlp, chm, hxs;
    hlp.Name = "hlp";
    chm.Name = "chm";
    hxs.Name = "hxs";
    for (FakeReader* r : {&hlp, &chm, &hxs}) r->CallLog = &log;
    hlp.Accepts = [](const kv::WideString& f) { return f.ends_with(u".hlp"); };
    chm.Accepts = [](const kv::WideString& f) { return f.ends_with(u".chm"); };
    hxs.Accepts = [](const kv::WideString& f) { return f.ends_with(u".hxs"); };
    auto m = kv::MakeCom<kv::TkvHelpFormatManager>(
        std::vector{kvtest::FactoryOf(hlp), kvtest::FactoryOf(chm), kvtest::FactoryOf(hxs)});

    auto p = Open(*m, u"k", u"a.chm");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->GetTitle(), u"Fake chm");
    EXPECT_EQ(log, (std::vector<std::string>{"hlp", "chm"}));
    // The refused parser was released before the next reader was tried.
    EXPECT_EQ(hlp.Alive, 0);

    log.clear();
    EXPECT_FALSE(Open(*m, u"k", u"a.txt"));
    EXPECT_FALSE(Open(*m, u"k", u"a.txt"));
    EXPECT_EQ(log, (std::vector<std::string>{"hlp", "chm", "hxs", "hlp", "chm", "hxs"}));
    EXPECT_EQ(m->CachedCount(), 1u);
    EXPECT_EQ(hlp.Alive + chm.Alive + hxs.Alive, 1);
}

TEST(FormatManagerCache, AnExceptionInAReaderReachesTheCallerAndLeavesTheCacheAlone) {
    FakeReader r;
    bool fail = true;
    r.DuringOpen = [&] {
        if (fail) throw kv::EParseFileError("broken");
    };
    auto m = kv::MakeCom<kv::TkvHelpFormatManager>(std::vector{kvtest::FactoryOf(r)});
    ComPtr<IkvFormatParser> p;
    EXPECT_THROW(m->OpenHelpFile(u"k", u"f", p), kv::EParseFileError);
    EXPECT_FALSE(p);
    EXPECT_EQ(m->CachedCount(), 0u);
    fail = false;  // the lock was left: the next open goes through
    EXPECT_TRUE(Open(*m, u"k", u"f"));
    EXPECT_EQ(r.Alive, 1);
}

TEST(FormatManagerCache, ConcurrentOpensOfOneFileOpenItOnce) {
    FakeReader r;
    r.DuringOpen = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    auto m = kv::MakeCom<kv::TkvHelpFormatManager>(std::vector{kvtest::FactoryOf(r)});
    std::vector<std::future<IkvFormatParser*>> opens;
    for (int i = 0; i < 8; ++i)
        opens.push_back(std::async(std::launch::async, [&] { return Open(*m, u"k", u"f").get(); }));
    std::set<IkvFormatParser*> seen;
    for (auto& f : opens) seen.insert(f.get());
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_NE(*seen.begin(), nullptr);
    EXPECT_EQ(r.Opens, 1);
}

TEST(FormatManagerCache, ReopensAFileThatChangedOnDisk) {
    kvtest::TempDir dir;
    auto file = dir.Write("a.chm", "first version");
    kv::WideString name = kv::Utf8ToWide(file.string());
    FakeReader r;
    auto m = kv::MakeCom<kv::TkvHelpFormatManager>(std::vector{kvtest::FactoryOf(r)});
    auto first = Open(*m, u"k", name);
    ASSERT_TRUE(first);
    EXPECT_EQ(Open(*m, u"k", name).get(), first.get());

    dir.Write("a.chm", "second, longer version");
    auto second = Open(*m, u"k", name);
    ASSERT_TRUE(second);
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(r.Opens, 2);
    EXPECT_EQ(m->CachedCount(), 1u);
    EXPECT_EQ(first->GetKey(), u"k");  // the old parser lives on for its holder

    // A file that went away is no longer served from the cache either.
    std::filesystem::remove(file);
    r.Accepts = [](const kv::WideString&) { return false; };
    EXPECT_FALSE(Open(*m, u"k", name));
    EXPECT_EQ(m->CachedCount(), 0u);
}

TEST(FormatManagerCache, ClearCacheLetsGoButHoldersKeepTheirParsers) {
    FakeReader r;
    auto m = kv::MakeCom<kv::TkvHelpFormatManager>(std::vector{kvtest::FactoryOf(r)});
    auto kept = Open(*m, u"a", u"f");
    Open(*m, u"b", u"f");
    EXPECT_EQ(r.Alive, 2);
    m->ClearCache();
    EXPECT_EQ(m->CachedCount(), 0u);
    EXPECT_EQ(r.Alive, 1);
    EXPECT_EQ(kept->GetKey(), u"a");
    EXPECT_NE(Open(*m, u"a", u"f").get(), kept.get());
    m.reset();
    EXPECT_EQ(r.Alive, 1);
    kept.reset();
    EXPECT_EQ(r.Alive, 0);
}

TEST(SearchQuery, SplitsAtBlankCommaColonAndSemicolon) {
    struct Case {
        const char* query;
        std::vector<std::string> words;
    } cases[] = {
        {"alpha beta", {"alpha", "beta"}},
        {"  a,b:c;d  ", {"a", "b", "c", "d"}},
        {" , ;: ", {}},
        {"", {}},
        {"tab\there x-y", {"tab\there", "x-y"}},
        {"Same same Same", {"Same", "same", "Same"}},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::SplitSearchQuery(c.query), c.words) << c.query;
}

class Search : public ::testing::Test {
protected:
    void SetUp() override {
        r.Topics = {
            {"Alpha and beta", u"One", "l1"},
            {"alpha and beta", u"Two", "l2"},
            {"beta only", u"Three", "l3"},
            {"Alphabet, beta", u"Four", "l4"},
        };
        m = kv::MakeCom<kv::TkvHelpFormatManager>(std::vector{kvtest::FactoryOf(r)});
        parser = Open(*m, u"k", u"f");
        ASSERT_TRUE(parser);
    }
    ComPtr<IkvSearchManager> NewSearch() {
        ComPtr<IkvSearchManager> s;
        m->CreateSearchManager(parser.get(), s);
        return s;
    }
    FakeReader r;
    ComPtr<kv::TkvHelpFormatManager> m;
    ComPtr<IkvFormatParser> parser;
};

TEST_F(Search, MatchesEveryWordCaseSensitively) {
    struct Case {
        const char* query;
        std::vector<std::string> links;
    } cases[] = {
        {"Alpha,beta", {"l1", "l4"}},
        {"alpha beta", {"l2"}},
        {"beta", {"l1", "l2", "l3", "l4"}},
        {" ,; ", {"l1", "l2", "l3", "l4"}},
        {"gamma", {}},
    };
    auto s = NewSearch();
    for (const auto& c : cases) {
        s->StartSearch(c.query);
        EXPECT_EQ(Walk(*s), c.links) << c.query;
    }
}

TEST_F(Search, NextAnswersEveryTitleAndFalseOnceTheWalkEnded) {
    auto s = NewSearch();
    kv::WideString title;
    kv::AnsiString link;
    EXPECT_FALSE(s->Next(title, link));  // not started
    s->StartSearch("beta only");
    std::vector<std::u16string> titles;
    while (s->Next(title, link)) titles.push_back(title);
    EXPECT_EQ(titles, (std::vector<std::u16string>{u"One", u"Two", u"Three", u"Four"}));
    link = "stale";
    EXPECT_FALSE(s->Next(title, link));
    EXPECT_EQ(link, "");
    // The walk lock was given back: another search over the parser can start.
    auto other = NewSearch();
    other->StartSearch("beta");
    EXPECT_EQ(Walk(*other).size(), 4u);
}

TEST_F(Search, AParserWithoutASearchSourceGivesAnEmptySearch) {
    r.Searchable = false;
    auto s = NewSearch();
    s->StartSearch("beta");
    EXPECT_TRUE(Walk(*s).empty());
    // It never took the walk lock.
    r.Searchable = true;
    auto other = NewSearch();
    other->StartSearch("beta");
    EXPECT_EQ(Walk(*other).size(), 4u);
}

TEST_F(Search, ReleasingAWalkingSearchGivesBackTheWalkLock) {
    auto s = NewSearch();
    s->StartSearch("beta");
    kv::WideString title;
    kv::AnsiString link;
    ASSERT_TRUE(s->Next(title, link));
    s.reset();
    auto other = NewSearch();
    other->StartSearch("beta");
    EXPECT_EQ(Walk(*other).size(), 4u);
}

TEST_F(Search, ARunningSearchSurvivesClearCache) {
    auto s = NewSearch();
    s->StartSearch("beta");
    kv::WideString title;
    kv::AnsiString link;
    ASSERT_TRUE(s->Next(title, link));
    parser.reset();
    m->ClearCache();
    EXPECT_EQ(r.Alive, 1);  // the search holds the parser
    int rest = 0;
    while (s->Next(title, link)) ++rest;
    EXPECT_EQ(rest, 3);
    s.reset();
    EXPECT_EQ(r.Alive, 0);
}

TEST_F(Search, ConcurrentSearchesOverOneFileEachGetTheirWholeResult) {
    r.Topics = Topics(2000);
    for (int i = 0; i < 2000; i += 2) r.Topics[static_cast<std::size_t>(i)].Text += " even";
    std::vector<std::future<std::vector<std::string>>> runs;
    for (int i = 0; i < 6; ++i)
        runs.push_back(std::async(std::launch::async, [this, i] {
            auto s = NewSearch();
            s->StartSearch(i % 2 ? "even" : "text");
            return Walk(*s);
        }));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(runs[static_cast<std::size_t>(i)].get().size(), i % 2 ? 1000u : 2000u);
}

TEST_F(Search, AParserOutsideTheCacheStillHasItsWalksSerialised) {
    r.Topics = Topics(2000);
    m->ClearCache();
    std::vector<std::future<std::size_t>> runs;
    for (int i = 0; i < 4; ++i)
        runs.push_back(std::async(std::launch::async, [this] {
            auto s = NewSearch();
            s->StartSearch("text");
            return Walk(*s).size();
        }));
    for (auto& f : runs) EXPECT_EQ(f.get(), 2000u);
}

TEST_F(Search, ASearchRefusesToQueueBehindTooManyWaitersAndStaysIdle) {
    auto holder = NewSearch();
    ASSERT_TRUE(holder->TryStartSearch("beta", 0));  // the lock is free: no wait at all
    kv::WideString title;
    kv::AnsiString link;
    ASSERT_TRUE(holder->Next(title, link));
    auto refused = NewSearch();
    EXPECT_FALSE(refused->TryStartSearch("beta", 0));
    EXPECT_FALSE(refused->Next(title, link));
    // With room for one waiter the search waits and gets the whole walk once the
    // holder ends.
    auto waiting = std::async(std::launch::async, [this] {
        auto s = NewSearch();
        return s->TryStartSearch("beta", 1) ? Walk(*s).size() : 0u;
    });
    holder.reset();
    EXPECT_EQ(waiting.get(), 4u);
    // The refused search can still be started once the file is free.
    EXPECT_TRUE(refused->TryStartSearch("beta", 0));
    EXPECT_EQ(Walk(*refused).size(), 4u);
}

TEST(WalkLock, CountsItsWaitersAndRefusesBeyondTheBound) {
    kv::TkvWalkLock lock;
    ASSERT_TRUE(lock.TryAcquire(0));
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.push_back(std::async(std::launch::async, [&lock] { return lock.TryAcquire(2); }));
        while (lock.Waiters() < i + 1) std::this_thread::yield();
    }
    EXPECT_FALSE(lock.TryAcquire(2));
    EXPECT_EQ(lock.Waiters(), 2);
    // Each release lets exactly one waiter in.
    for (int i = 0; i < 2; ++i) {
        lock.Release();
        while (lock.Waiters() > 1 - i) std::this_thread::yield();
    }
    for (auto& w : waiters) EXPECT_TRUE(w.get());
    lock.Release();
    EXPECT_TRUE(lock.TryAcquire(0));
    lock.Release();
}

TEST(FormatManagerProcess, HandsOutOneManagerAndOneProvider) {
    auto a = kv::HelpFormatManager();
    auto b = kv::HelpFormatManager();
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
    ComPtr<kv::IkvLinkSyntaxProvider> p1, p2;
    a->GetLinkSyntaxProvider(p1);
    b->GetLinkSyntaxProvider(p2);
    EXPECT_EQ(p1.get(), p2.get());
    EXPECT_FALSE(::GetHelpFormatManager(nullptr));
}

}  // namespace
