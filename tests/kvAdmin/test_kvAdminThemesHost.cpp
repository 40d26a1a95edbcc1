// End to end: kvhost serving kvAdmin.so beside kvShell.so from one module folder. An
// administrator publishes a help site, makes a theme from "0", edits its index.html,
// uploads a logo through "Design Art", gives the site the theme on "EditHelp", and the
// help site then serves the edited page and the logo. The site stays up when its theme
// is renamed, and the theme cannot be deleted while the site uses it; an Apply of a page
// whose theme another administrator deleted changes no other theme.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "fixtures/kvChmProject.h"
#include "fixtures/web/kvHttpBrowser.h"
#include "kvAdminHost.h"

namespace {

namespace fs = std::filesystem;
using kvtest::Browser;
using kvtest::HttpResponse;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The first link of a page holding every one of the parts.
std::string LinkWith(const std::string& body, const std::vector<std::string>& parts) {
    for (const std::string& href : kvtest::ParseLinks(body)) {
        bool all = true;
        for (const std::string& part : parts) all = all && Has(href, part);
        if (all) return href;
    }
    return {};
}

const std::string kTopic = "<html><head><title>Start</title></head><body><p>Welcome to the guide.</p></body></html>";
const std::string kMarker = "<p class=\"brand\">Blue Sky help</p>";
const std::string kLogo = std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);

// The help file of the site "guide": one topic; empty without chmcmd.
fs::path CompileGuide(const fs::path& folder) {
    kvtest::ChmProject project;
    project.title = "Guide";
    project.defaultTopic = "start.htm";
    project.files = {{"start.htm", kTopic}};
    return kvtest::CompileChm(project, folder);
}

// Logs in, publishes the help site "guide" from the help file and answers the themes
// page.
HttpResponse PublishGuide(Browser& b, const fs::path& chm) {
    HttpResponse login = b.Get("/kvAdmin.dll/ManageHelp");
    HttpResponse sites = b.Submit(login, "Login.", {{"UserName", "chief"}, {"Password", "chief-pw"}});
    HttpResponse edit = b.Submit(sites, "SitesPageModule.NodesAdapter.NewRow");
    HttpResponse upload = b.Submit(edit, "SitesPageModule.NodesAdapter.ApplyAndUpload", {{"name", "guide"}});
    b.Submit(upload, "UploadHelp.UploadAdapter.OK", {},
             {{"FileField", "Guide.chm", "application/octet-stream", kvtest::ReadFileBytes(chm)}});
    return b.Get("/kvAdmin.dll/EditTheme");
}

// Gives the site "guide" the theme on "EditHelp".
void GiveGuideTheTheme(Browser& b, const std::string& theme) {
    HttpResponse sites = b.Get("/kvAdmin.dll/ManageHelp");
    const std::string editLink = LinkWith(sites.Body, {"EditRow", "name.5.guide"});
    ASSERT_FALSE(editLink.empty()) << sites.Body;
    HttpResponse siteEdit = b.Follow(editLink);
    ASSERT_TRUE(Has(siteEdit.Body, "value=\"" + theme + "\"")) << siteEdit.Body;
    b.Submit(siteEdit, "SitesPageModule.NodesAdapter.Apply", {{"skin", theme}});
}

// The id of the custom theme that New made: the one "kv_" folder of the data folder.
std::string CustomTheme(const fs::path& data) {
    for (const auto& entry : fs::directory_iterator(data / ".themes"))
        if (entry.path().filename().string().rfind("kv_", 0) == 0) return entry.path().filename().string();
    return {};
}

// kvhost with both extensions on a module folder of the test's own, and the help file
// of "guide".
class AdminThemesHost : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(chm.empty()) << "chmcmd is missing";
        ASSERT_TRUE(host.Started()) << host.Stderr();
    }
    kvadmintest::AdminHostFolder folder{"chief", "chief-pw"};
    const fs::path& data = folder.data;
    const fs::path chm = CompileGuide(folder.root.path());
    kvtest::KvHostProcess host{folder.HostArguments()};
};

