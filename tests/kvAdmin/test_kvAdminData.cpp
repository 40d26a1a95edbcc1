// The data module's rules over a data folder of the test: site names and locales, the
// site folder moved or deleted only inside the data folder and only after the file was
// written, new-site defaults, the last administrator, settings, and two module sets
// changing the users file.
#include <csignal>
#include <filesystem>

#include "kvAdminApp.h"
#include "fixtures/kvChildRun.h"

namespace {

using namespace kvadmintest;
namespace fs = std::filesystem;

class AdminData : public AdminApp {
protected:
    // A module set of its own, with the data module.
    std::unique_ptr<kv::web::TWebModuleList> ModuleSet() {
        kv::web::TWebRequestHandler h;
        std::vector<std::shared_ptr<const kv::web::TWebModuleFactory>> f{std::make_shared<const kv::web::TWebModuleFactory>(
            kv::web::WebDataModuleFactory<kv::TkvDataModule>())};
        return std::make_unique<kv::web::TWebModuleList>(f);
    }
    kv::TkvDataModule& Data(kv::web::TWebModuleList& set) { return *set.FindModuleClass<kv::TkvDataModule>(); }
    // Edits the site row of that name through F and posts; answers the message of a refusal.
    template <class F>
    std::string PostSite(kv::TkvDataModule& data, const std::string& name, F f) {
        try {
            kv::ChangeTable(*data.NodesAccess, [&](kv::TTable& t) {
                if (name.empty()) t.Append();
                else {
                    EXPECT_TRUE(t.Locate("name", {name}));
                    t.Edit();
                }
                f(t);
                t.Post();
            });
            return {};
        } catch (const kv::Exception& e) {
            return e.Message();
        }
    }
    std::string Nodes() { return kvtest::ReadFileBytes(dir.path() / "kvNodes.xml"); }
};

TEST_F(AdminData, SiteNamesAndLocalesFollowTheRules) {
    kvtest::RewriteFile(dir.path() / "kvNodes.xml", kvtest::NodesXml({}));
    auto set = ModuleSet();
    const struct {
        std::string name, locale, message;
    } cases[] = {
        {"Default", "en-us", kv::SSiteNameDefault},
        {"", "en-us", "Field 'name' must have a value"},
        {"a b", "en-us", kv::SSiteNameInvalid},
        {"my-site-2", "en-us", ""},
        {"forged", "../..", "The locale '../..' is not a known locale."},
        {"forged", "en/us", "The locale 'en/us' is not a known locale."},
        {"forged", "x\\y", "The locale 'x\\y' is not a known locale."},
        {"no-locale", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.locale);
        std::string message = PostSite(Data(*set), "", [&](kv::TTable& t) {
            t.FieldByName("name").SetAsString(c.name);
            t.FieldByName("locale").SetAsString(c.locale);
        });
        if (c.name.empty()) EXPECT_FALSE(message.empty());
        else EXPECT_EQ(message, c.message);
    }
    EXPECT_TRUE(fs::is_directory(dir.path() / "my-site-2" / "en-us"));
    EXPECT_TRUE(Has(Nodes(), "folder=\"my-site-2\\en-us\""));
    EXPECT_FALSE(Has(Nodes(), "forged"));
}

TEST_F(AdminData, ANewSiteGetsItsDefaults) {
    kvtest::RewriteFile(dir.path() / "kvNodes.xml",
                        kvtest::NodesXml({{"a", "en-us"}, {"b", "en-us"}, {"c", "de-de"}}));
    auto set = ModuleSet();
    kv::TkvDataModule& data = Data(*set);
    kv::ChangeTable(*data.NodesAccess, [](kv::TTable& t) {
        t.Append();
        EXPECT_EQ(t.FieldByName("name").AsString(), "newhelp-4");
        EXPECT_EQ(t.FieldByName("locale").AsString(), "en-us");
        EXPECT_EQ(t.FieldByName("skin").AsString(), "0");
        EXPECT_EQ(t.FieldByName("view").AsInteger(), 0);
        EXPECT_TRUE(t.FieldByName("isDefault").AsBoolean());
        const std::string id = t.FieldByName("id").AsString();
        EXPECT_EQ(id.size(), 8u);
        EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
        t.Cancel();
    });
}

TEST_F(AdminData, RenamingMovesTheFilesAndDeletingRemovesTheFolderAfterTheFileIsWritten) {
    kvtest::RewriteFile(dir.path() / "kvNodes.xml",
                        kvtest::NodesXml({{"docs", "en-us", "TRUE", "docs\\en-us", "a.chm"}, {"taken", "en-us", "TRUE", "taken\\en-us"}}));
    dir.Write("docs/en-us/a.chm", "chm");
    dir.Write("docs/en-us/b.txt", "b");
    fs::create_directories(dir.path() / "taken" / "en-us");
    auto set = ModuleSet();
    kv::TkvDataModule& data = Data(*set);
    EXPECT_EQ(PostSite(data, "docs", [](kv::TTable& t) { t.FieldByName("name").SetAsString("taken"); }),
              kv::SSiteFolderExists);
    EXPECT_TRUE(fs::exists(dir.path() / "docs" / "en-us" / "a.chm"));
    EXPECT_EQ(PostSite(data, "docs", [](kv::TTable& t) { t.FieldByName("name").SetAsString("manual"); }), "");
    EXPECT_EQ(kvtest::ReadFileBytes(dir.path() / "manual" / "en-us" / "a.chm"), "chm");
    EXPECT_TRUE(fs::exists(dir.path() / "manual" / "en-us" / "b.txt"));
    EXPECT_FALSE(fs::exists(dir.path() / "docs" / "en-us"));
    EXPECT_TRUE(Has(Nodes(), "folder=\"manual\\en-us\""));
    kv::ChangeTable(*data.NodesAccess, [](kv::TTable& t) {
        ASSERT_TRUE(t.Locate("name", {"manual"}));
        t.Delete();
    });
    EXPECT_FALSE(fs::exists(dir.path() / "manual" / "en-us"));
    EXPECT_FALSE(Has(Nodes(), "manual"));
    EXPECT_TRUE(fs::exists(dir.path() / "taken" / "en-us"));
}

TEST_F(AdminData, AStoredFolderOutsideTheDataFolderIsNeverDeleted) {
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    dir.Write("outside.txt", "keep");
    kv::TkvCommonHelpers::SetDataFolder(kv::Utf8ToWide(data.string()));
    for (const std::string folder : {"\\", "..", "..\\..", ".", "a\\..\\..", "/tmp"}) {
        SCOPED_TRACE(folder);
        kvtest::RewriteFile(data / "kvNodes.xml", kvtest::NodesXml({{"site", "", "TRUE", folder}}));
        kvtest::RewriteFile(data / "kvUsers.xml", kvtest::UsersXml({}));
        kvtest::RewriteFile(data / "probe.txt", "probe");
        auto set = ModuleSet();
        kv::ChangeTable(*Data(*set).NodesAccess, [](kv::TTable& t) {
            ASSERT_TRUE(t.Locate("name", {"site"}));
            t.Delete();
        });
        EXPECT_TRUE(fs::exists(data / "probe.txt"));
        EXPECT_TRUE(fs::exists(dir.path() / "outside.txt"));
        EXPECT_FALSE(Has(kvtest::ReadFileBytes(data / "kvNodes.xml"), "site"));
    }
}

TEST_F(AdminData, AFailedWriteKeepsTheSiteFolder) {
    kvtest::RewriteFile(dir.path() / "kvNodes.xml",
                        kvtest::NodesXml({{"docs", "en-us", "TRUE", "docs\\en-us", "a.chm"}}));
    dir.Write("docs/en-us/a.chm", "chm");
    // The write fails in a child whose file size limit is below the file's size.
    int code = kvtest::RunInChild(
        [&] {
            try {
                auto set = ModuleSet();
                kv::ChangeTable(*Data(*set).NodesAccess, [](kv::TTable& t) {
                    t.Locate("name", {"docs"});
                    t.Delete();
                });
                return 1;  // the delete reported success
            } catch (const kv::Exception&) {
                return fs::exists(dir.path() / "docs" / "en-us" / "a.chm") ? 0 : 2;
            }
        },
        16);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(Has(Nodes(), "docs"));
}

TEST_F(AdminData, LinksThatLeaveTheDataFolderAreNeitherFollowedNorMovedInto) {
    kvtest::TempDir outside;
    outside.Write("en-us/victim.chm", "KEEP");
    outside.Write("linked/keep.chm", "KEEP");
    // The data folder itself is reached through a link: that stays valid.
    const fs::path real = dir.path() / "real";
    fs::create_directories(real);
    fs::create_symlink(real, dir.path() / "data");
    const fs::path data = dir.path() / "data";
    kv::TkvCommonHelpers::SetDataFolder(kv::Utf8ToWide(data.string()));
    kvtest::RewriteFile(data / "kvUsers.xml", kvtest::UsersXml({}));
    fs::create_symlink(outside.path(), data / "symsite");                   // a link above the site folder
    fs::create_directories(data / "linked");
    fs::create_symlink(outside.path() / "linked", data / "linked" / "en-us");  // the site folder is a link
    fs::create_symlink(outside.path(), data / "evil");                      // a rename target through a link
    kvtest::RewriteFile(data / "kvNodes.xml",
                        kvtest::NodesXml({{"symsite", "en-us", "TRUE", "symsite\\en-us", "victim.chm"},
                                          {"linked", "en-us", "TRUE", "linked\\en-us", "keep.chm"},
                                          {"docs", "en-us", "TRUE", "docs\\en-us", "a.chm"}}));
    kvtest::RewriteFile(data / "docs" / "en-us" / "a.chm", "chm");
    auto set = ModuleSet();
    kv::TkvDataModule& module = Data(*set);
    EXPECT_EQ(kv::TkvDataModule::SiteFolderPath("docs\\en-us"), data / "docs" / "en-us");
    EXPECT_TRUE(kv::TkvDataModule::SiteFolderPath("symsite\\en-us").empty());
    EXPECT_TRUE(kv::TkvDataModule::SiteFolderPath("linked\\en-us").empty());
    // Renames out of a linked folder and into one are refused; nothing moves.
    EXPECT_EQ(PostSite(module, "symsite", [](kv::TTable& t) { t.FieldByName("name").SetAsString("moved"); }),
              kv::SSiteFolderOutside);
    EXPECT_EQ(PostSite(module, "docs", [](kv::TTable& t) { t.FieldByName("name").SetAsString("evil"); }),
              kv::SSiteFolderOutside);
    EXPECT_EQ(kvtest::ReadFileBytes(data / "docs" / "en-us" / "a.chm"), "chm");
    EXPECT_FALSE(fs::exists(outside.path() / "en-us" / "a.chm"));
    // Deletes: the folder behind a link above stays, a linked site folder goes as a link.
    for (const char* name : {"symsite", "linked"}) {
        kv::ChangeTable(*module.NodesAccess, [&](kv::TTable& t) {
            ASSERT_TRUE(t.Locate("name", {name}));
            t.Delete();
        });
    }
    EXPECT_EQ(kvtest::ReadFileBytes(outside.path() / "en-us" / "victim.chm"), "KEEP");
    EXPECT_EQ(kvtest::ReadFileBytes(outside.path() / "linked" / "keep.chm"), "KEEP");
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "linked" / "en-us")));
    EXPECT_FALSE(Has(kvtest::ReadFileBytes(data / "kvNodes.xml"), "linked"));
    // Inside the linked data folder a rename and a delete work, and leave no empty folder.
    EXPECT_EQ(PostSite(module, "docs", [](kv::TTable& t) { t.FieldByName("name").SetAsString("manual"); }), "");
    EXPECT_EQ(kvtest::ReadFileBytes(real / "manual" / "en-us" / "a.chm"), "chm");
    EXPECT_FALSE(fs::exists(real / "docs"));
    kv::ChangeTable(*module.NodesAccess, [&](kv::TTable& t) {
        ASSERT_TRUE(t.Locate("name", {"manual"}));
        t.Delete();
    });
    EXPECT_FALSE(fs::exists(real / "manual"));
    EXPECT_TRUE(fs::is_symlink(data / "symsite"));
}

