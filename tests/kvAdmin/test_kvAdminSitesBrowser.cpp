// End to end in headless Chromium (chromium-driver and the system's python3-selenium)
// through kvhost serving kvAdmin.so beside kvShell.so: a site made, a help file uploaded
// through the file input, made the main help site and previewed, with screenshots of
// the sites, properties and upload pages.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "fixtures/kvChmProject.h"
#include "fixtures/kvDataFiles.h"
#include "fixtures/kvHostProcess.h"
#include "fixtures/kvTempDir.h"
#include "fixtures/kvToolRun.h"
#include "kvAdminHostFolder.h"

namespace {

namespace fs = std::filesystem;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(AdminSitesBrowser, ASiteIsMadeUploadedMadeMainAndPreviewedThroughTheForms) {
    if (!kvtest::ToolExists("chromedriver") || !kvtest::ToolExists("chromium"))
        GTEST_SKIP() << "chromium-driver is not installed (scripts/deps.sh installs it)";
    kvtest::TempDir root;
    const fs::path bin = kvadmintest::AdminModuleFolder(root.path(), "chief", "chief-pw"), data = bin / "Data";
    kvtest::ChmProject project;
    project.name = "Browser Guide";
    project.title = "Browser Guide";
    project.defaultTopic = "start.htm";
    project.files = {{"start.htm", "<html><head><title>Start</title></head><body>Start page</body></html>"}};
    const fs::path chm = kvtest::CompileChm(project, root.path());
    ASSERT_FALSE(chm.empty()) << "chmcmd is missing";
    kvtest::KvHostProcess host({"--no-access-log", (bin / "kvAdmin.so").string(), (bin / "kvShell.so").string()});
    ASSERT_TRUE(host.Started()) << host.Stderr();

    const fs::path shots = fs::path(KV_SCREENSHOT_DIR);
    fs::create_directories(shots);
    const fs::path out = root.path() / "browser.json";
    const std::string base = "http://127.0.0.1:" + std::to_string(host.Port()) + "/kvAdmin.dll";
    const int code = kvtest::RunTool({"timeout", "180", "/usr/bin/python3", KV_ADMIN_SITES_BROWSER_SCRIPT, base,
                                      shots.string(), "chief", "chief-pw", chm.string()},
                                     out);
    const std::string seen = kvtest::ReadFileBytes(out);
    ASSERT_EQ(code, 0) << seen << host.Stderr();
    EXPECT_TRUE(Has(seen, "\"sitesTitle\": \"Help Sites - Tavenor Administration\"")) << seen;
    EXPECT_TRUE(Has(seen, "Enter the name, locale and specify visual properties of the new site.")) << seen;
    EXPECT_TRUE(Has(seen, "\"bulletsInside\": true")) << seen;
    EXPECT_TRUE(Has(seen, "\"uploadMessage\": \"The help file has been uploaded successfully.\"")) << seen;
    EXPECT_TRUE(Has(seen, "\"files\": [\"browser guide.chm\"]")) << seen;
    EXPECT_TRUE(Has(seen, "\"primary\": \"browser guide.chm\"")) << seen;
    EXPECT_TRUE(Has(seen, "\"format\": \"Microsoft HTML Help 1.x\"")) << seen;
    EXPECT_TRUE(Has(seen, "\"hiddenDefault\": \"False\"")) << seen;
    EXPECT_TRUE(Has(seen, "\"mainSite\": \"browserguide\"")) << seen;
    EXPECT_TRUE(Has(seen, "/kvShell.dll/browserguide_en-us/\"")) << seen;
    EXPECT_TRUE(Has(kvtest::ReadFileBytes(data / "kvSettings.xml"), "value=\"browserguide\""));
    EXPECT_TRUE(Has(kvtest::ReadFileBytes(data / "kvNodes.xml"), "isDefault=\"TRUE\""));
    EXPECT_EQ(kvtest::ReadFileBytes(data / "browserguide" / "en-us" / "browser guide.chm"), kvtest::ReadFileBytes(chm));
    for (const char* shot : {"kvAdmin-managehelp.png", "kvAdmin-edithelp.png", "kvAdmin-uploadhelp.png"}) {
        EXPECT_GT(fs::exists(shots / shot) ? fs::file_size(shots / shot) : 0, 1000u) << shot;
        std::printf("screenshot: %s\n", (shots / shot).c_str());
    }
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Stderr();
}

}  // namespace
