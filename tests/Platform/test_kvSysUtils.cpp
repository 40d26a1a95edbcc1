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
