#include <gtest/gtest.h>

#include "Text/kvText.h"

namespace {

// The default code page is windows-1252.
TEST(AnsiConversion, RoundTripsEveryMappedByteOfTheDefaultCodePage) {
    ASSERT_EQ(kv::AnsiCodePage(), 1252);
    for (int b = 1; b < 256; ++b) {
        std::string one(1, static_cast<char>(b));
        kv::WideString w = kv::AnsiToWide(one);
        ASSERT_EQ(w.size(), 1u) << b;
        if (w[0] == u'\uFFFD') continue;  // the five unassigned bytes of windows-1252
        EXPECT_EQ(kv::WideToAnsi(w), one) << b;
    }
}

TEST(AnsiConversion, MapsTheWindowsSpecificRangeAndSubstitutesTheUnmappable) {
    struct Case {
        std::u16string wide;
        std::string ansi;
    } cases[] = {
        {u"\u20AC", "\x80"},            // euro sign
        {u"\u201Chi\u201D", "\x93hi\x94"},
        {u"caf\u00E9", "caf\xE9"},
        {u"\u4E2D", "?"},               // not in the code page
        {u"a\U0001F600b", "a?b"},       // a surrogate pair is one character
        {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::WideToAnsi(c.wide), c.ansi);
    EXPECT_EQ(kv::AnsiToWide("\x80"), u"\u20AC");
}

TEST(AnsiConversion, SettingTheCodePageIsRefusedOnceConversionsRan) {
    (void)kv::AnsiToWide("x");
    EXPECT_FALSE(kv::SetAnsiCodePage(1250));
    EXPECT_EQ(kv::AnsiCodePage(), 1252);
    EXPECT_FALSE(kv::IsAnsiLeadByte(0x82));
}

TEST(Utf8Conversion, RoundTripsAndReplacesMalformedInput) {
    std::u16string w = u"\u00E9\u4E2D\U0001F600";
    EXPECT_EQ(kv::Utf8ToWide(kv::WideToUtf8(w)), w);
    EXPECT_EQ(kv::Utf8ToWide("a\xFF" "b"), u"a\uFFFDb");
    EXPECT_EQ(kv::AnsiToUtf8("caf\xE9"), "caf\xC3\xA9");
    EXPECT_EQ(kv::Utf8ToAnsi("\xE2\x82\xAC"), "\x80");
}

TEST(CaseInsensitiveComparison, FoldsLettersOfEachKind) {
    EXPECT_TRUE(kv::AsciiSameText("Index.HTM", "index.htm"));
    EXPECT_FALSE(kv::AsciiSameText("\xC9", "\xE9"));  // Ascii folds A-Z only
    EXPECT_TRUE(kv::AnsiSameText("\xC9t\xC9", "\xE9t\xE9"));
    EXPECT_FALSE(kv::AnsiSameText("abc", "abd"));
    EXPECT_TRUE(kv::WideSameText(u"\u00C9COLE", u"\u00E9cole"));
    EXPECT_TRUE(kv::AsciiStartsText("HTTP:", "http://x"));
    EXPECT_FALSE(kv::AsciiStartsText("http://x", "http:"));
}

TEST(HtmlEscape, WritesTheFourMarkupCharactersAsEntitiesAndKeepsTheRest) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"a & b", "a &amp; b"},
        {"&amp;", "&amp;amp;"},
        {"<script>\"x\"</script>", "&lt;script&gt;&quot;x&quot;&lt;/script&gt;"},
        {"it's", "it's"},
        {std::string("\0\xE4", 2), std::string("\0\xE4", 2)},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::HtmlEscape(c.in), c.out) << c.in;
}

}  // namespace
