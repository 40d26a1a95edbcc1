#include <gtest/gtest.h>

#include <string>

#include "Sys/kvFileStream.h"
#include "fixtures/kvTempDir.h"

namespace {

using kv::TFileStream;
using kv::TSeekOrigin;

TEST(FileStream, ReadsFromThePositionThatSeekSets) {
    kvtest::TempDir dir;
    auto file = dir.Write("data.bin", "0123456789");
    TFileStream s(file, kv::fmOpenRead | kv::fmShareDenyWrite);
    EXPECT_EQ(s.Size(), 10);
    EXPECT_EQ(s.Mode(), kv::fmOpenRead | kv::fmShareDenyWrite);

    struct Case {
        std::int64_t offset;
        TSeekOrigin origin;
        std::int64_t position;
        std::string read3;
    };
    const Case cases[] = {
        {2, TSeekOrigin::soBeginning, 2, "234"},
        {1, TSeekOrigin::soCurrent, 6, "678"},  // after the read above the position is 5
        {-4, TSeekOrigin::soEnd, 6, "678"},
        {-1, TSeekOrigin::soEnd, 9, "9"},        // short read at the end
        {20, TSeekOrigin::soBeginning, 20, ""},  // beyond the end: nothing to read
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s.Seek(c.offset, c.origin), c.position);
        char buf[3] = {};
        std::size_t n = s.Read(buf, 3);
        EXPECT_EQ(std::string(buf, n), c.read3) << c.offset;
        EXPECT_EQ(s.Position(), c.position + static_cast<std::int64_t>(n));
    }
}

TEST(FileStream, RefusesBadPositionsShortExactReadsAndFilesItCannotOpen) {
    kvtest::TempDir dir;
    auto file = dir.Write("data.bin", "abc");
    TFileStream s(file, kv::fmOpenRead);
    EXPECT_THROW(s.Seek(-1), kv::EStreamError);
    EXPECT_THROW(s.Seek(INT64_MAX, TSeekOrigin::soEnd), kv::EStreamError);
    EXPECT_EQ(s.Position(), 0);

    char buf[4];
    s.Seek(1);
    try {
        s.ReadBuffer(buf, 3);
        FAIL() << "no exception";
    } catch (const kv::EStreamError& e) {
        EXPECT_STREQ(e.ClassName(), "EReadError");
    }
    s.Seek(0);
    s.ReadBuffer(buf, 3);
    EXPECT_EQ(std::string(buf, 3), "abc");

    for (const auto& name : {dir.path() / "missing.bin", dir.path()}) {
        try {
            TFileStream bad(name, kv::fmOpenRead);
            FAIL() << name;
        } catch (const kv::EFOpenError& e) {
            EXPECT_STREQ(e.ClassName(), "EFOpenError");
            EXPECT_NE(e.Message().find(name.string()), std::string::npos) << e.Message();
        }
    }
    EXPECT_THROW(TFileStream(file, 0x0002), kv::EFOpenError);  // read/write access
}

TEST(FileStream, StreamsOnOneFileKeepPositionsOfTheirOwn) {
    kvtest::TempDir dir;
    auto file = dir.Write("data.bin", "abcdef");
    TFileStream a(file, kv::fmOpenRead), b(file, kv::fmOpenRead);
    a.Seek(4);
    char x[2], y[2];
    b.ReadBuffer(y, 2);
    a.ReadBuffer(x, 2);
    EXPECT_EQ(std::string(x, 2), "ef");
    EXPECT_EQ(std::string(y, 2), "ab");
}

}  // namespace
