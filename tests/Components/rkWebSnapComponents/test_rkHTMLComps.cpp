// The HTML the components write, against small golden texts, and the routines of
// RokUtils.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "RokUtils.h"
#include "Sys/kvFileStream.h"
#include "WebSnapUtils.h"
#include "fixtures/kvTempDir.h"
#include "rkHTMLComps.h"
#include "rkHTMLLists.h"
#include "rkLayoutGroups.h"

namespace {

using namespace kv;

// Builds components in memory, sets their fields and compares the text they return exactly, line
// ends included. A layout group asks its members for their content and wraps it in cells, so the
// CrLf of TrkHTMLCode appears inside tables whose own lines end in a plain line feed. The last
// tests copy files in a temporary folder and check the answer: 0 for done, 1 for a failed read or
// write, 2 for a target that cannot be opened, while a missing source throws.
TEST(rkHTMLComps, WidthIsClampedWhilePercentAndWrittenWithItsUnit) {
    struct Case {
        const char* name;
        bool percent;
        int width;
        bool percentAfter;
        int expected;
        const char* text;
    } cases[] = {
        {"percent 150", true, 150, true, 100, "100%"},
        {"percent -5", true, -5, true, 0, "0%"},
        {"pixels 150", false, 150, false, 150, "150"},
        {"pixels 150, then percent", false, 150, true, 100, "100%"},
        {"pixels -5, then percent", false, -5, true, 0, "0%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrkHTMLWidth w;
        // The unit is set before the width because clamping depends on it: 150 is cut to 100 as a
        // percentage but kept as pixels. A later switch to percent clamps the width already held,
        // so -5 pixels end as 0%.
        w.SetIsPercent(c.percent);
        w.SetWidth(c.width);
        w.SetIsPercent(c.percentAfter);
        EXPECT_EQ(w.Width(), c.expected);
        EXPECT_EQ(w.PercentText(), c.text);
    }
    TrkHTMLWidth pixels, copy;
    pixels.SetIsPercent(false);
    pixels.SetWidth(640);
    // Were the width copied while copy still counted in percent, 640 would be cut to 100.
    copy.Assign(pixels);  // IsPercent first: 640 survives
    EXPECT_EQ(copy.PercentText(), "640");
}

TEST(rkHTMLComps, HTMLCodeEndsEachLineWithCrLfAndHiddenComponentsWriteNothing) {
    TrkHTMLCode code;
    EXPECT_EQ(code.Content(nullptr), "");
    code.HTML.Add("<b>one</b>");
    code.HTML.Add("two");
    // Three Content calls follow once the hooks are set: shown, hidden, and with Visible off. The
    // visibility check runs on each of them, but OnGetHTML only on the one that writes something.
    int hooks = 0, checks = 0;
    code.OnGetHTML = [&](web::TWebComponent&, std::string& html) {
        ++hooks;
        html = "[" + html + "]";
    };
    code.OnCheckVisible = [&](web::TWebComponent&, bool& visible, bool& handled) {
        ++checks;
        // The event is handed true even on the calls where the component is hidden.
        EXPECT_TRUE(visible);
        EXPECT_FALSE(handled);
        visible = false;  // not used: Visible decides
        handled = true;
    };
    // GetHTML answers the bare lines and runs no hook; the brackets appear only in what Content
    // returns.
    EXPECT_EQ(code.GetHTML(), "<b>one</b>\r\ntwo\r\n");
    EXPECT_EQ(code.Content(nullptr), "[<b>one</b>\r\ntwo\r\n]");
    code.Hide();
    EXPECT_EQ(code.Content(nullptr), "");
    // Show undoes Hide first, so that the empty text below comes from Visible alone.
    code.Show();
    code.Visible = false;
    EXPECT_EQ(code.Content(nullptr), "");
    EXPECT_EQ(hooks, 1);
    EXPECT_EQ(checks, 3);
}

TEST(rkHTMLComps, HTMLCodeRunsItsScriptThroughTheProducersRunner) {
    TrkHTMLCode code;
    code.HTML.Add("<%= 1 + 1 %>");
    // The runner sits in a slot shared beyond this test. It receives the finished text, with the
    // CrLf already added to the line.
    web::CurrentScriptFragmentRunner() = [](const std::string& html) { return "ran:" + html; };
    std::string html = code.Content(nullptr);
    // Emptied before the check, so that components in later tests do not run through this lambda.
    web::CurrentScriptFragmentRunner() = nullptr;
    EXPECT_EQ(html, "ran:<%= 1 + 1 %>\r\n");
}

TEST(rkHTMLComps, LayoutGroupsWriteTheirTableAttributesInOrder) {
    struct Case {
        const char* name;
        // Each case is a function that fills a fresh group, so no setting carries over from one
        // case to the next.
        std::function<void(TrkLayoutGroup&)> setup;
        std::string html;
    } cases[] = {
        {"empty group", [](TrkLayoutGroup&) {}, ""},
        {"hidden group",
         [](TrkLayoutGroup& g) {
             // The group has a member with text, so the empty result can only come from its own
             // Visible.
             g.Add<TrkHTMLCode>().HTML.Add("x");
             g.Visible = false;
         },
         ""},
        {"Group1 dialogCaption",
         [](TrkLayoutGroup& g) {
             // The name is written without quotes and the class with them. The width of 100% is
             // the default, as this case sets none.
             g.Name = "Group1";
             g.StyleRule = "dialogCaption";
             g.Add<TrkHTMLCode>().HTML.Add("x");
         },
         "<table name=Group1 class=\"dialogCaption\" width=\"100%\">\n<tr><td>x\r\n</td></tr>\n</table>\n"},
        {"every attribute",
         [](TrkLayoutGroup& g) {
             g.Name = "G";
             g.Style = "color: red";
             g.StyleRule = "box";
             // Written into the tag as it stands, so it has to bring its own quotes.
             g.CustomAttributes = "border=\"1\"";
             g.CellPadding = 4;
             g.Add<TrkHTMLCode>().HTML.Add("x");
         },
         "<table name=G style=\"color: red\" class=\"box\" border=\"1\" cellpadding=\"4\" width=\"100%\">\n"
         "<tr><td>x\r\n</td></tr>\n</table>\n"},
        {"pixel width 1",
         [](TrkLayoutGroup& g) {
             g.HTMLWidth.SetIsPercent(false);
             g.HTMLWidth.SetWidth(1);
             g.Add<TrkHTMLCode>().HTML.Add("x");
         },
         "<table width=\"1\">\n<tr><td>x\r\n</td></tr>\n</table>\n"},
        {"width 0 left out",
         [](TrkLayoutGroup& g) {
             // A width of 0 drops the attribute. The cases below use this to keep it out of their
             // expected text.
             g.HTMLWidth.SetWidth(0);
             g.Add<TrkHTMLCode>().HTML.Add("x");
         },
         "<table>\n<tr><td>x\r\n</td></tr>\n</table>\n"},
        {"three columns over two components",
         [](TrkLayoutGroup& g) {
             // Two components do not fill three columns: the row closes after b, with no empty
             // cell in the third place.
             g.DisplayColumns = 3;
             g.HTMLWidth.SetWidth(0);
             g.Add<TrkHTMLCode>().HTML.Add("a");
             g.Add<TrkHTMLCode>().HTML.Add("b");
         },
         "<table>\n<tr><td>a\r\n</td><td>b\r\n</td></tr>\n</table>\n"},
        {"hidden member left out",
         [](TrkLayoutGroup& g) {
             g.HTMLWidth.SetWidth(0);
             g.Add<TrkHTMLCode>().HTML.Add("a");
             // A hidden member gets no cell at all, not an empty one.
             g.Add<TrkHTMLCode>().Hide();
         },
         "<table>\n<tr><td>a\r\n</td></tr>\n</table>\n"},
        {"nested group on a cell with its alignment",
         [](TrkLayoutGroup& g) {
             g.HTMLWidth.SetWidth(0);
             auto& inner = g.Add<TrkLayoutGroup>();
             inner.HTMLWidth.SetWidth(0);
             // The alignment of the inner group ends up on the outer group's cell. The colspan and
             // VAlign there are written without being set here, while the plain cell around "in"
             // has no attributes.
             inner.HorizAlignment = THorizAlign::haCenter;
             inner.Add<TrkHTMLCode>().HTML.Add("in");
         },
         "<table>\n<tr><td colspan=\"2\"  VAlign=\"top\"  Align=\"center\"><table>\n<tr><td>in\r\n</td></tr>\n"
         "</table>\n</td></tr>\n</table>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrkLayoutGroup group;
        c.setup(group);
        EXPECT_EQ(group.Content(nullptr), c.html);
    }
}

TEST(rkHTMLComps, LayoutGroupsTakeTheLibrarysComponentsAndThePlatformsOwn) {
    TrkLayoutGroup group;
    TrkHTMLCode code;
    TrkHREFList list;
    web::TAdapterGrid grid;
    // Deriving from TWebComponent is not enough to be accepted; this class stands for a component
    // of neither family.
    class TOther : public web::TWebComponent {
        std::string Content(web::ILayout*) override { return {}; }
    } other;
    EXPECT_TRUE(group.AcceptsComponent(code));
    EXPECT_TRUE(group.AcceptsComponent(list));
    EXPECT_TRUE(group.AcceptsComponent(grid));
    EXPECT_TRUE(group.AcceptsComponent(group));
    EXPECT_FALSE(group.AcceptsComponent(other));
}

TEST(rkHTMLComps, AnchorListsWriteTheirItemsAndTypes) {
    struct Case {
        const char* name;
        // The type picks both the tag and its TYPE: ltSquare gives ul, ltUpperRoman gives ol with
        // "I", and ltDefault gives a ul without any TYPE.
        TrkListType type;
        // Text first, then link. An item without a link is written as plain text and one without a
        // text is skipped, so Home, Help and =x give two lines.
        std::vector<std::pair<std::string, std::string>> items;
        std::string html;
    } cases[] = {
        {"no items", TrkListType::ltDefault, {}, "\r\n<ul>\r\n</ul>\r\n"},
        {"Home, Help and =x",
         TrkListType::ltDefault,
         {{"Home", "index.html"}, {"Help", ""}, {"", "x"}},
         "\r\n<ul>\r\n<li> <a href=\"index.html\">Home</a></li>\r\n<li> Help</li>\r\n</ul>\r\n"},
        {"upper roman", TrkListType::ltUpperRoman, {{"A", "a.html"}},
         "\r\n<ol TYPE=\"I\">\r\n<li> <a href=\"a.html\">A</a></li>\r\n</ol>\r\n"},
        {"square", TrkListType::ltSquare, {{"A", "a.html"}},
         "\r\n<ul TYPE=\"square\">\r\n<li> <a href=\"a.html\">A</a></li>\r\n</ul>\r\n"},
        {"duplicate texts take the first link",
         TrkListType::ltArabicNumbers,
         {{"Doc", "one.html"}, {"doc", "two.html"}},
         "\r\n<ol TYPE=\"1\">\r\n<li> <a href=\"one.html\">Doc</a></li>\r\n<li> <a href=\"one.html\">doc</a></li>\r\n"
         "</ol>\r\n"},
        {"links trimmed, a quote kept", TrkListType::ltDefault, {{"Q", " a\"b.html "}},
         "\r\n<ul>\r\n<li> <a href=\"a\"b.html\">Q</a></li>\r\n</ul>\r\n"},
        // The text is trimmed, but its link is looked up by the whole name part.
        {"a padded text has no link", TrkListType::ltDefault, {{" Q ", "q.html"}}, "\r\n<ul>\r\n<li> Q</li>\r\n</ul>\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrkHREFList list;
        list.SetListType(c.type);
        // Items keep their order, but a link is looked up by its text when the list is written.
        // Case does not count and the first match wins, so "doc" gets one.html and not its own
        // two.html.
        for (const auto& [text, href] : c.items) list.AddHREFItem(text, href);
        EXPECT_EQ(list.Content(nullptr), c.html);
    }
}

TEST(rkHTMLComps, RokUtilsAnchorAndBlankTest) {
    // Neither argument is escaped: the quote and the angle brackets come out as given, so a caller
    // that needs escaping must do it beforehand.
    EXPECT_EQ(RokUtils::MakeAnchor("a\"b.html", "<T>"), "<a href=\"a\"b.html\"><T></a>");
    EXPECT_TRUE(RokUtils::IsBlank(""));
    EXPECT_TRUE(RokUtils::IsBlank(" \t \r\n"));
    EXPECT_FALSE(RokUtils::IsBlank(" \tx "));
}

TEST(rkHTMLComps, CopyFileToMakesTheFolderChainAndKeepsTheDate) {
    kvtest::TempDir dir;
    // The different ending shows a copy that stopped early, which a run of equal letters would
    // hide less plainly.
    auto source = dir.Write("a.bin", std::string(200000, 'q') + "end");
    // Moved back fifty hours, so that equal dates below prove the date was carried over and do not
    // come from two writes close together.
    std::filesystem::last_write_time(source, std::filesystem::file_time_type::clock::now() - std::chrono::hours(50));
    auto target = dir.path() / "x" / "y" / "z" / "a.bin";
    // The last argument decides about the date: true gives the target the date of the source,
    // false leaves the time of the write.
    EXPECT_EQ(RokUtils::CopyFileTo(source, target, true), 0);
    EXPECT_EQ(kvtest::ReadFileBytes(target), kvtest::ReadFileBytes(source));
    EXPECT_EQ(std::filesystem::last_write_time(target), std::filesystem::last_write_time(source));
    // Replaced, without the date.
    auto small = dir.Write("b.bin", "b");
    EXPECT_EQ(RokUtils::CopyFileTo(small, target, false), 0);
    // The target held 200003 bytes before. Finding just "b" shows that the old content was cut off
    // and not merely overwritten at its start.
    EXPECT_EQ(kvtest::ReadFileBytes(target), "b");
    // The first copy gave the target the date of source, so a difference now shows that the
    // replacement did not keep it.
    EXPECT_NE(std::filesystem::last_write_time(target), std::filesystem::last_write_time(source));
}

TEST(rkHTMLComps, CopyFileToAnswersEachFailure) {
    kvtest::TempDir dir;
    auto source = dir.Write("a.bin", "abc");
    // A missing source is the one failure here that throws; the others come back as numbers.
    EXPECT_THROW(RokUtils::CopyFileTo(dir.path() / "missing", dir.path() / "t", false), EFOpenError);
    // A target that cannot be made: a folder stands in its place.
    std::filesystem::create_directories(dir.path() / "folder");
    EXPECT_EQ(RokUtils::CopyFileTo(source, dir.path() / "folder", false), 2);
    // A write that fails: the device is full.
    if (std::filesystem::exists("/dev/full")) {
        // On Linux /dev/full opens normally and then fails each write for lack of space, so the
        // copy gets past opening and answers 1, not 2. Systems without it skip this check.
        EXPECT_EQ(RokUtils::CopyFileTo(source, "/dev/full", false), 1);
    }
    // A source that cannot be read: a folder opens but does not read.
    EXPECT_EQ(RokUtils::CopyFileTo(dir.path() / "folder", dir.path() / "t2", false), 1);
}

}  // namespace
