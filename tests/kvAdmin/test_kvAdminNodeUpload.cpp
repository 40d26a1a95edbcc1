// The help file upload page through the request driver, every request on a module set
// of its own and all requests on one cached set: help files of each format stored under lower-case names, the primary
// file, format rules, hostile names, deletes by id, sites that are gone or have no
// folder, forged posts, symlinks, and two administrators uploading at once.
#include <thread>

#include "fixtures/kvChmProject.h"
#include "fixtures/kvHlpHelpBuilder.h"
#include "fixtures/kvSiteHelp.h"
#include "kvAdminSites.h"

namespace {

using namespace kvadmintest;
using kvtest::DriverAnswer;
using kvtest::DriverFile;
using kvtest::WebDriver;
namespace fs = std::filesystem;
namespace hlp = kvtest::hlp;

const std::string kOK = "UploadHelp.UploadAdapter.OK";
const std::string kMore = "UploadHelp.UploadAdapter.UploadMore";
const std::string kInvalid = "Please select a valid help file to upload.";
// The first bytes of an HTML Help file: what the upload checks of a .chm file.
const std::string kChm = "ITSF\x03\x00\x00\x00 a compiled help file";

class UploadPage : public OverModuleSets<AdminSites> {
protected:
    void SetUp() override {
        AdminSites::SetUp();
        WriteNodes({{"guide", "en-us", "TRUE", "guide\\en-us", "", "0"}, {"docs", "en-us", "TRUE", "docs\\en-us", "", "0"},
                    {"bare", "", "TRUE", "", "", "0"}});
    }
    // The upload page of a site, through Edit and "Upload Help Files".
    DriverAnswer UploadPageOf(WebDriver& d, const std::string& name, const std::string& locale) {
        DriverAnswer edit = Edit(d, Sites(d), name, locale);
        DriverAnswer upload = d.Submit(edit, "SitesPageModule.NodesAdapter.ApplyAndUpload");
        EXPECT_TRUE(Has(upload.Body, "Specify Help File")) << upload.Body;
        return upload;
    }
    static std::string ChmBytes(const kvtest::TempDir& work, const std::string& title) {
        kvtest::ChmProject project;
        project.title = title;
        project.defaultTopic = "a.htm";
        project.files = {{"a.htm", "<html><head><title>A</title></head><body>Topic of " + title + "</body></html>"}};
        const fs::path chm = kvtest::CompileChm(project, work.path());
        EXPECT_FALSE(chm.empty()) << "chmcmd is missing";
        return chm.empty() ? std::string() : kvtest::ReadFileBytes(chm);
    }
    std::vector<std::string> DataEntries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) names.push_back(e.path().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};
INSTANTIATE_TEST_SUITE_P(ModuleSets, UploadPage, ::testing::Bool(), ModuleSetsName);

TEST_P(UploadPage, ChmStoredInLowerCaseBecomesPrimaryAndALaterOneKeepsIt) {
    kvtest::TempDir work;
    const std::string guide = ChmBytes(work, "Guide"), other = ChmBytes(work, "Other");
    WebDriver d(handler);
    DriverAnswer upload = UploadPageOf(d, "guide", "en-us");
    EXPECT_TRUE(Has(upload.Body, "Upload the help file(s) to be displayed on the site.")) << upload.Body;
    EXPECT_TRUE(Has(upload.Body, "<li>Microsoft HTML Help 1.x (*.chm)</li>"));
    EXPECT_FALSE(Has(upload.Body, "Current files for the help site"));
    DriverAnswer more = PostWithFiles(d, upload, kMore, {{"FileField", "C:\\Work\\Guide.CHM", "application/octet-stream", guide}});
    EXPECT_EQ(kvtest::ReadFileBytes(Folder("guide/en-us/guide.chm")), guide);
    EXPECT_TRUE(Has(NodesFile(), "fileName=\"guide.chm\"")) << NodesFile();
    EXPECT_TRUE(Has(more.Body, "The help file has been uploaded successfully.")) << more.Body;
    EXPECT_TRUE(Has(more.Body, "Current files for the help site <b>guide - English (United States)</b>"));
    EXPECT_TRUE(Has(more.Body, "<span role=\"cell\" class=\"fileName\">guide.chm</span>"));
    DriverAnswer ok = PostWithFiles(d, more, kOK, {{"FileField", "other.chm", "application/octet-stream", other}});
    EXPECT_EQ(kvtest::ReadFileBytes(Folder("guide/en-us/other.chm")), other);
    EXPECT_TRUE(Has(NodesFile(), "fileName=\"guide.chm\""));
    EXPECT_TRUE(Has(ok.Body, "Specify Site Properties")) << ok.Body;  // OK answers the properties page
    EXPECT_TRUE(Has(ok.Body, "guide.chm; other.chm") || Has(ok.Body, "other.chm; guide.chm"));
}

TEST_P(UploadPage, OneFormatPerUploadAndCompanionFilesStored) {
    kvtest::TempDir work;
    hlp::HelpFileDef def;
    def.Topics.push_back(hlp::SimpleTopic("Intro", "intro", {"Hello from WinHelp"}));
    def.ContentsTopic = 0;
    hlp::ContentsFile cnt;
    cnt.Title("Guide").Topic(1, "Intro", "intro");
    const hlp::WrittenHelpSet set = hlp::WriteHelpSet(work.path(), {"Guide.HLP", def, cnt, {}});
    const std::string hlpBytes = kvtest::ReadFileBytes(set.Help), cntBytes = kvtest::ReadFileBytes(set.Contents);
    WebDriver d(handler);
    DriverAnswer upload = UploadPageOf(d, "guide", "en-us");
    DriverAnswer mixed = PostWithFiles(d, upload, kOK, {{"FileField", "a.chm", "x", "CHM"}, {"FileField", "b.hlp", "x", "HLP"}});
    EXPECT_TRUE(Has(mixed.Body, "<li>Please select help files of the same type for a help site.</li>")) << mixed.Body;
    EXPECT_TRUE(fs::is_empty(Folder("guide/en-us")));
    DriverAnswer stored = PostWithFiles(d, upload, kMore,
                                        {{"FileField", "Guide.HLP", "x", hlpBytes}, {"FileField", "GUIDE.CNT", "x", cntBytes}});
    EXPECT_EQ(kvtest::ReadFileBytes(Folder("guide/en-us/guide.hlp")), hlpBytes);
    EXPECT_EQ(kvtest::ReadFileBytes(Folder("guide/en-us/guide.cnt")), cntBytes);
    EXPECT_TRUE(Has(NodesFile(), "fileName=\"guide.hlp\"")) << NodesFile();
    // A Help 2 file into another site.
    const kvtest::SiteHelpFormat* hxs = nullptr;
    for (const auto& f : kvtest::SiteHelpFormats())
        if (f.name == "hxs") hxs = &f;
    ASSERT_NE(hxs, nullptr);
    hxs->write({"Docs", {{"t1.htm", "One", "first topic"}}, {}, {}}, work.path() / "docs.hxs");
    const std::string hxsBytes = kvtest::ReadFileBytes(work.path() / "docs.hxs");
    DriverAnswer docs = UploadPageOf(d, "docs", "en-us");
    PostWithFiles(d, docs, kOK, {{"FileField", "Docs.HxS", "x", hxsBytes}});
    EXPECT_EQ(kvtest::ReadFileBytes(Folder("docs/en-us/docs.hxs")), hxsBytes);
    EXPECT_TRUE(Has(NodesFile(), "fileName=\"docs.hxs\""));
}

TEST_P(UploadPage, PrimaryFilesMustBeginWithTheirFormatsSignature) {
    const std::string winHelp = std::string("\x3F\x5F\x03\x00", 4) + "a WinHelp file";
    const struct {
        std::vector<DriverFile> files;
        std::string message;  // empty: stored
    } cases[] = {
        {{{"FileField", "notes.hlp", "text/plain", "Just some notes.\n"}}, "The file 'notes.hlp' is not a Microsoft WinHelp file."},
        {{{"FileField", "x.CHM", "x", "MZ\x90\x00 a program"}}, "The file 'x.chm' is not a Microsoft HTML Help 1.x file."},
        {{{"FileField", "d.hxs", "x", "PK\x03\x04"}}, "The file 'd.hxs' is not a Microsoft Help 2.x file."},
        {{{"FileField", "its.hxs", "x", kChm}}, "The file 'its.hxs' is not a Microsoft Help 2.x file."},
        {{{"FileField", "short.chm", "x", "ITS"}}, "The file 'short.chm' is not a Microsoft HTML Help 1.x file."},
        {{{"FileField", "empty.hlp", "x", ""}}, "The file 'empty.hlp' is not a Microsoft WinHelp file."},
        {{{"FileField", "cut.hlp", "x", "\x3F\x5F\x03"}}, "The file 'cut.hlp' is not a Microsoft WinHelp file."},
        // One bad primary file refuses the whole upload.
        {{{"FileField", "good.hlp", "x", winHelp}, {"FileField", "bad.hlp", "x", "text"}},
         "The file 'bad.hlp' is not a Microsoft WinHelp file."},
        {{{"FileField", "good.hlp", "x", winHelp}, {"FileField", "good.cnt", "x", ":Base good.hlp\r\n"}}, ""},
        {{{"FileField", "good.chm", "x", kChm}}, ""},
        {{{"FileField", "good.hxs", "x", "MZ\x90"}}, ""},
    };
    WebDriver d(handler);
    DriverAnswer upload = UploadPageOf(d, "guide", "en-us");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files.front().FileName);
        const std::vector<std::string> before = DataEntries();
        DriverAnswer answer = PostWithFiles(d, upload, kMore, c.files);
        if (c.message.empty()) {
            EXPECT_FALSE(Has(answer.Body, "errorBox")) << answer.Body;
            for (const DriverFile& f : c.files) EXPECT_TRUE(fs::exists(Folder("guide/en-us") / f.FileName)) << f.FileName;
        } else {
            EXPECT_TRUE(Has(answer.Body, "<li>" + kv::HtmlEscape(c.message) + "</li>")) << answer.Body;
            EXPECT_EQ(DataEntries(), before);
        }
    }
    EXPECT_TRUE(Has(NodesFile(), "fileName=\"good.hlp\"")) << NodesFile();
}

