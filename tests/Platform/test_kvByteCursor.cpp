#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Sys/kvByteCursor.h"

namespace {

struct TTestPolicy {
    [[noreturn]] static void OutOfData(const char* What) { throw std::out_of_range(What); }
};
using TCursor = kv::TByteCursor<TTestPolicy>;

TEST(ByteCursor, ReadsLittleEndianNumbersOfEveryWidth) {
    const std::string bytes("\x01\x02\x03\x04\x05\x06\x07\x08\xFF\xFE\xFD\xFC\xFB", 13);
    TCursor c(bytes);
    EXPECT_EQ(c.ReadU64(), 0x0807060504030201ull);
    EXPECT_EQ(c.PeekU8(), 0xFFu);
    EXPECT_EQ(c.ReadI16(), static_cast<std::int16_t>(0xFEFF));
    EXPECT_EQ(c.ReadU16(), 0xFCFDu);
    EXPECT_EQ(c.ReadU8(), 0xFBu);
    EXPECT_TRUE(c.AtEnd());
}

TEST(ByteCursor, EncodedNumbers) {
    struct TCase {
        std::string bytes;
        std::uint32_t value;
        std::size_t length;
    };
    const TCase cases[] = {
        {std::string("\x00", 1), 0, 1},
        {"\x7F", 0x7F, 1},
        {std::string("\x81\x00", 2), 0x80, 2},
        {"\x82\x80\x01", (2u << 14) | 1, 3},
        {"\x8F\xFF\xFF\xFF\x7F", 0xFFFFFFFFu, 5},
    };
    for (const TCase& t : cases) {
        const std::string data = t.bytes + "tail";  // the cursor views it: keep it alive
        TCursor c(data);
        EXPECT_EQ(c.ReadEncInt(), t.value) << t.length;
        EXPECT_EQ(c.Position(), t.length);
    }
    // Longer than five bytes, or cut off before its last byte.
    for (const char* bad : {"\x80\x80\x80\x80\x80\x01", "\x80\x80"}) {
        TCursor c(bad);
        EXPECT_THROW(c.ReadEncInt(), std::out_of_range) << bad;
        EXPECT_EQ(c.Position(), 0u);
    }
}

TEST(ByteCursor, BoundedStrings) {
    const std::string bytes("ab\0cdefg", 8);
    TCursor c(bytes);
    EXPECT_EQ(c.ReadCString(10), "ab");
    EXPECT_EQ(c.Position(), 3u);
    EXPECT_EQ(c.ReadCString(3), "cde");  // no NUL within the bound: the bound's bytes
    EXPECT_THROW(c.ReadCString(10), std::out_of_range);  // runs past the data
    EXPECT_EQ(c.Position(), 6u);
    EXPECT_EQ(c.ReadCString(2), "fg");
}

TEST(ByteCursor, OutOfDataRaisesAndMovesNothing) {
    const std::string bytes("\x01\x02\x03", 3);
    TCursor c(bytes, 1);
    EXPECT_THROW(c.ReadU32(), std::out_of_range);
    EXPECT_THROW(c.Skip(3), std::out_of_range);
    EXPECT_THROW(c.ReadBytes(static_cast<std::size_t>(-1)), std::out_of_range);
    EXPECT_THROW(c.Seek(4), std::out_of_range);
    EXPECT_THROW(TCursor(bytes, 4), std::out_of_range);
    EXPECT_EQ(c.Position(), 1u);
    c.Seek(3);
    EXPECT_THROW(c.PeekU8(), std::out_of_range);
}

}  // namespace
