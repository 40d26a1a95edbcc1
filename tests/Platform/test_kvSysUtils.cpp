#include <gtest/gtest.h>

#include "Sys/kvPaths.h"
#include "Sys/kvSysUtils.h"

namespace {

TEST(Exceptions, CarryTheirMessageAndClassName) {
    try {
        KV_ASSERT(1 + 1 == 3, "Block count out of range");
        FAIL() << "no exception";
    } catch (const kv::Exception& e) {
        EXPECT_STREQ(e.ClassName(), "EAssertionFailed");
        EXPECT_EQ(e.Message().rfind("Block count out of range (test_kvSysUtils.cpp, line ", 0), 0u) << e.Message();
    }
    kv::EReadError read("short read");
    const kv::EStreamError& asStream = read;
    EXPECT_STREQ(asStream.ClassName(), "EReadError");
    EXPECT_STREQ(asStream.what(), "short read");
}

TEST(Format, FormatsLikePrintfOfAnyLength) {
    EXPECT_EQ(kv::Format("%s-%d", "a", 7), "a-7");
    EXPECT_EQ(kv::Format("%s", std::string(5000, 'x').c_str()).size(), 5000u);
    EXPECT_EQ(kv::Format("%s", ""), "");
}

TEST(NativePath, TurnsBackslashesIntoSlashesAndKeepsNonAsciiNames) {
    EXPECT_EQ(kv::NativePath(u"help\\sub\\caf\u00E9.chm").string(), "help/sub/caf\xC3\xA9.chm");
}

}  // namespace

namespace {

TEST(StrToIntDef, ReadsDecimalAndHexadecimalNumbersAndFallsBackOnAnythingElse) {
    struct Case {
        const char* text;
        std::int32_t expected;
    } cases[] = {
        {"0", 0},           {"12", 12},          {"-1", -1},         {"+7", 7},           {"  3", 3},
        {"$1F", 31},        {"0x10", 16},        {"x10", 16},        {"-$10", -16},       {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN}, {"$FFFFFFFF", -1},
        // Each of these gives the default.
        {"", -99},          {"abc", -99},        {"12abc", -99},     {"3 ", -99},         {"-", -99},
        {"$", -99},         {"0x", -99},         {"2147483648", -99}, {"-2147483649", -99}, {"$100000000", -99},
        {"99999999999999999999", -99}, {"1.5", -99},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::StrToIntDef(c.text, -99), c.expected) << '"' << c.text << '"';
}

}  // namespace
