// The help sites page and the site properties page through the request driver, every
// request on a module set of its own and all requests on one cached set: new sites, edits, renames, the default-locale
// rule, deletes, the main help site, sizes, preview links, formats, stale keys,
// escaping, and the properties page reached without choosing a site.
#include "kvAdminSites.h"

namespace {

using namespace kvadmintest;
using kvtest::DriverAnswer;
using kvtest::WebDriver;
namespace fs = std::filesystem;

class SitesPage : public OverModuleSets<AdminSites> {};
INSTANTIATE_TEST_SUITE_P(ModuleSets, SitesPage, ::testing::Bool(), ModuleSetsName);

TEST_P(SitesPage, NewSiteShowsItsDefaultsAndGuidanceAndIsStoredByOK) {
    WriteNodes({});
    WebDriver d(handler);
    DriverAnswer sites = Sites(d);
    ASSERT_EQ(sites.Status, 200) << sites.Body;
    DriverAnswer edit = d.Submit(sites, "SitesPageModule.NodesAdapter.NewRow");
    ASSERT_EQ(edit.Status, 200) << edit.Body;
    EXPECT_TRUE(Has(edit.Body, "Enter the name, locale and specify visual properties of the new site.")) << edit.Body;
    EXPECT_TRUE(Has(edit.Body, "value=\"newhelp-1\""));
    EXPECT_TRUE(Has(edit.Body, "<option value=\"en-us\" selected>"));
    EXPECT_FALSE(Has(edit.Body, "Primary File:"));
    EXPECT_FALSE(Has(edit.Body, "Preview:"));
    EXPECT_TRUE(Has(edit.Body, "name=\"isDefault\" value=\"True\""));
    DriverAnswer done = d.Submit(edit, "SitesPageModule.NodesAdapter.Apply", {{"name", "guide"}});
    ASSERT_EQ(done.Status, 200) << done.Body;
    EXPECT_TRUE(Has(done.Body, "Add, delete and modify online help sites")) << done.Body;
    EXPECT_TRUE(Has(NodesFile(), "name=\"guide\"")) << NodesFile();
    EXPECT_TRUE(Has(NodesFile(), "folder=\"guide\\en-us\""));
    EXPECT_TRUE(Has(done.Body, "<span class=\"important\">guide</span>"));
}

TEST_P(SitesPage, RenameMovesTheFilesAndRefusesClashesWithTheirMessages) {
    WriteNodes({{"guide", "en-us", "TRUE", "guide\\en-us", "guide.chm", "0"},
                {"docs", "en-us", "TRUE", "docs\\en-us", "", "0"},
                {"docs", "de-de", "FALSE", "docs\\de-de", "", "0"}});
    WriteSiteFile("guide/en-us", "guide.chm", "CHM");
    WebDriver d(handler);
    DriverAnswer sites = Sites(d);
    DriverAnswer edit = Edit(d, sites, "guide", "en-us");
    ASSERT_TRUE(Has(edit.Body, "Specify Site Properties")) << edit.Body;
    DriverAnswer renamed = d.Submit(edit, "SitesPageModule.NodesAdapter.Apply", {{"name", "manual"}});
    EXPECT_TRUE(Has(NodesFile(), "name=\"manual\" locale=\"en-us\" folder=\"manual\\en-us\"")) << NodesFile();
    EXPECT_EQ(kvtest::ReadFileBytes(Folder("manual/en-us/guide.chm")), "CHM");
    EXPECT_FALSE(fs::exists(Folder("guide/en-us")));

    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> changes;
        std::string message;
    } refusals[] = {
        {"key violation", {{"name", "docs"}, {"isDefault", "False"}},
         // Each "<li>" of a message is a list break; the pieces are escaped.
         "<li>A help site with the same name and locale already exists, or </li><li> you are trying to specify another "
         "default locale of the help site.</li>"},
        {"second default locale", {{"name", "docs"}, {"locale", "fr-fr"}, {"isDefault", "True"}},
         "<li>Default locale of the help site is already defined,</li><li>and set to 'en-us'.</li>"},
        {"forged locale", {{"locale", "../.."}}, "The locale '../..' is not a known locale."},
        {"forged theme", {{"skin", "../../kvUsers"}}, "The theme '../../kvUsers' is not one of the listed themes."},
        {"forged primary file", {{"fileName", "../../kvUsers.xml"}},
         "The file '../../kvUsers.xml' is not one of the help files of the site."},
        {"no such primary file", {{"fileName", "/etc/passwd"}}, "The file '/etc/passwd' is not one of the help files of the site."},
        {"bad name", {{"name", "a b"}}, "Site name contains invalid characters."},
        {"default", {{"name", "Default"}}, "Site name cannot be 'default'."},
    };
    DriverAnswer page = Edit(d, Sites(d), "manual", "en-us");
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        const std::string before = NodesFile();
        DriverAnswer answer = d.Submit(page, "SitesPageModule.NodesAdapter.Apply", r.changes);
        EXPECT_TRUE(Has(answer.Body, r.message)) << answer.Body;
        EXPECT_TRUE(Has(answer.Body, "Specify Site Properties"));  // the properties page again, values kept
        EXPECT_EQ(NodesFile(), before);
        EXPECT_TRUE(fs::exists(Folder("manual/en-us/guide.chm")));
    }
}

