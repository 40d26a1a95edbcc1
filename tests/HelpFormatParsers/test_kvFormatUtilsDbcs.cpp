// The string routines in a double-byte ANSI code page (Shift-JIS), where the second
// byte of a character may be "\" or "@". Each test runs in its own process under ctest.
#include <gtest/gtest.h>

#include "kvFormatUtils.h"

namespace {

// U+8868 in Shift-JIS: its second byte is 0x5C, the byte of "\".
const std::string kHyou = "\x95\x5C";

void UseShiftJis() {
    kv::SetAnsiCodePage(932);
    ASSERT_EQ(kv::AnsiCodePage(), 932);
}

TEST(DoubleByteStrings, CutTokenNeverMatchesInsideACharacter) {
    UseShiftJis();
    kv::AnsiString s = kHyou + "\\rest", head;
    kv::CutToken(s, "\\", head);
    EXPECT_EQ(head, kHyou);
    EXPECT_EQ(s, "rest");

    s = kHyou + kHyou;
    kv::CutToken(s, "\\", head);
    EXPECT_EQ(head, kHyou + kHyou);
    EXPECT_TRUE(s.empty());
}

TEST(DoubleByteStrings, FileNamePartsIgnoreBackslashTrailBytes) {
    UseShiftJis();
    const std::string path = "help\\" + kHyou + ".hlp";
    EXPECT_EQ(kv::ExtractFileNameAnySlash(std::string_view(path)), kHyou + ".hlp");
    EXPECT_EQ(kv::ExtractFilePathAnySlash(std::string_view(path)), "help\\");
    EXPECT_EQ(kv::ExtractFileNameAnySlash(std::string_view(kHyou)), kHyou);
    EXPECT_TRUE(kv::SameHelpFileName(std::string_view(path), std::string_view("other/" + kHyou + ".HLP")));
    EXPECT_EQ(kv::TMimeTypes::GetMimeType(u"\u8868.CSS"), "text/css");
}

}  // namespace
