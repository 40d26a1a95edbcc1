// End to end: logins and sessions of kvAdmin.so in kvhost, as attackers tried them. A
// remembered login floods the server with requests without a session cookie; cookies
// planted by a script of the help sites' port (same host, so the administration gets
// them) name dead and other users' sessions or carry a password; old and logged-out
// tokens are replayed; passwords are guessed from one address.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fixtures/kvDataFiles.h"
#include "fixtures/kvHostProcess.h"
#include "fixtures/web/kvHttpBrowser.h"
#include "Text/kvText.h"
#include "kvAdminHost.h"
#include "rkStoredPassword.h"

namespace {

namespace fs = std::filesystem;
using kvtest::Browser;
using kvtest::HttpResponse;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string RememberLogin = "Save my user name and password (automatic login)";

// kvhost serving an administrator "admin" and a user "mod" without rights.
struct LoginHost {
    LoginHost() {
        kvtest::RewriteFile(folder.data / "kvUsers.xml",
                            kvtest::UsersXml({{"admin", kv::MakeStoredPassword("admin-pw", 1000), "TRUE", "a@example.org",
                                               "20240101T10:00:00:000", "20240101T10:00:00:000", "TRUE"},
                                              {"mod", modStored, "FALSE", "m@example.org", "20240101T10:00:00:000",
                                               "20240101T10:00:00:000", "TRUE"}}));
    }
    std::uint16_t Port() const { return host.PortOf("kvAdmin.so"); }
    // Logs the browser in through the form shown in place of the page.
    HttpResponse LogIn(Browser& b, const std::string& user, const std::string& password,
                       const std::string& page = "/kvAdmin.dll/Login", const std::string& remember = {}) {
        HttpResponse form = b.Get(page);
        std::vector<std::pair<std::string, std::string>> changes{{"UserName", user}, {"Password", password}};
        if (!remember.empty()) changes.emplace_back("UseCookie", remember);
        return b.Submit(form, "Login.", changes);
    }
    // No crash report was written.
    bool NoReports() const { return !fs::exists(folder.data / ".log") || fs::is_empty(folder.data / ".log"); }