TEST_F(AdminThemesHost, AThemeIsMadeEditedGivenArtAndServedForItsSite) {
    // A help site in the default theme.
    Browser b(host.Port());
    HttpResponse themes = PublishGuide(b, chm);
    HttpResponse before = kvtest::HttpGet(host.Port(), "/kvShell.dll/guide_en-us/");
    ASSERT_EQ(before.Status, 200) << before.Body;
    EXPECT_FALSE(Has(before.Body, kMarker));
    EXPECT_NE(kvtest::HttpGet(host.Port(), "/kvShell.dll/guide_en-us/images/logo.gif").Body, kLogo);

    // A theme from "0": New, then its index.html edited through the text area.
    ASSERT_TRUE(Has(themes.Body, "Edit the 'index.html' content")) << themes.Body;
    HttpResponse made = b.Submit(themes, "SkinsPageModule.SkinsAdapter.New", {{"SkinField", "0"}});
    const std::string theme = CustomTheme(data);
    ASSERT_FALSE(theme.empty()) << made.Body;
    const std::string page = kvtest::ReadFileBytes(data / ".themes" / theme / "index.html");
    const std::size_t body = page.find("<body");
    ASSERT_NE(body, std::string::npos) << page;
    std::string edited = page;
    edited.insert(page.find('>', body) + 1, kMarker);
    // The text area sends line breaks as CR LF.
    std::string typed;
    for (char c : edited) {
        if (c == '\n' && (typed.empty() || typed.back() != '\r')) typed += '\r';
        typed += c;
    }
    HttpResponse saved = b.Submit(made, "SkinsPageModule.SkinAdapter.UploadPart", {{"SkinPartContent", typed}});
    EXPECT_TRUE(Has(kvtest::ReadFileBytes(data / ".themes" / theme / "index.html"), kMarker)) << saved.Body;

    // Its art: "Design Art", then the logo, then "OK" back to the themes page.
    const std::string artLink = LinkWith(saved.Body, {"EditPart", "theme%2520art%2520files"});
    ASSERT_FALSE(artLink.empty()) << saved.Body;
    HttpResponse art = b.Follow(artLink);
    ASSERT_TRUE(Has(art.Body, "Specify Design Art File")) << art.Body;
    HttpResponse back = b.Submit(art, "UploadTheme.UploadAdapter.OK", {}, {{"FileField", "C:\\Art\\Logo.GIF", "image/gif", kLogo}});
    EXPECT_TRUE(Has(back.Body, "Edit the 'index.html' content")) << back.Body;
    EXPECT_EQ(kvtest::ReadFileBytes(data / ".themes" / theme / "images" / "logo.gif"), kLogo);

    // The site gets the theme on "EditHelp".
    GiveGuideTheTheme(b, theme);
    EXPECT_TRUE(Has(kvtest::ReadFileBytes(data / "kvNodes.xml"), "skin=\"" + theme + "\""))
        << kvtest::ReadFileBytes(data / "kvNodes.xml");

    // The help site now serves the edited page and the logo.
    HttpResponse after = kvtest::HttpGet(host.Port(), "/kvShell.dll/guide_en-us/");
    EXPECT_EQ(after.Status, 200);
    EXPECT_TRUE(Has(after.Body, kMarker)) << after.Body;
    HttpResponse logo = kvtest::HttpGet(host.Port(), "/kvShell.dll/guide_en-us/images/logo.gif");
    EXPECT_EQ(logo.Status, 200);
    EXPECT_EQ(logo.Body, kLogo);
    EXPECT_EQ(kvtest::HttpGet(host.Port(), "/kvShell.dll/guide_en-us/__kvTopics/start.htm").Body, kTopic);
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Stderr();
}