TEST_F(AdminData, ARenameCutOffBeforeItsFolderMovesIsFinishedAtTheNextOpen) {
    kvtest::RewriteFile(dir.path() / "kvNodes.xml", kvtest::NodesXml({{"docs", "en-us", "TRUE", "docs\\en-us", "a.chm"},
                                                                     {"other", "en-us", "TRUE", "other\\en-us"}}));
    const std::string bytes(1 << 20, 'h');
    dir.Write("docs/en-us/a.chm", bytes);
    dir.Write("docs/en-us/a.cnt", "cnt");
    // The child is killed after the table recorded the move, before the folder moved.
    int code = kvtest::RunInChild([&] {
        kv::TkvDataModule::BeforeSiteMove = [] { raise(SIGKILL); };
        auto set = ModuleSet();
        PostSite(Data(*set), "docs", [](kv::TTable& t) { t.FieldByName("name").SetAsString("manual"); });
        return 0;
    });
    ASSERT_EQ(code, -1);  // killed
    EXPECT_TRUE(Has(Nodes(), "folder=\"manual\\en-us\"")) << Nodes();
    EXPECT_TRUE(Has(Nodes(), "movedFrom=\"docs\\en-us\"")) << Nodes();
    EXPECT_EQ(kvtest::ReadFileBytes(dir.path() / "docs" / "en-us" / "a.chm"), bytes);
    // The next open finishes the move: every file whole, in its new place only.
    auto set = ModuleSet();
    Data(*set).NodesAccess->RefreshLocked();
    EXPECT_EQ(kvtest::ReadFileBytes(dir.path() / "manual" / "en-us" / "a.chm"), bytes);
    EXPECT_EQ(kvtest::ReadFileBytes(dir.path() / "manual" / "en-us" / "a.cnt"), "cnt");
    EXPECT_FALSE(fs::exists(dir.path() / "docs"));
    // The record goes with the row's next change; an ordinary rename leaves none.
    EXPECT_EQ(PostSite(Data(*set), "manual", [](kv::TTable& t) { t.FieldByName("skin").SetAsString("1"); }), "");
    EXPECT_EQ(PostSite(Data(*set), "other", [](kv::TTable& t) { t.FieldByName("name").SetAsString("second"); }), "");
    EXPECT_FALSE(Has(Nodes(), "movedFrom")) << Nodes();
    EXPECT_TRUE(fs::is_directory(dir.path() / "second" / "en-us"));
    EXPECT_FALSE(fs::exists(dir.path() / "other"));
    // A stale record whose old folder a new site took is left alone.
    kvtest::RewriteFile(dir.path() / "kvNodes.xml",
                        kvtest::NodesXml({{"manual", "en-us", "TRUE", "manual\\en-us", "a.chm"}, {"docs", "en-us", "TRUE", "docs\\en-us"}}));
    std::string stale = Nodes();
    stale.replace(stale.find("folder=\"manual\\en-us\""), 0, "movedFrom=\"docs\\en-us\" ");
    kvtest::RewriteFile(dir.path() / "kvNodes.xml", stale);
    fs::remove_all(dir.path() / "manual");
    dir.Write("docs/en-us/new.chm", "new");
    auto again = ModuleSet();
    Data(*again).NodesAccess->RefreshLocked();
    EXPECT_EQ(kvtest::ReadFileBytes(dir.path() / "docs" / "en-us" / "new.chm"), "new");
    EXPECT_FALSE(fs::exists(dir.path() / "manual"));
}