    const std::string modStored = kv::MakeStoredPassword("mod-pw", 1000);
    kvadmintest::AdminHostFolder folder{"admin", "admin-pw"};
    kvtest::KvHostProcess host{folder.HostArguments()};
};

// Makes the browser send these cookies before its own, as it does with cookies that a
// script of another port of the host set with a longer path (the jar's names sort
// "0" first, and its header is "name=value; ...").
void Plant(Browser& b, const std::string& cookies) { b.Jar["0"] = "planted; " + cookies; }

bool LoggedInAs(const HttpResponse& page, const std::string& user) {
    return Has(page.Body, "Logged in as <strong>" + user + "</strong>");
}
bool ShowsUsers(const HttpResponse& page) { return Has(page.Body, "Add, delete and modify users"); }
bool ShowsLoginForm(const HttpResponse& page) { return Has(page.Body, "Log in to Administration"); }

TEST(AdminLoginHost, AFloodFromOneRememberedLoginKeepsItsOwnFewSessionsAndTheAdministratorLogsIn) {
    LoginHost h;
    ASSERT_TRUE(h.host.Started()) << h.host.Stderr();
    Browser mod(h.Port());
    ASSERT_TRUE(LoggedInAs(h.LogIn(mod, "mod", "mod-pw", "/kvAdmin.dll/Login", RememberLogin), "mod"));
    const std::string remembered = "KVADMIN=" + mod.Jar.at("KVADMIN");
    // Each request without a session cookie logs in again from the cookie.
    kvtest::HttpConnection flood(h.Port());
    std::string first, last;
    for (int i = 0; i < 10000; ++i) {
        HttpResponse home = flood.Get("/kvAdmin.dll/Home", "Cookie: " + remembered + "\r\n");
        ASSERT_EQ(home.Status, 200) << i << home.Body;
        for (const auto& [name, value] : home.Headers)
            if (kv::AsciiSameText(name, "Set-Cookie") && value.rfind("SessionID=", 0) == 0)
                (first.empty() ? first : last) = kvtest::ParseSetCookie(value).Value;
    }
    ASSERT_FALSE(last.empty());
    Browser oldest(h.Port()), newest(h.Port());
    oldest.Jar["SessionID"] = first;
    newest.Jar["SessionID"] = last;
    EXPECT_FALSE(LoggedInAs(oldest.Get("/kvAdmin.dll/Home"), "mod")) << "the user's own oldest session went";
    EXPECT_TRUE(LoggedInAs(newest.Get("/kvAdmin.dll/Home"), "mod"));
    // The administrators' login page answers, and the login works.
    Browser admin(h.Port());
    HttpResponse form = admin.Get("/kvAdmin.dll/ManageUsers");
    EXPECT_EQ(form.Status, 200);
    EXPECT_TRUE(ShowsLoginForm(form)) << form.Body;
    HttpResponse users = admin.Submit(form, "Login.", {{"UserName", "admin"}, {"Password", "admin-pw"}});
    EXPECT_TRUE(ShowsUsers(users)) << users.Body;
    EXPECT_TRUE(h.NoReports());
}

TEST(AdminLoginHost, AnonymousVisitsOfTheLoginPageCannotPushOutAPendingLoginForm) {
    LoginHost h;
    ASSERT_TRUE(h.host.Started()) << h.host.Stderr();
    Browser pending(h.Port());
    HttpResponse form = pending.Get("/kvAdmin.dll/ManageUsers");
    ASSERT_TRUE(ShowsLoginForm(form));
    kvtest::HttpConnection churn(h.Port());
    for (int i = 0; i < 10240; ++i) {
        HttpResponse login = churn.Get("/kvAdmin.dll/Login");
        ASSERT_EQ(login.Status, 200) << i;
        EXPECT_FALSE(Has(login.Header("Set-Cookie"), "SessionID")) << "the login page stores nothing";
    }
    // The same browser on a new connection (the first one may have idled out meanwhile).
    Browser later(h.Port());
    later.Jar = pending.Jar;
    HttpResponse users = later.Submit(form, "Login.", {{"UserName", "admin"}, {"Password", "admin-pw"}});
    EXPECT_TRUE(ShowsUsers(users)) << users.Status << users.Body;
}

TEST(AdminLoginHost, PlantedSessionCookiesKeepTheAdministratorLoggedInAndAPlantedPasswordLogsNobodyIn) {
    LoginHost h;
    ASSERT_TRUE(h.host.Started()) << h.host.Stderr();
    Browser mod(h.Port()), admin(h.Port());
    ASSERT_TRUE(LoggedInAs(h.LogIn(mod, "mod", "mod-pw"), "mod"));
    ASSERT_TRUE(ShowsUsers(h.LogIn(admin, "admin", "admin-pw", "/kvAdmin.dll/ManageUsers")));
    const std::string dead = "0123456789abcdef0123456789abcdef";
    // A dead id, and the live session of another user's earlier login, sent first.
    for (const std::string& planted : {dead, mod.Jar.at("SessionID")}) {
        SCOPED_TRACE(planted);
        Plant(admin, "SessionID=" + planted);
        EXPECT_TRUE(ShowsUsers(admin.Get("/kvAdmin.dll/ManageUsers")));
    }
    // With a dead id planted, a fresh browser logs in and stays logged in.
    Browser fresh(h.Port());
    Plant(fresh, "SessionID=" + dead);
    EXPECT_TRUE(ShowsUsers(h.LogIn(fresh, "admin", "admin-pw", "/kvAdmin.dll/ManageUsers")));
    EXPECT_TRUE(ShowsUsers(fresh.Get("/kvAdmin.dll/ManageUsers")));
    EXPECT_TRUE(LoggedInAs(mod.Get("/kvAdmin.dll/Home"), "mod")) << "the planted session is the other user's still";

    // A login cookie with a password entry logs a fresh browser into nobody's account.
    for (const std::string& cookie : {std::string("UserName=admin,Password=admin-pw"),
                                      std::string("UserName=mod,Password=mod-pw")}) {
        SCOPED_TRACE(cookie);
        Browser victim(h.Port());
        victim.Jar["KVADMIN"] = cookie;
        EXPECT_FALSE(LoggedInAs(victim.Get("/kvAdmin.dll/Home"), "admin"));
        EXPECT_FALSE(LoggedInAs(victim.Get("/kvAdmin.dll/Home"), "mod"));
        EXPECT_TRUE(ShowsLoginForm(victim.Get("/kvAdmin.dll/ManageUsers")));
        EXPECT_EQ(victim.Jar.count("SessionID"), 0u);
    }
    EXPECT_TRUE(h.NoReports());
}

// A browser keeps cookies apart by the exact spelling of their names, so a script can
// plant many session cookies ("SessionID", "sessionid", "SESSIONID", ...) that all come
// before the administrator's own.
TEST(AdminLoginHost, ManyPlantedSessionCookiesCannotCrowdOutTheAdministratorsOwn) {
    LoginHost h;
    ASSERT_TRUE(h.host.Started()) << h.host.Stderr();
    std::string planted;
    const std::string name = "SessionID";
    for (unsigned i = 0; i < 64; ++i) {
        std::string spelling = name;
        for (std::size_t c = 0; c < spelling.size(); ++c)
            spelling[c] = static_cast<char>((i >> c) & 1 ? std::toupper(spelling[c]) : std::tolower(spelling[c]));
        char id[33];
        std::snprintf(id, sizeof id, "%032x", i);
        planted += (planted.empty() ? "" : "; ") + spelling + "=" + id;
    }
    Browser admin(h.Port()), fresh(h.Port());
    ASSERT_TRUE(ShowsUsers(h.LogIn(admin, "admin", "admin-pw", "/kvAdmin.dll/ManageUsers")));
    Plant(admin, planted);
    EXPECT_TRUE(ShowsUsers(admin.Get("/kvAdmin.dll/ManageUsers")));
    Plant(fresh, planted);
    EXPECT_TRUE(ShowsUsers(h.LogIn(fresh, "admin", "admin-pw", "/kvAdmin.dll/ManageUsers")));
    EXPECT_TRUE(ShowsUsers(fresh.Get("/kvAdmin.dll/ManageUsers")));
    EXPECT_TRUE(h.NoReports());
}

TEST(AdminLoginHost, AnOldTokenAndATokenOfBeforeTheLogoutLogNobodyIn) {
    LoginHost h;
    ASSERT_TRUE(h.host.Started()) << h.host.Stderr();
    Browser mod(h.Port());
    ASSERT_TRUE(LoggedInAs(h.LogIn(mod, "mod", "mod-pw", "/kvAdmin.dll/Login", RememberLogin), "mod"));
    const std::string remembered = mod.Jar.at("KVADMIN");
    // Tokens as the server issued them days ago, made with the key of its data folder.
    kv::TLoginTokenKey key(kv::TLoginTokenKey::KeyFileOf(h.folder.data));
    const std::int64_t now = kv::UnixMilliseconds(std::chrono::system_clock::now());
    const std::int64_t day = 24 * 3600 * 1000;
    const struct {
        const char* name;
        std::int64_t age;
        bool logsIn;
    } cases[] = {{"thirteen days old", 13 * day, true}, {"fifteen days old", 15 * day, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Browser b(h.Port());
        b.Jar["KVADMIN"] = "UserName=mod,Token=" + kv::LoginToken(key, "mod", h.modStored, now - c.age);
        EXPECT_EQ(LoggedInAs(b.Get("/kvAdmin.dll/Home"), "mod"), c.logsIn);
    }
    Browser again(h.Port());
    again.Jar["KVADMIN"] = remembered;
    ASSERT_TRUE(LoggedInAs(again.Get("/kvAdmin.dll/Home"), "mod"));

    // Log out, then replay the cookie of before.
    std::string logout;
    for (const std::string& href : kvtest::ParseLinks(mod.Get("/kvAdmin.dll/Home").Body))
        if (Has(href, "ActionLogout")) logout = href;
    ASSERT_FALSE(logout.empty());
    EXPECT_EQ(mod.Follow(logout).Status, 302);
    EXPECT_EQ(mod.Jar.count("KVADMIN"), 0u);
    Browser replay(h.Port());
    replay.Jar["KVADMIN"] = remembered;
    EXPECT_FALSE(LoggedInAs(replay.Get("/kvAdmin.dll/Home"), "mod"));
    EXPECT_TRUE(ShowsLoginForm(replay.Get("/kvAdmin.dll/ManageUsers")));
    EXPECT_TRUE(fs::exists(h.folder.data / ".keys" / "logouts"));
}

TEST(AdminLoginHost, GuessesFromOneAddressAreRefusedAtOnceButACorrectPasswordOfAnotherNameLogsIn) {
    LoginHost h;
    ASSERT_TRUE(h.host.Started()) << h.host.Stderr();
    const std::string tooMany = "Too many failed logins. Please try again in ";
    auto attempt = [&](const std::string& user, const std::string& password) {
        Browser b(h.Port());
        return h.LogIn(b, user, password);
    };
    auto errorOf = [](const HttpResponse& page) {
        std::size_t at = page.Body.find("<ul class=\"errorBox\"><li>");
        if (at == std::string::npos) return std::string();
        at += 25;
        return page.Body.substr(at, page.Body.find("</li>", at) - at);
    };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(errorOf(attempt("admin", "guess")), "Invalid password");
    // The user name is locked: even its password is refused, at once.
    EXPECT_EQ(errorOf(attempt("admin", "admin-pw")).rfind(tooMany, 0), 0u);
    // The address is locked too: a guess of another name gets the same answer, and an
    // unknown name is not told apart; a correct password of another name logs in.
    EXPECT_EQ(errorOf(attempt("mod", "guess")).rfind(tooMany, 0), 0u);
    EXPECT_EQ(errorOf(attempt("nobody", "x")).rfind(tooMany, 0), 0u);
    EXPECT_TRUE(LoggedInAs(attempt("mod", "mod-pw"), "mod"));
    EXPECT_TRUE(h.NoReports());
}

}  // namespace