TEST_F(AdminThemesHost, ASiteKeepsItsThemeThroughARenameAndTheThemeIsNotDeletedUnderIt) {
    Browser b(host.Port());
    HttpResponse themes = PublishGuide(b, chm);
    ASSERT_TRUE(Has(themes.Body, "Edit the 'index.html' content")) << themes.Body;
    HttpResponse made = b.Submit(themes, "SkinsPageModule.SkinsAdapter.New", {{"SkinField", "0"}});
    const std::string theme = CustomTheme(data);
    ASSERT_FALSE(theme.empty()) << made.Body;
    std::string page = kvtest::ReadFileBytes(data / ".themes" / theme / "index.html");
    page.insert(page.find('>', page.find("<body")) + 1, kMarker);
    kvtest::RewriteFile(data / ".themes" / theme / "index.html", page);
    GiveGuideTheTheme(b, theme);
    ASSERT_TRUE(Has(kvtest::HttpGet(host.Port(), "/kvShell.dll/guide_en-us/").Body, kMarker));

    // The rename takes the site along: its main page still answers, in the theme.
    HttpResponse renamed = b.Submit(b.Get("/kvAdmin.dll/EditTheme"), "SkinsPageModule.SkinAdapter.UploadPart",
                                    {{"SkinName", "Renamed"}, {"SkinPartContent", page}});
    EXPECT_TRUE(fs::exists(data / ".themes" / "kv_Renamed" / "index.html")) << renamed.Body;
    EXPECT_TRUE(Has(kvtest::ReadFileBytes(data / "kvNodes.xml"), "skin=\"kv_Renamed\""))
        << kvtest::ReadFileBytes(data / "kvNodes.xml");
    HttpResponse after = kvtest::HttpGet(host.Port(), "/kvShell.dll/guide_en-us/");
    EXPECT_EQ(after.Status, 200) << after.Body;
    EXPECT_TRUE(Has(after.Body, kMarker)) << after.Body;
    // The site's properties show the renamed theme and save it as it is.
    HttpResponse siteEdit = b.Follow(LinkWith(b.Get("/kvAdmin.dll/ManageHelp").Body, {"EditRow", "name.5.guide"}));
    EXPECT_TRUE(Has(siteEdit.Body, "<option value=\"kv_Renamed\" selected>Renamed</option>")) << siteEdit.Body;
    HttpResponse saved = b.Submit(siteEdit, "SitesPageModule.NodesAdapter.Apply");
    EXPECT_FALSE(Has(saved.Body, "class=\"errorBox\"")) << saved.Body;
    EXPECT_TRUE(Has(kvtest::ReadFileBytes(data / "kvNodes.xml"), "skin=\"kv_Renamed\""));

    // Deleting it is refused while the site uses it.
    HttpResponse refused = b.Submit(renamed, "SkinsPageModule.SkinsAdapter.Delete", {{"SkinField", "kv_Renamed"}});
    EXPECT_TRUE(Has(refused.Body, "the help sites guide (en-us) use it")) << refused.Body;
    EXPECT_TRUE(fs::exists(data / ".themes" / "kv_Renamed" / "index.html"));
    EXPECT_TRUE(Has(kvtest::HttpGet(host.Port(), "/kvShell.dll/guide_en-us/").Body, kMarker));

    // A theme that no site uses, open in a second administrator's page, is deleted by the
    // first: the second one's Apply is refused and theme "0" stays as it is.
    const std::string builtIn = kvtest::ReadFileBytes(data / ".themes" / "0" / "index.html");
    HttpResponse spare = b.Submit(b.Get("/kvAdmin.dll/EditTheme"), "SkinsPageModule.SkinsAdapter.New", {{"SkinField", "0"}});
    Browser c(host.Port());
    HttpResponse other = c.Submit(c.Get("/kvAdmin.dll/EditTheme"), "Login.", {{"UserName", "chief"}, {"Password", "chief-pw"}});
    std::string spareId;
    for (const auto& entry : fs::directory_iterator(data / ".themes"))
        if (entry.path().filename().string().rfind("kv_custom", 0) == 0) spareId = entry.path().filename().string();
    ASSERT_FALSE(spareId.empty()) << spare.Body;
    other = c.Submit(other, "SkinsPageModule.SkinsAdapter.Edit", {{"SkinField", spareId}});
    b.Submit(spare, "SkinsPageModule.SkinsAdapter.Delete", {{"SkinField", spareId}});
    ASSERT_FALSE(fs::exists(data / ".themes" / spareId));
    HttpResponse late = c.Submit(other, "SkinsPageModule.SkinAdapter.UploadPart", {{"SkinPartContent", "late text"}});
    EXPECT_TRUE(Has(late.Body, "The theme was not found")) << late.Body;
    EXPECT_EQ(kvtest::ReadFileBytes(data / ".themes" / "0" / "index.html"), builtIn);
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Stderr();
}

}  // namespace
