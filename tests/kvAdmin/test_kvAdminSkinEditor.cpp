// The themes page through the request driver, every request on a module set of its
// own (and in the ".cached" runs all on one): New, rename and Delete of themes with
// their refusals and their reasons, the sites that follow a rename and keep a theme from
// being deleted, actions for a theme deleted meanwhile, the part tabs, new and deleted
// parts, part uploads, the text area's round trip, a refused Apply that keeps what was
// typed, hostile ids and names, and two sessions alternating over one module set.
#include <thread>

#include "kvAdminThemes.h"
#include "fixtures/kvChildRun.h"

namespace {

using namespace kvadmintest;
using kvtest::DriverAnswer;
using kvtest::WebDriver;
namespace fs = std::filesystem;

class ThemesPage : public AdminThemes {};

TEST_F(ThemesPage, NewRenameAndDeleteOfThemes) {
    WebDriver d(handler);
    DriverAnswer page = Themes(d);
    ASSERT_EQ(page.Status, 200) << page.Body;
    ASSERT_TRUE(fs::exists(Theme("0") / "index.html"));
    // A built-in theme: the name is text only, and a submitted one is ignored.
    EXPECT_FALSE(Has(page.Body, "id=\"SkinNameCopy\"")) << page.Body;
    DriverAnswer ignored = Apply(d, page, {{"SkinName", "Evil"}});
    EXPECT_FALSE(fs::exists(Theme("kv_Evil")));
    EXPECT_FALSE(Has(ignored.Body, "class=\"errorBox\"")) << ignored.Body;

    const std::string newId = kv::TkvCommonHelpers::NewCustomThemeId();
    DriverAnswer made = ThemeCommand(d, page, "New", "0");
    ASSERT_TRUE(fs::exists(Theme(newId) / "index.html")) << made.Body;
    EXPECT_EQ(PartBytes(newId, "index.html"), PartBytes("0", "index.html"));
    EXPECT_TRUE(Has(made.Body, "value=\"" + newId.substr(3) + "\"")) << made.Body;
    for (const auto& entry : fs::directory_iterator(dir.path() / ".themes"))
        EXPECT_NE(entry.path().filename().string().front(), '.') << "temporary copy left: " << entry.path();

    DriverAnswer renamed = Apply(d, made, {{"SkinName", "Blue Sky 2"}});
    EXPECT_TRUE(fs::exists(Theme("kv_Blue Sky 2") / "index.html")) << renamed.Body;
    EXPECT_FALSE(fs::exists(Theme(newId)));

    fs::create_directories(Theme("kv_Other"));
    kvtest::RewriteFile(Theme("kv_Other") / "index.html", "other");
    const struct {
        std::string name, message;
    } refusals[] = {{"Other", kv::SSkinExists}, {"OTHER", kv::SSkinExists}, {"a.b", kv::SThemeNameChars},
                    {"a_b", kv::SThemeNameChars}, {"", kv::SThemeNameEmpty}, {"../x", kv::SThemeNameChars}};
    for (const auto& r : refusals) {
        DriverAnswer refused = Apply(d, renamed, {{"SkinName", r.name}});
        EXPECT_TRUE(Has(refused.Body, kv::HtmlEscape(r.message))) << r.name << "\n" << refused.Body;
        EXPECT_TRUE(fs::exists(Theme("kv_Blue Sky 2") / "index.html")) << r.name;
        EXPECT_EQ(kvtest::ReadFileBytes(Theme("kv_Other") / "index.html"), "other") << r.name;
    }
    DriverAnswer sameName = Apply(d, renamed, {{"SkinName", "blue sky 2"}});
    EXPECT_FALSE(Has(sameName.Body, "class=\"errorBox\"")) << sameName.Body;
    EXPECT_TRUE(fs::exists(Theme("kv_Blue Sky 2")));

    for (const char* builtIn : {"0", "1"}) {
        DriverAnswer refused = ThemeCommand(d, sameName, "Delete", builtIn);
        EXPECT_TRUE(Has(refused.Body, kv::SDefaultThemeNotDeletable)) << refused.Body;
        EXPECT_TRUE(fs::exists(Theme(builtIn) / "index.html"));
    }
    DriverAnswer deleted = ThemeCommand(d, sameName, "Delete", "kv_Blue Sky 2");
    EXPECT_FALSE(fs::exists(Theme("kv_Blue Sky 2")));
    EXPECT_TRUE(Has(deleted.Body, "<option value=\"0\" selected>")) << deleted.Body;
}

TEST_F(ThemesPage, PartTabsNewAndDeletedParts) {
    WebDriver d(handler);
    DriverAnswer page = Themes(d);
    page = ThemeCommand(d, page, "New", "0");
    std::string theme;
    for (const auto& entry : fs::directory_iterator(dir.path() / ".themes"))
        if (entry.path().filename().string().rfind("kv_", 0) == 0) theme = entry.path().filename().string();
    ASSERT_FALSE(theme.empty());

    DriverAnswer added = NewPart(d, page, "header");
    EXPECT_EQ(PartBytes(theme, "header.html"), "<!-- Enter content for header here -->");
    EXPECT_TRUE(Has(added.Body, "<td class=\"tab1\" role=\"tab\" aria-selected=\"true\"><a ")) << added.Body;
    EXPECT_TRUE(Has(added.Body, "Edit the 'header.html' content"));
    DriverAnswer again = NewPart(d, added, "header");
    EXPECT_TRUE(Has(again.Body, "A frame named &#39;header&#39; already exists.") ||
                Has(again.Body, "A frame named 'header' already exists."))
        << again.Body;
    NewPart(d, again, "abcdefghijklmn");
    DriverAnswer tabs = NewPart(d, again, "abcdefghijklmnop.htm");
    EXPECT_TRUE(fs::exists(Theme(theme) / "abcdefghijklmnop.html"));
    std::vector<std::string> names = Tabs(tabs.Body);
    ASSERT_GE(names.size(), 5u) << tabs.Body;
    EXPECT_EQ(names.front(), "index");
    EXPECT_EQ(names.back(), "Design Art");
    EXPECT_NE(std::find(names.begin(), names.end(), "abcdefghijklmn"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "abcdefghijkl..."), names.end());
    // No delete icon for index.html and Design Art; one for header.html.
    EXPECT_TRUE(TabLink(tabs.Body, "Delete", "index.html").empty());
    EXPECT_TRUE(TabLink(tabs.Body, "Delete", "theme art files").empty());
    const std::string deleteHeader = TabLink(tabs.Body, "Delete", "header.html");
    ASSERT_FALSE(deleteHeader.empty()) << tabs.Body;
    // Four tabs a row.
    EXPECT_TRUE(Has(tabs.Body, "class=\"tabDivider\""));

    // The delete link aimed at index.html and the pseudo part is refused.
    for (const std::string& part : {std::string("index.html"), std::string("theme art files")}) {
        std::string forged = std::regex_replace(deleteHeader, std::regex("header\\.html"), kv::web::HTTPEncode(part));
        DriverAnswer refused = d.Follow(forged);
        EXPECT_TRUE(Has(refused.Body, "Deletion of &#39;" + part + "&#39; is not allowed.") ||
                    Has(refused.Body, "Deletion of '" + part + "' is not allowed."))
            << forged << "\n" << refused.Body;
    }
    EXPECT_TRUE(fs::exists(Theme(theme) / "index.html"));
    DriverAnswer gone = d.Follow(deleteHeader);
    EXPECT_FALSE(fs::exists(Theme(theme) / "header.html")) << gone.Body;
    EXPECT_TRUE(Has(gone.Body, "Edit the 'abcdefghijklmnop.html' content")) << gone.Body;
    DriverAnswer activeGone = d.Follow(TabLink(gone.Body, "Delete", "abcdefghijklmnop.html"));
    EXPECT_FALSE(fs::exists(Theme(theme) / "abcdefghijklmnop.html"));
    EXPECT_TRUE(Has(activeGone.Body, "Edit the 'index.html' content")) << activeGone.Body;
}

TEST_F(ThemesPage, PartUploadsAndTheTextAreaRoundTrip) {
    WebDriver d(handler);
    DriverAnswer page = Themes(d);
    page = ThemeCommand(d, page, "New", "0");
    std::string theme;
    for (const auto& entry : fs::directory_iterator(dir.path() / ".themes"))
        if (entry.path().filename().string().rfind("kv_", 0) == 0) theme = entry.path().filename().string();
    const std::string before = PartBytes(theme, "index.html");

    DriverAnswer txt = Apply(d, page, {{"SkinPartContent", "typed"}}, {{"HtmlFileField", "part.txt", "text/plain", "x"}});
    EXPECT_TRUE(Has(txt.Body, kv::HtmlEscape(kv::SInvalidHtmlFile))) << txt.Body;
    EXPECT_EQ(PartBytes(theme, "index.html"), before);

    Apply(d, page, {{"SkinPartContent", "typed"}}, {{"HtmlFileField", "C:\\x\\Part.HTM", "text/html", "<p>uploaded</p>"}});
    EXPECT_EQ(PartBytes(theme, "index.html"), "<p>uploaded</p>");

    const std::string tricky = "<html>\r\n<textarea>x</textarea>\r\n&amp; <%GUID%> <%=1+1%>\r\n</html>\r\n";
    DriverAnswer saved = Apply(d, page, {{"SkinPartContent", tricky}});
    EXPECT_EQ(PartBytes(theme, "index.html"), tricky);
    EXPECT_TRUE(Has(saved.Body, "&lt;/textarea&gt;")) << saved.Body;
    EXPECT_TRUE(Has(saved.Body, "&amp;amp;"));
    EXPECT_TRUE(Has(saved.Body, "&lt;%GUID%&gt;"));
    // Posting the page's own text area back keeps the bytes.
    Apply(d, saved, {});
    EXPECT_EQ(PartBytes(theme, "index.html"), tricky);
}

TEST_F(ThemesPage, TwoSessionsSavingOnePartLeaveOneWholeVersion) {
    WebDriver a(handler), b(handler);
    DriverAnswer pa = Themes(a);
    pa = ThemeCommand(a, pa, "New", "0");
    std::string theme;
    for (const auto& entry : fs::directory_iterator(dir.path() / ".themes"))
        if (entry.path().filename().string().rfind("kv_", 0) == 0) theme = entry.path().filename().string();
    DriverAnswer pb = Themes(b);
    pb = ThemeCommand(b, pb, "Edit", theme);
    const std::string one(300000, 'a'), two(300000, 'b');
    std::thread t1([&] { for (int i = 0; i < 5; ++i) Apply(a, pa, {{"SkinPartContent", one}}); });
    std::thread t2([&] { for (int i = 0; i < 5; ++i) Apply(b, pb, {{"SkinPartContent", two}}); });
    t1.join();
    t2.join();
    const std::string result = PartBytes(theme, "index.html");
    EXPECT_TRUE(result == one || result == two) << result.size();
}

TEST_F(ThemesPage, HostileIdsAndPartNamesChangeNothing) {
    WebDriver d(handler);
    DriverAnswer page = Themes(d);
    page = ThemeCommand(d, page, "New", "0");
    std::string theme;
    for (const auto& entry : fs::directory_iterator(dir.path() / ".themes"))
        if (entry.path().filename().string().rfind("kv_", 0) == 0) theme = entry.path().filename().string();
    page = NewPart(d, page, "header");
    const std::string users = UsersFile();
    kvtest::RewriteFile(dir.path() / ".themes" / "x.html", "outside");

    const std::string editHeader = TabLink(page.Body, "Edit", "header.html");
    const std::string deleteHeader = TabLink(page.Body, "Delete", "header.html");
    ASSERT_FALSE(editHeader.empty()) << page.Body;
    for (const std::string& part : std::vector<std::string>{"..\\index.html", "../x.html", "a:b", "%2e%2e", ".", "..", std::string("a\0b", 3)}) {
        for (const std::string& link : {editHeader, deleteHeader}) {
            const std::string forged =
                std::regex_replace(link, std::regex("header\\.html"), kv::web::HTTPEncode(part));
            DriverAnswer refused = d.Follow(forged);
            EXPECT_TRUE(Has(refused.Body, "class=\"errorBox\"")) << part << "\n" << refused.Body;
            EXPECT_TRUE(Has(refused.Body, "Edit the 'header.html' content")) << part;
        }
        DriverAnswer named = NewPart(d, page, part);
        EXPECT_TRUE(Has(named.Body, "class=\"errorBox\"")) << part;
    }
    EXPECT_EQ(kvtest::ReadFileBytes(dir.path() / ".themes" / "x.html"), "outside");
    EXPECT_TRUE(fs::exists(Theme(theme) / "header.html"));
    EXPECT_TRUE(fs::exists(Theme("0") / "index.html"));

    for (const std::string& id : std::vector<std::string>{"../0", "kv_missing", "0/../1", "..", ""}) {
        for (const char* command : {"Edit", "New", "Delete"}) {
            DriverAnswer refused = ThemeCommand(d, page, command, id);
            if (!id.empty()) {
                EXPECT_TRUE(Has(refused.Body, kv::HtmlEscape(kv::SThemeNotFound))) << id << command;
            }
            EXPECT_TRUE(Has(refused.Body, "Edit the 'header.html' content")) << id << command << refused.Body;
        }
    }
    std::size_t themes = 0;
    for (const auto& entry : fs::directory_iterator(dir.path() / ".themes")) themes += entry.is_directory();
    EXPECT_EQ(themes, 3u);
    EXPECT_EQ(UsersFile(), users);
}

// The themes page with help sites that use a custom theme made through New.
class ThemesOfSites : public AdminThemes {
protected:
    // Logs in, makes a theme from "0" and gives it to two sites (one stored with a
    // locale that the locale list lacks, as a site published by hand); a third keeps "0".
    DriverAnswer ThemeWithSites(WebDriver& d, std::string& theme) {
        theme = kv::TkvCommonHelpers::NewCustomThemeId();
        DriverAnswer page = ThemeCommand(d, Themes(d), "New", "0");
        EXPECT_TRUE(fs::exists(Theme(theme) / "index.html")) << page.Body;
        WriteNodes({{"guide", "en-us", "TRUE", "guide\\en-us", "", theme},
                    {"hand", "en", "TRUE", "hand\\en", "", theme},
                    {"other", "en-us", "TRUE", "other\\en-us", "", "0"}});
        return page;
    }
    static int Count(const std::string& text, const std::string& part) {
        int n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
};

TEST_F(ThemesOfSites, TheSitesOfAThemeFollowItsRename) {
    WebDriver d(handler);
    std::string theme;
    DriverAnswer page = ThemeWithSites(d, theme);
    DriverAnswer renamed = Apply(d, page, {{"SkinName", "Renamed"}});
    EXPECT_FALSE(Has(renamed.Body, "class=\"errorBox\"")) << renamed.Body;
    EXPECT_TRUE(fs::exists(Theme("kv_Renamed") / "index.html"));
    EXPECT_FALSE(fs::exists(Theme(theme)));
    const std::string nodes = NodesFile();
    EXPECT_EQ(Count(nodes, "skin=\"kv_Renamed\""), 2) << nodes;
    EXPECT_FALSE(Has(nodes, "skin=\"" + theme + "\"")) << nodes;
    EXPECT_TRUE(Has(nodes, "skin=\"0\"")) << nodes;
    EXPECT_TRUE(Has(nodes, "locale=\"en\"")) << nodes;  // the hand-made site's row is kept as it was
    // The hand-made site's properties show the renamed theme and save another change.
    DriverAnswer hand = Edit(d, Sites(d), "hand", "en");
    EXPECT_TRUE(Has(hand.Body, "<option value=\"kv_Renamed\" selected>Renamed</option>")) << hand.Body;
    DriverAnswer saved = d.Submit(hand, "SitesPageModule.NodesAdapter.Apply", {{"isDefault", "FALSE"}});
    EXPECT_FALSE(Has(saved.Body, "class=\"errorBox\"")) << saved.Body;
    EXPECT_TRUE(Has(NodesFile(), "name=\"hand\" locale=\"en\" folder=\"hand\\en\" isDefault=\"FALSE\" skin=\"kv_Renamed\""))
        << NodesFile();
    // Once more, now that the name came from the sites' theme.
    Apply(d, renamed, {{"SkinName", "Renamed Again"}});
    EXPECT_EQ(Count(NodesFile(), "skin=\"kv_Renamed Again\""), 2) << NodesFile();
}

TEST_F(ThemesOfSites, ARenameWhoseSitesCannotBeWrittenIsTakenBack) {
    WebDriver d(handler);
    std::string theme;
    DriverAnswer page = ThemeWithSites(d, theme);
    const std::string nodes = NodesFile();
    // The write of the sites fails in a child whose file size limit is below the file's.
    int code = kvtest::RunInChild(
        [&] {
            DriverAnswer refused = Apply(d, page, {{"SkinName", "Renamed"}});
            int failed = 0;
            if (!Has(refused.Body, "class=\"errorBox\"")) failed |= 1;
            if (fs::exists(Theme("kv_Renamed")) || !fs::exists(Theme(theme) / "index.html")) failed |= 2;
            if (!Has(refused.Body, "value=\"Renamed\"")) failed |= 4;  // the typed name stays in the form
            return failed;
        },
        16);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(NodesFile(), nodes);
    EXPECT_TRUE(fs::exists(Theme(theme) / "index.html"));
}

TEST_F(ThemesOfSites, AThemeInUseIsNotDeletedAndTheMessageNamesItsSites) {
    WebDriver d(handler);
    std::string theme;
    DriverAnswer page = ThemeWithSites(d, theme);
    DriverAnswer refused = ThemeCommand(d, page, "Delete", theme);
    EXPECT_TRUE(Has(refused.Body, kv::HtmlEscape(kv::Format(kv::SThemeInUse, "guide (en-us), hand (en)")))) << refused.Body;
    EXPECT_TRUE(fs::exists(Theme(theme) / "index.html"));
    // Given another theme, the sites let it go.
    WriteNodes({{"guide", "en-us", "TRUE", "guide\\en-us", "", "1"}});
    ThemeCommand(d, refused, "Delete", theme);
    EXPECT_FALSE(fs::exists(Theme(theme)));
}

TEST_F(ThemesPage, AnActionForAThemeDeletedMeanwhileIsRefusedAndChangesNothing) {
    WebDriver a(handler), b(handler);
    const std::string theme = kv::TkvCommonHelpers::NewCustomThemeId();
    DriverAnswer pa = ThemeCommand(a, Themes(a), "New", "0");
    DriverAnswer pb = ThemeCommand(b, Themes(b), "Edit", theme);
    ASSERT_TRUE(Has(pb.Body, "value=\"" + theme.substr(3) + "\"")) << pb.Body;
    ThemeCommand(a, pa, "Delete", theme);
    ASSERT_FALSE(fs::exists(Theme(theme)));
    const std::string index = PartBytes("0", "index.html");
    const std::string notFound = kv::HtmlEscape(kv::SThemeNotFound);

    DriverAnswer applied = Apply(b, pb, {{"SkinPartContent", "B's text"}, {"SkinName", "Taken"}});
    EXPECT_TRUE(Has(applied.Body, notFound)) << applied.Body;
    DriverAnswer added = NewPart(b, pb, "header");
    EXPECT_TRUE(Has(added.Body, notFound)) << added.Body;
    DriverAnswer art = b.Follow(TabLink(pb.Body, "Edit", "theme art files"));
    EXPECT_TRUE(Has(art.Body, notFound)) << art.Body;
    EXPECT_FALSE(Has(art.Body, "Specify Design Art File"));
    DriverAnswer edited = b.Follow(TabLink(pb.Body, "Edit", "index.html"));
    EXPECT_TRUE(Has(edited.Body, notFound)) << edited.Body;

    EXPECT_EQ(PartBytes("0", "index.html"), index);
    EXPECT_FALSE(fs::exists(Theme("0") / "header.html"));
    EXPECT_FALSE(fs::exists(Theme("kv_Taken")));
    EXPECT_FALSE(fs::exists(Theme(theme)));
}

TEST_F(ThemesPage, ARefusedApplyKeepsTheTypedNameAndContent) {
    WebDriver d(handler);
    const std::string theme = kv::TkvCommonHelpers::NewCustomThemeId();
    DriverAnswer page = ThemeCommand(d, Themes(d), "New", "0");
    const std::string before = PartBytes(theme, "index.html");
    for (const std::string& name : {std::string("a.b"), std::string("")}) {
        DriverAnswer refused = Apply(d, page, {{"SkinName", name}, {"SkinPartContent", "typed <b>text</b>"}});
        EXPECT_TRUE(Has(refused.Body, "class=\"errorBox\"")) << refused.Body;
        EXPECT_TRUE(Has(refused.Body, "id=\"SkinName\" size=\"30\" value=\"" + name + "\"")) << refused.Body;
        EXPECT_TRUE(Has(refused.Body, "id=\"SkinNameCopy\" name=\"SkinName\" value=\"" + name + "\"")) << refused.Body;
        EXPECT_TRUE(Has(refused.Body, "\ntyped &lt;b&gt;text&lt;/b&gt;</textarea>")) << refused.Body;
        EXPECT_EQ(PartBytes(theme, "index.html"), before);
        EXPECT_TRUE(fs::exists(Theme(theme)));
        // The next page shows what is stored again.
        DriverAnswer shown = Themes(d);
        EXPECT_TRUE(Has(shown.Body, "value=\"" + theme.substr(3) + "\"")) << shown.Body;
        EXPECT_FALSE(Has(shown.Body, "typed &lt;b&gt;")) << shown.Body;
    }
}

TEST_F(ThemesPage, NewGivesTheReasonOfAFailedCopy) {
    WebDriver d(handler);
    DriverAnswer page = Themes(d);
    // A theme folder holding a named pipe cannot be copied.
    fs::create_directories(Theme("kv_Piped"));
    kvtest::RewriteFile(Theme("kv_Piped") / "index.html", "piped");
    ASSERT_EQ(mkfifo((Theme("kv_Piped") / "pipe").c_str(), 0600), 0);
    const std::string newId = kv::TkvCommonHelpers::NewCustomThemeId();
    DriverAnswer refused = ThemeCommand(d, page, "New", "kv_Piped");
    const std::size_t at = refused.Body.find("<ul class=\"errorBox\" role=\"alert\">");
    ASSERT_NE(at, std::string::npos) << refused.Body;
    const std::string errors = refused.Body.substr(at, refused.Body.find("</ul>", at) - at);
    EXPECT_TRUE(Has(errors, "Cannot copy the theme &quot;kv_Piped&quot;. ")) << errors;
    EXPECT_FALSE(Has(errors, "Success")) << errors;
    EXPECT_FALSE(fs::exists(Theme(newId)));
    for (const auto& entry : fs::directory_iterator(dir.path() / ".themes"))
        EXPECT_NE(entry.path().filename().string().front(), '.') << "temporary copy left: " << entry.path();
}

TEST_F(ThemesPage, PartNamesAndDataFoldersWithAnEqualsSignWork) {
    // The data folder's path holds "=" too.
    const fs::path data = dir.path() / "da=ta";
    fs::create_directories(data);
    fs::copy_file(dir.path() / "kvUsers.xml", data / "kvUsers.xml");
    kvtest::RewriteFile(data / "kvSettings.xml", kvtest::SettingsXml({{"MainHelpSite", ""}}));
    kv::TkvCommonHelpers::SetDataFolder(kv::Utf8ToWide(data.string()));
    WebDriver d(handler);
    const std::string theme = kv::TkvCommonHelpers::NewCustomThemeId();
    DriverAnswer page = ThemeCommand(d, Themes(d), "New", "0");
    ASSERT_TRUE(fs::exists(data / ".themes" / theme / "index.html")) << page.Body;
    DriverAnswer added = NewPart(d, page, "a=b");
    ASSERT_TRUE(fs::exists(data / ".themes" / theme / "a=b.html")) << added.Body;
    std::vector<std::string> tabs = Tabs(added.Body);
    EXPECT_NE(std::find(tabs.begin(), tabs.end(), "a=b"), tabs.end()) << added.Body;
    EXPECT_NE(std::find(tabs.begin(), tabs.end(), "index"), tabs.end()) << added.Body;
    EXPECT_TRUE(Has(added.Body, "Edit the 'a=b.html' content")) << added.Body;
    Apply(d, added, {{"SkinPartContent", "<p>equals</p>"}});
    EXPECT_EQ(kvtest::ReadFileBytes(data / ".themes" / theme / "a=b.html"), "<p>equals</p>");
    DriverAnswer index = d.Follow(TabLink(added.Body, "Edit", "index.html"));
    EXPECT_TRUE(Has(index.Body, "Edit the 'index.html' content")) << index.Body;
    DriverAnswer gone = d.Follow(TabLink(added.Body, "Delete", "a=b.html"));
    EXPECT_FALSE(fs::exists(data / ".themes" / theme / "a=b.html")) << gone.Body;
}

// Two administrators whose requests alternate over one cached module set: what one
// request's page showed or set is never the other's.
TEST_F(ThemesPage, TwoSessionsAlternatingOverOneCachedModuleSet) {
    UseOneCachedModuleSet();
    WebDriver a(handler), b(handler);
    const std::string theme = kv::TkvCommonHelpers::NewCustomThemeId();
    DriverAnswer pb = ThemeCommand(b, Themes(b), "New", "0");
    // A's page shows a built-in theme, whose name is text only.
    DriverAnswer pa = Themes(a);
    EXPECT_FALSE(Has(pa.Body, "id=\"SkinNameCopy\"")) << pa.Body;
    // B's rename is not lost to it.
    pb = Apply(b, pb, {{"SkinName", "Bees"}});
    EXPECT_TRUE(fs::exists(Theme("kv_Bees") / "index.html")) << pb.Body;
    EXPECT_TRUE(Has(pb.Body, "value=\"Bees\"")) << pb.Body;
    // A's refused Apply keeps A's text in A's page only.
    DriverAnswer refused = NewPart(a, pa, "..");
    EXPECT_TRUE(Has(refused.Body, "class=\"errorBox\""));
    pa = Apply(a, pa, {{"SkinPartContent", "A typed"}}, {{"HtmlFileField", "a.txt", "text/plain", "x"}});
    EXPECT_TRUE(Has(pa.Body, "\nA typed</textarea>")) << pa.Body;
    pb = Themes(b);
    EXPECT_FALSE(Has(pb.Body, "A typed"));
    EXPECT_FALSE(Has(pb.Body, "class=\"errorBox\"")) << pb.Body;
    EXPECT_TRUE(Has(pb.Body, "value=\"Bees\"")) << pb.Body;
    // Each page keeps its own theme and part.
    pb = NewPart(b, pb, "header");
    pa = Themes(a);
    EXPECT_TRUE(Has(pa.Body, "Edit the 'index.html' content")) << pa.Body;
    EXPECT_TRUE(Has(pa.Body, "<option value=\"0\" selected>")) << pa.Body;
    pb = Apply(b, pb, {{"SkinPartContent", "B's header"}});
    EXPECT_EQ(PartBytes("kv_Bees", "header.html"), "B's header");
    pa = Apply(a, pa, {{"SkinName", "Stolen"}});
    EXPECT_FALSE(fs::exists(Theme("kv_Stolen")));
    EXPECT_TRUE(fs::exists(Theme("kv_Bees")));
    // Design Art of B, then A's art page comes back to A's own choice (none).
    DriverAnswer art = b.Follow(TabLink(pb.Body, "Edit", "theme art files"));
    EXPECT_TRUE(Has(art.Body, "Specify Design Art File")) << art.Body;
    DriverAnswer aArt = a.Get("/UploadTheme");
    EXPECT_FALSE(Has(aArt.Body, "Specify Design Art File")) << aArt.Body;
    EXPECT_EQ(handler.InactiveCount(), 1);
}

}  // namespace
