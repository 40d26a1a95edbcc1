#include <gtest/gtest.h>

#include "Web/kvWebFields.h"

namespace {

using namespace kv::web;

TEST(HTTPDecode, DecodesEscapesAndKeepsBrokenOnesAsTheyAre) {
    struct Case {
        const char* in;
        bool plus;
        std::string out;
    } cases[] = {
        {"a%20b", true, "a b"},       {"a+b", true, "a b"},   {"a+b", false, "a+b"},
        {"%C3%a4", true, "\xC3\xA4"}, {"%", true, "%"},       {"%4", true, "%4"},
        {"%zz1", true, "%zz1"},       {"100%", true, "100%"}, {"%00x", true, std::string("\0x", 2)},
        {"%2541", true, "%41"},  // one pass only
    };
    for (const Case& c : cases) EXPECT_EQ(HTTPDecode(c.in, c.plus), c.out) << c.in;
}

TEST(HTTPEncode, EncodesAllButUnreservedBytesAndRoundTrips) {
    EXPECT_EQ(HTTPEncode("aZ09-._~"), "aZ09-._~");
    EXPECT_EQ(HTTPEncode("a b=c;d\r\n\"\xff"), "a%20b%3Dc%3Bd%0D%0A%22%FF");
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(HTTPDecode(HTTPEncode(all), false), all);
}

TEST(WebFields, QueryFieldsAreDecodedAndLookedUpWithoutCaseFirstOneWinning) {
    TWebFields f = ExtractQueryFields("cntTreeID=12&LFN=3&lfn=4&keywords=a+b%26c&about&&empty=&=v");
    ASSERT_EQ(f.Count(), 7);
    EXPECT_EQ(f.Values("cnttreeid"), "12");
    EXPECT_EQ(f.Values("lfn"), "3");
    EXPECT_EQ(f.IndexOfName("Lfn"), 1);
    EXPECT_EQ(f.Values("keywords"), "a b&c");
    EXPECT_EQ(f.IndexOfName("about"), 4);
    EXPECT_EQ(f.Values("about"), "");
    EXPECT_EQ(f.IndexOfName("empty"), 5);
    EXPECT_EQ(f.Names(6), "");
    EXPECT_EQ(f.ValueFromIndex(6), "v");
    EXPECT_EQ(f.IndexOfName("missing"), -1);
    EXPECT_EQ(f.Values("missing"), "");
    EXPECT_EQ(ExtractQueryFields("").Count(), 0);
}

TEST(WebFields, CookieFieldsAreTrimmedAndDecodedWithPlusKept) {
    TWebFields f = ExtractCookieFields(" KVADMIN=UserName%3Dann%2CToken%3D%22x+y%22 ;other=1;; flag");
    ASSERT_EQ(f.Count(), 3);
    EXPECT_EQ(f.Values("kvadmin"), "UserName=ann,Token=\"x+y\"");
    EXPECT_EQ(f.Values("other"), "1");
    EXPECT_EQ(f.IndexOfName("flag"), 2);
    f.SetValue("KVADMIN", "new");
    f.SetValue("added", "x");
    EXPECT_EQ(f.Values("kvadmin"), "new");
    EXPECT_EQ(f.Count(), 4);
}

}  // namespace