TEST_F(AdminData, TheMainHelpSiteFollowsARenameAndGoesWithTheLastLocale) {
    kvtest::RewriteFile(dir.path() / "kvNodes.xml",
                        kvtest::NodesXml({{"help", "en-us", "TRUE", "help\\en-us"}, {"help", "de-de", "FALSE", "help\\de-de"},
                                          {"docs", "en-us", "TRUE", "docs\\en-us"}}));
    auto set = ModuleSet();
    kv::TkvDataModule& data = Data(*set);
    data.SetSetting(kv::MainHelpSiteSetting, "Help");
    auto rename = [&](const std::string& locale, const std::string& to) {
        kv::ChangeTable(*data.NodesAccess, [&](kv::TTable& t) {
            ASSERT_TRUE(t.Locate("locale", {locale}));
            t.Edit();
            t.FieldByName("name").SetAsString(to);
            t.Post();
        });
    };
    auto remove = [&](const std::string& name, const std::string& locale) {
        kv::ChangeTable(*data.NodesAccess, [&](kv::TTable& t) {
            ASSERT_TRUE(t.Locate("name;locale", {name, locale}));
            t.Delete();
        });
    };
    rename("de-de", "guide");  // en-us still carries the old name
    EXPECT_EQ(data.GetSetting(kv::MainHelpSiteSetting), "Help");
    rename("en-us", "guide");
    EXPECT_EQ(data.GetSetting(kv::MainHelpSiteSetting), "guide");
    remove("docs", "en-us");  // another site
    EXPECT_EQ(data.GetSetting(kv::MainHelpSiteSetting), "guide");
    remove("guide", "de-de");
    EXPECT_EQ(data.GetSetting(kv::MainHelpSiteSetting), "guide");
    remove("guide", "en-us");
    EXPECT_EQ(data.GetSetting(kv::MainHelpSiteSetting), "");
}