TEST_P(UploadPage, HostileNamesAreRefusedOrKeptInsideTheSiteFolder) {
    const struct {
        std::string client;
        std::string stored;  // empty: refused
    } cases[] = {
        {"..\\..\\kvUsers.xml", ""},
        {"a/b\\c:d.chm", "d.chm"},
        {"%2e%2e%2fx.chm", "x.chm"},
        {"x.chm%00.txt", ""},
        {"y%0d%0a.chm", ""},
        {".chm", ""},
        {"..", ""},
        {std::string(300, 'n') + ".chm", ""},
        {"\xc3\x84rger.CHM", "\xc3\x84rger.chm"},
    };
    WebDriver d(handler);
    DriverAnswer upload = UploadPageOf(d, "guide", "en-us");
    const std::string users = UsersFile();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client);
        const std::vector<std::string> before = DataEntries();
        DriverAnswer answer = PostWithFiles(d, upload, kMore, {{"FileField", c.client, "x", kChm}});
        EXPECT_EQ(answer.Status, 200);
        if (c.stored.empty()) {
            EXPECT_TRUE(Has(answer.Body, "<li>" + kInvalid + "</li>")) << answer.Body;
            EXPECT_EQ(DataEntries(), before);
        } else {
            EXPECT_EQ(kvtest::ReadFileBytes(Folder("guide/en-us") / c.stored), kChm);
            fs::remove(Folder("guide/en-us") / c.stored);
        }
    }
    EXPECT_EQ(UsersFile(), users);
    EXPECT_FALSE(fs::exists(dir.path() / "x.chm"));
    // A file input left empty posts no file: nothing happens.
    DriverAnswer none = PostWithFiles(d, upload, kMore, {{"FileField", "", "application/octet-stream", ""}});
    EXPECT_FALSE(Has(none.Body, "errorBox"));
}

