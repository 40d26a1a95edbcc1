// The keyword index objects over a small built keyword list, with a reader that
// answers topic paths and titles for the topic numbers.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "HelpFormatParsers/kvFakeKeywordReader.h"
#include "kvFormatKeywords.h"
#include "kvLinkSyntax.h"

namespace {

using kv::AnsiString;
using kv::ComPtr;
using kv::IkvKeywordEntry;
using kv::IkvKeywordEnum;
using kv::IkvKeywords;
using kv::kvStatusNoEntry;
using kv::kvStatusOk;
using kv::TKeywordsSink;
using kv::WideString;
using kvtest::FakeReader;

// A handler that is no help-file parser.
class BareHandler final : public kv::ComObject<kv::IkvParserHandler> {
public:
    void GetTopicTitle(const AnsiString&, std::int32_t, bool, WideString& Title) override { Title = u"bare"; }
    void GetTopicURL(const WideString&, std::int32_t, WideString& Path) override { Path = u"x.htm"; }
    void GetContextTopic(const WideString&, std::int32_t, WideString& Path) override { Path.clear(); }
};

struct KeywordRow {
    const char* keyword;
    const char* file;
    std::vector<std::int32_t> topics;
};

void FillSink(TKeywordsSink& sink, const std::vector<KeywordRow>& rows) {
    for (const KeywordRow& k : rows) {
        sink.SetFileName(k.file);
        sink.AddKeyword(static_cast<std::int32_t>(k.topics.size()), k.topics.data(), k.keyword);
    }
    sink.Sort();
}

// Sorted: " gamma" (a blank sorts before letters), Alpha, beta and Beta (in either
// order), delta, éclair, zeta.
const std::vector<KeywordRow> kKeywords = {
    {"zeta", "main.hlp", {7}},         {"Alpha", "main.hlp", {1, 2}}, {"beta", "other.hlp", {3}},
    {"\xE9" "clair", "main.hlp", {4}}, {"delta", "main.hlp", {-1, 6, 13}}, {" gamma", "main.hlp", {5}},
    {"Beta", "main.hlp", {8}},
};

std::string KeywordOf(const ComPtr<IkvKeywordEntry>& e) {
    AnsiString k;
    EXPECT_EQ(e->GetKeyword(k), kvStatusOk);
    return k;
}

std::vector<std::string> Walk(const ComPtr<IkvKeywordEnum>& en) {
    std::vector<std::string> out;
    ComPtr<IkvKeywordEntry> e;
    for (int guard = 0; guard < 100 && en->Next(e) == kvStatusOk; ++guard) out.push_back(KeywordOf(e));
    return out;
}

class KeywordIndex : public ::testing::Test {
protected:
    void SetUp() override { FillSink(sink, kKeywords); }

    // The index of the reader's keyword list, built with a provider of its own.
    ComPtr<IkvKeywords> Index() {
        return kv::MakeCom<kv::TkvKeywords>(ComPtr<kv::IkvParserHandler>(reader.get()), sink, provider);
    }
    std::int32_t Nearest(const AnsiString& keyword) {
        std::int32_t index = -100;
        EXPECT_EQ(Index()->FindNearest(keyword, index), kvStatusOk);
        return index;
    }