TEST_P(SitesPage, AValueThatIsNoUtf8IsRefusedAtItsField) {
    WriteNodes({{"guide", "en-us", "TRUE", "guide\\en-us", "guide.chm", "0"}});
    WriteSiteFile("guide/en-us", "guide.chm", "ITSF");
    const std::string bad = "gu\xC3(de\xFF";
    WebDriver d(handler);
    DriverAnswer sites = Sites(d);
    DriverAnswer edit = Edit(d, sites, "guide", "en-us");
    for (const char* field : {"name", "fileName", "skin", "locale", "isDefault"}) {
        SCOPED_TRACE(field);
        const std::string before = NodesFile();
        DriverAnswer answer = d.Submit(edit, "SitesPageModule.NodesAdapter.Apply", {{field, bad}});
        EXPECT_EQ(answer.Status, 200) << answer.Body;
        EXPECT_TRUE(Has(answer.Body, std::string("<li>The field '") + field + "' holds text that is not valid UTF-8.</li>"))
            << answer.Body;
        EXPECT_TRUE(Has(answer.Body, "Specify Site Properties"));
        EXPECT_EQ(NodesFile(), before);
    }
    DriverAnswer main = d.Submit(sites, {}, {{"MainPageField", bad}});
    EXPECT_EQ(main.Status, 200);
    EXPECT_TRUE(Has(main.Body, "<li>The field 'MainPageField' holds text that is not valid UTF-8.</li>")) << main.Body;
    // Every page: the users page, and the login form.
    DriverAnswer users = d.Get("/ManageUsers");
    DriverAnswer added = d.Submit(users, "ManageUsers.Adapter.AddUser",
                                  {{"UserName", bad}, {"EMail", "x@example.org"}, {"Password", "p"}, {"ConfirmPassword", "p"},
                                   {"AccessRights", "Moderator"}});
    EXPECT_EQ(added.Status, 200) << added.Body;
    EXPECT_TRUE(Has(added.Body, "holds text that is not valid UTF-8.")) << added.Body;
    EXPECT_FALSE(Has(UsersFile(), "login=\"gu"));
    WebDriver other(handler);
    DriverAnswer login = LogIn(other, bad, "admin-pw", "/ManageHelp");
    EXPECT_TRUE(Has(login.Body, "holds text that is not valid UTF-8.")) << login.Body;
}