TEST_P(UploadPage, DeleteByIdClearsThePrimaryFileAndRefusesStaleOrBadIds) {
    WriteNodes({{"guide", "en-us", "TRUE", "guide\\en-us", "guide.chm", "0"}});
    WriteSiteFile("guide/en-us", "guide.chm", "CHM");
    WriteSiteFile("guide/en-us", "extra.chm", "E");
    WebDriver d(handler);
    DriverAnswer upload = UploadPageOf(d, "guide", "en-us");
    auto deleteForm = [&](const DriverAnswer& page, const std::string& file) -> std::string {
        const std::size_t at = page.Body.find("class=\"fileName\">" + file + "<");
        EXPECT_NE(at, std::string::npos) << file << page.Body;
        const std::size_t value = page.Body.find("value=\"", page.Body.find("name=\"__action\"", at)) + 7;
        return kvtest::HtmlUnescape(page.Body.substr(value, page.Body.find('"', value) - value));
    };
    // Posts the Delete button's form with the action value given.
    auto post = [&](const DriverAnswer& page, const std::string& button, const std::string& action) {
        for (const kvtest::DriverForm& form : kvtest::ParseForms(page.Body)) {
            bool has = false;
            for (const auto& b : form.Buttons) has = has || b.second == button;
            if (!has) continue;
            kv::web::TWebFields fields;
            for (const auto& [n, v] : form.Fields) fields.Add(n, v);
            fields.Add("__action", action);
            return d.Post("/UploadHelp", fields);
        }
        ADD_FAILURE() << "no form with " << button;
        return DriverAnswer{};
    };
    const std::string extraAction = deleteForm(upload, "extra.chm");
    EXPECT_TRUE(Has(extraAction, "fileId%3D65787472612E63686D")) << extraAction;  // "extra.chm" in hexadecimal
    DriverAnswer afterExtra = post(upload, extraAction, extraAction);
    EXPECT_FALSE(fs::exists(Folder("guide/en-us/extra.chm")));
    EXPECT_TRUE(fs::exists(Folder("guide/en-us/guide.chm")));
    EXPECT_TRUE(Has(NodesFile(), "fileName=\"guide.chm\""));
    // The same button again: the file is gone, nothing happens.
    DriverAnswer stale = post(upload, extraAction, extraAction);
    EXPECT_FALSE(Has(stale.Body, "errorBox")) << stale.Body;
    EXPECT_TRUE(fs::exists(Folder("guide/en-us/guide.chm")));
    std::string bad = extraAction;
    bad.replace(bad.find("fileId%3D") + 9, 2, "ZZ");
    DriverAnswer badId = post(upload, extraAction, bad);
    EXPECT_TRUE(Has(badId.Body, "is not a valid integer value")) << badId.Body;
    const std::string primary = deleteForm(afterExtra, "guide.chm");
    post(afterExtra, primary, primary);
    EXPECT_FALSE(fs::exists(Folder("guide/en-us/guide.chm")));
    EXPECT_FALSE(Has(NodesFile(), "fileName=\"guide.chm\"")) << NodesFile();
}

