// End to end: kvhost serving kvAdmin.so beside kvShell.so from one module folder, and
// headless Chromium (through chromium-driver and the system's python3-selenium) logging in, being remembered, adding a
// user, with screenshots of the login, home and users pages.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "fixtures/kvDataFiles.h"
#include "fixtures/kvHostProcess.h"
#include "fixtures/kvTempDir.h"
#include "fixtures/kvToolRun.h"
#include "rkStoredPassword.h"

namespace {

namespace fs = std::filesystem;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(AdminBrowser, AnAdministratorLogsInIsRememberedAndAddsAUser) {
    if (!kvtest::ToolExists("chromedriver") || !kvtest::ToolExists("chromium"))
        GTEST_SKIP() << "chromium-driver is not installed (scripts/deps.sh installs it)";
    kvtest::TempDir root;
    const fs::path bin = root.path() / "bin";
    fs::create_directories(bin / "Data");
    for (const char* module : {"kvAdmin.so", "kvShell.so"})
        fs::copy_file(kvtest::KvHostProcess::BinaryFolder() / module, bin / module);
    kvtest::RewriteFile(bin / "Data" / "kvUsers.xml",
                        kvtest::UsersXml({{"chief", kv::MakeStoredPassword("chief-pw", 1000), "TRUE", "c@example.org",
                                           "20240101T10:00:00:000", "20240101T10:00:00:000", "TRUE"}}));
    kvtest::KvHostProcess host({"--no-access-log", (bin / "kvAdmin.so").string(), (bin / "kvShell.so").string()});
    ASSERT_TRUE(host.Started()) << host.Stderr();
    // The help sites answer beside the administration.
    EXPECT_NE(kvtest::HttpGet(host.Port(), "/kvShell.dll/?about").Status, 0);

    const fs::path shots = fs::path(KV_SCREENSHOT_DIR);
    fs::create_directories(shots);
    const fs::path out = root.path() / "browser.json";
    const std::string base = "http://127.0.0.1:" + std::to_string(host.Port()) + "/kvAdmin.dll";
    const int code = kvtest::RunTool({"timeout", "180", "/usr/bin/python3", KV_ADMIN_BROWSER_SCRIPT, base, shots.string(),
                                      "chief", "chief-pw"},
                                     out);
    const std::string seen = kvtest::ReadFileBytes(out);
    ASSERT_EQ(code, 0) << seen << host.Stderr();
    EXPECT_TRUE(Has(seen, "\"loginTitle\": \"Log in - Tavenor Administration\"")) << seen;
    EXPECT_TRUE(Has(seen, "\"afterLogin\": \"Add, delete and modify users\"")) << seen;
    EXPECT_TRUE(Has(seen, "\"cookieHttpOnly\": true")) << seen;
    EXPECT_TRUE(Has(seen, "\"remembered\": \"chief\"")) << seen;
    EXPECT_TRUE(Has(seen, "User \\\"carol <c>\\\" successfully added.")) << seen;
    EXPECT_TRUE(Has(seen, "\"carol <c>\"")) << seen;
    EXPECT_TRUE(Has(kvtest::ReadFileBytes(bin / "Data" / "kvUsers.xml"), "login=\"carol &lt;c&gt;\""));
    for (const char* shot : {"kvAdmin-login.png", "kvAdmin-home.png", "kvAdmin-users.png"}) {
        EXPECT_GT(fs::exists(shots / shot) ? fs::file_size(shots / shot) : 0, 1000u) << shot;
        std::printf("screenshot: %s\n", (shots / shot).c_str());
    }
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Stderr();
}

}  // namespace