// Two administrators take turns, request by request, over the same module sets (one
// cached set when caching is on): each sees and changes only the site it chose.
TEST_P(SitesPage, TwoSessionsTakingTurnsEachKeepTheirOwnSite) {
    WriteNodes({{"guide", "en-us", "TRUE", "guide\\en-us", "guide.chm", "0"}, {"docs", "de-de", "TRUE", "docs\\de-de", "", "1"}});
    WriteSiteFile("guide/en-us", "guide.chm", "ITSF guide");
    WebDriver a(handler), b(handler);
    DriverAnswer sitesA = Sites(a), sitesB = Sites(b);
    DriverAnswer editA = Edit(a, sitesA, "guide", "en-us");
    DriverAnswer editB = Edit(b, sitesB, "docs", "de-de");
    EXPECT_TRUE(Has(editA.Body, "value=\"guide\"")) << editA.Body;
    EXPECT_TRUE(Has(editB.Body, "value=\"docs\"")) << editB.Body;
    EXPECT_TRUE(Has(editB.Body, "Upload the help file(s) to be displayed on the site."));
    EXPECT_FALSE(Has(editA.Body, "class=\"infoBox\"")) << editA.Body;  // guide has its primary file
    // B's refused apply leaves its errors with B.
    DriverAnswer refusedB = b.Submit(editB, "SitesPageModule.NodesAdapter.Apply", {{"name", "a b"}});
    EXPECT_TRUE(Has(refusedB.Body, "Site name contains invalid characters.")) << refusedB.Body;
    DriverAnswer appliedA = a.Submit(editA, "SitesPageModule.NodesAdapter.Apply", {{"skin", "1"}});
    EXPECT_TRUE(Has(appliedA.Body, "Add, delete and modify online help sites")) << appliedA.Body;
    EXPECT_FALSE(Has(appliedA.Body, "errorBox")) << appliedA.Body;
    EXPECT_TRUE(Has(NodesFile(), "name=\"guide\" locale=\"en-us\" folder=\"guide\\en-us\" fileName=\"guide.chm\" isDefault=\"TRUE\" skin=\"1\""))
        << NodesFile();
    // B goes on to upload into docs; A opens guide's upload page meanwhile.
    DriverAnswer uploadB = b.Submit(editB, "SitesPageModule.NodesAdapter.ApplyAndUpload", {{"name", "manual"}});
    ASSERT_TRUE(Has(uploadB.Body, "Specify Help File")) << uploadB.Body;
    EXPECT_TRUE(Has(NodesFile(), "name=\"manual\" locale=\"de-de\"")) << NodesFile();
    DriverAnswer uploadA = a.Submit(Edit(a, a.Get("/ManageHelp"), "guide", "en-us"), "SitesPageModule.NodesAdapter.ApplyAndUpload");
    ASSERT_TRUE(Has(uploadA.Body, "Current files for the help site <b>guide - English (United States)</b>")) << uploadA.Body;
    DriverAnswer storedB = PostWithFiles(b, uploadB, "UploadHelp.UploadAdapter.UploadMore",
                                         {{"FileField", "Manual.chm", "x", "ITSF manual"}});
    EXPECT_TRUE(Has(storedB.Body, "The help file has been uploaded successfully.")) << storedB.Body;
    EXPECT_TRUE(Has(storedB.Body, "<b>manual - German (Germany)</b>")) << storedB.Body;
    EXPECT_EQ(kvtest::ReadFileBytes(Folder("manual/de-de/manual.chm")), "ITSF manual");
    // A's refused upload shows A's error only, on A's site.
    DriverAnswer refusedA = PostWithFiles(a, uploadA, "UploadHelp.UploadAdapter.UploadMore", {{"FileField", "x.txt", "x", "t"}});
    EXPECT_TRUE(Has(refusedA.Body, "Please select a valid help file to upload.")) << refusedA.Body;
    EXPECT_TRUE(Has(refusedA.Body, "<b>guide - English (United States)</b>"));
    EXPECT_FALSE(Has(refusedA.Body, "uploaded successfully"));
    DriverAnswer nextB = b.Get("/ManageHelp");
    EXPECT_FALSE(Has(nextB.Body, "errorBox")) << nextB.Body;
    EXPECT_FALSE(Has(nextB.Body, "Please select a valid help file"));
    DriverAnswer okA = PostWithFiles(a, uploadA, "UploadHelp.UploadAdapter.OK", {{"FileField", "extra.chm", "x", "ITSF extra"}});
    EXPECT_TRUE(Has(okA.Body, "Specify Site Properties")) << okA.Body;
    EXPECT_TRUE(Has(okA.Body, "value=\"guide\"")) << okA.Body;
    EXPECT_TRUE(fs::exists(Folder("guide/en-us/extra.chm")));
    EXPECT_FALSE(fs::exists(Folder("manual/de-de/extra.chm")));
    EXPECT_TRUE(Has(NodesFile(), "fileName=\"manual.chm\"")) << NodesFile();
    // A new site of A while B edits: each post changes its own row.
    DriverAnswer newA = a.Submit(a.Get("/ManageHelp"), "SitesPageModule.NodesAdapter.NewRow");
    DriverAnswer editManual = Edit(b, b.Get("/ManageHelp"), "manual", "de-de");
    DriverAnswer createdA = a.Submit(newA, "SitesPageModule.NodesAdapter.Apply", {{"name", "fresh"}});
    EXPECT_FALSE(Has(createdA.Body, "errorBox")) << createdA.Body;
    DriverAnswer changedB = b.Submit(editManual, "SitesPageModule.NodesAdapter.Apply", {{"skin", "0"}});
    EXPECT_FALSE(Has(changedB.Body, "errorBox")) << changedB.Body;
    EXPECT_TRUE(Has(NodesFile(), "name=\"fresh\" locale=\"en-us\"")) << NodesFile();
    EXPECT_TRUE(Has(NodesFile(), "name=\"manual\" locale=\"de-de\" folder=\"manual\\de-de\" fileName=\"manual.chm\" isDefault=\"TRUE\" skin=\"0\""))
        << NodesFile();
    EXPECT_TRUE(Has(NodesFile(), "name=\"guide\""));
    // A reload of B's properties page without choosing a site again shows the grid.
    DriverAnswer reloadB = b.Get("/EditHelp");
    EXPECT_TRUE(Has(reloadB.Body, "Add, delete and modify online help sites")) << reloadB.Body;
}

