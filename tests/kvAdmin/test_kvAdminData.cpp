// The data module's rules over a data folder of the test: site names and locales, the
// site folder moved or deleted only inside the data folder and only after the file was
// written, new-site defaults, the last administrator, settings, and two module sets
// changing the users file.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "kvAdminApp.h"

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
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{16, 16};
        setrlimit(RLIMIT_FSIZE, &limit);
        int code = 3;
        try {
            auto set = ModuleSet();
            kv::ChangeTable(*Data(*set).NodesAccess, [](kv::TTable& t) {
                t.Locate("name", {"docs"});
                t.Delete();
            });
            code = 1;  // the delete reported success
        } catch (const kv::Exception&) {
            code = fs::exists(dir.path() / "docs" / "en-us" / "a.chm") ? 0 : 2;
        }
        _exit(code);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(Has(Nodes(), "docs"));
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
