// The themes page through the request driver, every request on a module set of its
// own: New, rename and Delete of themes with their refusals, the part tabs, new and
// deleted parts, part uploads, the text area's round trip, hostile ids and names.
#include <thread>

#include "kvAdminThemes.h"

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

}  // namespace