TEST_P(SitesPage, AHandPublishedSiteKeepsItsUnlistedLocaleAndThemeWhenSaved) {
    WriteNodes({{"hand", "en", "TRUE", "hand\\en", "Hand.CHM", "gone-theme"}});
    WriteSiteFile("hand/en", "Hand.CHM", "ITSF hand");
    WebDriver d(handler);
    DriverAnswer edit = Edit(d, Sites(d), "hand", "en");
    // The stored values stay the choices, before the listed ones.
    EXPECT_TRUE(Has(edit.Body, "<option value=\"en\" selected>en</option>")) << edit.Body;
    EXPECT_TRUE(Has(edit.Body, "<option value=\"gone-theme\" selected>gone-theme</option>"));
    EXPECT_TRUE(Has(edit.Body, "<option value=\"Hand.CHM\" selected>Hand.CHM</option>"));
    DriverAnswer saved = d.Submit(edit, "SitesPageModule.NodesAdapter.Apply", {{"isDefault", "True"}});
    EXPECT_FALSE(Has(saved.Body, "errorBox")) << saved.Body;
    DriverAnswer themed = d.Submit(Edit(d, Sites(d), "hand", "en"), "SitesPageModule.NodesAdapter.Apply", {{"skin", "1"}});
    EXPECT_FALSE(Has(themed.Body, "errorBox")) << themed.Body;
    EXPECT_TRUE(Has(NodesFile(), "name=\"hand\" locale=\"en\" folder=\"hand\\en\" fileName=\"Hand.CHM\" isDefault=\"TRUE\" skin=\"1\""))
        << NodesFile();
    // A change of the locale is checked.
    DriverAnswer moved = d.Submit(Edit(d, Sites(d), "hand", "en"), "SitesPageModule.NodesAdapter.Apply", {{"locale", "xx"}});
    EXPECT_TRUE(Has(moved.Body, "The locale 'xx' is not a known locale.")) << moved.Body;
}

