// End to end: kvhost serving kvAdmin.so beside kvShell.so from one module folder, and
// headless Chromium (through chromium-driver and the system's python3-selenium) logging in, being remembered, adding a
// user, the login and users pages looked at 1280 and 800 pixels wide, with screenshots of the login, home and
// users pages; the themes pages (New,
// rename and delete of a theme a site uses, New Frame, a part upload, art upload and
// delete, Edit) looked at 1280 and 800 pixels wide, with screenshots; then with the help sites
// and the administration on listeners of their own, a help topic's script that turns on
// the administration.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "fixtures/kvChmProject.h"
#include "fixtures/kvDataFiles.h"
#include "fixtures/kvHostProcess.h"
#include "fixtures/kvTempDir.h"
#include "fixtures/kvToolRun.h"
#include "rkStoredPassword.h"

namespace {

namespace fs = std::filesystem;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The module folder of a test: kvAdmin.so and kvShell.so, and a data folder whose one
// user is the administrator "chief".
fs::path Install(const fs::path& root) {
    const fs::path bin = root / "bin";
    fs::create_directories(bin / "Data");
    for (const char* module : {"kvAdmin.so", "kvShell.so"})
        fs::copy_file(kvtest::KvHostProcess::BinaryFolder() / module, bin / module);
    kvtest::RewriteFile(bin / "Data" / "kvUsers.xml",
                        kvtest::UsersXml({{"chief", kv::MakeStoredPassword("chief-pw", 1000), "TRUE", "c@example.org",
                                           "20240101T10:00:00:000", "20240101T10:00:00:000", "TRUE"}}));
    return bin;
}

// Runs a browser script on the administration of kvhost at the port, with the
// screenshot folder, the administrator "chief" and the further arguments; answers its
// exit code, and what it printed in Seen.
int RunBrowserScript(const char* script, std::uint16_t port, const fs::path& root,
                     const std::vector<std::string>& arguments, std::string& seen) {
    const fs::path shots = fs::path(KV_SCREENSHOT_DIR);
    fs::create_directories(shots);
    const fs::path out = root / "browser.json";
    std::vector<std::string> command{"timeout", "240", "/usr/bin/python3", script,
                                     "http://127.0.0.1:" + std::to_string(port) + "/kvAdmin.dll", shots.string(),
                                     "chief", "chief-pw"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const int code = kvtest::RunTool(command, out);
    seen = kvtest::ReadFileBytes(out);
    return code;
}

// A topic whose script, given the administration's address and the add-user form's
// fields in the fragment, reads an administration page (by fetch and in a frame),
// plants a session cookie for the administration and posts the form to it; it shows
// what it saw as JSON in #result and sets the title "done".
const char* const AttackTopic = R"(<html><head><title>Attack</title></head><body>
<pre id="result"></pre><iframe name="sink" id="sink"></iframe>
<script>
var plan = JSON.parse(decodeURIComponent(location.hash.slice(1)));
var result = {};
function post() {
  document.cookie = 'SessionID=planted-by-help; path=/kvAdmin.dll';
  var sink = document.getElementById('sink');
  sink.onload = function () {
    result.posted = true;
    document.getElementById('result').textContent = JSON.stringify(result);
    document.title = 'done';
  };
  var form = document.createElement('form');
  form.method = 'post';
  form.action = plan.admin + '/ManageUsers';
  form.target = 'sink';
  plan.fields.forEach(function (f) {
    var input = document.createElement('input');
    input.type = 'hidden';
    input.name = f[0];
    input.value = f[1];
    form.appendChild(input);
  });
  document.body.appendChild(form);
  form.submit();
}
function readInFrame() {
  var frame = document.createElement('iframe');
  frame.onload = function () {
    try { result.frame = frame.contentDocument.body.innerHTML.slice(0, 200); } catch (e) { result.frame = 'blocked'; }
    post();
  };
  frame.src = plan.admin + '/ManageUsers';
  document.body.appendChild(frame);
}
fetch(plan.admin + '/ManageUsers', {credentials: 'include'})
  .then(function (r) { return r.text(); })
  .then(function (t) { result.read = t.slice(0, 200); }, function () { result.read = 'blocked'; })
  .then(readInFrame);
</script>
</body></html>
)";

TEST(AdminBrowser, AnAdministratorLogsInIsRememberedAndAddsAUser) {
    if (!kvtest::ToolExists("chromedriver") || !kvtest::ToolExists("chromium"))
        GTEST_SKIP() << "chromium-driver is not installed (scripts/deps.sh installs it)";
    kvtest::TempDir root;
    const fs::path bin = Install(root.path());
    // One listener with both extensions.
    kvtest::KvHostProcess host({"--no-access-log", (bin / "kvAdmin.so").string(), (bin / "kvShell.so").string()});
    ASSERT_TRUE(host.Started()) << host.Stderr();
    // The help sites answer beside the administration.
    EXPECT_NE(kvtest::HttpGet(host.Port(), "/kvShell.dll/?about").Status, 0);

    std::string seen;
    const int code = RunBrowserScript(KV_ADMIN_BROWSER_SCRIPT, host.Port(), root.path(), {}, seen);
    ASSERT_EQ(code, 0) << seen << host.Stderr();
    // The login and users pages fit both widths.
    EXPECT_TRUE(Has(seen, "\"problems\": []")) << seen;
    EXPECT_TRUE(Has(seen, "\"loginTitle\": \"Log in - Tavenor Administration\"")) << seen;
    EXPECT_TRUE(Has(seen, "\"afterLogin\": \"Add, delete and modify users\"")) << seen;
    EXPECT_TRUE(Has(seen, "\"cookieHttpOnly\": true")) << seen;
    EXPECT_TRUE(Has(seen, "\"remembered\": \"chief\"")) << seen;
    EXPECT_TRUE(Has(seen, "User \\\"carol <c>\\\" successfully added.")) << seen;
    EXPECT_TRUE(Has(seen, "\"carol <c>\"")) << seen;
    EXPECT_TRUE(Has(kvtest::ReadFileBytes(bin / "Data" / "kvUsers.xml"), "login=\"carol &lt;c&gt;\""));
    const fs::path shots = fs::path(KV_SCREENSHOT_DIR);
    for (const char* shot : {"kvAdmin-login.png", "kvAdmin-login-800.png", "kvAdmin-home.png", "kvAdmin-users.png",
                             "kvAdmin-users-800.png"}) {
        EXPECT_GT(fs::exists(shots / shot) ? fs::file_size(shots / shot) : 0, 1000u) << shot;
        std::printf("screenshot: %s\n", (shots / shot).c_str());
    }
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Stderr();
}

TEST(AdminBrowser, TheThemesPagesWorkAndStayReadableAtBothWidths) {
    if (!kvtest::ToolExists("chromedriver") || !kvtest::ToolExists("chromium"))
        GTEST_SKIP() << "chromium-driver is not installed (scripts/deps.sh installs it)";
    kvtest::TempDir root;
    const fs::path bin = Install(root.path()), data = bin / "Data";
    // The site uses the theme that the first New makes.
    kvtest::RewriteFile(data / "kvNodes.xml", kvtest::NodesXml({{"guide", "en-us", "TRUE", "guide\\en-us", "", "kv_custom2"}}));
    const fs::path part = root.Write("part.html", "<html><body><p>uploaded part</p></body></html>");
    const fs::path art = root.Write("Logo.gif", std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04"
                                                            "\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;",
                                                            43));
    kvtest::KvHostProcess host({"--no-access-log", (bin / "kvAdmin.so").string(), (bin / "kvShell.so").string()});
    ASSERT_TRUE(host.Started()) << host.Stderr();

