// The pooled string list: growth in steps, texts up to their NUL, the locale order
// without regard to case, binary search, the index checks and the stream form.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kvFastList.h"

namespace {

using kv::EListError;
using kv::TOptimizeStringList;

std::vector<std::string> Texts(const TOptimizeStringList& list) {
    std::vector<std::string> out;
    for (std::int32_t i = 0; i < list.Count(); ++i) out.push_back(list.Get(i));
    return out;
}

void Fill(TOptimizeStringList& list, const std::vector<std::string>& texts) {
    for (const std::string& t : texts) list.Add(t);
}

// The message of the EListError that f raises ("" when it raises none).
template <class F>
std::string ListErrorOf(F&& f) {
    try {
        f();
    } catch (const EListError& e) {
        return e.Message();
    }
    return "";
}

TEST(OptimizeStringList, GrowsEntriesAndPoolInTheirSteps) {
    TOptimizeStringList list;
    EXPECT_EQ(list.Capacity(), 0);
    EXPECT_EQ(list.PoolCapacity(), 0u);
    list.Add("a");
    EXPECT_EQ(list.Capacity(), 10023);
    EXPECT_EQ(list.PoolCapacity(), 100023u);
    EXPECT_EQ(list.PoolUsed(), 2u);
    for (int i = 1; i < 10023; ++i) list.Add("k");
    EXPECT_EQ(list.Capacity(), 10023);
    list.Add("the 10024th");
    EXPECT_EQ(list.Capacity(), 20046);
    EXPECT_EQ(list.Get(10023), "the 10024th");

    // A text longer than one step is stored whole; the pool grows in as many steps as
    // it needs.
    TOptimizeStringList big;
    const std::string huge(250000, 'x');
    big.Add(huge);
    EXPECT_EQ(big.Get(0), huge);
    EXPECT_EQ(big.PoolCapacity(), 3u * 100023u);
    EXPECT_EQ(big.PoolUsed(), 250001u);
}

TEST(OptimizeStringList, StoresTextsUpToTheirFirstNulWithTheirValues) {
    TOptimizeStringList list;
    list.AddObject(std::string("abc\0def", 7), 42);
    list.AddItem("", -7);
    EXPECT_EQ(list.Get(0), "abc");
    EXPECT_EQ(list.GetObject(0), 42);
    EXPECT_EQ(list.Get(1), "");
    EXPECT_EQ(list.GetObject(1), -7);
    list.PutObject(1, 9);
    EXPECT_EQ(list.GetObject(1), 9);
    EXPECT_STREQ(list.ItemText(0), "abc");
    EXPECT_EQ(list.PoolUsed(), 5u);

    // Inserting in front moves entries, never texts; a text taken from the list itself
    // survives the pool growing under it.
    list.Insert(0, "first");
    list.InsertItem(3, "last", 3);
    for (int i = 0; i < 20; ++i) list.Add(list.ItemView(0));
    EXPECT_EQ(Texts(list)[0], "first");
    EXPECT_EQ(Texts(list)[1], "abc");
    EXPECT_EQ(Texts(list)[3], "last");
    EXPECT_EQ(list.Get(23), "first");
    // Texts are never removed one by one.
    list.Delete(0);
    EXPECT_EQ(list.Count(), 24);
}

TEST(OptimizeStringList, RaisesForIndexesOutOfBoundAndStaysUnchanged) {
    TOptimizeStringList list;
    Fill(list, {"a", "b"});
    const std::string bound = "Error: Index out of bound!";
    EXPECT_EQ(ListErrorOf([&] { list.Get(2); }), bound);
    EXPECT_EQ(ListErrorOf([&] { list.Get(-1); }), bound);
    EXPECT_EQ(ListErrorOf([&] { list.GetObject(2); }), bound);
    EXPECT_EQ(ListErrorOf([&] { list.PutObject(-1, 0); }), bound);
    EXPECT_EQ(ListErrorOf([&] { list.ItemText(5); }), bound);
    EXPECT_EQ(ListErrorOf([&] { list.ExchangeItems(0, 2); }), bound);
    EXPECT_EQ(ListErrorOf([&] { list.InsertItem(3, "x", 0); }), bound);
    EXPECT_EQ(ListErrorOf([&] { list.InsertItem(-1, "x", 0); }), bound);
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(list.PoolUsed(), 4u);
    list.InsertItem(2, "c", 0);  // Count itself is a place to insert at
    EXPECT_EQ(list.Get(2), "c");
}

TEST(OptimizeStringList, SortsAndFindsInTheLocaleOrderWithoutRegardToCase) {
    TOptimizeStringList list;
    // windows-1252: "\xE9" is e-acute, "\xC9" E-acute, "\xE6" ae, "\xF6" o-umlaut.
    Fill(list, {"zebra", "Apple", "\xE9t\xE9", "apple", "Eta", "banana", "\xC9T\xC9", "10", "9", "\xF6l", "ole",
                "Zulu", "b"});
    list.Sort();
    std::vector<std::string> sorted = Texts(list);
    auto at = [&](const std::string& s) {
        return static_cast<std::int32_t>(std::find(sorted.begin(), sorted.end(), s) - sorted.begin());
    };
    // Case does not count; accents come right after their letter; digits by
    // character, not by value.
    EXPECT_EQ(std::min(at("Apple"), at("apple")), 2);
    EXPECT_EQ(std::max(at("Apple"), at("apple")), 3);
    EXPECT_LT(at("10"), at("9"));
    EXPECT_LT(at("9"), at("Apple"));
    EXPECT_LT(at("b"), at("banana"));
    EXPECT_LT(at("Eta"), at("\xE9t\xE9"));
    EXPECT_LT(at("\xE9t\xE9"), at("\xF6l"));
    EXPECT_LT(at("\xF6l"), at("ole"));  // letters first, the accent only between equal letters
    EXPECT_LT(at("ole"), at("zebra"));
    EXPECT_LT(at("zebra"), at("Zulu"));
    for (std::size_t i = 1; i < sorted.size(); ++i)
        EXPECT_LE(TOptimizeStringList::CompareStrings(sorted[i - 1], sorted[i]), 0) << sorted[i];

    struct Case {
        const char* probe;
        bool found;
        std::int32_t index;
    } cases[] = {
        {"APPLE", true, 2},            // the first of equal entries
        {"\xC9t\xE9", true, std::min(at("\xE9t\xE9"), at("\xC9T\xC9"))},
        {"ete", false, at("Eta") + 1},  // accents still count
        {"0", false, 0},
        {"zz", false, static_cast<std::int32_t>(sorted.size())},
        {"ZULU", true, static_cast<std::int32_t>(sorted.size()) - 1},
    };
    for (const Case& c : cases) {
        std::int32_t index = -5;
        EXPECT_EQ(list.Find(c.probe, index), c.found) << c.probe;
        EXPECT_EQ(index, c.index) << c.probe;
    }
    std::int32_t index = -5;
    EXPECT_TRUE(list.Find(std::string("zebra\0junk", 10), index));  // the probe is cut at its NUL
    EXPECT_EQ(list.Get(index), "zebra");
}

TEST(OptimizeStringList, FindsTheFirstOfManyEqualEntriesAndAnswersZeroWhenEmpty) {
    TOptimizeStringList empty;
    std::int32_t index = -5;
    EXPECT_FALSE(empty.Find("x", index));
    EXPECT_EQ(index, 0);
    empty.Sort();

    TOptimizeStringList list;
    for (int i = 0; i < 50; ++i) list.Add(i % 2 ? "Same" : "sAME");
    Fill(list, {"a", "z"});
    list.Sort();
    EXPECT_TRUE(list.Find("same", index));
    EXPECT_EQ(index, 1);
    EXPECT_TRUE(list.Find("z", index));
    EXPECT_EQ(index, 51);
}

TEST(OptimizeStringList, ClearKeepsTheGrowthSteps) {
    TOptimizeStringList list;
    Fill(list, {"a", "b"});
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Capacity(), 0);
    EXPECT_EQ(list.PoolCapacity(), 0u);
    EXPECT_EQ(list.PoolUsed(), 0u);
    EXPECT_EQ(list.PoolGrowth(), 100023u);
    EXPECT_EQ(list.EntryGrowth(), 10023u);
    list.Add("again");
    EXPECT_EQ(list.Get(0), "again");
}