TEST_P(SitesPage, ClearingTheDefaultBoxStoresFalseAndAnEmptyValueKeepsTheFlag) {
    WriteNodes({{"guide", "en-us", "TRUE", "guide\\en-us", "", "0"}});
    WebDriver d(handler);
    DriverAnswer edit = Edit(d, Sites(d), "guide", "en-us");
    ASSERT_TRUE(Has(edit.Body, "name=\"Default2Field\" checked")) << edit.Body;
    d.Submit(edit, "SitesPageModule.NodesAdapter.Apply", {{"isDefault", ""}});
    EXPECT_TRUE(Has(NodesFile(), "isDefault=\"TRUE\"")) << NodesFile();
    // The script sets the hidden input when the box is cleared; the box then posts nothing.
    const std::vector<kvtest::DriverForm> forms = kvtest::ParseForms(edit.Body);
    ASSERT_FALSE(forms.empty());
    kv::web::TWebFields fields;
    for (const auto& [n, v] : forms[0].Fields)
        if (n != "Default2Field" && n != "isDefault") fields.Add(n, v);
    fields.Add("isDefault", "False");
    for (const auto& [n, v] : forms[0].Buttons)
        if (Has(v, "NodesAdapter.Apply")) fields.Add(n, v);
    d.Post("/EditHelp", fields);
    EXPECT_TRUE(Has(NodesFile(), "isDefault=\"FALSE\"")) << NodesFile();
}

TEST_P(SitesPage, DeleteRemovesTheRowAndTheFolderOnlyForItsOwnKeys) {
    WriteNodes({{"guide", "en-us", "TRUE", "guide\\en-us", "guide.chm", "0"}, {"docs", "en-us", "TRUE", "docs\\en-us", "", "0"}});
    WriteSiteFile("guide/en-us", "guide.chm", "CHM");
    WriteSiteFile("docs/en-us", "a.hlp", "HLP");
    WebDriver d(handler);
    DriverAnswer sites = Sites(d);
    // Another administrator renames docs meanwhile: the row's keys are stale.
    {
        WebDriver other(handler);
        DriverAnswer e = Edit(other, Sites(other), "docs", "en-us");
        other.Submit(e, "SitesPageModule.NodesAdapter.Apply", {{"name", "docs2"}});
        ASSERT_TRUE(Has(NodesFile(), "name=\"docs2\""));
    }
    const std::string before = NodesFile();
    DriverAnswer stale = PostForm(d, sites, "__key.", "name.4.docs", "SitesPageModule.NodesAdapter.DeleteRow");
    EXPECT_TRUE(Has(stale.Body, "Record not found or changed by another user")) << stale.Body;
    EXPECT_EQ(NodesFile(), before);
    EXPECT_TRUE(fs::exists(Folder("docs2/en-us/a.hlp")));
    EXPECT_TRUE(fs::exists(Folder("guide/en-us/guide.chm")));
    DriverAnswer deleted = PostForm(d, sites, "__key.", "name.5.guide", "SitesPageModule.NodesAdapter.DeleteRow");
    EXPECT_FALSE(Has(NodesFile(), "name=\"guide\"")) << NodesFile();
    EXPECT_FALSE(fs::exists(Folder("guide/en-us")));
    EXPECT_TRUE(Has(NodesFile(), "name=\"docs2\""));
    EXPECT_FALSE(Has(deleted.Body, ">guide</span>"));
}