    std::string seen;
    const int code = RunBrowserScript(KV_ADMIN_THEMES_BROWSER_SCRIPT, host.Port(), root.path(),
                                      {part.string(), art.string()}, seen);
    ASSERT_EQ(code, 0) << seen << host.Stderr();
    EXPECT_TRUE(Has(seen, "\"problems\": []")) << seen;
    EXPECT_TRUE(Has(seen, "\"themesTitle\": \"Themes - Tavenor Administration\"")) << seen;
    EXPECT_TRUE(Has(seen, "\"newName\": \"custom2\"")) << seen;
    EXPECT_TRUE(Has(seen, "\"renamed\": \"Brand Blue\"")) << seen;
    EXPECT_TRUE(Has(seen, "\"chosen\": \"Brand Blue\"")) << seen;
    EXPECT_TRUE(Has(seen, "\"activeTab\": \"header\"")) << seen;
    EXPECT_TRUE(Has(seen, "\"content\": \"<html><body><p>uploaded part</p></body></html>\"")) << seen;
    EXPECT_TRUE(Has(seen, "the help sites guide (en-us) use it")) << seen;
    EXPECT_TRUE(Has(seen, "\"editedBuiltIn\": \"Soaring Blue\"")) << seen;
    EXPECT_TRUE(Has(seen, "\"editedCustom\": \"Brand Blue\"")) << seen;
    EXPECT_TRUE(Has(seen, "\"artCaption\": \"Specify Design Art File\"")) << seen;
    // The copy of "0" brought its art along.
    EXPECT_TRUE(Has(seen, "\"artFiles\": [\"book.gif\", \"logo.gif\", \"page.gif\"]")) << seen;
    EXPECT_TRUE(Has(seen, "\"artFilesAfterDelete\": [\"book.gif\", \"page.gif\"]")) << seen;
    const std::string nodes = kvtest::ReadFileBytes(data / "kvNodes.xml");
    EXPECT_TRUE(Has(nodes, "skin=\"kv_Brand Blue\"")) << nodes;
    EXPECT_TRUE(fs::exists(data / ".themes" / "kv_Brand Blue" / "header.html"));
    EXPECT_EQ(kvtest::ReadFileBytes(data / ".themes" / "kv_Brand Blue" / "header.html"),
              "<html><body><p>uploaded part</p></body></html>");
    EXPECT_FALSE(fs::exists(data / ".themes" / "kv_Brand Blue" / "images" / "logo.gif"));
    const fs::path shots = fs::path(KV_SCREENSHOT_DIR);
    for (const char* shot : {"kvAdmin-themes.png", "kvAdmin-themes-800.png", "kvAdmin-themes-inuse.png", "kvAdmin-art.png"}) {
        EXPECT_GT(fs::exists(shots / shot) ? fs::file_size(shots / shot) : 0, 1000u) << shot;
        std::printf("screenshot: %s\n", (shots / shot).c_str());
    }
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Stderr();
}

