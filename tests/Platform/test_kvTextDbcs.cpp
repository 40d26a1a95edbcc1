// The ANSI code page set to a double-byte one before the first conversion. Each test
// runs in its own process under ctest; all of them ask for the same code page.
#include <gtest/gtest.h>

#include "Text/kvText.h"

namespace {

void UseShiftJis() {
    kv::SetAnsiCodePage(932);
    ASSERT_EQ(kv::AnsiCodePage(), 932);
}

TEST(DoubleByteCodePage, ConvertsBothWaysAndKnowsLeadBytes) {
    UseShiftJis();
    const std::string nihon = "\x93\xFA\x96\x7B";  // "Japan" in Shift-JIS
    EXPECT_EQ(kv::AnsiToWide(nihon), u"\u65E5\u672C");
    EXPECT_EQ(kv::WideToAnsi(u"\u65E5\u672C"), nihon);
    EXPECT_TRUE(kv::IsAnsiLeadByte(0x93));
    EXPECT_FALSE(kv::IsAnsiLeadByte('A'));
}

TEST(DoubleByteCodePage, SubstitutesWhatItCannotHold) {
    UseShiftJis();
    EXPECT_EQ(kv::WideToAnsi(u"a\u0E01b"), "a?b");  // Thai is not in Shift-JIS
}

}  // namespace