TEST(OptimizeStringList, SavesTheDocumentedStreamAndLoadsItBack) {
    TOptimizeStringList list;
    list.AddObject("b", 7);
    list.AddObject("a", -1);
    const std::string bytes = list.SaveToBytes();
    const std::string expected = std::string("\x22\x01\x21\x00", 4) +   // magic 0x00210122
                                 std::string("\x02\0\0\0", 4) +         // Count
                                 std::string("\x27\x27\0\0", 4) +       // Capacity 10023
                                 std::string("\x27\x27\0\0", 4) +       // EntryGrowth
                                 std::string("\xB7\x86\x01\x00", 4) +   // PoolCapacity 100023
                                 std::string("\x04\0\0\0", 4) +         // PoolUsed
                                 std::string("\xB7\x86\x01\x00", 4) +   // PoolGrowth
                                 std::string("\0\0\0\0\x07\0\0\0", 8) + std::string("\x02\0\0\0\xFF\xFF\xFF\xFF", 8) +
                                 std::string("b\0a\0", 4);
    EXPECT_EQ(bytes, expected);

    TOptimizeStringList copy;
    copy.Add("old");
    copy.LoadFromBytes(bytes);
    EXPECT_EQ(Texts(copy), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(copy.GetObject(0), 7);
    EXPECT_EQ(copy.GetObject(1), -1);
    EXPECT_EQ(copy.Capacity(), 10023);
    EXPECT_EQ(copy.PoolCapacity(), 100023u);
    EXPECT_EQ(copy.SaveToBytes(), bytes);

    TOptimizeStringList empty;
    EXPECT_EQ(empty.SaveToBytes().size(), 28u);
    copy.LoadFromBytes(empty.SaveToBytes());
    EXPECT_EQ(copy.Count(), 0);
}

// A stream header with chosen numbers.
std::string Header(std::uint32_t magic, std::uint32_t count, std::uint32_t capacity, std::uint32_t entryGrowth,
                   std::uint32_t poolCapacity, std::uint32_t poolUsed, std::uint32_t poolGrowth) {
    kv::TByteWriter w;
    for (std::uint32_t v : {magic, count, capacity, entryGrowth, poolCapacity, poolUsed, poolGrowth}) w.WriteU32(v);
    return w.Take();
}

TEST(OptimizeStringList, RefusesDamagedStreamsAndIsLeftEmpty) {
    const std::uint32_t M = TOptimizeStringList::Magic;
    const std::string entry0 = std::string(8, '\0');
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;  // of the EListError; nullptr: a read error
    } cases[] = {
        {"wrong magic", Header(0x12345678, 0, 0, 1, 0, 0, 1), "Error: Non valid magic-key in optimize list data"},
        {"empty stream", "", nullptr},
        {"header cut short", Header(M, 0, 0, 1, 0, 0, 1).substr(0, 27), nullptr},
        {"more entries than bytes", Header(M, 1000, 1000, 1, 0, 0, 1), nullptr},
        {"count beyond any list", Header(M, 0x40000000, 0, 1, 0, 0, 1), kv::kDamagedOptimizeList},
        {"capacity beyond any list", Header(M, 0, 0xFFFFFFFF, 1, 0, 0, 1), kv::kDamagedOptimizeList},
        {"pool capacity beyond 2 GiB", Header(M, 0, 0, 1, 0x80000000, 0, 1), kv::kDamagedOptimizeList},
        {"entry growth of 0", Header(M, 0, 0, 0, 0, 0, 1), kv::kDamagedOptimizeList},
        {"pool growth of 0", Header(M, 0, 0, 1, 0, 0, 0), kv::kDamagedOptimizeList},
        {"pool shorter than said", Header(M, 1, 1, 1, 10, 10, 1) + entry0 + "ab", nullptr},
        {"offset beyond the pool", Header(M, 1, 1, 1, 2, 2, 1) + std::string("\x02\0\0\0\0\0\0\0", 8) + "a",
         kv::kDamagedOptimizeList},
        {"text without its NUL", Header(M, 1, 1, 1, 2, 2, 1) + entry0 + "ab", kv::kDamagedOptimizeList},
    };
    for (const Case& c : cases) {
        TOptimizeStringList list;
        list.Add("before");
        bool read = false;
        std::string message = "(none)";
        try {
            list.LoadFromBytes(c.bytes);
        } catch (const EListError& e) {
            message = e.Message();
        } catch (const kv::EReadError&) {
            read = true;
        }
        if (c.message)
            EXPECT_EQ(message, c.message) << c.what;
        else
            EXPECT_TRUE(read) << c.what;
        EXPECT_EQ(list.Count(), 0) << c.what;
        EXPECT_EQ(list.PoolUsed(), 0u) << c.what;
    }
    // A huge stored capacity that the data cannot fill is only counted, not allocated.
    TOptimizeStringList list;
    list.LoadFromBytes(Header(M, 1, 100000000, 1, 0x7FFFFFFF, 2, 1) + entry0 + std::string("a\0", 2));
    EXPECT_EQ(list.Get(0), "a");
    EXPECT_EQ(list.Capacity(), 100000000);
    list.Add("b");
    EXPECT_EQ(list.Get(1), "b");
}

}  // namespace