TEST_P(SitesPage, MainSiteSelectWritesTheSettingOnlyWithAValue) {
    WriteNodes({{"help", "en-us", "TRUE", "help\\en-us"}, {"help", "de-de", "FALSE", "help\\de-de"}, {"docs", "en-us", "TRUE"}});
    WebDriver d(handler);
    DriverAnswer sites = Sites(d);
    // Two rows named help give one choice.
    std::size_t first = sites.Body.find("<option value=\"help\"");
    ASSERT_NE(first, std::string::npos) << sites.Body;
    EXPECT_EQ(sites.Body.find("<option value=\"help\"", first + 1), std::string::npos);
    DriverAnswer chosen = d.Submit(sites, {}, {{"MainPageField", "docs"}});
    EXPECT_TRUE(Has(SettingsFile(), "id=\"MainHelpSite\" value=\"docs\"")) << SettingsFile();
    EXPECT_TRUE(Has(chosen.Body, "<option value=\"docs\" selected>"));
    // Without a value (and without an action: the page's default action runs).
    const std::vector<kvtest::DriverForm> forms = kvtest::ParseForms(chosen.Body);
    ASSERT_FALSE(forms.empty());
    kv::web::TWebFields fields;
    fields.Add("__token", forms[0].Value("__token"));
    d.Post("/ManageHelp", fields);
    EXPECT_TRUE(Has(SettingsFile(), "id=\"MainHelpSite\" value=\"docs\"")) << SettingsFile();
    // A name that is no site is refused; the first site (empty) is a choice.
    DriverAnswer unknown = d.Submit(chosen, {}, {{"MainPageField", "<nosuch>"}});
    EXPECT_TRUE(Has(unknown.Body, "<li>The help site '&lt;nosuch&gt;' does not exist.</li>")) << unknown.Body;
    EXPECT_TRUE(Has(SettingsFile(), "id=\"MainHelpSite\" value=\"docs\"")) << SettingsFile();
    DriverAnswer firstSite = d.Submit(unknown, {}, {{"MainPageField", ""}});
    EXPECT_TRUE(Has(SettingsFile(), "<setting id=\"MainHelpSite\"/>") || Has(SettingsFile(), "id=\"MainHelpSite\" value=\"\"")) << SettingsFile();
    d.Submit(firstSite, {}, {{"MainPageField", "HELP"}});
    EXPECT_TRUE(Has(SettingsFile(), "id=\"MainHelpSite\" value=\"HELP\"")) << SettingsFile();
    d.Submit(firstSite, {}, {{"MainPageField", "docs"}});
    // Without the token nothing changes.
    kv::web::TWebFields forged;
    forged.Add("MainPageField", "help");
    DriverAnswer refused = d.Post("/ManageHelp", forged);
    EXPECT_EQ(refused.Status, 403);
    EXPECT_TRUE(Has(SettingsFile(), "value=\"docs\""));
}

