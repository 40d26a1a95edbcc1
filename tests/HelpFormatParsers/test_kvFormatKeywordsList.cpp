// The keyword sink: files and topic numbers beside each keyword, sorting with its
// records, the stream form and what loading makes of damaged streams.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kvFormatKeywordsList.h"

namespace {

using kv::TKeywordsSink;

struct Keyword {
    std::string text;
    std::string file;
    std::vector<std::int32_t> topics;
    friend bool operator==(const Keyword&, const Keyword&) = default;
};

std::vector<Keyword> Read(const TKeywordsSink& sink) {
    std::vector<Keyword> out;
    for (std::int32_t i = 0; i < sink.Count(); ++i) {
        std::int32_t count = 0;
        const std::int32_t* topics = nullptr;
        const char* file = nullptr;
        const char* keyword = nullptr;
        sink.GetKeywordData(i, count, topics, file, keyword);
        out.push_back({keyword, file, std::vector<std::int32_t>(topics, topics + count)});
    }
    return out;
}

void Add(TKeywordsSink& sink, const Keyword& k) {
    sink.SetFileName(k.file);
    sink.AddKeyword(static_cast<std::int32_t>(k.topics.size()), k.topics.data(), k.text);
}

// A sink as a reader fills it: keywords of two files, one with a comma, one without
// topics, non-ASCII keywords of windows-1252, case variants.
const std::vector<Keyword> kKeywords = {
    {"printing", "main.hlp", {10, 11}},
    {"Printing", "main.hlp", {12}},
    {"\xE9t\xE9", "main.hlp", {1, 2, 3}},
    {"fonts, changing", "main.hlp", {7}},
    {"Zoom", "other.hlp", {100}},
    {"abc", "other.hlp", {}},
    {"\xC6gir", "main.hlp", {-1, 5}},
    {"etc", "main.hlp", {8}},
};

void FillSink(TKeywordsSink& sink) {
    for (const Keyword& k : kKeywords) Add(sink, k);
}

// Little-endian 32-bit numbers one after another.
std::string U32s(std::initializer_list<std::uint32_t> values) {
    kv::TByteWriter w;
    for (std::uint32_t v : values) w.WriteU32(v);
    return w.Take();
}

TEST(KeywordsSink, KeepsFilesAndTopicNumbersBesideEachKeyword) {
    TKeywordsSink sink;
    FillSink(sink);
    EXPECT_EQ(Read(sink), kKeywords);
    // A file name is appended each time it differs from the current one.
    EXPECT_EQ(sink.FileNames().Count(), 3);
    EXPECT_EQ(sink.FileNames().Get(2), "main.hlp");
    EXPECT_EQ(sink.Record(4).FileIndex, 1u);
    EXPECT_EQ(sink.Record(2).TopicOffset, 12u);
    EXPECT_EQ(sink.TopicUsed(), 4u * 11);
    // The topic block grows by what is needed and 1000 bytes more.
    EXPECT_EQ(sink.TopicCapacity(), 1008u);

    // The text of a keyword with a comma is indented and loses what comes before it.
    EXPECT_EQ(sink.Get(3), "      changing");
    EXPECT_EQ(sink.Get(0), "printing");
    EXPECT_STREQ(sink.ItemText(3), "fonts, changing");
}

TEST(KeywordsSink, RefusesKeywordsBeforeAFileAndBadTopicLists) {
    TKeywordsSink sink;
    const std::int32_t topic = 1;
    EXPECT_THROW(sink.AddKeyword(1, &topic, "x"), kv::EAssertionFailed);
    sink.SetFileName("");
    EXPECT_THROW(sink.AddKeyword(-1, &topic, "x"), kv::EAssertionFailed);
    EXPECT_THROW(sink.AddKeyword(2, nullptr, "x"), kv::EAssertionFailed);
    EXPECT_EQ(sink.Count(), 0);
    sink.AddKeyword(1, &topic, "x");
    EXPECT_EQ(Read(sink), (std::vector<Keyword>{{"x", "", {1}}}));
    EXPECT_THROW(sink.Record(1), kv::EListError);

    // Clearing leaves no file current.
    sink.Clear();
    EXPECT_EQ(sink.FileNames().Count(), 0);
    EXPECT_EQ(sink.TopicUsed(), 0u);
    EXPECT_EQ(sink.TopicCapacity(), 0u);
    EXPECT_THROW(sink.AddKeyword(1, &topic, "x"), kv::EAssertionFailed);

    // Topic numbers taken from the sink itself survive its block growing.
    TKeywordsSink self;
    self.SetFileName("f");
    std::vector<std::int32_t> many(300, 4);
    self.AddKeyword(300, many.data(), "many");
    for (int i = 0; i < 5; ++i) {
        std::int32_t count = 0;
        const std::int32_t* topics = nullptr;
        const char *file = nullptr, *keyword = nullptr;
        self.GetKeywordData(0, count, topics, file, keyword);
        self.AddKeyword(count, topics, "again");
    }
    EXPECT_EQ(Read(self).back().topics, many);
}

TEST(KeywordsSink, SortsKeywordsWithTheirRecords) {
    TKeywordsSink sink;
    FillSink(sink);
    sink.Sort();
    std::vector<Keyword> sorted = Read(sink);
    std::vector<std::string> texts;
    for (const Keyword& k : sorted) texts.push_back(k.text);
    // "printing" and "Printing" compare equal and may come in either order.
    if (texts[5] == "Printing") std::swap(texts[5], texts[6]);
    EXPECT_EQ(texts, (std::vector<std::string>{"abc", "\xC6gir", "etc", "\xE9t\xE9", "fonts, changing", "printing",
                                               "Printing", "Zoom"}));
    for (const Keyword& k : sorted) {
        bool known = false;
        for (const Keyword& original : kKeywords) known |= k == original;
        EXPECT_TRUE(known) << k.text << " lost its file or topics";
    }
    std::int32_t index = -1;
    EXPECT_TRUE(sink.Find("PRINTING", index));
    EXPECT_EQ(index, 5);
    sink.ExchangeItems(0, 7);
    EXPECT_EQ(Read(sink)[0], (Keyword{"Zoom", "other.hlp", {100}}));
}

TEST(KeywordsSink, RoundTripsThroughItsStream) {
    TKeywordsSink sink;
    FillSink(sink);
    sink.Sort();
    const std::string bytes = sink.SaveToBytes();
    TKeywordsSink copy;
    copy.SetFileName("stale");
    copy.LoadFromBytes(bytes);
    EXPECT_EQ(Read(copy), Read(sink));
    EXPECT_EQ(copy.FileNames().Count(), sink.FileNames().Count());
    EXPECT_EQ(copy.TopicCapacity(), sink.TopicCapacity());
    EXPECT_EQ(copy.SaveToBytes(), bytes);

    // The documented layout: the keyword list, the records, the topic block, the
    // file names' list.
    const std::size_t keywordsEnd = 28 + 8 * 8 + sink.PoolUsed();
    const std::size_t recordsEnd = keywordsEnd + 12 * 8;
    const std::string listMagic("\x22\x01\x21\x00", 4);
    EXPECT_EQ(bytes.substr(0, 4), listMagic);
    EXPECT_EQ(bytes.substr(recordsEnd, 12), U32s({0x44330000, 1008, 44}));
    const std::size_t namesStart = recordsEnd + 12 + 44;
    EXPECT_EQ(bytes.substr(namesStart, 4), listMagic);
    EXPECT_EQ(bytes.size(), namesStart + 28 + 3 * 8 + 2 * 9 + 10);

    TKeywordsSink empty;
    TKeywordsSink fromEmpty;
    fromEmpty.LoadFromBytes(empty.SaveToBytes());
    EXPECT_EQ(fromEmpty.Count(), 0);
}

TEST(KeywordsSink, RefusesAWrongTopicBlockMagicWithAnEmptyMessage) {
    TKeywordsSink sink;
    FillSink(sink);
    std::string bytes = sink.SaveToBytes();
    const std::size_t block = 28 + 8 * 8 + sink.PoolUsed() + 12 * 8;
    bytes[block] = 'X';
    TKeywordsSink copy;
    try {
        copy.LoadFromBytes(bytes);
        ADD_FAILURE() << "loaded";
    } catch (const kv::EListError& e) {
        EXPECT_EQ(e.Message(), "");
    }
    EXPECT_EQ(copy.Count(), 0);
    EXPECT_EQ(copy.FileNames().Count(), 0);
}

TEST(KeywordsSink, RefusesRecordsThatPointOutsideTheirData) {
    const std::uint32_t M = kv::TOptimizeStringList::Magic;
    const std::string oneKeyword = U32s({M, 1, 1, 1, 2, 2, 1, 0, 0}) + std::string("k\0", 2);
    const std::string oneFile = U32s({M, 1, 1, 1, 2, 2, 1, 0, 0}) + std::string("f\0", 2);
    auto stream = [&](std::uint32_t fileIndex, std::uint32_t topicCount, std::uint32_t topicOffset,
                      std::uint32_t topicUsed) {
        std::string topics(topicUsed, '\0');
        return oneKeyword + U32s({fileIndex, topicCount, topicOffset}) + U32s({TKeywordsSink::TopicsMagic, 0, topicUsed}) +
               topics + oneFile;
    };
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"file index beyond the file names", stream(1, 0, 0, 0)},
        {"topics beyond the block", stream(0, 2, 4, 8)},
        {"topic offset not on a number", stream(0, 1, 2, 8)},
        {"topic count overflowing 32 bits", stream(0, 0x40000001, 4, 8)},
        {"topic block of odd size", stream(0, 0, 0, 6)},
        {"topic block beyond 2 GiB", oneKeyword + U32s({0, 0, 0, TKeywordsSink::TopicsMagic, 0, 0x80000000})},
        {"topic block longer than the stream", oneKeyword + U32s({0, 0, 0, TKeywordsSink::TopicsMagic, 0, 400})},
        {"no file names", stream(0, 0, 0, 0).substr(0, stream(0, 0, 0, 0).size() - oneFile.size())},
    };
    for (const Case& c : cases) {
        TKeywordsSink sink;
        EXPECT_THROW(sink.LoadFromBytes(c.bytes), kv::Exception) << c.what;
        EXPECT_EQ(sink.Count(), 0) << c.what;
    }
    TKeywordsSink sink;
    sink.LoadFromBytes(stream(0, 1, 4, 8));
    EXPECT_EQ(Read(sink), (std::vector<Keyword>{{"k", "f", {0}}}));
}

