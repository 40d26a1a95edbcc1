// Logins of the administration through kvhost, per second: by the login form (a GET of
// the login page for the session and its token, then the post; the password check is
// PBKDF2 at the stored iterations) and by the login cookie (a GET of Home carrying only
// "KVADMIN", so every request logs in anew from the token). Client threads keep one
// connection each.
#include <benchmark/benchmark.h>

#include <strings.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>

#include "fixtures/kvDataFiles.h"
#include "fixtures/kvHostProcess.h"
#include "fixtures/kvTempDir.h"
#include "rkStoredPassword.h"

namespace {

namespace fs = std::filesystem;

std::string UrlEncode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out += static_cast<char>(c);
        else out += std::string("%") + hex[c >> 4] + hex[c & 15];
    }
    return out;
}

// The value of the cookie of that name among the answer's Set-Cookie headers.
std::string SetCookie(const kvtest::HttpResponse& r, const std::string& name) {
    for (const auto& [n, v] : r.Headers)
        if (n.size() == 10 && strncasecmp(n.c_str(), "Set-Cookie", 10) == 0 && v.rfind(name + "=", 0) == 0)
            return v.substr(name.size() + 1, v.find(';') - name.size() - 1);
    return {};
}

struct AdminServer {
    kvtest::TempDir root;
    std::unique_ptr<kvtest::KvHostProcess> host;
    std::string loginCookie;

    AdminServer() {
        const fs::path bin = root.path() / "bin";
        fs::create_directories(bin / "Data");
        fs::copy_file(kvtest::KvHostProcess::BinaryFolder() / "kvAdmin.so", bin / "kvAdmin.so");
        // A password stored as kvAdminUser stores it.
        kvtest::RewriteFile(bin / "Data" / "kvUsers.xml",
                            kvtest::UsersXml({{"bench", kv::MakeStoredPassword("bench-pw"), "TRUE", "b@example.org",
                                               "20240101T10:00:00:000", "20240101T10:00:00:000", "TRUE"}}));
        host = std::make_unique<kvtest::KvHostProcess>(
            std::vector<std::string>{"--no-access-log", (bin / "kvAdmin.so").string()});
        kvtest::HttpConnection c(host->Port());
        kvtest::HttpResponse r = FormLogin(c, "Save my user name and password (automatic login)");
        loginCookie = SetCookie(r, "KVADMIN");
    }
    ~AdminServer() { host->Stop(SIGTERM); }

    static kvtest::HttpResponse FormLogin(kvtest::HttpConnection& c, const std::string& remember) {
        kvtest::HttpResponse page = c.Get("/kvAdmin.dll/Login");
        const std::string session = SetCookie(page, "SessionID");
        const std::size_t at = page.Body.find("name=\"__token\" value=\"");
        const std::string token = at == std::string::npos ? std::string() : page.Body.substr(at + 22, 32);
        const std::string body = "__token=" + token + "&__action=Login.LoginFormAdapter.ActionLogin&UserName=bench" +
                                 "&Password=bench-pw&UseCookie=" + UrlEncode(remember);
        return c.Request("POST", "/kvAdmin.dll/Login", body,
                         "Content-Type: application/x-www-form-urlencoded\r\nCookie: SessionID=" + session + "\r\n");
    }
};

AdminServer& Server() {
    static AdminServer server;
    return server;
}

void BM_LoginByForm(benchmark::State& state) {
    kvtest::HttpConnection c(Server().host->Port());
    for (auto _ : state) {
        kvtest::HttpResponse r = AdminServer::FormLogin(c, "Always ask my user name and password (recommended)");
        if (r.Body.find("Logged in as") == std::string::npos) state.SkipWithError("the form login failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoginByForm)->Threads(1)->Threads(8)->UseRealTime();

void BM_LoginByCookie(benchmark::State& state) {
    kvtest::HttpConnection c(Server().host->Port());
    const std::string cookie = "Cookie: KVADMIN=" + Server().loginCookie + "\r\n";
    for (auto _ : state) {
        kvtest::HttpResponse r = c.Get("/kvAdmin.dll/Home", cookie);
        if (r.Body.find("Logged in as") == std::string::npos) state.SkipWithError("the cookie login failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoginByCookie)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