TEST_P(UploadPage, UnknownSitesSitesWithoutFolderAndForgedPostsStoreNothing) {
    WebDriver d(handler);
    DriverAnswer upload = UploadPageOf(d, "guide", "en-us");
    // The site is deleted by another administrator meanwhile.
    {
        WebDriver other(handler);
        DriverAnswer sites = Sites(other);
        PostForm(other, sites, "__key.", "name.5.guide", "SitesPageModule.NodesAdapter.DeleteRow");
        ASSERT_FALSE(Has(NodesFile(), "name=\"guide\""));
    }
    std::vector<std::string> before = DataEntries();
    DriverAnswer gone = PostWithFiles(d, upload, kMore, {{"FileField", "a.chm", "x", kChm}});
    EXPECT_TRUE(Has(gone.Body, "The help site was not found")) << gone.Body;
    EXPECT_EQ(DataEntries(), before);
    // A forged id, and a post without the token.
    DriverAnswer docs = UploadPageOf(d, "docs", "en-us");
    before = DataEntries();
    DriverAnswer forged = PostWithFiles(d, docs, kMore, {{"FileField", "a.chm", "x", kChm}}, {{"__key.", "IdField.8.00009999"}});
    EXPECT_TRUE(Has(forged.Body, "The help site was not found")) << forged.Body;
    DriverAnswer noToken = PostWithFiles(d, docs, kMore, {{"FileField", "a.chm", "x", kChm}}, {{"__token", "0"}});
    EXPECT_EQ(noToken.Status, 403);
    EXPECT_EQ(DataEntries(), before);
    // A site without a locale has no folder: it takes no upload.
    DriverAnswer bare = UploadPageOf(d, "bare", "");
    DriverAnswer refused = PostWithFiles(d, bare, kMore, {{"FileField", "a.chm", "x", kChm}});
    EXPECT_TRUE(Has(refused.Body, "This help site has no folder for its files yet.")) << refused.Body;
    EXPECT_FALSE(fs::exists(dir.path() / "a.chm"));
}

