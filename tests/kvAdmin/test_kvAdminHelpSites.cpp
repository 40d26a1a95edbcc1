// The administration's address of the help sites: from kvhost's KV_MOUNTS with the
// host the browser asked for, from the setting behind a reverse proxy, else its own origin.
#include <gtest/gtest.h>

#include "kvAdminHelpSites.h"

namespace {

const std::string Mounts = "/kvShell.dll 127.0.0.1:8080\n/kvAdmin.dll 127.0.0.1:8081\n";

std::string URLFor(const std::string& mounts, const std::string& host, const std::string& setting = {}) {
    kv::web::TWebRequestInfo info;
    info.ScriptName = "/kvAdmin.dll";
    info.Mounts = mounts;
    if (!host.empty()) info.Headers.emplace_back("Host", host);
    kv::web::TWebRequest request(std::move(info));
    return kv::HelpSitesURL(request, setting);
}

TEST(AdminHelpSites, LinksGoToTheHelpSitesListenerWithTheBrowsersHost) {
    struct Case {
        std::string mounts, host, setting, url;
    } cases[] = {
        {Mounts, "127.0.0.1:8081", "", "http://127.0.0.1:8080/kvShell.dll"},
        {Mounts, "admin.example.org:8081", "", "http://admin.example.org:8080/kvShell.dll"},
        {Mounts, "localhost", "", "http://localhost:8080/kvShell.dll"},
        {Mounts, "[::1]:8081", "", "http://[::1]:8080/kvShell.dll"},
        {"/KVSHELL.DLL [::]:9000\n", "h", "", "http://h:9000/KVSHELL.DLL"},
        // No Host, or one that is no host name: the listener's own address.
        {Mounts, "", "", "http://127.0.0.1:8080/kvShell.dll"},
        {Mounts, "x\"><script>:1", "", "http://127.0.0.1:8080/kvShell.dll"},
        {Mounts, "evil.org/path", "", "http://127.0.0.1:8080/kvShell.dll"},
        {Mounts, "[::1\"]", "", "http://127.0.0.1:8080/kvShell.dll"},
        // Behind a reverse proxy the setting names the address.
        {Mounts, "127.0.0.1:8081", "https://help.example.org/kvShell.dll/", "https://help.example.org/kvShell.dll"},
        // Another server, or kvhost without kvShell: the administration's own origin.
        {"", "127.0.0.1:8081", "", "/kvShell.dll"},
        {"/kvAdmin.dll 127.0.0.1:8081\n", "127.0.0.1:8081", "", "/kvShell.dll"},
        {"garbage", "127.0.0.1", "", "/kvShell.dll"},
    };
    for (const Case& c : cases) EXPECT_EQ(URLFor(c.mounts, c.host, c.setting), c.url) << c.mounts << " " << c.host;
}

}  // namespace
