#include <gtest/gtest.h>

#include "Sys/kvStringList.h"
#include "Sys/kvSysUtils.h"

namespace {

using kv::TDuplicates;
using kv::TStringList;

std::vector<std::string> Lines(const TStringList& list) {
    std::vector<std::string> lines;
    for (int i = 0; i < list.Count(); ++i) lines.push_back(list[i]);
    return lines;
}

TEST(StringList, SortedListsHandleDuplicatesByTheirMode) {
    struct Case {
        TDuplicates mode;
        std::vector<std::string> lines;
    } cases[] = {
        {TDuplicates::dupIgnore, {"alpha", "beta", "Gamma"}},
        // Equal lines keep the order in which they came.
        {TDuplicates::dupAccept, {"alpha", "beta", "Beta", "Gamma", "gamma"}},
    };
    for (const auto& c : cases) {
        TStringList list;
        list.SetDuplicates(c.mode);
        list.SetSorted(true);
        for (const char* s : {"beta", "Gamma", "alpha", "Beta", "gamma"}) list.Add(s);
        EXPECT_EQ(Lines(list), c.lines);
    }
    TStringList strict;
    strict.SetDuplicates(TDuplicates::dupError);
    strict.SetSorted(true);
    strict.Add("a");
    EXPECT_THROW(strict.Add("A"), kv::EListError);
    EXPECT_EQ(strict.Count(), 1);
    EXPECT_THROW(strict.Insert(0, "b"), kv::EListError);
}

TEST(StringList, TextSplitsAtEveryLineBreakAndJoinsWithCrLf) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\nb\rc\r\n\r\nd", {"a", "b", "c", "", "d"}},
        {"\r\n", {""}},
    };
    for (const auto& c : cases) {
        TStringList list;
        list.SetText(c.text);
        EXPECT_EQ(Lines(list), c.lines) << c.text;
    }
    TStringList list;
    list.SetText("x\ny");
    EXPECT_EQ(list.Text(), "x\r\ny\r\n");
}

TEST(StringList, NamesValuesAndBounds) {
    TStringList list;
    list.SetText("Soaring Blue=0\r\nClassic Layout=1\r\nplain\r\nkey=a=b\r\n");
    EXPECT_EQ(list.Names(0), "Soaring Blue");
    EXPECT_EQ(list.ValueFromIndex(1), "1");
    EXPECT_EQ(list.Names(2), "");
    EXPECT_EQ(list.Values("KEY"), "a=b");
    EXPECT_EQ(list.IndexOfName("classic layout"), 1);
    EXPECT_EQ(list.IndexOf("PLAIN"), 2);
    EXPECT_EQ(list.IndexOf("none"), -1);
    EXPECT_THROW(list.Strings(4), kv::EListError);
    EXPECT_THROW(list.Objects(-1), kv::EListError);
    EXPECT_THROW(list.Delete(9), kv::EListError);
}

}  // namespace