// Keyword caches come from disk: every cut and many flipped bytes of a real stream
// either load into a sink whose data can all be read, or raise the list's errors.
TEST(KeywordsSink, TruncatedAndCorruptedStreamsFailCleanly) {
    TKeywordsSink sink;
    FillSink(sink);
    sink.Sort();
    const std::string bytes = sink.SaveToBytes();

    auto tryLoad = [](const std::string& damaged) {
        TKeywordsSink loaded;
        try {
            loaded.LoadFromBytes(damaged);
        } catch (const kv::Exception&) {
            EXPECT_EQ(loaded.Count(), 0);
            return false;
        }
        // Whatever loaded is consistent: every keyword, file and topic can be read.
        std::size_t sum = 0;
        for (const Keyword& k : Read(loaded)) sum += k.text.size() + k.file.size() + k.topics.size();
        (void)sum;
        return true;
    };

    for (std::size_t cut = 0; cut < bytes.size(); ++cut) EXPECT_FALSE(tryLoad(bytes.substr(0, cut))) << cut;

    std::mt19937 random(20261221);
    int loaded = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string damaged = bytes;
        const int flips = 1 + static_cast<int>(random() % 4);
        for (int f = 0; f < flips; ++f) {
            const std::size_t at = random() % damaged.size();
            damaged[at] = static_cast<char>(random() % 3 == 0 ? 0xFF : damaged[at] ^ (1u << (random() % 8)));
        }
        loaded += tryLoad(damaged);
    }
    // Flips in texts and topic numbers load; flips in the numbers that frame them fail.
    EXPECT_GT(loaded, 0);
    EXPECT_LT(loaded, 4000);
}

}  // namespace