TEST_P(UploadPage, ASymlinkInTheSiteFolderIsReplacedNotFollowed) {
    kvtest::TempDir outside;
    const fs::path target = outside.path() / "victim.txt";
    kvtest::RewriteFile(target, "KEEP");
    fs::create_directories(Folder("guide/en-us"));
    fs::create_symlink(target, Folder("guide/en-us/a.chm"));
    WebDriver d(handler);
    PostWithFiles(d, UploadPageOf(d, "guide", "en-us"), kMore, {{"FileField", "a.chm", "x", kChm + "NEW"}});
    EXPECT_EQ(kvtest::ReadFileBytes(target), "KEEP");
    EXPECT_FALSE(fs::is_symlink(Folder("guide/en-us/a.chm")));
    EXPECT_EQ(kvtest::ReadFileBytes(Folder("guide/en-us/a.chm")), kChm + "NEW");
}

TEST_P(UploadPage, TwoAdministratorsEditingAndUploadingAtOnceKeepBothChanges) {
    auto work = [&](const std::string& site, const std::string& theme) {
        WebDriver d(handler);
        for (int round = 0; round < 5; ++round) {
            DriverAnswer edit = Edit(d, Sites(d), site, "en-us");
            DriverAnswer upload = d.Submit(edit, "SitesPageModule.NodesAdapter.ApplyAndUpload", {{"skin", theme}});
            PostWithFiles(d, upload, kMore, {{"FileField", site + std::to_string(round) + ".chm", "x", kChm + site}});
        }
    };
    std::thread a(work, "guide", "1"), b(work, "docs", "1");
    a.join();
    b.join();
    const std::string nodes = NodesFile();
    EXPECT_TRUE(Has(nodes, "name=\"guide\" locale=\"en-us\" folder=\"guide\\en-us\" fileName=\"guide0.chm\"")) << nodes;
    EXPECT_TRUE(Has(nodes, "name=\"docs\" locale=\"en-us\" folder=\"docs\\en-us\" fileName=\"docs0.chm\"")) << nodes;
    EXPECT_TRUE(Has(nodes, "skin=\"1\""));
    for (int round = 0; round < 5; ++round) {
        EXPECT_TRUE(fs::exists(Folder("guide/en-us/guide" + std::to_string(round) + ".chm")));
        EXPECT_TRUE(fs::exists(Folder("docs/en-us/docs" + std::to_string(round) + ".chm")));
    }
}

}  // namespace
