// End to end: kvhost serving kvAdmin.so beside kvShell.so from one module folder. An
// administrator creates a help site, uploads a CHM, reads a topic through the preview
// link, makes the site the main help site, renames (the main site follows) and deletes
// it; a junk file named like a CHM is refused, and kvShell answers one put there by
// hand with a failure status. Links in the data folder are neither followed by a
// delete nor moved into by a rename.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "fixtures/kvChmProject.h"
#include "fixtures/kvDataFiles.h"
#include "fixtures/kvHostProcess.h"
#include "fixtures/kvTempDir.h"
#include "fixtures/web/kvHttpBrowser.h"
#include "kvAdminHostFolder.h"

namespace {

namespace fs = std::filesystem;
using kvtest::Browser;
using kvtest::HttpResponse;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The Edit link of the site's row: its key holds the name.
std::string EditLink(const HttpResponse& sites, const std::string& name) {
    for (const std::string& href : kvtest::ParseLinks(sites.Body))
        if (Has(href, "EditRow") && Has(href, "name." + std::to_string(name.size()) + "." + name)) return href;
    return {};
}

// Posts the Delete button of the row of that name and locale.
void DeleteSite(Browser& b, const HttpResponse& sites, const std::string& name, const std::string& locale) {
    const std::string key = "name." + std::to_string(name.size()) + "." + name;
    for (const kvtest::DriverForm& form : kvtest::ParseForms(sites.Body)) {
        if (form.Value("__key.") != key) continue;
        b.Post("/kvAdmin.dll/ManageHelp",
               "__token=" + form.Value("__token") + "&__key.=" + kv::web::HTTPEncode(key) + "&__key.=" +
                   kv::web::HTTPEncode("locale." + std::to_string(locale.size()) + "." + locale) + "&__action=" +
                   kv::web::HTTPEncode("SitesPageModule.NodesAdapter.DeleteRow?page=ManageHelp&mode=Browse"));
        return;
    }
    ADD_FAILURE() << "no row " << name;
}

const std::string kTopic = "<html><head><title>Start</title></head><body><p>Welcome to the guide.</p></body></html>";

TEST(AdminSitesHost, ASiteIsCreatedPublishedReadMadeMainRenamedAndDeleted) {
    kvtest::TempDir root;
    const fs::path bin = kvadmintest::AdminModuleFolder(root.path(), "chief", "chief-pw"), data = bin / "Data";
    kvtest::ChmProject project;
    project.title = "Guide";
    project.defaultTopic = "start.htm";
    project.files = {{"start.htm", kTopic}};
    const fs::path chm = kvtest::CompileChm(project, root.path());
    ASSERT_FALSE(chm.empty()) << "chmcmd is missing";
    kvtest::KvHostProcess host({"--no-access-log", (bin / "kvAdmin.so").string(), (bin / "kvShell.so").string()});
    ASSERT_TRUE(host.Started()) << host.Stderr();

    Browser b(host.Port());
    HttpResponse login = b.Get("/kvAdmin.dll/ManageHelp");
    HttpResponse sites = b.Submit(login, "Login.", {{"UserName", "chief"}, {"Password", "chief-pw"}});
    ASSERT_TRUE(Has(sites.Body, "Add, delete and modify online help sites")) << sites.Body;
    HttpResponse edit = b.Submit(sites, "SitesPageModule.NodesAdapter.NewRow");
    HttpResponse upload = b.Submit(edit, "SitesPageModule.NodesAdapter.ApplyAndUpload", {{"name", "guide"}});
    ASSERT_TRUE(Has(upload.Body, "Specify Help File")) << upload.Body;
    HttpResponse uploaded = b.Submit(upload, "UploadHelp.UploadAdapter.UploadMore", {},
                                     {{"FileField", "C:\\Help\\Guide.CHM", "application/octet-stream", kvtest::ReadFileBytes(chm)}});
    EXPECT_TRUE(Has(uploaded.Body, "The help file has been uploaded successfully.")) << uploaded.Body;
    EXPECT_EQ(kvtest::ReadFileBytes(data / "guide" / "en-us" / "guide.chm"), kvtest::ReadFileBytes(chm));
    EXPECT_TRUE(Has(kvtest::ReadFileBytes(data / "kvNodes.xml"), "fileName=\"guide.chm\""));
    EXPECT_TRUE(!fs::exists(data / ".upload") || fs::is_empty(data / ".upload"));

    // The preview link goes to the help sites, in a new tab without an opener; the
    // topic comes byte for byte.
    sites = b.Get("/kvAdmin.dll/ManageHelp");
    ASSERT_TRUE(Has(sites.Body, ":" + std::to_string(host.Port()) + "/kvShell.dll/guide_en-us/\"")) << sites.Body;
    for (std::size_t at = sites.Body.find("target="); at != std::string::npos; at = sites.Body.find("target=", at + 1)) {
        const std::size_t end = sites.Body.find('>', at);
        EXPECT_EQ(sites.Body.substr(at, end - at).find("target=\"_blank\" rel=\"noopener noreferrer\""), 0u)
            << sites.Body.substr(at, end - at);
    }
    HttpResponse site = kvtest::HttpGet(host.Port(), "/kvShell.dll/guide_en-us/");
    EXPECT_EQ(site.Status, 200) << site.Body;
    HttpResponse topic = kvtest::HttpGet(host.Port(), "/kvShell.dll/guide_en-us/__kvTopics/start.htm");
    EXPECT_EQ(topic.Status, 200);
    EXPECT_EQ(topic.Body, kTopic);

    // A junk file named like a CHM is refused with a message; put there by hand and
    // chosen as the primary file, the help site answers a failure, not a crash.
    HttpResponse junkEdit = b.Submit(b.Get("/kvAdmin.dll/ManageHelp"), "SitesPageModule.NodesAdapter.NewRow");
    HttpResponse junkUpload = b.Submit(junkEdit, "SitesPageModule.NodesAdapter.ApplyAndUpload", {{"name", "junk"}});
    HttpResponse refused = b.Submit(junkUpload, "UploadHelp.UploadAdapter.OK", {},
                                    {{"FileField", "x.chm", "application/octet-stream", "not a help file"}});
    EXPECT_TRUE(Has(refused.Body, "<li>The file 'x.chm' is not a Microsoft HTML Help 1.x file.</li>")) << refused.Body;
    EXPECT_FALSE(fs::exists(data / "junk" / "en-us" / "x.chm"));
    kvtest::RewriteFile(data / "junk" / "en-us" / "x.chm", "not a help file");
    const std::string junkLink = EditLink(b.Get("/kvAdmin.dll/ManageHelp"), "junk");
    ASSERT_FALSE(junkLink.empty());
    b.Submit(b.Follow(junkLink), "SitesPageModule.NodesAdapter.Apply", {{"fileName", "x.chm"}});
    EXPECT_TRUE(Has(kvtest::ReadFileBytes(data / "kvNodes.xml"), "fileName=\"x.chm\""));
    HttpResponse junk = kvtest::HttpGet(host.Port(), "/kvShell.dll/junk_en-us/__kvTopics/a.htm");
    EXPECT_GE(junk.Status, 400);
    EXPECT_NE(kvtest::HttpGet(host.Port(), "/kvShell.dll/guide_en-us/").Status, 0);

    // The main help site.
    sites = b.Get("/kvAdmin.dll/ManageHelp");
    HttpResponse main = b.Post("/kvAdmin.dll/ManageHelp",
                               "__token=" + kvtest::ParseForms(sites.Body).at(0).Value("__token") + "&MainPageField=junk");
    EXPECT_TRUE(Has(kvtest::ReadFileBytes(data / "kvSettings.xml"), "id=\"MainHelpSite\" value=\"junk\""));
    b.Post("/kvAdmin.dll/ManageHelp", "__token=" + kvtest::ParseForms(main.Body).at(0).Value("__token") + "&MainPageField=guide");
    EXPECT_EQ(kvtest::HttpGet(host.Port(), "/kvShell.dll/default/__kvTopics/start.htm").Body, kTopic);

    // Rename, then delete.
    sites = b.Get("/kvAdmin.dll/ManageHelp");
    const std::string editLink = EditLink(sites, "guide");
    ASSERT_FALSE(editLink.empty()) << sites.Body;
    HttpResponse renamed = b.Submit(b.Follow(editLink), "SitesPageModule.NodesAdapter.Apply", {{"name", "manual"}});
    EXPECT_TRUE(Has(renamed.Body, "/kvShell.dll/manual_en-us/\"")) << renamed.Body;
    EXPECT_EQ(kvtest::HttpGet(host.Port(), "/kvShell.dll/manual_en-us/__kvTopics/start.htm").Body, kTopic);
    EXPECT_TRUE(fs::exists(data / "manual" / "en-us" / "guide.chm"));
    EXPECT_FALSE(fs::exists(data / "guide"));
    // The main help site followed the rename.
    EXPECT_TRUE(Has(kvtest::ReadFileBytes(data / "kvSettings.xml"), "id=\"MainHelpSite\" value=\"manual\""));
    EXPECT_EQ(kvtest::HttpGet(host.Port(), "/kvShell.dll/default/__kvTopics/start.htm").Body, kTopic);
    DeleteSite(b, renamed, "manual", "en-us");
    EXPECT_FALSE(fs::exists(data / "manual"));
    EXPECT_FALSE(Has(kvtest::ReadFileBytes(data / "kvNodes.xml"), "name=\"manual\""));
    EXPECT_FALSE(Has(kvtest::ReadFileBytes(data / "kvSettings.xml"), "value=\"manual\""));
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Stderr();
}

TEST(AdminSitesHost, LinksInTheDataFolderAreNotFollowedByADeleteOrARename) {
    kvtest::TempDir root, outside;
    const fs::path bin = kvadmintest::AdminModuleFolder(root.path(), "chief", "chief-pw"), data = bin / "Data";
    kvtest::RewriteFile(outside.path() / "en-us" / "victim.chm", "KEEP");
    fs::create_symlink(outside.path(), data / "symsite");
    fs::create_symlink(outside.path(), data / "evil");
    kvtest::RewriteFile(data / "docs" / "en-us" / "docs.chm", "ITSF docs");
    kvtest::RewriteFile(data / "kvNodes.xml", kvtest::NodesXml({{"symsite", "en-us", "TRUE", "symsite\\en-us", "victim.chm", "0"},
                                                               {"docs", "en-us", "TRUE", "docs\\en-us", "docs.chm", "0"}}));
    kvtest::KvHostProcess host({"--no-access-log", (bin / "kvAdmin.so").string(), (bin / "kvShell.so").string()});
    ASSERT_TRUE(host.Started()) << host.Stderr();
    Browser b(host.Port());
    HttpResponse sites = b.Submit(b.Get("/kvAdmin.dll/ManageHelp"), "Login.", {{"UserName", "chief"}, {"Password", "chief-pw"}});
    ASSERT_TRUE(Has(sites.Body, "Add, delete and modify online help sites")) << sites.Body;
    // A rename into the linked folder is refused; the files stay.
    const std::string editLink = EditLink(sites, "docs");
    ASSERT_FALSE(editLink.empty()) << sites.Body;
    HttpResponse renamed = b.Submit(b.Follow(editLink), "SitesPageModule.NodesAdapter.Apply", {{"name", "evil"}});
    EXPECT_TRUE(Has(renamed.Body, "The folder of the help site would lie outside the data folder.")) << renamed.Body;
    EXPECT_EQ(kvtest::ReadFileBytes(data / "docs" / "en-us" / "docs.chm"), "ITSF docs");
    EXPECT_FALSE(fs::exists(outside.path() / "en-us" / "docs.chm"));
    // Deleting the site behind the link removes its row, not the folder outside.
    DeleteSite(b, b.Get("/kvAdmin.dll/ManageHelp"), "symsite", "en-us");
    EXPECT_FALSE(Has(kvtest::ReadFileBytes(data / "kvNodes.xml"), "symsite"));
    EXPECT_EQ(kvtest::ReadFileBytes(outside.path() / "en-us" / "victim.chm"), "KEEP");
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Stderr();
}

// A file name that is no UTF-8 is refused at its field like any other value: stored, it
// would break every later page that lists the site's files.
TEST(AdminSitesHost, AnUploadedFileNameThatIsNoUtf8IsRefusedAtItsField) {
    kvtest::TempDir root;
    const fs::path bin = kvadmintest::AdminModuleFolder(root.path(), "chief", "chief-pw"), data = bin / "Data";
    kvtest::RewriteFile(data / "docs" / "en-us" / "docs.chm", "ITSF docs");
    kvtest::RewriteFile(data / "kvNodes.xml", kvtest::NodesXml({{"docs", "en-us", "TRUE", "docs\\en-us", "docs.chm", "0"}}));
    kvtest::KvHostProcess host({"--no-access-log", (bin / "kvAdmin.so").string(), (bin / "kvShell.so").string()});
    ASSERT_TRUE(host.Started()) << host.Stderr();
    Browser b(host.Port());
    HttpResponse sites = b.Submit(b.Get("/kvAdmin.dll/ManageHelp"), "Login.", {{"UserName", "chief"}, {"Password", "chief-pw"}});
    const std::string editLink = EditLink(sites, "docs");
    ASSERT_FALSE(editLink.empty()) << sites.Body;
    HttpResponse upload = b.Submit(b.Follow(editLink), "SitesPageModule.NodesAdapter.ApplyAndUpload");
    ASSERT_TRUE(Has(upload.Body, "Specify Help File")) << upload.Body;
    HttpResponse refused = b.Submit(upload, "UploadHelp.UploadAdapter.UploadMore", {},
                                    {{"FileField", "gu\xC3(de\xFF.chm", "application/octet-stream", "ITSF guide"}});
    EXPECT_EQ(refused.Status, 200) << refused.Body;
    EXPECT_TRUE(Has(refused.Body, "<li>The field 'FileField' holds text that is not valid UTF-8.</li>")) << refused.Body;
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(data / "docs" / "en-us")) files.push_back(entry.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"docs.chm"});
    HttpResponse edit = b.Follow(EditLink(b.Get("/kvAdmin.dll/ManageHelp"), "docs"));
    EXPECT_EQ(edit.Status, 200) << edit.Body;
    EXPECT_TRUE(Has(edit.Body, "Specify Site Properties")) << edit.Body;
    EXPECT_TRUE(!fs::exists(data / ".log") || fs::is_empty(data / ".log"));
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Stderr();
}

}  // namespace