TEST_P(SitesPage, GridShowsSizesFilesFormatsLocalesAndThemesEscaped) {
    WriteNodes({{"empty", "en-us", "TRUE", "empty\\en-us", "", "0"},
                {"zero", "en-us", "TRUE", "zero\\en-us", "", "0"},
                {"ten", "de-de", "TRUE", "ten\\de-de", "Ten.CHM", "1"},
                {"odd<b>", "xx-yy", "TRUE", "odd\\xx-yy", "x.hlp", "no-such-theme"}});
    WriteSiteFile("zero/en-us", "e.hlp", "");
    WriteSiteFile("ten/de-de", "Ten.CHM", "0123456789");
    WriteSiteFile("ten/de-de", "z.bin", "");
    WriteSiteFile("odd/xx-yy", "<i>.hlp", "x");
    WebDriver d(handler);
    DriverAnswer sites = Sites(d);
    auto cells = [&](const std::string& site) {
        std::size_t at = sites.Body.find("<span class=\"important\">" + site + "</span>");
        EXPECT_NE(at, std::string::npos) << site << "\n" << sites.Body;
        return sites.Body.substr(at, sites.Body.find("</form>", at) - at);
    };
    std::string empty = cells("empty"), zero = cells("zero"), ten = cells("ten"), odd = cells("odd&lt;b&gt;");
    EXPECT_TRUE(Has(empty, "<span role=\"cell\" class=\"size\">-</span>")) << empty;
    EXPECT_TRUE(Has(empty, "<span role=\"cell\" class=\"fileNames\">-</span>"));
    EXPECT_TRUE(Has(zero, "<span role=\"cell\" class=\"size\">0&nbsp;bytes</span>")) << zero;
    EXPECT_TRUE(Has(ten, "<span role=\"cell\" class=\"size\">10&nbsp;bytes</span>")) << ten;
    EXPECT_TRUE(Has(ten, "ten.chm; z.bin") || Has(ten, "z.bin; ten.chm")) << ten;
    EXPECT_TRUE(Has(ten, "German (Germany)"));  // the locale's display name
    EXPECT_TRUE(Has(odd, "&lt;i&gt;.hlp")) << odd;
    EXPECT_FALSE(Has(sites.Body, "<i>.hlp"));
    EXPECT_FALSE(Has(sites.Body, "odd<b>"));
    // An unknown locale and theme show as empty cells.
    EXPECT_TRUE(Has(odd, "<span role=\"cell\"></span>\n      <span role=\"cell\"></span>")) << odd;
    // The format column of the properties page: a name without a link by default.
    DriverAnswer tenEdit = Edit(d, sites, "ten", "de-de");
    EXPECT_TRUE(Has(tenEdit.Body, "<td class=\"format\">Microsoft HTML Help 1.x</td>")) << tenEdit.Body;
    DriverAnswer emptyEdit = Edit(d, sites, "empty", "en-us");
    EXPECT_TRUE(Has(emptyEdit.Body, "<td class=\"format\">-</td>"));
    kvtest::RewriteFile(dir.path() / "kvSettings.xml",
                        kvtest::SettingsXml({{"MainHelpSite", ""}, {"HelpFormatInfoHTMLHelp", "https://docs.example/chm?a&b"}}));
    DriverAnswer linked = Edit(d, Sites(d), "ten", "de-de");
    EXPECT_TRUE(Has(linked.Body, "<a href=\"https://docs.example/chm?a&amp;b\">Microsoft HTML Help 1.x</a>")) << linked.Body;
}

