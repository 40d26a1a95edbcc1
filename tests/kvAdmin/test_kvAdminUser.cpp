// The administrator command: an administrator on a fresh data folder who then logs in,
// --reset, refusals, a name with a blank at its end, and a run while the server adds
// users.
#include <cstdio>
#include <thread>

#include "fixtures/kvHostProcess.h"
#include "kvAdminApp.h"
#include "kvAdminUserTable.h"

namespace {

using namespace kvadmintest;
using kvtest::WebDriver;

// Runs kvAdminUser with the lines on standard input; answers its exit code.
int RunAdminUser(const std::string& arguments, const std::string& input, std::string* output = nullptr) {
    const std::string command = (kvtest::KvHostProcess::BinaryFolder() / "kvAdminUser").string() + " " + arguments + " 2>&1";
    kvtest::TempDir io;
    const std::filesystem::path in = io.Write("in.txt", input);
    FILE* p = popen((command + " < " + in.string()).c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) text.append(buffer, n);
    int status = pclose(p);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class AdminUserCommand : public AdminApp {};

TEST_F(AdminUserCommand, MakesAnAdministratorOnAFreshDataFolderWhoThenLogsIn) {
    kvtest::TempDir fresh;
    const std::string data = "--data " + fresh.path().string();
    std::string out;
    ASSERT_EQ(RunAdminUser("chief " + data, "first-pw\nfirst-pw\n", &out), 0) << out;
    const std::string file = kvtest::ReadFileBytes(fresh.path() / "kvUsers.xml");
    EXPECT_TRUE(Has(file, "login=\"chief\" password=\"$pbkdf2-sha256$")) << file;
    EXPECT_FALSE(Has(file, "first-pw"));
    EXPECT_TRUE(Has(file, "isAdmin=\"TRUE\""));
    EXPECT_TRUE(Has(file, "enabled=\"TRUE\""));
    EXPECT_EQ(std::filesystem::status(fresh.path() / "kvUsers.xml").permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);

    kv::TkvCommonHelpers::SetDataFolder(kv::Utf8ToWide(fresh.path().string()));
    WebDriver d(handler);
    EXPECT_TRUE(Has(LogIn(d, "chief", "first-pw").Body, "Add, delete and modify users"));

    EXPECT_EQ(RunAdminUser("chief " + data, "x\nx\n", &out), 1);
    EXPECT_TRUE(Has(out, "exists already")) << out;
    EXPECT_EQ(RunAdminUser("nobody --reset " + data, "x\nx\n", &out), 1);
    EXPECT_EQ(RunAdminUser("chief --reset " + data, "one\ntwo\n", &out), 1);
    EXPECT_TRUE(Has(out, "differ"));
    ASSERT_EQ(RunAdminUser("chief --reset " + data, "second-pw\nsecond-pw\n", &out), 0) << out;
    WebDriver e(handler);
    EXPECT_TRUE(Has(LogIn(e, "chief", "first-pw").Body, "Invalid password"));
    WebDriver f(handler);
    EXPECT_TRUE(Has(LogIn(f, "chief", "second-pw").Body, "Add, delete and modify users"));
    EXPECT_NE(RunAdminUser("", ""), 0);
}

TEST_F(AdminUserCommand, ANameWithABlankAtAnEndIsRefused) {
    kvtest::TempDir fresh;
    std::string out;
    EXPECT_EQ(RunAdminUser("'chief ' --data " + fresh.path().string(), "p\np\n", &out), 1);
    EXPECT_TRUE(Has(out, kv::SUserNameNotPlain)) << out;
    EXPECT_FALSE(Has(kvtest::ReadFileBytes(fresh.path() / "kvUsers.xml"), "chief"));
}

TEST_F(AdminUserCommand, ARunWhileTheServerAddsUsersLosesNoRow) {
    WebDriver d(handler);
    kvtest::DriverAnswer page = LogIn(d, "admin", "admin-pw");
    std::thread command([&] {
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(RunAdminUser("cmd" + std::to_string(i) + " --data " + dir.path().string(), "p\np\n"), 0);
    });
    for (int i = 0; i < 3; ++i)
        page = d.Submit(page, "ManageUsers.Adapter.AddUser",
                        {{"UserName", "web" + std::to_string(i)}, {"EMail", "w@example.org"}, {"Password", "w"},
                         {"ConfirmPassword", "w"}, {"AccessRights", "Moderator"}});
    command.join();
    const std::string file = UsersFile();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(Has(file, "login=\"cmd" + std::to_string(i) + "\"")) << file;
        EXPECT_TRUE(Has(file, "login=\"web" + std::to_string(i) + "\"")) << file;
    }
}

}  // namespace