    std::atomic<int> alive{0};
    TKeywordsSink sink;
    ComPtr<FakeReader> reader = kv::MakeCom<FakeReader>(alive);
    ComPtr<kv::IkvLinkSyntaxProvider> provider = kv::MakeCom<kv::TkvLinkSyntaxProvider>();
};

TEST_F(KeywordIndex, CountsAndHandsOutEntriesOnlyInsideTheIndex) {
    ComPtr<IkvKeywords> index = Index();
    ASSERT_EQ(index->GetCount(), 7);
    EXPECT_FALSE(index->GetEntry(-1));
    EXPECT_FALSE(index->GetEntry(7));
    ComPtr<IkvKeywordEntry> delta = index->GetEntry(4);
    ASSERT_TRUE(delta);
    EXPECT_EQ(KeywordOf(delta), "delta");
    AnsiString file;
    std::int32_t count = -1;
    EXPECT_EQ(delta->GetFileName(file), kvStatusOk);
    EXPECT_EQ(file, "main.hlp");
    EXPECT_EQ(delta->GetTopicCount(count), kvStatusOk);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(KeywordOf(index->GetEntry(0)), " gamma");
    EXPECT_EQ(KeywordOf(index->GetEntry(1)), "Alpha");
    EXPECT_EQ(KeywordOf(index->GetEntry(6)), "zeta");

    // The index works on its own copy: the reader's list may change afterwards.
    sink.Clear();
    EXPECT_EQ(index->GetCount(), 7);
    EXPECT_EQ(KeywordOf(index->GetEntry(6)), "zeta");
}

TEST_F(KeywordIndex, FindNearestAnswersTheFirstEqualOrFollowingPositionWithinTheIndex) {
    struct Case {
        const char* keyword;
        std::int32_t index;
    } cases[] = {
        {"ALPHA", 1},
        {"a", 1},
        {"BETA", 2},          // the first of "beta" and "Beta"
        {"c", 4},
        {"eclair", 5},        // sorts just before "éclair"
        {"\xC9" "CLAIR", 5},
        {"zz", 6},            // after every keyword: the last one
        {"zeta", 6},
        {"", 0},
        {" gamma", 0},
        {" GAMMA", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(Nearest(c.keyword), c.index) << c.keyword;
    EXPECT_EQ(Nearest(std::string("delta\0zzz", 9)), 4);

    TKeywordsSink none;
    std::int32_t index = 5;
    EXPECT_EQ(kv::MakeCom<kv::TkvKeywords>(ComPtr<kv::IkvParserHandler>(reader.get()), none)->FindNearest("x", index),
              kvStatusOk);
    EXPECT_EQ(index, -1);
}

TEST_F(KeywordIndex, FindNearestNeverAnswersAPositionAbove6999) {
    TKeywordsSink big;
    big.SetFileName("main.hlp");
    const std::int32_t topic = 1;
    for (int i = 0; i < 9000; ++i) {
        char keyword[16];
        std::snprintf(keyword, sizeof keyword, "k%05d", i);
        big.AddKeyword(1, &topic, keyword);
    }
    big.Sort();
    auto index = kv::MakeCom<kv::TkvKeywords>(ComPtr<kv::IkvParserHandler>(reader.get()), big);
    std::int32_t at = 0;
    index->FindNearest("k06998", at);
    EXPECT_EQ(at, 6998);
    index->FindNearest("k08000", at);
    EXPECT_EQ(at, 6999);
    index->FindNearest("zzz", at);
    EXPECT_EQ(at, 6999);
    EXPECT_EQ(KeywordOf(index->GetEntry(8999)), "k08999");
}

TEST_F(KeywordIndex, EnumeratesAllOrTheFilteredKeywordsInFilterOrder) {
    ComPtr<IkvKeywords> index = Index();
    ComPtr<IkvKeywordEnum> all;
    ASSERT_EQ(index->Enumerate(all, ""), kvStatusOk);
    std::vector<std::string> everything = Walk(all);
    ASSERT_EQ(everything.size(), 7u);
    for (std::int32_t i = 0; i < 7; ++i) EXPECT_EQ(everything[static_cast<std::size_t>(i)], KeywordOf(index->GetEntry(i)));

    struct Case {
        const char* filter;
        std::vector<std::string> keywords;
    } cases[] = {
        {"zeta;ALPHA", {"zeta", "Alpha"}},
        {"zeta;missing;alpha", {"zeta", "Alpha"}},
        {"zeta;zeta", {"zeta", "zeta"}},
        {" zeta;gamma; gamma", {" gamma"}},  // pieces are not trimmed
        {";;", {}},
        {"alpha;", {"Alpha"}},
        {"\xC9" "clair", {"\xE9" "clair"}},
    };
    for (const Case& c : cases) {
        ComPtr<IkvKeywordEnum> en;
        ASSERT_EQ(index->Enumerate(en, c.filter), kvStatusOk);
        EXPECT_EQ(Walk(en), c.keywords) << c.filter;
    }
    // A NUL inside a piece ends that piece only.
    ComPtr<IkvKeywordEnum> en;
    index->Enumerate(en, std::string("delta\0x;zeta", 12));
    EXPECT_EQ(Walk(en), (std::vector<std::string>{"delta", "zeta"}));

    // A filtered keyword keeps its file and topics.
    index->Enumerate(en, "beta");
    ComPtr<IkvKeywordEntry> beta;
    ASSERT_EQ(en->Next(beta), kvStatusOk);
    AnsiString link;
    EXPECT_EQ(beta->GetTopicURL(0, link), kvStatusOk);
    EXPECT_EQ(link, "tavenor:///help/__kvTopics/other.hlp/t3.htm?lfn=2");
}

TEST_F(KeywordIndex, NextAnswersNoEntryAfterTheLastUntilReset) {
    ComPtr<IkvKeywordEnum> en;
    Index()->Enumerate(en, "zeta;alpha");
    ComPtr<IkvKeywordEntry> e;
    EXPECT_EQ(en->Next(e), kvStatusOk);
    EXPECT_EQ(en->Next(e), kvStatusOk);
    for (int i = 0; i < 3; ++i) {
        e = Index()->GetEntry(0);
        EXPECT_EQ(en->Next(e), kvStatusNoEntry);
        EXPECT_FALSE(e);
    }
    EXPECT_EQ(en->Reset(), kvStatusOk);
    ASSERT_EQ(en->Next(e), kvStatusOk);
    EXPECT_EQ(KeywordOf(e), "zeta");

    ComPtr<IkvKeywordEnum> empty;
    Index()->Enumerate(empty, "nothing");
    EXPECT_EQ(empty->Next(e), kvStatusNoEntry);
    EXPECT_FALSE(e);
}

TEST_F(KeywordIndex, TopicLinksAndTitlesComeFromTheReaderOnDemand) {
    ComPtr<IkvKeywords> index = Index();
    ComPtr<IkvKeywordEntry> alpha = index->GetEntry(1);
    ComPtr<IkvKeywordEntry> delta = index->GetEntry(4);
    struct Case {
        ComPtr<IkvKeywordEntry> entry;
        std::int32_t topic;
        kv::kvStatus status;
        const char* link;
        const char* title;
    } cases[] = {
        {alpha, 0, kvStatusOk, "tavenor:///help/__kvTopics/main.hlp/t1.htm?lfn=-1", "Topic 1 \xE9?"},
        // The reader's path "/main.hlp/t2.htm" loses its leading "/".
        {alpha, 1, kvStatusOk, "tavenor:///help/__kvTopics/main.hlp/t2.htm?lfn=-1", "Topic 2 \xE9?"},
        {alpha, 2, kvStatusNoEntry, "", ""},
        {alpha, -1, kvStatusNoEntry, "", ""},
        {delta, 0, kvStatusNoEntry, "", ""},  // topic number -1
        {delta, 1, kvStatusOk, "tavenor:///help/__kvTopics/main.hlp/t6.htm?lfn=-1", "Topic 6 \xE9?"},
    };
    for (const Case& c : cases) {
        AnsiString link = "old", title = "old";
        EXPECT_EQ(c.entry->GetTopicURL(c.topic, link), c.status) << c.topic;
        EXPECT_EQ(link, c.link) << c.topic;
        EXPECT_EQ(c.entry->GetTopicTitle(c.topic, false, title), c.status) << c.topic;
        EXPECT_EQ(title, c.title) << c.topic;
    }
    AnsiString title;
    EXPECT_EQ(alpha->GetTopicTitle(0, true, title), kvStatusOk);
    EXPECT_EQ(title, "Topic 1 \xE9? (main.hlp)");

    // Errors of the reader reach the caller.
    AnsiString link;
    EXPECT_THROW(delta->GetTopicURL(2, link), std::runtime_error);
    EXPECT_THROW(delta->GetTopicTitle(2, false, title), std::runtime_error);
}

TEST_F(KeywordIndex, LinksUseTheEngineProviderWithItsPrefix) {
    auto index = kv::MakeCom<kv::TkvKeywords>(ComPtr<kv::IkvParserHandler>(reader.get()), sink);
    kv::IkvLinkSyntaxProvider* engine = kv::LinkSyntax();
    ASSERT_NE(engine, nullptr);
    AnsiString saved;
    engine->GetPrefix(saved);
    engine->SetPrefix("/kvShell.dll/");
    AnsiString link;
    EXPECT_EQ(index->GetEntry(2)->GetTopicURL(0, link), kvStatusOk);
    engine->SetPrefix(saved);
    EXPECT_EQ(link, "/kvShell.dll/help/__kvTopics/other.hlp/t3.htm?lfn=2");
}

TEST_F(KeywordIndex, AHandlerThatIsNoParserFailsAnAssertion) {
    auto index = kv::MakeCom<kv::TkvKeywords>(kv::MakeCom<BareHandler>(), sink, provider);
    AnsiString link, title;
    EXPECT_THROW(index->GetEntry(1)->GetTopicURL(0, link), kv::EAssertionFailed);
    EXPECT_EQ(index->GetEntry(1)->GetTopicTitle(0, false, title), kvStatusOk);
    EXPECT_EQ(title, "bare");
}

// The built keyword list as a reader keeps it.
kv::TkvKeywordsData ReaderData() {
    auto data = std::make_shared<TKeywordsSink>();
    FillSink(*data, kKeywords);
    return data;
}

// The reader keeps its keyword data, the index keeps its reader: nothing keeps both
// alive once the callers let go, in whichever order they do.
TEST(KeywordIndexLifetime, ReaderAndIndexGoWithTheLastOutsideReference) {
    std::atomic<int> alive{0};
    const kv::TkvKeywordsData data = ReaderData();
    {
        ComPtr<kv::IkvFormatParser> parser = kv::MakeCom<FakeReader>(alive, data);
        ComPtr<IkvKeywords> index = parser->GetKeywords();
        ComPtr<IkvKeywordEnum> en;
        index->Enumerate(en, "");
        ComPtr<IkvKeywordEntry> entry = index->GetEntry(0);
        parser.reset();
        index.reset();
        EXPECT_EQ(alive, 1);  // the walk and the entry still hold the reader
        AnsiString link;
        EXPECT_EQ(entry->GetTopicURL(0, link), kvStatusOk);
        EXPECT_EQ(Walk(en).size(), 7u);
        en.reset();
        EXPECT_EQ(alive, 1);
    }
    EXPECT_EQ(alive, 0);
    {
        ComPtr<kv::IkvFormatParser> parser = kv::MakeCom<FakeReader>(alive, data);
        EXPECT_EQ(parser->GetKeywords()->GetCount(), 7);
        EXPECT_EQ(parser->GetKeywords()->GetCount(), 7);
    }
    EXPECT_EQ(alive, 0);
}

// One index serves many request threads at once.
TEST(KeywordIndexThreads, AnswersTheSameFromManyThreads) {
    std::atomic<int> alive{0};
    ComPtr<IkvKeywords> index = kv::MakeCom<FakeReader>(alive, ReaderData())->GetKeywords();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                std::int32_t at = -1;
                index->FindNearest("DELTA", at);
                AnsiString keyword, title;
                index->GetEntry(at)->GetKeyword(keyword);
                index->GetEntry(at)->GetTopicTitle(1, false, title);
                ComPtr<IkvKeywordEnum> en;
                index->Enumerate(en, "zeta;beta");
                wrong += at != 4 || keyword != "delta" || title != "Topic 6 \xE9?" || Walk(en).size() != 2;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace
