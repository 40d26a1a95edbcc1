// The main page end to end: theme files, the about page, the redirect to the main help
// site, the sites and locales that first segments name, and the answers 404.
#include <gtest/gtest.h>

#include <filesystem>

#include "kvShell/kvShellSite.h"

namespace {

using namespace kvshelltest;
using kvtest::HttpConnection;
using kvtest::HttpResponse;

std::string MimeOf(const fs::path& file) {
    static const std::map<std::string, std::string> types{
        {".html", "text/html"}, {".css", "text/css"}, {".js", "application/x-javascript"}, {".gif", "image/gif"}};
    auto it = types.find(file.extension().string());
    return it == types.end() ? "?" : it->second;
}

TEST_F(StandardSites, ThemeFilesOfBothBuiltInThemesAreServedAsStored) {
    // Site "help" has no theme of its own (theme 0), "other" has theme 1.
    // The parts that every theme shares, where the theme has no file of that name.
    for (const auto& [theme, site] : std::vector<std::pair<std::string, std::string>>{{"0", "help"}, {"1", "other"}}) {
        const fs::path folder = fs::path(KV_THEMES_DIR) / theme, shared = KV_THEME_PARTS_DIR;
        int files = 0;
        for (const fs::path& from : {folder, shared}) {
            for (const auto& entry : fs::recursive_directory_iterator(from)) {
                if (!entry.is_regular_file()) continue;
                const std::string part = fs::relative(entry.path(), from).generic_string();
                if (from == shared && fs::exists(folder / part)) continue;
                HttpResponse r = Get(Ext + "/" + site + "/" + part);
                EXPECT_EQ(r.Status, 200) << theme << " " << part;
                EXPECT_EQ(r.Header("Content-Type"), MimeOf(entry.path())) << part;
                EXPECT_EQ(r.Body, kvtest::ReadFileBytes(entry.path())) << theme << " " << part;
                ++files;
            }
        }
        EXPECT_GE(files, 6) << theme;
    }
}

TEST_F(StandardSites, TheThemeFramePageAnswersASiteWithoutAFileName) {
    const std::string index0 = kvtest::ReadFileBytes(fs::path(KV_THEMES_DIR) / "0" / "index.html");
    const std::string index1 = kvtest::ReadFileBytes(fs::path(KV_THEMES_DIR) / "1" / "index.html");
    struct Case {
        std::string path;
        const std::string* page;
    } cases[] = {
        {"/help/", &index0},    {"/help", &index0},      {"/help_en-us", &index0}, {"/help_de-de/", &index0},
        {"/other/", &index1},   {"/default/", &index1},  {"/DEFAULT", &index1},    {"/other_xx-yy/", &index1},
        {"/help/?x=1", &index0},
        // A help file that no reader opens does not hide the theme.
        {"/broken/", &index0},
    };
    for (const Case& c : cases) {
        HttpResponse r = Get(Ext + c.path);
        EXPECT_EQ(r.Status, 200) << c.path;
        EXPECT_EQ(r.Header("Content-Type"), "text/html") << c.path;
        EXPECT_EQ(r.Body, *c.page) << c.path;
    }
}

TEST_F(StandardSites, WithoutASiteTheQueryAboutShowsTheAboutPageAndAllElseRedirects) {
    for (const std::string& target : {Ext, Ext + "/", Ext + "/?about=1", Ext + "/?x", Ext + "?aboutx"}) {
        HttpResponse r = Get(target);
        EXPECT_EQ(r.Status, 302) << target;
        EXPECT_EQ(r.Header("Location"), Ext + "/default/") << target;
        EXPECT_EQ(r.Body, "") << target;
    }
    for (const std::string query : {"about", "ABOUT", "About"}) {
        HttpResponse r = Get(Ext + "/?" + query);
        ASSERT_EQ(r.Status, 200) << query;
        EXPECT_EQ(r.Header("Content-Type"), "text/html");
        const std::string& page = r.Body;
        EXPECT_EQ(page.find("<%"), std::string::npos) << "a placeholder is left";
        // The version stands where the template's two version placeholders were.
        std::size_t first = page.find("1.0 Beta");
        ASSERT_NE(first, std::string::npos);
        EXPECT_NE(page.find("1.0 Beta", first + 1), std::string::npos);
        // Every line of the template ends with CR LF.
        for (std::size_t at = page.find('\n'); at != std::string::npos; at = page.find('\n', at + 1))
            ASSERT_TRUE(at > 0 && page[at - 1] == '\r') << "a line without CR at " << at;
        // One row per site and locale, names sorted, locales in the file's order; a
        // help file that does not open shows the site's path.
        const std::string row = "<tr><td class=\"td-linkbox\" style=\"text-align: left\">";
        const std::string rows[] = {
            row + "<a href=\"broken_en-us/\">broken_en-us</a><br>Language: English (United States)</td></tr>",
            row + "<a href=\"help_de-de/\">Hilfe</a><br>Language: German (Germany)</td></tr>",
            row + "<a href=\"help_en-us/\">Help</a><br>Language: English (United States)</td></tr>",
            row + "<a href=\"nofile_en-us/\">nofile_en-us</a><br>Language: English (United States)</td></tr>",
            row + "<a href=\"other/\">Other Help</a><br>Language: </td></tr>",
        };
        std::size_t at = 0;
        for (const std::string& expected : rows) {
            std::size_t found = page.find(expected, at);
            ASSERT_NE(found, std::string::npos) << expected << "\n" << page;
            at = found + expected.size();
        }
    }
}

// The about page is in the ANSI code page: a locale name beyond it reads right through
// character references.
TEST(AboutPage, LocaleNamesBeyondAsciiAreCharacterReferences) {
    ShellInstall install;
    ShellInstall::WriteNodes(install.DefaultData(), {{"cote", "fr-ci", "TRUE", "cote", "", "0"},
                                                     {"maori", "mi-nz", "TRUE", "maori", "", "0"}});
    auto host = install.Start();
    ASSERT_TRUE(host->Started());
    HttpResponse r = kvtest::HttpGet(host->Port(), Ext + "/?about");
    EXPECT_NE(r.Body.find("<br>Language: French (C&#xF4;te d&#x2019;Ivoire)</td>"), std::string::npos) << r.Body;
    EXPECT_NE(r.Body.find("<br>Language: M&#x101;ori (New Zealand)</td>"), std::string::npos) << r.Body;
    ExpectCleanStop(*host);
}

TEST_F(StandardSites, MissingThemeFilesAndSitesWithoutAHelpFileAnswer404WithAnEmptyBody) {
    for (const std::string path : {
             "/nosuchsite/index.html", "/nosuchsite/", "/nofile/", "/nofile/images/logo.gif",
             "/help/missing.css", "/help/images/", "/help/images",
             "/help/__KVTOC",  // page names are compared with regard to case: a theme file of that name
             "/help/__kvtopics/html/intro.htm",
         }) {
        HttpResponse r = Get(Ext + path);
        EXPECT_EQ(r.Status, 404) << path;
        EXPECT_EQ(r.Body, "") << path;
    }
}

TEST_F(StandardSites, ThemePathsThatWouldLeaveTheThemeFolderAreRefused) {
    // Targets as sent, without a client's normalisation. kvhost refuses some itself
    // (400); those that reach kvShell are answered 404 with an empty body. The data
    // files lie two folders above the theme's.
    struct Case {
        std::string target;
        int status;
    } cases[] = {
        {"/help/\\kvNodes.xml", 404},
        {"/help//etc/passwd", 404},
        {"/help/images\\x", 404},  // no such file: the "\" is a separator
        {"/help/a:b", 404},
        {"/help/C:\\Windows\\win.ini", 404},
        {"/help/../../kvNodes.xml", 400},
        {"/help/images/..\\..\\..\\kvNodes.xml", 400},
        {"/help/%2e%2e/%2e%2e/kvNodes.xml", 400},
        {"/help/images/%5c..%5c..%5ckvNodes.xml", 400},
    };
    for (const Case& c : cases) {
        HttpConnection connection(Port());
        HttpResponse r = connection.Get(Ext + c.target);
        EXPECT_EQ(r.Status, c.status) << c.target;
        if (c.status == 404) {
            EXPECT_EQ(r.Body, "") << c.target;
        }
        EXPECT_EQ(r.Body.find("<nodes"), std::string::npos) << c.target;
    }
    // The theme's own sub-folders stay reachable.
    EXPECT_EQ(Get(Ext + "/help/images/logo.gif").Status, 200);
}

}  // namespace
