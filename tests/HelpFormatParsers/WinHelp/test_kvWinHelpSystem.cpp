/*
 * Checks how the WinHelp objects read a help file's internal files: the system records, fonts,
 * context hashes and maps, topic titles and phrase tables. Fixture encoders build the bytes of an
 * internal file, HelpOnDisk puts them into a help file with an open reader, and the object under
 * test is built from that reader or from the raw bytes. The table-driven tests name the running
 * case with SCOPED_TRACE, and those for failures use Message to compare error texts. The last test
 * runs the same objects over randomly damaged copies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fixtures/kvHlpBytes.h"
#include "fixtures/kvHlpEncoders.h"
#include "fixtures/kvHlpSystemWriter.h"
#include "WinHelp/kvWinHelpSystem.h"
#include "kvWinHelpTestReader.h"
#include "WinHelp/kvWinHelpWindows.h"

namespace {

using namespace std::string_literals;
using kvtest::HelpOnDisk;
using kvtest::hlp::InternalFile;
namespace hlp = kvtest::hlp;

// Encodes a |SYSTEM file from the given records. The magic keeps the fixture's default, so a test
// of a wrong magic has to call WriteSystem itself.
std::string System(const std::vector<hlp::SystemRecord>& records, std::uint16_t minor = 33, std::uint16_t flags = 0) {
    hlp::SystemHeader h;
    h.Minor = minor;
    h.Flags = flags;
    return hlp::WriteSystem(h, records);
}

// Runs f and returns the text of what it threw, or "<no error>" when it returned normally, so a
// missing error shows up as an ordinary text mismatch. An exception not derived from
// std::exception passes through and fails the test.
std::string Message(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

hlp::WindowDef Window(const std::string& name, bool isLong = false) {
    hlp::WindowDef w;
    w.Long = isLong;
    w.Flags = 0x0002;
    w.Name = name;
    return w;
}

// The record of type 0x0909 must be stepped over without disturbing the values already read.
// Version and flags come from the header, not from records.
TEST(SystemFile, KeepsTitleCopyrightContentsTopicVersionAndFlags) {
    HelpOnDisk help({{"|SYSTEM", System({hlp::TitleRecord("My Help"), hlp::CopyrightRecord("(c) Me"),
                                         hlp::ContentsRecord(0x8012), {0x0909, "ignored", {}}},
                                        21, 4)}});
    kv::THSystemFile& s = help.reader.GetSystemFile();
    EXPECT_EQ(s.Title(), "My Help");
    ASSERT_TRUE(s.Copyright().has_value());
    EXPECT_EQ(*s.Copyright(), "(c) Me");
    EXPECT_EQ(s.ContentsTopic(), 0x8012u);
    EXPECT_EQ(s.GetMinorVersion(), 21);
    EXPECT_EQ(s.GetFlags(), 4);
}

TEST(SystemFile, RecordsEdgeCases) {
    struct Case {
        const char* Name;
        // The third member of a record replaces the length written in its header: 200 for the
        // three bytes "cut" makes the record claim more data than the file has left.
        std::vector<hlp::SystemRecord> Records;
        const char* Title;
        bool HasCopyright;
        int Windows;
    };
    const std::vector<Case> cases = {
        {"no records", {}, "", false, 1},
        {"copyright missing", {hlp::TitleRecord("T")}, "T", false, 1},
        {"title without its NUL", {{1, "Title", {}}}, "Title", false, 1},
        {"type 0x0106 is a window", {{0x0106, hlp::WindowRecordBytes(Window("w1")), {}}}, "", false, 1},
        {"two short windows", {hlp::WindowRecord(Window("a")), hlp::WindowRecord(Window("b", true))}, "", false, 2},
        {"a last record past the end is dropped",
         {hlp::TitleRecord("Kept"), {2, "cut", std::uint16_t{200}}},
         "Kept",
         false,
         1},
        {"a record header cut short", {hlp::TitleRecord("Kept"), {2, "", {}}}, "Kept", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string data = System(c.Records);
        // The final record has no data, so the last two bytes belong to its header. Without them
        // the header is incomplete, and the parser must stop there and keep the title it has
        // already read.
        if (std::string(c.Name) == "a record header cut short") data.resize(data.size() - 2);
        HelpOnDisk help({{"|SYSTEM", data}});
        kv::THSystemFile& s = help.reader.GetSystemFile();
        EXPECT_EQ(s.Title(), c.Title);
        EXPECT_EQ(s.Copyright().has_value(), c.HasCopyright);
        EXPECT_EQ(s.WindowCount(), c.Windows);
    }
}

// A window's number is its position among the window records, and |CF followed by that number
// holds its macros.
TEST(SystemFile, NumbersWindowsAndAttachesTheirMacroFiles) {
    HelpOnDisk help({{"|SYSTEM", System({hlp::TitleRecord("Guide"), hlp::WindowRecord(Window("main")),
                                         hlp::WindowRecord(Window("Main")), hlp::WindowRecord(Window("second"))})},
                     {"|CF0", "Macro0()\0"s},
                     {"|CF1", "Macro1();\0"s},
                     {"|CF2", "Macro2()\0"s}});
    kv::THSystemFile& s = help.reader.GetSystemFile();
    ASSERT_EQ(s.WindowCount(), 3);
    EXPECT_EQ(s.GetWindow(0)->GetName(), "main");
    // Only the window named exactly "main" shows the help title.
    EXPECT_EQ(s.GetWindow(0)->GetCaption(), u"Guide");
    EXPECT_EQ(s.GetWindow(1)->GetCaption(), u"");
    EXPECT_EQ(s.GetWindow(2)->GetCaption(), u"");
    // The macro text ends in one semicolon whether or not it brings its own: "Macro1();" stays as
    // it is and "Macro2()" gains one.
    EXPECT_EQ(s.GetWindow(1)->GetButtonBarHTML(), "Macro1();");
    EXPECT_EQ(s.GetWindow(2)->GetButtonBarHTML(), "Macro2();");
    EXPECT_EQ(s.GetWindow(0)->GetButtonBarHTML(),
              "Macro0();CB(`btn_contents',`Contents',`Contents()');CB(`btn_search',`Index',`Search()');"
              "CB(`btn_find',`Find',`Find()');CB(`btn_back',`Back',`Back()');");
    EXPECT_THROW(s.GetWindow(3), kv::EListError);
    EXPECT_THROW(s.GetWindow(-1), kv::EListError);
    s.ReleaseWindows();
    EXPECT_EQ(s.WindowCount(), 0);
}

// Without window records, window 0 is a default one named "main". It still takes its macros from
// |CF0 and gets the standard buttons after them.
TEST(SystemFile, TheDefaultWindowReadsMacroFileZero) {
    HelpOnDisk help({{"|SYSTEM", System({hlp::TitleRecord("Guide")})}, {"|CF0", "Go()\0"s}});
    auto w = help.reader.GetSystemFile().GetWindow(0);
    EXPECT_EQ(w->GetName(), "main");
    EXPECT_EQ(w->GetCaption(), u"");  // the default window gets no caption fallback
    EXPECT_EQ(w->GetButtonBarHTML().rfind("Go();CB(`btn_contents'", 0), 0u);
}

// With fewer than two bytes the file fails as if its magic were wrong. Once the bytes 6C 03 are
// there, a header that stops after the minor version is reported as data that ends too early. A
// window record of 100 bytes has an error of its own.
TEST(SystemFile, Failures) {
    struct Case {
        const char* Name;
        std::string Data;
        const char* Message;
    };
    hlp::SystemHeader wrong;
    wrong.Magic = 0x036D;
    const std::vector<Case> cases = {
        {"wrong magic", hlp::WriteSystem(wrong, {}), "Error: Internal error 0049!"},
        {"empty", "", "Error: Internal error 0049!"},
        {"one byte", "\x6C", "Error: Internal error 0049!"},
        {"window of 100 bytes", System({{6, std::string(100, '\0'), {}}}), "Error: Internal error 0048!"},
        {"header cut short", "\x6C\x03\x21\x00"s, "Error: The help file is damaged: its data ends too early."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        HelpOnDisk help({{"|SYSTEM", c.Data}});
        EXPECT_EQ(Message([&] { help.reader.GetSystemFile(); }), c.Message);
    }
}

// A descriptor names its face by index, so the order of the fonts is independent of that of the
// names: font 1 uses name 2 and font 2 uses name 1.
TEST(Fonts, ReadsFaceNamesAndDescriptorsInFileOrder) {
    hlp::FontDescriptor plain;
    hlp::FontDescriptor styled;
    // The value is 0x4B in all; Attributes() reports 0x0B.
    styled.Attributes = 0x01 | 0x02 | 0x08 | 0x40;  // bit 6 is not an attribute
    // 24 half points are 12 points, and the size value is 3 less, 9. The 8 half points of the
    // third font give 4 points and the value 1.
    styled.HalfPoints = 24;
    styled.Family = 3;
    styled.FaceIndex = 2;
    styled.Foreground[0] = 0x10;
    styled.Foreground[1] = 0x20;
    styled.Foreground[2] = 0x30;
    hlp::FontDescriptor underlined;
    underlined.Attributes = 0x04;
    underlined.HalfPoints = 8;
    underlined.FaceIndex = 1;
    // A face name that fills its whole entry has no NUL.
    HelpOnDisk help({{"|FONT", hlp::WriteFont({"Arial", "Courier New", "Symbol-Face-Name-20"}, {plain, styled, underlined})},
                     {"|SYSTEM", System({})}});
    kv::THlpFontFile fonts(help.reader);
    ASSERT_EQ(fonts.FontCount(), 3);
    EXPECT_EQ(fonts.FaceNames(), (std::vector<std::string>{"Arial", "Courier New", "Symbol-Face-Name-20"}));
    const kv::THlpFont& a = fonts.FontAt(0);
    EXPECT_EQ(a.FaceName(), "Arial");
    EXPECT_EQ(a.FontSizeValue(), 7);
    EXPECT_FALSE(a.IsBold() || a.IsItalic() || a.IsStrikeOut() || a.IsUnderline());
    const kv::THlpFont& b = fonts.FontAt(1);
    EXPECT_EQ(b.FaceName(), "Symbol-Face-Name-20");
    EXPECT_TRUE(b.IsBold());
    EXPECT_TRUE(b.IsItalic());
    EXPECT_TRUE(b.IsStrikeOut());
    EXPECT_FALSE(b.IsUnderline());
    EXPECT_EQ(b.Attributes(), 0x0B);
    EXPECT_EQ(b.FontSizeValue(), 9);
    EXPECT_EQ(b.Family(), 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.FontColorBytes()), 3), "\x10\x20\x30");
    EXPECT_TRUE(fonts.FontAt(2).IsUnderline());
    EXPECT_EQ(fonts.FontAt(2).FontSizeValue(), 1);
    EXPECT_THROW(fonts.FontAt(3), kv::EListError);
    EXPECT_THROW(fonts.FontAt(-1), kv::EListError);
}

TEST(Fonts, AbsentNewerOrDamagedTables) {
    HelpOnDisk none({{"|SYSTEM", System({})}});
    EXPECT_EQ(kv::THlpFontFile(none.reader).FontCount(), 0);

    hlp::FontDescriptor f;
    struct Case {
        const char* Name;
        std::string Data;
        const char* Message;
    };
    hlp::FontOptions newer;
    newer.FaceOffset = 12;
    hlp::FontOptions newest;
    newest.FaceOffset = 16;
    // With one name the sole valid index is 0. Index 1 is caught while the table is being built,
    // not when the font is asked for.
    hlp::FontDescriptor outside;
    outside.FaceIndex = 1;
    // The cut at 8 + 20 + 5 keeps the header and the one name entry and ends inside the
    // descriptor, which takes 11 bytes.
    const std::vector<Case> cases = {
        {"header of 12 bytes", hlp::WriteFont({"Arial"}, {f}, newer), "Continue Process ..."},
        {"header of 16 bytes", hlp::WriteFont({"Arial"}, {f}, newest), "Continue Process ..."},
        {"face index outside the names", hlp::WriteFont({"Arial"}, {outside}), "List index out of bounds (1)"},
        {"descriptors cut short", hlp::WriteFont({"Arial"}, {f}).substr(0, 8 + 20 + 5),
         "Error: The help file is damaged: its data ends too early."},
        {"header cut short", "\x01\x00\x01"s, "Error: The help file is damaged: its data ends too early."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Message([&] { kv::THlpFontFile fonts(c.Data); }), c.Message);
    }
}

// Each field starts at a value other than the one it is reset to, so a field left untouched fails
// the test.
TEST(Fonts, TheCurrentFontResets) {
    kv::TkvFontSelection s;
    kv::THlpFont font("Arial", std::string(11, '\0'));
    s.Font = &font;
    s.Index = 4;
    s.Changed = false;
    kv::ResetCurrentFont(s);
    EXPECT_EQ(s.Font, nullptr);
    EXPECT_EQ(s.Index, -1);
    EXPECT_TRUE(s.Changed);
}

// The hash multiplies by 43 and adds the weight of the next character. With a = 17 and b = 18,
// "ab" gives 17 * 43 + 18 = 749. Upper and lower case weigh the same, a space adds no step, and a
// NUL ends the name.
TEST(ContextHash, WeighsCharactersAsHelpCompilersDo) {
    EXPECT_EQ(kv::ContextHash("ab"), 749u);
    EXPECT_EQ(kv::ContextHash("AB"), 749u);
    EXPECT_EQ(kv::ContextHash("a b"), 749u);
    EXPECT_EQ(kv::ContextHash("ab\0cd"s), 749u);
    EXPECT_EQ(kv::ContextHash(""), 0u);
    // Hashes that a help compiler wrote for the ids of its topics.
    EXPECT_EQ(kv::ContextHash("t00000000"), 0x4EF9C604u);
    // The digit 1 weighs 1 and the digit 0 weighs 10, so this hash is 9 below the previous one
    // although the name sorts after it.
    EXPECT_EQ(kv::ContextHash("t00000001"), 0x4EF9C5FBu);
    EXPECT_EQ(kv::ContextHash("Top"), 0x10959u);
    for (const char* name : {"intro", "Topic_1.2", "x!y", "a[b]c", "a\\b^c", "caf\xB4", "ZZZ-9", "\xE9t\xE9"})
        EXPECT_EQ(kv::ContextHash(name), hlp::HashContext(name)) << name;
}

// With pages of 256 bytes, 40 entries of 8 bytes already need more than one leaf and 700 need more
// than twenty, so the search has to descend through index pages. Counts 0 and 1 cover the smallest
// trees.
TEST(Contexts, FindsTheTopicOfEveryContextInTreesOfSeveralLevels) {
    for (int count : {0, 1, 40, 700}) {
        SCOPED_TRACE(count);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
        for (int i = 0; i < count; ++i) entries.push_back({hlp::HashContext("ctx_" + std::to_string(i)), 0x1000u + i});
        std::sort(entries.begin(), entries.end());
        hlp::BTreeOptions o;
        o.PageSize = 256;
        HelpOnDisk help({{"|CONTEXT", hlp::WriteContext(entries, o)}});
        std::string data;
        help.reader.ReadHelpInternalFile("|CONTEXT", data);
        kv::THlpContextFile contexts(data);
        for (int i = 0; i < count; i += 7)
            EXPECT_EQ(contexts.FindContext(kv::ContextHash("ctx_" + std::to_string(i))), 0x1000 + i);
        EXPECT_EQ(contexts.FindContext(kv::ContextHash("missing")), -1);
    }
    // An absent |CONTEXT finds nothing.
    EXPECT_EQ(kv::THlpContextFile("").FindContext(749), -1);
}

// Of two entries with the same map number the first wins, so 10 gives 0x20 and not 0x40. Negative
// numbers are valid keys.
TEST(ContextMap, FindsMapNumbersAndChecksItsCount) {
    const auto map = hlp::WriteCtxoMap({{10, 0x20}, {-5, 0x30}, {10, 0x40}});
    kv::THelpMAPFile file(map);
    EXPECT_EQ(file.FindMapEntry(10), 0x20);
    EXPECT_EQ(file.FindMapEntry(-5), 0x30);
    EXPECT_EQ(file.FindMapEntry(11), -1);
    EXPECT_EQ(file.MapEntryCount(), 3);

    EXPECT_EQ(kv::THelpMAPFile("").MapEntryCount(), 0);
    EXPECT_EQ(kv::THelpMAPFile("").FindMapEntry(0), -1);
    // A count beyond the data: entries outside it are not read, the count fails.
    kv::THelpMAPFile tooMany(hlp::WriteCtxoMap({{1, 2}, {3, 4}}, std::int16_t{500}));
    EXPECT_EQ(tooMany.FindMapEntry(3), 4);
    EXPECT_EQ(tooMany.FindMapEntry(7), -1);
    EXPECT_THROW(tooMany.MapEntryCount(), kv::EAssertionFailed);
    // A count of -1 means that no entry is looked at: even the number 1, which is in the data, is
    // not found.
    kv::THelpMAPFile negative(hlp::WriteCtxoMap({{1, 2}}, std::int16_t{-1}));
    EXPECT_EQ(negative.FindMapEntry(1), -1);
    EXPECT_THROW(negative.MapEntryCount(), kv::EAssertionFailed);
}

// A title covers the offsets from its own entry up to the next one: 12 to 2999 belong to "First".
// Offsets compare as unsigned numbers; as signed ones 0x80000000 would lie below 12, and "High"
// would win for small offsets too.
TEST(TopicTitles, TheLastEntryNotAboveTheOffset) {
    HelpOnDisk help({{"|SYSTEM", System({hlp::TitleRecord("Help")})},
                     {"|TTLBTREE", hlp::WriteTitles({{12, "First"}, {3000, "Second"}, {0x80000000u, "High"}})}});
    std::string data;
    help.reader.ReadHelpInternalFile("|TTLBTREE", data);
    kv::THelpTLBFile titles(help.reader, data);
    struct Case {
        std::uint32_t Offset;
        // Adds the title of the help file in brackets, even where no entry covers the offset,
        // which leaves " (Help)".
        bool WithHelpTitle;
        const char* Title;
    };
    for (const Case& c : std::vector<Case>{{0, false, ""},
                                           {11, false, ""},
                                           {12, false, "First"},
                                           {2999, false, "First"},
                                           {3000, false, "Second"},
                                           {0x7FFFFFFF, false, "Second"},
                                           {0x80000000u, false, "High"},
                                           {0xFFFFFFFFu, false, "High"},
                                           {12, true, "First (Help)"},
                                           {5, true, " (Help)"}}) {
        kv::AnsiString title = "stale";
        titles.TopicTitle(c.Offset, c.WithHelpTitle, title);
        EXPECT_EQ(title, c.Title) << c.Offset;
    }
}

TEST(TopicTitles, EntriesOutOfOrderAndManyPages) {
    HelpOnDisk help({{"|SYSTEM", System({})}});
    // Out of order: the last entry in file order that is not above the offset wins.
    kv::THelpTLBFile unordered(help.reader, hlp::WriteTitles({{100, "A"}, {50, "B"}, {70, "C"}}));
    kv::AnsiString title;
    // For 80, both B at 50 and C at 70 qualify, and C stands later. For 60 just B does. For 100
    // all three do, and C beats A although A's offset matches exactly.
    unordered.TopicTitle(80, false, title);
    EXPECT_EQ(title, "C");
    unordered.TopicTitle(60, false, title);
    EXPECT_EQ(title, "B");
    unordered.TopicTitle(100, false, title);
    EXPECT_EQ(title, "C");

    std::vector<std::pair<std::uint32_t, std::string>> many;
    for (std::uint32_t i = 0; i < 2000; ++i) many.push_back({i * 16, "Topic " + std::to_string(i)});
    hlp::BTreeOptions o;
    o.PageSize = 512;
    kv::THelpTLBFile paged(help.reader, hlp::WriteTitles(many, o));
    EXPECT_GT(paged.LeafPageCount(), 10);
    for (std::uint32_t i = 0; i < 2000; i += 111) {
        paged.TopicTitle(i * 16 + 3, false, title);
        EXPECT_EQ(title, "Topic " + std::to_string(i));
    }
}

const std::vector<std::string> kPhrases = {"the ", "Help", "a", "phrase that repeats phrase that repeats", "x",
                                           std::string(300, 'z'), "end"};

// The phrases of a table, read back one by one.
std::vector<std::string> ReadPhrases(const kv::THlpPhrases& table) {
    std::vector<std::string> out;
    for (std::int32_t i = 0; i < table.Count(); ++i) {
        // A length left at -1 would become a huge size below and make the string constructor
        // throw, so a GetPhrase that does not set it cannot pass unnoticed.
        std::int32_t length = -1;
        const char* p = table.GetPhrase(i, length);
        out.emplace_back(p, static_cast<std::size_t>(length));
    }
    return out;
}

TEST(Phrases, EveryFormRoundTrips) {
    struct Case {
        const char* Name;
        std::vector<InternalFile> Files;
    };
    std::vector<Case> cases = {
        {"plain", {{"|Phrases", hlp::WritePhrases(kPhrases, hlp::PhrasesForm::Plain)}}},
        {"packed", {{"|Phrases", hlp::WritePhrases(kPhrases, hlp::PhrasesForm::Packed)}}},
        {"packed 0x0800", {{"|Phrases", hlp::WritePhrases(kPhrases, hlp::PhrasesForm::Packed0800)}}},
        {"packed 0x0800 long", {{"|Phrases", hlp::WritePhrases(kPhrases, hlp::PhrasesForm::Packed0800Long)}}},
    };
    // The bit count sets how a length less one is split into steps of 2^bits and a remainder. For
    // the 300-byte phrase, 0 bits mean 299 steps of one, and 5 bits mean 9 steps of 32 and a
    // remainder of 11.
    for (unsigned bits = 0; bits <= 5; ++bits)
        for (bool pack : {false, true}) {
            auto files = hlp::WritePhraseIndex(kPhrases, bits, pack);
            cases.push_back({pack ? "index, packed image" : "index, plain image",
                             {{"|PhrIndex", files.Index}, {"|PhrImage", files.Image}}});
        }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        HelpOnDisk help(c.Files);
        kv::THlpPhrases table(help.reader);
        EXPECT_EQ(ReadPhrases(table), kPhrases);
        std::int32_t length = 0;
        EXPECT_EQ(Message([&] { table.GetPhrase(table.Count(), length); }), "Error: Internal error 0052!");
        EXPECT_EQ(Message([&] { table.GetPhrase(-1, length); }), "Error: Internal error 0052!");
    }
}

TEST(Phrases, ABitStreamOfTwoLengthBits) {
    // Bits 0, 1, 1: no 4-step, then +1 and +2: a phrase of 4 bytes.
    hlp::ByteWriter index;
    // The second number is the phrase count, and the two fours are the image's unpacked and packed
    // sizes, equal for a plain image. 0x0012 carries the 2 length bits in its low four bits. The
    // stream 0b110 is read from its lowest bit, 0 then 1 then 1, and the length is 1 + 0 * 4 + 1 +
    // 2 = 4.
    index.U32(1).U32(1).U32(0).U32(4).U32(4).U32(0).U16(0x0012).U16(0).U32(0b110);
    HelpOnDisk help({{"|PhrIndex", index.Take()}, {"|PhrImage", "abcd"}});
    kv::THlpPhrases table(help.reader);
    EXPECT_EQ(ReadPhrases(table), std::vector<std::string>{"abcd"});
}

TEST(Phrases, Failures) {
    auto index = hlp::WritePhraseIndex(kPhrases, 3, true);
    struct Case {
        const char* Name;
        std::vector<InternalFile> Files;
        const char* Message;
    };
    std::string bigCount = index.Index;
    bigCount.replace(4, 4, hlp::LE32(0x7FFFFFFF));
    std::string wild = hlp::WritePhrases({"ab", "cd"}, hlp::PhrasesForm::Packed);
    wild.replace(8, 2, hlp::LE16(0xFFF0));  // the first phrase starts far outside
    // The index states the size of its image, so one extra byte is enough to fail. The index cut
    // to 32 bytes keeps its 28-byte header and 4 bytes of bits, but with 3 length bits the
    // 300-byte phrase alone takes 37 steps.
    const std::vector<Case> cases = {
        {"no tables", {{"|SYSTEM", "x"}}, "Error: Internal error 0051!"},
        {"index without image", {{"|PhrIndex", index.Index}}, "Error: Internal error 0051!"},
        {"image of another size", {{"|PhrIndex", index.Index}, {"|PhrImage", index.Image + "x"}}, "Error: Internal error 0050!"},
        {"more phrases than bits", {{"|PhrIndex", bigCount}, {"|PhrImage", index.Image}},
         "Error: The help file is damaged: its phrase index counts more phrases than it holds."},
        {"bit stream cut short", {{"|PhrIndex", index.Index.substr(0, 32)}, {"|PhrImage", index.Image}},
         "Error: The help file is damaged: its data ends too early."},
        {"phrases header cut short", {{"|Phrases", "\x02\x00\x00"s}}, "Error: The help file is damaged: its data ends too early."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        HelpOnDisk help(c.Files);
        EXPECT_EQ(Message([&] { kv::THlpPhrases table(help.reader); }), c.Message);
    }
    // A bad start offset does not stop the table from loading. The error comes when phrase 0 is
    // asked for, while phrase 1, whose own offsets are intact, still reads.
    HelpOnDisk help({{"|Phrases", wild}});
    kv::THlpPhrases table(help.reader);
    std::int32_t length = 0;
    EXPECT_EQ(table.Phrase(1), "cd");
    EXPECT_EQ(Message([&] { table.GetPhrase(0, length); }),
              "Error: The help file is damaged: a phrase lies outside the phrase text.");
}

// Every object of this unit over damaged copies of its internal file: an answer or a
// clean exception, never a crash, a hang or a read out of bounds.
TEST(SystemFiles, DamagedCopies) {
    hlp::FontDescriptor f;
    f.FaceIndex = 1;
    std::vector<std::pair<std::uint32_t, std::string>> titles;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> contexts;
    for (std::uint32_t i = 0; i < 60; ++i) {
        titles.push_back({i * 40, "title " + std::to_string(i)});
        contexts.push_back({hlp::HashContext("c" + std::to_string(i)), i});
    }
    hlp::BTreeOptions small;
    small.PageSize = 128;
    auto index = hlp::WritePhraseIndex(kPhrases, 4, true);
    hlp::WindowDef w = Window("main", true);
    w.Flags = 0xFFFF;
    w.Caption = "Caption";
    const std::vector<InternalFile> originals = {
        {"|SYSTEM", System({hlp::TitleRecord("T"), hlp::WindowRecord(w), hlp::WindowRecord(Window("x")),
                            hlp::CopyrightRecord("C"), hlp::ContentsRecord(7)})},
        {"|FONT", hlp::WriteFont({"Arial", "Times"}, {f, f})},
        {"|CONTEXT", hlp::WriteContext(contexts, small)},
        {"|CTXOMAP", hlp::WriteCtxoMap({{1, 2}, {3, 4}})},
        {"|TTLBTREE", hlp::WriteTitles(titles, small)},
        {"|Phrases", hlp::WritePhrases(kPhrases, hlp::PhrasesForm::Packed)},
        {"|PhrIndex", index.Index},
        {"|PhrImage", index.Image},
        {"|CF0", "macro\0"s},
    };
    // The fixed seed gives the same damage on each run, so a failing round can be repeated.
    std::mt19937 random(1313);
    for (int round = 0; round < 300; ++round) {
        std::vector<InternalFile> files = originals;
        InternalFile& victim = files[random() % files.size()];
        if (random() % 3 == 0 && !victim.Data.empty()) {
            victim.Data.resize(random() % victim.Data.size());
        } else {
            for (int flips = 1 + static_cast<int>(random() % 4); flips > 0 && !victim.Data.empty(); --flips)
                victim.Data[random() % victim.Data.size()] = static_cast<char>(random());
        }
        // Position 6 is |PhrIndex. victim refers into the vector, and erasing moves the elements
        // behind this one, so the damage is done first.
        if (round % 2) files.erase(files.begin() + 6);  // |PhrIndex too, not only |Phrases
        HelpOnDisk help(files);
        // Each object gets its own attempt, so an error in one does not keep the rest from
        // running.
        auto attempt = [](const std::function<void()>& f) {
            try {
                f();
            } catch (const std::exception&) {
            }
        };
        attempt([&] {
            kv::THSystemFile& s = help.reader.GetSystemFile();
            for (const auto& window : s.Windows()) {
                window->GetButtonBarHTML();
                window->GetCaption();
                window->GetName();
                window->GetMainColor();
            }
        });
        attempt([&] {
            kv::THlpFontFile fonts(help.reader);
            for (std::int32_t i = 0; i < fonts.FontCount(); ++i) fonts.FontAt(i).FaceName();
        });
        attempt([&] {
            std::string data;
            help.reader.ReadHelpInternalFile("|CONTEXT", data);
            kv::THlpContextFile(data).FindContext(12345);
        });
        attempt([&] {
            std::string data;
            help.reader.ReadHelpInternalFile("|CTXOMAP", data);
            kv::THelpMAPFile map(data);
            map.FindMapEntry(3);
            map.MapEntryCount();
        });
        attempt([&] {
            std::string data;
            help.reader.ReadHelpInternalFile("|TTLBTREE", data);
            kv::THelpTLBFile t(help.reader, data);
            kv::AnsiString title;
            t.TopicTitle(400, true, title);
        });
        attempt([&] {
            kv::THlpPhrases table(help.reader);
            // A damaged count may be large; the limit of 50 bounds the time a round takes.
            for (std::int32_t i = 0; i < std::min(table.Count(), 50); ++i) table.Phrase(i);
        });
    }
}

}  // namespace
