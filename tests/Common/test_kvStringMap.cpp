#include <gtest/gtest.h>

#include <map>

#include "kvCommon.h"

namespace {

using kv::TStringMap;

void* P(std::intptr_t v) { return reinterpret_cast<void*>(v); }

TEST(StringMap, GrowsAtItsThreshold) {
    struct Case {
        int capacity;
        int threshold;
        int addsBeforeGrowth;
        int grownCapacity;
    } cases[] = {
        {11, 6, 6, 23},  // the seventh Add grows 11 buckets to 23
        {0, 0, 0, 10},   // the first Add of an empty map makes 10 buckets
        {23, 12, 12, 47},
        {47, 24, 24, 95},
        {1, 0, 0, 3},
    };
    for (const auto& c : cases) {
        TStringMap map(c.capacity);
        EXPECT_EQ(map.Threshold(), c.threshold) << c.capacity;
        for (int i = 0; i < c.addsBeforeGrowth; ++i) map.Add("k" + std::to_string(i), P(i + 1));
        EXPECT_EQ(map.Capacity(), c.capacity) << c.capacity;
        map.Add("last", nullptr);
        EXPECT_EQ(map.Capacity(), c.grownCapacity) << c.capacity;
        EXPECT_EQ(map.Count(), c.addsBeforeGrowth + 1);
        // Every entry survives the growth.
        for (int i = 0; i < c.addsBeforeGrowth; ++i) {
            void* v = nullptr;
            ASSERT_TRUE(map.Find("k" + std::to_string(i), v));
            EXPECT_EQ(v, P(i + 1));
        }
    }
}

TEST(StringMap, HashSpreadsOver255Buckets) {
    EXPECT_EQ(TStringMap::HashOf(""), 0u);
    EXPECT_EQ(TStringMap::HashOf("A"), 65u);
    EXPECT_EQ(TStringMap::HashOf("AB"), ((65u * 31 + 66) % 255) & 255);
    for (int i = 0; i < 1000; ++i) EXPECT_LT(TStringMap::HashOf("key" + std::to_string(i)), 255u);
}

TEST(StringMap, KeysAreExactAndUnique) {
    TStringMap map(11);
    EXPECT_EQ(map.Add("Index.html", P(1)), P(1));
    EXPECT_EQ(map.Add("index.html", P(2)), P(2));
    void* v = nullptr;
    EXPECT_TRUE(map.Find("index.html", v));
    EXPECT_EQ(v, P(2));
    EXPECT_FALSE(map.Exists("INDEX.HTML"));
    // A present key is refused and the map stays as it was.
    try {
        map.Add("Index.html", P(3));
        FAIL() << "no exception";
    } catch (const kv::EListError& e) {
        EXPECT_EQ(e.Message(), "List does not allow duplicates ($00)");
    }
    EXPECT_EQ(map.Count(), 2);
    EXPECT_TRUE(map.Find("Index.html", v));
    EXPECT_EQ(v, P(1));
    // Keys with NUL bytes and an empty key are keys like any other.
    map.Add(std::string("a\0b", 3), P(4));
    map.Add("", P(5));
    EXPECT_TRUE(map.Exists(std::string("a\0b", 3)));
    EXPECT_FALSE(map.Exists("a"));
    EXPECT_TRUE(map.Exists(""));
}

TEST(StringMap, RemoveAndClearKeepTheBuckets) {
    TStringMap map(11);
    for (int i = 0; i < 20; ++i) map.Add("k" + std::to_string(i), P(i + 100));
    int capacity = map.Capacity();
    EXPECT_EQ(map.Remove("missing"), nullptr);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(map.Remove("k" + std::to_string(i)), P(i + 100));
    EXPECT_EQ(map.Count(), 0);
    EXPECT_EQ(map.Capacity(), capacity);
    for (int i = 0; i < 20; ++i) map.Add("k" + std::to_string(i), P(i));
    EXPECT_EQ(map.Count(), 20);
    map.Clear();
    EXPECT_EQ(map.Count(), 0);
    EXPECT_EQ(map.Capacity(), capacity);
    EXPECT_FALSE(map.Exists("k1"));
    map.Add("k1", nullptr);
    EXPECT_TRUE(map.Exists("k1"));
}

TEST(StringMap, ZeroBucketsFindNothing) {
    TStringMap map(0);
    void* v = P(7);
    EXPECT_FALSE(map.Find("a", v));
    EXPECT_EQ(v, P(7));
    EXPECT_FALSE(map.Exists("a"));
    EXPECT_EQ(map.Remove("a"), nullptr);
    EXPECT_FALSE(map.GetIterator()->HasNext());
}

TEST(StringMap, NegativeCapacityIsRefused) {
    try {
        TStringMap map(-1);
        FAIL() << "no exception";
    } catch (const kv::EAssertionFailed& e) {
        EXPECT_NE(e.Message().find("Common\\kvCommon"), std::string::npos) << e.Message();
    }
}

TEST(StringMapIterator, WalksBucketsFromTheHighestDownEachChainFromItsHead) {
    TStringMap map(11);
    // "A" (65) and "L" (76) share bucket 10; "B" (66) lies in bucket 0; "C" (67) in 1.
    map.Add("B", P(1));
    map.Add("A", P(2));
    map.Add("C", P(3));
    map.Add("L", P(4));
    auto it = map.GetIterator();
    std::vector<std::string> keys;
    while (it->HasNext()) {
        std::string key;
        void* value = nullptr;
        it->Next(key, value);
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"L", "A", "C", "B"}));
    EXPECT_FALSE(it->HasNext());
    std::string key;
    void* value = nullptr;
    EXPECT_THROW(it->Next(key, value), kv::EBucketList);
}

TEST(StringMapIterator, VisitsEveryEntryOnceAfterGrowth) {
    TStringMap map(0);
    std::map<std::string, void*> expected;
    for (int i = 0; i < 500; ++i) {
        std::string key = "file" + std::to_string(i * 7919);
        map.Add(key, P(i));
        expected[key] = P(i);
    }
    std::map<std::string, void*> seen;
    auto it = map.GetIterator();
    std::string key;
    void* value = nullptr;
    while (it->HasNext()) {
        it->Next(key, value);
        EXPECT_TRUE(seen.emplace(key, value).second) << key;
    }
    EXPECT_EQ(seen, expected);
}

TEST(StringMapIterator, EmptyMapAnswersFalseAndNextRaises) {
    TStringMap map(11);
    auto it = map.GetIterator();
    EXPECT_FALSE(it->HasNext());
    std::string key;
    void* value = nullptr;
    try {
        it->Next(key, value);
        FAIL() << "no exception";
    } catch (const kv::EBucketList& e) {
        EXPECT_EQ(e.Message(), "No more entries left");
        EXPECT_STREQ(e.ClassName(), "EBucketList");
    }
}

}  // namespace