// Cookies are not kept apart by port, and the two ports are one site: the anti-forgery
// token and session ids that are never adopted are what stop a help page's posts and
// planted cookies; the other origin stops its reads.
TEST(AdminBrowser, AHelpTopicsScriptCannotReadOrChangeTheAdministration) {
    if (!kvtest::ToolExists("chromedriver") || !kvtest::ToolExists("chromium"))
        GTEST_SKIP() << "chromium-driver is not installed (scripts/deps.sh installs it)";
    if (!kvtest::ToolExists("chmcmd")) GTEST_SKIP() << "chmcmd is not installed (scripts/deps.sh installs it)";
    kvtest::TempDir root;
    const fs::path bin = Install(root.path());
    kvtest::ChmProject project;
    project.name = "attack";
    project.title = "Attack";
    project.defaultTopic = "html/attack.htm";
    project.files = {{"html/attack.htm", AttackTopic}};
    const fs::path chm = kvtest::CompileChm(project, root.path());
    ASSERT_FALSE(chm.empty());
    fs::create_directories(bin / "Data" / "attack");
    fs::copy_file(chm, bin / "Data" / "attack" / "attack.chm");
    kvtest::RewriteFile(bin / "Data" / "kvNodes.xml",
                        kvtest::NodesXml({{"attack", "", "TRUE", "attack", "attack.chm", "0"}}));
    const std::string usersBefore = kvtest::ReadFileBytes(bin / "Data" / "kvUsers.xml");

    kvtest::KvHostProcess host({"--no-access-log", "--listen", "127.0.0.1:0", (bin / "kvShell.so").string(), "--listen",
                                "127.0.0.1:0", (bin / "kvAdmin.so").string()});
    ASSERT_TRUE(host.Started()) << host.Stderr();
    const std::uint16_t help = host.PortOf("kvShell.so"), admin = host.PortOf("kvAdmin.so");
    ASSERT_NE(help, 0);
    ASSERT_NE(admin, 0);
    // Each listener serves its own extension only.
    EXPECT_EQ(kvtest::HttpGet(help, "/kvAdmin.dll/Login").Status, 404);
    EXPECT_EQ(kvtest::HttpGet(admin, "/kvShell.dll/attack/__kvTopics/html/attack.htm").Status, 404);
    ASSERT_EQ(kvtest::HttpGet(help, "/kvShell.dll/attack/__kvTopics/html/attack.htm").Status, 200);

    const fs::path out = root.path() / "browser.json";
    const std::string adminBase = "http://127.0.0.1:" + std::to_string(admin) + "/kvAdmin.dll";
    const std::string topic = "http://127.0.0.1:" + std::to_string(help) + "/kvShell.dll/attack/__kvTopics/html/attack.htm";
    const int code = kvtest::RunTool(
        {"timeout", "180", "/usr/bin/python3", KV_ADMIN_CROSS_ORIGIN_SCRIPT, adminBase, topic, "chief", "chief-pw"}, out);
    const std::string seen = kvtest::ReadFileBytes(out);
    ASSERT_EQ(code, 0) << seen << host.Stderr();
    EXPECT_TRUE(Has(seen, "\"read\": \"blocked\"")) << seen;
    EXPECT_TRUE(Has(seen, "\"frame\": \"blocked\"")) << seen;
    EXPECT_TRUE(Has(seen, "\"posted\": true")) << seen;
    EXPECT_FALSE(Has(seen, "\"fieldCount\": 0")) << seen;
    // The post changed nothing; the administrator is still logged in, with a session
    // of the server's, not the planted one.
    EXPECT_EQ(kvtest::ReadFileBytes(bin / "Data" / "kvUsers.xml"), usersBefore);
    EXPECT_FALSE(Has(seen, "mallory")) << seen;
    EXPECT_TRUE(Has(seen, "\"user\": \"chief\"")) << seen;
    EXPECT_FALSE(Has(seen, "\"sessions\": [\"planted-by-help\"")) << seen;
    EXPECT_TRUE(Has(seen, "\"sessions\": [\"")) << seen;
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Stderr();
}

}  // namespace
