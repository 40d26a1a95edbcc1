// End to end: kvhost serving kvAdmin.so beside kvShell.so from one module folder. An
// administrator creates a help site, uploads a CHM, reads a topic through the preview
// link, makes the site the main help site, renames and deletes it; a junk file named
// like a CHM is stored and kvShell answers it with a failure status.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "fixtures/kvChmProject.h"
#include "fixtures/kvDataFiles.h"
#include "fixtures/kvHostProcess.h"
#include "fixtures/kvTempDir.h"
#include "fixtures/web/kvHttpBrowser.h"
#include "rkStoredPassword.h"

namespace {

namespace fs = std::filesystem;
using kvtest::Browser;
using kvtest::HttpResponse;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string kTopic = "<html><head><title>Start</title></head><body><p>Welcome to the guide.</p></body></html>";

TEST(AdminSitesHost, ASiteIsCreatedPublishedReadMadeMainRenamedAndDeleted) {
    kvtest::TempDir root;
    const fs::path bin = root.path() / "bin", data = bin / "Data";
    fs::create_directories(data);
    for (const char* module : {"kvAdmin.so", "kvShell.so"})
        fs::copy_file(kvtest::KvHostProcess::BinaryFolder() / module, bin / module);
    kvtest::RewriteFile(data / "kvUsers.xml",
                        kvtest::UsersXml({{"chief", kv::MakeStoredPassword("chief-pw", 1000), "TRUE", "c@example.org",
                                           "20240101T10:00:00:000", "20240101T10:00:00:000", "TRUE"}}));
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

    // The preview link goes to the help sites; the topic comes byte for byte.
    sites = b.Get("/kvAdmin.dll/ManageHelp");
    ASSERT_TRUE(Has(sites.Body, "href=\"/kvShell.dll/guide_en-us/\"")) << sites.Body;
    HttpResponse site = kvtest::HttpGet(host.Port(), "/kvShell.dll/guide_en-us/");
    EXPECT_EQ(site.Status, 200) << site.Body;
    HttpResponse topic = kvtest::HttpGet(host.Port(), "/kvShell.dll/guide_en-us/__kvTopics/start.htm");
    EXPECT_EQ(topic.Status, 200);
    EXPECT_EQ(topic.Body, kTopic);

    // A junk file named like a CHM is stored; the help site answers a failure, not a crash.
    HttpResponse junkEdit = b.Submit(b.Get("/kvAdmin.dll/ManageHelp"), "SitesPageModule.NodesAdapter.NewRow");
    HttpResponse junkUpload = b.Submit(junkEdit, "SitesPageModule.NodesAdapter.ApplyAndUpload", {{"name", "junk"}});
    b.Submit(junkUpload, "UploadHelp.UploadAdapter.OK", {}, {{"FileField", "x.chm", "application/octet-stream", "not a help file"}});
    EXPECT_EQ(kvtest::ReadFileBytes(data / "junk" / "en-us" / "x.chm"), "not a help file");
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
    std::string editLink;
    for (const std::string& href : kvtest::ParseLinks(sites.Body))
        if (Has(href, "EditRow") && Has(href, "name.5.guide")) editLink = href;
    ASSERT_FALSE(editLink.empty()) << sites.Body;
    HttpResponse renamed = b.Submit(b.Follow(editLink), "SitesPageModule.NodesAdapter.Apply", {{"name", "manual"}});
    EXPECT_TRUE(Has(renamed.Body, "href=\"/kvShell.dll/manual_en-us/\"")) << renamed.Body;
    EXPECT_EQ(kvtest::HttpGet(host.Port(), "/kvShell.dll/manual_en-us/__kvTopics/start.htm").Body, kTopic);
    EXPECT_TRUE(fs::exists(data / "manual" / "en-us" / "guide.chm"));
    for (const kvtest::DriverForm& form : kvtest::ParseForms(renamed.Body)) {
        if (form.Value("__key.") != "name.6.manual") continue;
        std::string body = "__token=" + form.Value("__token") + "&__key.=name.6.manual&__key.=locale.5.en-us&__action=" +
                           kv::web::HTTPEncode("SitesPageModule.NodesAdapter.DeleteRow?page=ManageHelp&mode=Browse");
        b.Post("/kvAdmin.dll/ManageHelp", body);
    }
    EXPECT_FALSE(fs::exists(data / "manual" / "en-us"));
    EXPECT_FALSE(Has(kvtest::ReadFileBytes(data / "kvNodes.xml"), "name=\"manual\""));
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Stderr();
}

}  // namespace