TEST_F(AdminData, ListedValuesAreCheckedWhenTheyChange) {
    kvtest::RewriteFile(dir.path() / "kvNodes.xml",
                        kvtest::NodesXml({{"hand", "en", "TRUE", "hand\\en", "hand.chm", "gone-theme"}}));
    dir.Write("hand/en/hand.chm", "chm");
    dir.Write("hand/en/other.chm", "chm");
    dir.Write("hand/en/readme.txt", "txt");
    auto set = ModuleSet();
    kv::TkvDataModule& data = Data(*set);
    auto set1 = [](const char* field, const char* value) {
        return [=](kv::TTable& t) { t.FieldByName(field).SetAsString(value); };
    };
    const struct {
        const char* field;
        const char* value;
        std::string message;
    } cases[] = {
        {"isDefault", "FALSE", ""},  // the stored locale and theme, out of their lists, stay
        {"locale", "xx-yy", "The locale 'xx-yy' is not a known locale."},
        {"skin", "no-such", "The theme 'no-such' is not one of the listed themes."},
        {"skin", "../../etc", "The theme '../../etc' is not one of the listed themes."},
        {"fileName", "../../kvUsers.xml", "The file '../../kvUsers.xml' is not one of the help files of the site."},
        {"fileName", "/etc/passwd", "The file '/etc/passwd' is not one of the help files of the site."},
        {"fileName", "readme.txt", "The file 'readme.txt' is not one of the help files of the site."},
        {"fileName", "missing.chm", "The file 'missing.chm' is not one of the help files of the site."},
        {"fileName", "other.chm", ""},
        {"fileName", "", ""},
        {"skin", "1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + "=" + c.value);
        const std::string before = Nodes();
        EXPECT_EQ(PostSite(data, "hand", set1(c.field, c.value)), c.message);
        if (!c.message.empty()) {
            EXPECT_EQ(Nodes(), before);
        }
    }
    EXPECT_TRUE(Has(Nodes(), "locale=\"en\"")) << Nodes();
    EXPECT_TRUE(Has(Nodes(), "skin=\"1\""));
}

TEST_F(AdminData, NoChangeLeavesTheUsersWithoutAnEnabledAdministrator) {
    auto set = ModuleSet();
    kv::TkvDataModule& data = Data(*set);
    auto change = [&](const std::string& login, auto f) -> std::string {
        try {
            kv::ChangeTable(*data.UsersAccess, [&](kv::TTable& t) {
                EXPECT_TRUE(t.Locate("login", {login}));
                f(t);
            });
            return {};
        } catch (const kv::Exception& e) {
            return e.Message();
        }
    };
    auto drop = [](kv::TTable& t) { t.Edit(); t.FieldByName("AccessRights").SetAsString("Moderator"); t.Post(); };
    auto disable = [](kv::TTable& t) { t.Edit(); t.FieldByName("enabled").SetAsBoolean(false); t.Post(); };
    auto remove = [](kv::TTable& t) { t.Delete(); };
    EXPECT_EQ(change("admin", drop), kv::SLastAdministrator);
    EXPECT_EQ(change("admin", disable), kv::SLastAdministratorDisabled);
    EXPECT_EQ(change("admin", remove), kv::SLastAdministrator);
    EXPECT_TRUE(Has(UsersFile(), "login=\"admin\""));
    // With a second administrator each works once.
    EXPECT_EQ(change("ann", [](kv::TTable& t) { t.Edit(); t.FieldByName("AccessRights").SetAsString("Administrator"); t.Post(); }), "");
    EXPECT_EQ(change("admin", drop), "");
    EXPECT_EQ(change("ann", remove), kv::SLastAdministrator);
    EXPECT_EQ(change("admin", [](kv::TTable& t) { t.Edit(); t.FieldByName("AccessRights").SetAsString("Administrator"); t.Post(); }), "");
    EXPECT_EQ(change("ann", remove), "");
    EXPECT_EQ(change("admin", disable), kv::SLastAdministratorDisabled);
}

TEST_F(AdminData, SettingsAreFoundWithoutRegardToCaseAndAddedWhenMissing) {
    auto set = ModuleSet();
    kv::TkvDataModule& data = Data(*set);
    EXPECT_EQ(data.GetSetting("MainHelpSite"), "");
    data.SetSetting("MainHelpSite", "guide");
    data.SetSetting("mainhelpsite", "docs");
    EXPECT_EQ(data.GetSetting("MAINHELPSITE"), "docs");
    const std::string file = kvtest::ReadFileBytes(dir.path() / "kvSettings.xml");
    EXPECT_TRUE(Has(file, "<setting id=\"MainHelpSite\" value=\"docs\"/>")) << file;
}

TEST_F(AdminData, TwoModuleSetsAddingUsersLoseNothing) {
    auto a = ModuleSet(), b = ModuleSet();
    kv::web::TAdapterErrors errors;
    for (int i = 0; i < 6; ++i) {
        kv::web::TWebModuleList& set = i % 2 ? *a : *b;
        kv::ChangeTable(*Data(set).UsersAccess, [&](kv::TTable& t) {
            t.Append();
            t.FieldByName("login").SetAsString("u" + std::to_string(i));
            t.FieldByName("enabled").SetAsBoolean(true);
            t.Post();
        });
    }
    const std::string file = UsersFile();
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(Has(file, "login=\"u" + std::to_string(i) + "\"")) << i;
    EXPECT_TRUE(Has(file, "login=\"admin\""));
}

}  // namespace
