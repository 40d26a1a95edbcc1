// The Help 2 keyword reader over in-memory "$LEAVES" and "$LEAF_COUNTS" files.
#include <gtest/gtest.h>

#include <map>

#include "fixtures/kvHxsHelpWriter.h"
#include "HxS/kvHxSKeywordsReader.h"

namespace {

using kvtest::HxsLeaf;

struct Keyword {
    std::string text;
    std::vector<std::int32_t> topics;
    bool operator==(const Keyword&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Keyword& k) {
    os << '"' << k.text << "\" [";
    for (auto t : k.topics) os << t << ' ';
    return os << ']';
}

// Feeds the files into a sink and answers its keywords in the order they were added.
std::vector<Keyword> Feed(const std::map<std::u16string, std::string>& files, std::uint32_t keywordCount) {
    kv::THTML2KeywordReader reader(
        [&](const kv::WideString& path, std::string& data) {
            auto it = files.find(path);
            if (it == files.end()) return false;
            data = it->second;
            return true;
        },
        keywordCount);
    kv::TKeywordsSink sink;
    reader.Feed("help.hxs", sink);
    std::vector<Keyword> out;
    for (std::int32_t i = 0; i < sink.Count(); ++i) {
        std::int32_t count = 0;
        const std::int32_t* topics = nullptr;
        const char *file = nullptr, *keyword = nullptr;
        sink.GetKeywordData(i, count, topics, file, keyword);
        EXPECT_STREQ(file, "help.hxs");
        out.push_back({keyword, std::vector<std::int32_t>(topics, topics + count)});
    }
    return out;
}

std::map<std::u16string, std::string> Files(const std::vector<std::vector<HxsLeaf>>& pages, bool leafCounts = true) {
    kvtest::HxsLeafFiles k = kvtest::WriteLeaves(pages);
    std::map<std::u16string, std::string> files{{u"/$Index/K/$LEAVES", k.leaves}};
    if (leafCounts) files[u"/$Index/K/$LEAF_COUNTS"] = k.leafCounts;
    return files;
}

HxsLeaf Leaf(std::u16string text, std::vector<std::uint32_t> topics = {1}) { return {{std::move(text)}, std::move(topics)}; }

TEST(HxsKeywordReader, AddsFirstStringsOnceAndJoinedSubKeywordsWithTheirTopics) {
    const std::vector<HxsLeaf> leaves = {
        Leaf(u"Apple", {1, 2}),
        {{u"Printing", u"Options"}, {3, 4}},
        {{u"Printing", u"Paper"}, {5}},
        Leaf(u"Zero", {}),  // no topics: adds nothing and keeps the previous keyword
        {{u"Printing", u"Quality"}, {6}},
        {{u"Deep", u"A", u"B"}, {7}},
        Leaf(u"Deep", {8}),  // the same first string as the previous entry: nothing
        Leaf(u"Caf\u00e9", {9}),
    };
    std::vector<Keyword> expected = {
        {"Apple", {1, 2}},        {"Printing", {}},   {"Printing, Options", {3, 4}}, {"Printing, Paper", {5}},
        {"Printing, Quality", {6}}, {"Deep", {}},     {"Deep, A, B", {7}},           {"Caf\xe9", {9}},
    };
    EXPECT_EQ(Feed(Files({leaves}), static_cast<std::uint32_t>(leaves.size())), expected);
}

TEST(HxsKeywordReader, EndsPagesAtTheRunningEntryNumbersOfTheLeafCounts) {
    // 40 keywords: the pages hold 10, 15 and 15 of them, and bytes after them that
    // are no entries of the index.
    std::vector<std::vector<HxsLeaf>> pages(3);
    int n = 0;
    for (int p = 0; p < 3; ++p)
        for (int i = 0; i < (p == 0 ? 10 : 15); ++i) pages[p].push_back(Leaf(u"k" + kv::AnsiToWide(std::to_string(n++))));
    for (auto& page : pages) page.push_back(Leaf(u"beyond the page end"));
    kvtest::HxsLeafFiles k = kvtest::WriteLeaves(pages);
    // Running numbers of the pages without the extra entries: 0, 10 and 25.
    std::string counts;
    for (std::uint32_t c : {0u, 10u, 25u}) kvtest::PutU32(counts, c);
    auto got = Feed({{u"/$Index/K/$LEAVES", k.leaves}, {u"/$Index/K/$LEAF_COUNTS", counts}}, 40);
    ASSERT_EQ(got.size(), 40u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(got[i].text, "k" + std::to_string(i));
}

TEST(HxsKeywordReader, MissingFilesAndDamagedCountsNeverWalkBeyondTheData) {
    const std::vector<HxsLeaf> three = {Leaf(u"a"), Leaf(u"b"), Leaf(u"c")};
    // Without $LEAVES the index is empty.
    EXPECT_TRUE(Feed({}, 10).empty());
    // Without $LEAF_COUNTS, $LEAVES is one page read up to the number of keywords.
    EXPECT_EQ(Feed(Files({three}, false), 2).size(), 2u);
    // A count of 0 (no index definition) takes the first entry and stops.
    EXPECT_EQ(Feed(Files({three}), 0).size(), 1u);
    // A count beyond the entries stops where the page's entries end.
    EXPECT_EQ(Feed(Files({three}), 1000000).size(), 3u);
    // Running numbers that lie behind the walk end each page after its first entry.
    {
        std::vector<std::vector<HxsLeaf>> pages = {three, three, three};
        kvtest::HxsLeafFiles k = kvtest::WriteLeaves(pages);
        std::string counts;
        for (std::uint32_t c : {0u, 0u, 0u}) kvtest::PutU32(counts, c);
        auto got = Feed({{u"/$Index/K/$LEAVES", k.leaves}, {u"/$Index/K/$LEAF_COUNTS", counts}}, 1000);
        // Page 0 gives "a", page 1 its "a" again (nothing new), the last page all three.
        EXPECT_EQ(got.size(), 3u);
    }
    // Leaf counts naming more pages than $LEAVES holds.
    {
        kvtest::HxsLeafFiles k = kvtest::WriteLeaves({three});
        std::string counts(4 * 100000, '\0');
        EXPECT_EQ(Feed({{u"/$Index/K/$LEAVES", k.leaves}, {u"/$Index/K/$LEAF_COUNTS", counts}}, 3).size(), 1u);
    }
}

TEST(HxsKeywordReader, DamagedEntriesEndTheirPage) {
    struct Case {
        const char* name;
        HxsLeaf bad;
    };
    HxsLeaf sizeZero = Leaf(u"bad");
    sizeZero.sizeField = 0;
    HxsLeaf sizeBeyond = Leaf(u"bad");
    sizeBeyond.sizeField = 5000;
    HxsLeaf sizeShort = Leaf(u"bad");
    sizeShort.sizeField = 8;  // the string and topics reach beyond the entry
    HxsLeaf noZero = Leaf(u"bad");
    noZero.stringWithoutZero = true;
    HxsLeaf levelTooHigh = Leaf(u"bad");
    levelTooHigh.strings = {u"bad", u"x"};
    levelTooHigh.sizeField = 6 + 8;  // room for the first string only
    const Case cases[] = {{"size 0", sizeZero},
                          {"size beyond the page", sizeBeyond},
                          {"entry too short for its strings", sizeShort},
                          {"string without its zero", noZero},
                          {"further string beyond the entry", levelTooHigh}};
    for (const auto& c : cases) {
        std::vector<std::vector<HxsLeaf>> pages = {{Leaf(u"a"), c.bad, Leaf(u"c")}, {Leaf(u"d")}};
        auto got = Feed(Files(pages), 4);
        std::vector<std::string> texts;
        for (const auto& k : got)
            if (k.text != "bad") texts.push_back(k.text);
        EXPECT_EQ(texts, (std::vector<std::string>{"a", "d"})) << c.name;
    }
}

}  // namespace
