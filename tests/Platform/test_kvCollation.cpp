// The locale order without regard to case that keyword lists sort and search by (the
// default code page windows-1252, the default collation locale en_US).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Text/kvCollation.h"

namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

TEST(Collation, IgnoresCaseButNotAccents) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"apple", "APPLE", 0},
        {"\xE9t\xE9", "\xC9T\xC9", 0},  // e-acute in both cases
        {"ete", "\xE9t\xE9", -1},
        {"\xE9t\xE9", "etf", -1},       // the accent counts only between equal letters
        {"Apple", "banana", -1},
        {"zebra", "Zulu", -1},
        {"10", "9", -1},
        {"a", "", 1},
        {"", "", 0},
        {" gamma", "alpha", -1},
        {"\xE6", "af", -1},             // ae ligature as "ae"
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sign(kv::AnsiCompareText(c.a, c.b)), c.order) << c.a << " / " << c.b;
        EXPECT_EQ(Sign(kv::AnsiCompareText(c.b, c.a)), -c.order) << c.a << " / " << c.b;
    }
    EXPECT_EQ(kv::WideCompareText(u"\u00C9t\u00E9", u"\u00E9T\u00C9"), 0);
}

TEST(Collation, SortKeysOrderTextsAsTheComparisonDoes) {
    const std::vector<std::string> texts = {"apple", "APPLE", "\xE9t\xE9", "ete", "Eta", "10", "9", "",
                                            " gamma", "\xE6gir", "printing, fonts", "Zulu", "z\xFC"};
    std::vector<std::string> keys;
    for (const std::string& t : texts) {
        std::string key;
        kv::AppendAnsiSortKey(t, key);
        ASSERT_FALSE(key.empty());
        EXPECT_EQ(key.back(), '\0');
        EXPECT_EQ(std::strlen(key.c_str()) + 1, key.size()) << "a key holds no other NUL byte";
        keys.push_back(key);
    }
    for (std::size_t i = 0; i < texts.size(); ++i)
        for (std::size_t j = 0; j < texts.size(); ++j)
            EXPECT_EQ(Sign(std::strcmp(keys[i].c_str(), keys[j].c_str())), Sign(kv::AnsiCompareText(texts[i], texts[j])))
                << texts[i] << " / " << texts[j];

    // Keys are appended: a long text lengthens the buffer beyond its first guess.
    std::string both = "prefix";
    kv::AppendAnsiSortKey(std::string(2000, '\xE9'), both);
    EXPECT_EQ(both.substr(0, 6), "prefix");
    EXPECT_EQ(both.back(), '\0');
}

TEST(Collation, TheLocaleIsFixedOnceComparisonsRan) {
    (void)kv::AnsiCompareText("a", "b");
    EXPECT_FALSE(kv::SetCollationLocale("sv_SE"));
}

}  // namespace
