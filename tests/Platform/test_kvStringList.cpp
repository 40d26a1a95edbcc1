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

namespace {

TEST(StringList, CommaTextSplitsAtCommasAndBlanksAndQuotesGroup) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"a,b", {"a", "b"}},
        {"  a , b  ", {"a", "b"}},
        {"a b", {"a", "b"}},
        {"\"a b\",c", {"a b", "c"}},
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
        {"a,,b", {"a", "", "b"}},
        {"a,", {"a", ""}},
        {"\"\"", {""}},
        {"TRUE=1,FALSE=0", {"TRUE=1", "FALSE=0"}},
        // Quotes group only at the start of an item.
        {"x=\"1 2\"", {"x=\"1", "2\""}},
        {"\"x=1 2\",y", {"x=1 2", "y"}},
        {"\"open", {"open"}},
        {"a\tb\nc", {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        TStringList list;
        list.SetCommaText(c.text);
        EXPECT_EQ(Lines(list), c.lines) << c.text;
    }
}

TEST(StringList, CommaTextQuotesWhatWouldSplitAndReadsBackTheSameLines) {
    struct Case {
        std::vector<std::string> lines;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{"a", "b"}, "a,b"},
        {{"a b", "c"}, "\"a b\",c"},
        {{"x,y"}, "\"x,y\""},
        {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
        {{""}, "\"\""},
        {{"a", "", "b"}, "a,,b"},
        {{"name=two words"}, "\"name=two words\""},
    };
    for (const auto& c : cases) {
        TStringList list;
        for (const auto& line : c.lines) list.Add(line);
        EXPECT_EQ(list.CommaText(), c.text);
        TStringList back;
        back.SetCommaText(list.CommaText());
        EXPECT_EQ(Lines(back), c.lines) << c.text;
    }
}

TEST(StringList, DelimitedTextUsesTheListsDelimiterQuoteAndStrictness) {
    TStringList list;
    list.SetDelimiter(';');
    list.SetDelimitedText("name; locale ;x y");
    EXPECT_EQ(Lines(list), (std::vector<std::string>{"name", "locale", "x", "y"}));

    list.SetStrictDelimiter(true);
    list.SetDelimitedText("name; locale ;x y");
    EXPECT_EQ(Lines(list), (std::vector<std::string>{"name", " locale ", "x y"}));
    EXPECT_EQ(list.DelimitedText(), "name; locale ;x y");
    list.Add("a;b");
    EXPECT_EQ(list.DelimitedText(), "name; locale ;x y;\"a;b\"");

    list.SetQuoteChar('\'');
    list.SetDelimitedText("'it''s';b");
    EXPECT_EQ(Lines(list), (std::vector<std::string>{"it's", "b"}));
    // The comma text keeps its own rules whatever the list's settings are.
    list.SetCommaText("a b;c");
    EXPECT_EQ(Lines(list), (std::vector<std::string>{"a", "b;c"}));
    EXPECT_EQ(list.CommaText(), "a,b;c");
}

TEST(StringList, ValuesOfACommaTextAreFoundByNameWithoutRegardToCase) {
    TStringList map;
    map.SetCommaText("true=TRUE,\"yes=TRUE\",false=FALSE");
    EXPECT_EQ(map.Values("TRUE"), "TRUE");
    EXPECT_EQ(map.Values("Yes"), "TRUE");
    EXPECT_EQ(map.Values("False"), "FALSE");
    EXPECT_EQ(map.IndexOfName("no"), -1);
}

}  // namespace