TEST_P(SitesPage, PreviewLinksGoBesideTheModulesMountName) {
    WriteNodes({{"help", "en-us", "TRUE", "help\\en-us"}, {"help", "", "FALSE"}});
    const struct {
        const char* script;
        const char* withLocale;
        const char* without;
    } cases[] = {
        {"/admin/kvAdmin.dll", "/admin/kvShell.dll/help_en-us/", "/admin/kvShell.dll/help/"},
        {"/KVADMIN.DLL", "/kvShell.dll/help_en-us/", "/kvShell.dll/help/"},
        {"/admin/kvAdmin.so", "/admin/kvAdmin.so/kvShell.dll/help_en-us/", "/admin/kvAdmin.so/kvShell.dll/help/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        WebDriver d(handler, c.script);
        DriverAnswer sites = Sites(d);
        EXPECT_TRUE(Has(sites.Body, std::string("href=\"") + c.withLocale + "\" target=\"_blank\" rel=\"noopener noreferrer\" title=\"View 'help'\"")) << sites.Body;
        EXPECT_TRUE(Has(sites.Body, std::string("href=\"") + c.without + "\"")) << sites.Body;
    }
    kvtest::RewriteFile(dir.path() / "kvSettings.xml", kvtest::SettingsXml({{"HelpSitesURL", "https://help.example/kvShell.dll/"}}));
    WebDriver d(handler, "/admin/kvAdmin.dll");
    EXPECT_TRUE(Has(Sites(d).Body, "href=\"https://help.example/kvShell.dll/help_en-us/\""));
}

TEST_P(SitesPage, PropertiesPageWithoutAChosenSiteAnswersTheSitesPage) {
    WriteNodes({{"guide", "en-us", "TRUE", "guide\\en-us", "", "0"}});
    WebDriver d(handler);
    Sites(d);
    for (const char* page : {"/EditHelp", "/UploadHelp"}) {
        SCOPED_TRACE(page);
        DriverAnswer direct = d.Get(page);
        EXPECT_EQ(direct.Status, 200);
        EXPECT_TRUE(Has(direct.Body, "Add, delete and modify online help sites")) << direct.Body;
        EXPECT_FALSE(Has(direct.Body, "Specify Site Properties"));
        EXPECT_FALSE(Has(direct.Body, "Specify Help File"));
    }
}

TEST_P(SitesPage, PropertiesShowFileFieldsOnlyWithAPrimaryFileAndTheUploadGuidanceWithout) {
    WriteNodes({{"guide", "en-us", "TRUE", "guide\\en-us", "", "0"}, {"docs", "en-us", "TRUE", "docs\\en-us", "b.chm", "0"}});
    WriteSiteFile("guide/en-us", "readme.txt", "x");
    WriteSiteFile("docs/en-us", "a.chm", "x");
    WriteSiteFile("docs/en-us", "b.chm", "yy");
    WebDriver d(handler);
    DriverAnswer sites = Sites(d);
    DriverAnswer guide = Edit(d, sites, "guide", "en-us");
    EXPECT_TRUE(Has(guide.Body, "Upload the help file(s) to be displayed on the site.")) << guide.Body;
    EXPECT_FALSE(Has(guide.Body, "Primary File:"));
    EXPECT_FALSE(Has(guide.Body, "Preview:"));
    DriverAnswer docs = Edit(d, sites, "docs", "en-us");
    EXPECT_FALSE(Has(docs.Body, "class=\"infoBox\"")) << docs.Body;
    EXPECT_TRUE(Has(docs.Body, "Primary File:"));
    EXPECT_TRUE(Has(docs.Body, "<option value=\"b.chm\" selected>b.chm</option>")) << docs.Body;
    EXPECT_TRUE(Has(docs.Body, "/kvShell.dll/docs_en-us/</a>"));
    EXPECT_TRUE(Has(docs.Body, "name=\"isDefault\" value=\"True\""));
    EXPECT_TRUE(Has(docs.Body, "name=\"__key.\" value=\"name.4.docs\""));
    d.Submit(docs, "SitesPageModule.NodesAdapter.Apply", {{"fileName", "a.chm"}});
    EXPECT_TRUE(Has(NodesFile(), "fileName=\"a.chm\"")) << NodesFile();
}

TEST_P(SitesPage, HandEditsAreSeenAndAnUnparsableFileIsShownNotOverwritten) {
    WriteNodes({{"guide", "en-us", "TRUE", "guide\\en-us", "", "0"}});
    WebDriver d(handler);
    DriverAnswer sites = Sites(d);
    WriteNodes({{"guide", "en-us", "TRUE", "guide\\en-us", "", "0"}, {"handmade", "en-us", "TRUE", "handmade\\en-us", "", "0"}});
    EXPECT_TRUE(Has(d.Get("/ManageHelp").Body, ">handmade</span>"));
    kvtest::RewriteFile(dir.path() / "kvNodes.xml", "<nodes><node name=\"broken\"");
    DriverAnswer broken = d.Get("/ManageHelp");
    EXPECT_NE(broken.Status, 200);
    EXPECT_EQ(NodesFile(), "<nodes><node name=\"broken\"");
    DriverAnswer post = d.Submit(sites, "SitesPageModule.NodesAdapter.NewRow");
    EXPECT_NE(post.Status, 200);
    EXPECT_EQ(NodesFile(), "<nodes><node name=\"broken\"");
}

}  // namespace
