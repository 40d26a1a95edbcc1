#include <gtest/gtest.h>

#include "Sys/kvByteStream.h"

namespace {

TEST(ByteStream, WritesAndReadsLittleEndianNumbersAndBytes) {
    kv::TByteWriter w;
    w.WriteU32(0x44330000);
    w.WriteI32(-2);
    w.WriteBytes("ab\0c", 4);
    w.WriteBytes(nullptr, 0);
    EXPECT_EQ(w.Bytes(), std::string("\x00\x00\x33\x44\xFE\xFF\xFF\xFF" "ab\0c", 12));

    const std::string bytes = w.Take();
    EXPECT_EQ(w.Size(), 0u);
    kv::TByteReader r(bytes);
    EXPECT_EQ(r.ReadU32(), 0x44330000u);
    EXPECT_EQ(r.ReadI32(), -2);
    char two[2];
    r.ReadBytes(two, 2);
    EXPECT_EQ(std::string(two, 2), "ab");
    EXPECT_EQ(r.ReadBytes(2), std::string_view("\0c", 2));
    EXPECT_TRUE(r.AtEnd());
    EXPECT_EQ(r.ReadBytes(0), std::string_view());
}

TEST(ByteStream, AShortReadRaisesAndMovesNothing) {
    const std::string bytes("\x01\x02\x03", 3);
    kv::TByteReader r(bytes);
    EXPECT_THROW(r.ReadU32(), kv::EReadError);
    EXPECT_EQ(r.Position(), 0u);
    EXPECT_THROW(r.ReadBytes(4), kv::EReadError);
    EXPECT_THROW(r.ReadBytes(static_cast<std::size_t>(-1)), kv::EReadError);
    EXPECT_EQ(r.ReadBytes(3), bytes);
    char c;
    EXPECT_THROW(r.ReadBytes(&c, 1), kv::EReadError);
    EXPECT_EQ(r.Remaining(), 0u);
}

}  // namespace
