#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fixtures/kvHlpSystemWriter.h"
#include "WinHelp/kvWinHelpWindows.h"

namespace {

using namespace std::string_literals;
namespace hlp = kvtest::hlp;
using kv::TkvWinHelpWindowInfo;

const std::string kMainButtons =
    "CB(`btn_contents',`Contents',`Contents()');CB(`btn_search',`Index',`Search()');"
    "CB(`btn_find',`Find',`Find()');CB(`btn_back',`Back',`Back()');";

kv::ComPtr<TkvWinHelpWindowInfo> Make(const hlp::WindowDef& def, const std::string& macros = {}) {
    auto w = kv::MakeCom<TkvWinHelpWindowInfo>(hlp::WindowRecordBytes(def));
    if (!macros.empty()) w->AttachConfigFile(std::make_unique<kv::TConfigFile>(macros));
    return w;
}

TEST(Window, TheDefaultWindow) {
    auto w = kv::MakeCom<TkvWinHelpWindowInfo>();
    EXPECT_EQ(w->Layout(), TkvWinHelpWindowInfo::TLayout::Long);
    EXPECT_EQ(w->GetLeft(), 200);
    EXPECT_EQ(w->GetTop(), 200);
    EXPECT_EQ(w->GetWidth(), 600);
    EXPECT_EQ(w->GetHeight(), 700);
    EXPECT_EQ(w->GetName(), "main");
    EXPECT_EQ(w->GetCaption(), u"");
    EXPECT_EQ(w->GetMainColor(), 0xFFFFFF);
    EXPECT_EQ(w->GetNonScrollingColor(), 0xFFFFFF);
    EXPECT_EQ(w->GetButtonBarHTML(), kMainButtons);
}

TEST(Window, FieldsOfBothLayoutsByTheirFlags) {
    for (bool isLong : {false, true}) {
        SCOPED_TRACE(isLong ? "long" : "short");
        hlp::WindowDef def;
        def.Long = isLong;
        def.Flags = 0x0002 | 0x0004 | 0x0008 | 0x0010 | 0x0020 | 0x0040 | 0x0100 | 0x0200;
        def.Name = "popup";
        def.Caption = "A caption";
        def.Left = -50;
        def.Top = 7;
        def.Width = 320;
        def.Height = -1;
        def.Main[0] = 0x10;
        def.Main[1] = 0x20;
        def.Main[2] = 0x30;
        def.NonScrolling[0] = 0xAA;
        auto w = Make(def);
        EXPECT_EQ(w->Layout(), isLong ? TkvWinHelpWindowInfo::TLayout::Long : TkvWinHelpWindowInfo::TLayout::Short);
        EXPECT_EQ(w->GetLeft(), -50);
        EXPECT_EQ(w->GetTop(), 7);
        EXPECT_EQ(w->GetWidth(), 320);
        EXPECT_EQ(w->GetHeight(), -1);
        EXPECT_EQ(w->GetName(), "popup");
        EXPECT_EQ(w->GetCaption(), u"A caption");
        EXPECT_EQ(w->GetMainColor(), 0x302010);
        EXPECT_EQ(w->GetNonScrollingColor(), 0x0000AA);

        // The same record without flags answers the defaults.
        def.Flags = 0;
        auto bare = Make(def);
        EXPECT_EQ(bare->GetLeft(), 200);
        EXPECT_EQ(bare->GetHeight(), 700);
        EXPECT_EQ(bare->GetName(), "main");
        EXPECT_EQ(bare->GetCaption(), u"");
        EXPECT_EQ(bare->GetMainColor(), 0xFFFFFF);
    }
}

TEST(Window, TheLongLayoutReadsItsColoursAtTheirOwnOffsets) {
    std::string record(134, '\0');
    record[0] = 0x00;
    record[1] = 0x03;  // flags 0x0300: both colours
    record.replace(113, 3, "\x10\x20\x30");
    record.replace(117, 4, "\x01\x02\x03\x04");
    auto w = kv::MakeCom<TkvWinHelpWindowInfo>(record);
    EXPECT_EQ(w->GetMainColor(), 0x302010);
    EXPECT_EQ(w->GetNonScrollingColor(), 0x030201);  // the fourth byte is not part of it
}

TEST(Window, RecordsOfOtherSizesFail) {
    for (std::size_t size : {0u, 89u, 91u, 133u, 135u}) {
        try {
            TkvWinHelpWindowInfo w{std::string(size, '\0')};
            ADD_FAILURE() << size;
        } catch (const kv::Exception& e) {
            EXPECT_STREQ(e.what(), "Error: Internal error 0048!");
        }
    }
}

TEST(Window, NamesAndCaptionsStayInsideTheirFields) {
    std::string record = hlp::WindowRecordBytes({});
    record[0] = 0x06;                                     // name and caption given
    record.replace(12, 9, "ABCDEFGHI");                   // a name without its NUL
    record.replace(21, 51, std::string(51, 'c'));         // a caption without its NUL
    auto w = kv::MakeCom<TkvWinHelpWindowInfo>(record);
    EXPECT_EQ(w->GetName(), "ABCDEFGHI");
    EXPECT_EQ(w->GetCaption(), std::u16string(51, u'c'));
}

TEST(Window, CaptionFallbackWhenTheRecordGivesNone) {
    hlp::WindowDef def;
    def.Flags = 0x0002 | 0x0004;
    def.Name = "main";
    auto empty = Make(def);
    empty->SetCaptionFallback("Help \xE9");
    EXPECT_EQ(empty->GetCaption(), u"Help \u00E9");
    def.Caption = "Own";
    auto own = Make(def);
    own->SetCaptionFallback("Help");
    EXPECT_EQ(own->GetCaption(), u"Own");
}

TEST(Window, ButtonBars) {
    struct Case {
        const char* Name;
        std::string WindowName;
        std::uint16_t Buttons;
        std::string Macros;
        std::string Bar;
    };
    const std::vector<Case> cases = {
        {"main", "main", 0, "", kMainButtons},
        {"Main regards case", "Main", 0, "", ""},
        {"Main with its macros", "Main", 0, "About()\0"s, "About();"},
        {"a final semicolon is added", "w", 0, "A()\0"s, "A();"},
        {"a final semicolon is kept", "w", 0, "A();\0"s, "A();"},
        {"several macros", "w", 0, "A()\0B();\0\0C()\0"s, "A();B();C();"},
        {"macros without a NUL", "w", 0, "A()", "A();"},
        {"all buttons in their order", "w", 0xFD00, "",
         "CB(`btn_contents',`Contents',`Contents()');CB(`btn_search',`Index',`Search()');"
         "CB(`btn_find',`Find',`Find()');CB(`btn_topics',`Help Topics',`Finder()');"
         "CB(`btn_print',`Print',`Print()');CB(`btn_back',`Back',`Back()');CB(`btn_menu',`Option',`Menu()');"},
        {"print only", "w", 0x2000, "M()\0"s, "M();CB(`btn_print',`Print',`Print()');"},
        {"main with a menu", "main", 0x0100, "", kMainButtons + "CB(`btn_menu',`Option',`Menu()');"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        for (bool isLong : {false, true}) {
            hlp::WindowDef def;
            def.Long = isLong;
            def.Flags = 0x0002;
            def.Name = c.WindowName;
            def.Buttons = c.Buttons;
            auto w = Make(def, c.Macros);
            EXPECT_EQ(w->ButtonFlags(), c.Buttons);
            EXPECT_EQ(w->GetButtonBarHTML(), c.Bar);
            EXPECT_EQ(w->GetButtonBarHTML(), c.Bar);
        }
    }
}

TEST(Window, ThreadsBuildOneButtonBar) {
    auto w = kv::MakeCom<TkvWinHelpWindowInfo>();
    w->AttachConfigFile(std::make_unique<kv::TConfigFile>("Start()"));
    std::vector<std::thread> threads;
    std::vector<std::string> bars(8);
    for (std::size_t i = 0; i < bars.size(); ++i) threads.emplace_back([&, i] { bars[i] = w->GetButtonBarHTML(); });
    for (auto& t : threads) t.join();
    for (const auto& bar : bars) EXPECT_EQ(bar, "Start();" + kMainButtons);
}

}  // namespace
