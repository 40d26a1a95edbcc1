// The login page and the login cookie through the request driver, every request on a
// module set of its own: the form, refusals, the three cookie choices, the automatic
// login, a stale token, logout, sessions of users deleted or disabled meanwhile, the
// page "Register", the anti-forgery token, and two sessions alternating over one cached
// module set; the bounds of sessions against a flood from one remembered login and
// anonymous visits, planted cookies, the lifetime of a login token and its end at logout,
// and the throttle of failed logins.
#include <chrono>

#include "kvAdminApp.h"

namespace {

using namespace kvadmintest;
using kvtest::DriverAnswer;
using kvtest::WebDriver;

class AdminLogin : public AdminApp {
protected:
    void TearDown() override {
        kv::web::TSessionsService& sessions = kv::web::SessionsService();
        sessions.Clock = nullptr;
        sessions.WallClock = nullptr;
        sessions.MaxSessions = 10000;
        AdminApp::TearDown();
    }

    // Sets both clocks of the sessions service to times that the test moves on.
    void SetClocks() {
        kv::web::SessionsService().Clock = [this] { return steady; };
        kv::web::SessionsService().WallClock = [this] { return wall; };
    }
    void Advance(std::chrono::seconds by) {
        steady += by;
        wall += by;
    }

    // A request whose Cookie header is the planted cookies followed by the jar's: the
    // header a browser sends when a script of another port of this host set cookies
    // with a longer path.
    DriverAnswer SendPlanted(WebDriver& d, kvtest::DriverRequest r, const std::string& planted) {
        std::string header = planted;
        for (const auto& [n, v] : d.Cookies) header += "; " + kv::web::HTTPEncode(n) + "=" + kv::web::HTTPEncode(v);
        r.Headers.insert(r.Headers.begin(), {"Cookie", header});  // the first Cookie header is the one read
        return d.Send(std::move(r));
    }
    DriverAnswer GetPlanted(WebDriver& d, const std::string& path, const std::string& planted) {
        kvtest::DriverRequest r;
        r.PathInfo = path;
        return SendPlanted(d, std::move(r), planted);
    }
    DriverAnswer LogInPlanted(WebDriver& d, const std::string& user, const std::string& password,
                              const std::string& planted) {
        DriverAnswer page = GetPlanted(d, "/Login", planted);
        kvtest::DriverRequest r;
        r.Method = "POST";
        r.PathInfo = "/Login";
        r.ContentType = "application/x-www-form-urlencoded";
        for (const kvtest::DriverForm& form : kvtest::ParseForms(page.Body)) {
            std::vector<std::pair<std::string, std::string>> fields;
            for (const auto& [n, v] : form.Fields)
                if (n != "UserName" && n != "Password") fields.emplace_back(n, v);
            fields.insert(fields.end(), {{"UserName", user}, {"Password", password}});
            for (const auto& b : form.Buttons)
                if (b.second.rfind("Login.", 0) == 0) fields.push_back(b);
            for (const auto& [n, v] : fields)
                r.Body += (r.Body.empty() ? "" : "&") + kv::web::HTTPEncode(n) + "=" + kv::web::HTTPEncode(v);
        }
        return SendPlanted(d, std::move(r), planted);
    }

    std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::now();
    std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
};

bool ShowsUsersPage(const DriverAnswer& page) { return Has(page.Body, "Add, delete and modify users"); }
bool ShowsLoginForm(const DriverAnswer& page) { return Has(page.Body, "Log in to Administration"); }

TEST_F(AdminLogin, TheFormLogsInAndContinuesToThePageTheAddressNamed) {
    WebDriver d(handler);
    DriverAnswer first = d.Get("/ManageUsers");
    EXPECT_EQ(first.Status, 200);
    EXPECT_TRUE(Has(first.Body, "Log in to Administration")) << first.Body;
    EXPECT_FALSE(Has(first.Body, "No administrator account exists yet"));
    DriverAnswer users = LogIn(d, "admin", "admin-pw");
    EXPECT_EQ(users.Status, 200);
    EXPECT_TRUE(Has(users.Body, "<h1>Add, delete and modify users</h1>")) << users.Body;
    // From the login page itself or the bare address, the home page follows.
    WebDriver e(handler);
    EXPECT_TRUE(Has(LogIn(e, "admin", "admin-pw", "/Login").Body, "<h1>Welcome to Tavenor Administration</h1>"));
    WebDriver f(handler);
    DriverAnswer bare = f.Get("/Login");
    DriverAnswer home = f.Submit(bare, "Login.", {{"UserName", "admin"}, {"Password", "admin-pw"}});
    EXPECT_TRUE(Has(home.Body, "Welcome to Tavenor Administration"));
}

TEST_F(AdminLogin, RefusedLoginsShowTheirReason) {
    WriteUsers({User("admin", "admin-pw", true), User("off", "off-pw", true, false)});
    const struct {
        std::string user, password, message;
    } cases[] = {
        {"admin", "wrong", "Invalid password"},
        {"nobody", "x", "Unknown user name"},
        {"Admin", "admin-pw", "Unknown user name"},
        {"off", "off-pw", "Your account is temporarily disabled"},
        {"", "x", "Missing user name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + "/" + c.password);
        WebDriver d(handler);
        DriverAnswer page = LogIn(d, c.user, c.password);
        EXPECT_TRUE(Has(page.Body, "<ul class=\"errorBox\"><li>" + c.message + "</li></ul>")) << page.Body;
        EXPECT_FALSE(Has(page.Body, "Add, delete and modify users"));
        EXPECT_EQ(d.Cookies.count("KVADMIN"), 0u);
    }
}

TEST_F(AdminLogin, EachCookieChoiceKeepsWhatItSaysAndNeverThePassword) {
    WriteUsers({User("admin", "admin-pw", true), User("jo smith", "jo-pw", true)});
    {
        WebDriver d(handler);
        LogIn(d, "jo smith", "jo-pw", "/Login", RememberName);
        EXPECT_EQ(d.Cookies["KVADMIN"], "\"UserName=jo smith\"");
        WebDriver later(handler);
        later.Cookies["KVADMIN"] = d.Cookies["KVADMIN"];
        DriverAnswer page = later.Get("/ManageUsers");
        EXPECT_TRUE(Has(page.Body, "name=\"UserName\" value=\"jo smith\"")) << page.Body;
        EXPECT_TRUE(Has(page.Body, "value=\"Save my user name\" checked"));
    }
    {
        WebDriver d(handler);
        DriverAnswer login = d.Get("/ManageUsers");
        d.Submit(login, "Login.", {{"UserName", "admin"}, {"Password", "admin-pw"}, {"UseCookie", RememberNothing}});
        EXPECT_EQ(d.Cookies.count("KVADMIN"), 0u);  // written empty
    }
    {
        WebDriver d(handler);
        DriverAnswer login = d.Get("/ManageUsers");
        DriverAnswer page = d.Submit(login, "Login.", {{"UserName", "admin"}, {"Password", "admin-pw"}, {"UseCookie", RememberLogin}});
        const kv::web::TCookie* cookie = page.Cookie("KVADMIN");
        ASSERT_NE(cookie, nullptr);
        EXPECT_TRUE(cookie->HttpOnly);
        EXPECT_EQ(cookie->SameSite, "Lax");
        EXPECT_EQ(cookie->Path, "/test.dll");
        EXPECT_EQ(cookie->Value.rfind("UserName=admin,Token=", 0), 0u) << cookie->Value;
        EXPECT_FALSE(Has(cookie->Value, "admin-pw"));
        EXPECT_FALSE(Has(cookie->Value, "pbkdf2"));
    }
}

TEST_F(AdminLogin, TheAutomaticLoginServesPagesAtOnceUntilThePasswordChanges) {
    WebDriver d(handler);
    LogIn(d, "admin", "admin-pw", "/Login", RememberLogin);
    const std::string cookie = d.Cookies["KVADMIN"];
    WebDriver later(handler);
    later.Cookies["KVADMIN"] = cookie;
    DriverAnswer users = later.Get("/ManageUsers");
    EXPECT_TRUE(Has(users.Body, "Add, delete and modify users")) << users.Body;
    WebDriver home(handler);
    home.Cookies["KVADMIN"] = cookie;
    EXPECT_TRUE(Has(home.Get("/Home").Body, "Logged in as <strong>admin</strong>"));
    // The login page itself answers a cookie login with a redirect.
    WebDriver atLogin(handler);
    atLogin.Cookies["KVADMIN"] = cookie;
    DriverAnswer redirect = atLogin.Get("/Login");
    EXPECT_EQ(redirect.Status, 302);
    EXPECT_EQ(redirect.Header("Location"), "/test.dll/Home");

    WriteUsers({User("admin", "new-pw", true), User("ann", "ann-pw", false)});
    WebDriver stale(handler);
    stale.Cookies["KVADMIN"] = cookie;
    DriverAnswer page = stale.Get("/ManageUsers");
    EXPECT_TRUE(Has(page.Body, "Log in to Administration"));
    EXPECT_FALSE(Has(page.Body, "errorBox"));  // a refused cookie login is silent
}

TEST_F(AdminLogin, LogoutAnswersARedirectAndClearsBothCookies) {
    WebDriver d(handler);
    DriverAnswer home = LogIn(d, "admin", "admin-pw", "/Login", RememberLogin);
    std::string logout;
    for (const std::string& href : kvtest::ParseLinks(home.Body))
        if (Has(href, "ActionLogout")) logout = href;
    ASSERT_FALSE(logout.empty()) << home.Body;
    DriverAnswer out = d.Follow(logout);
    EXPECT_EQ(out.Status, 302);
    EXPECT_EQ(out.Header("Location"), "/test.dll/Home");
    ASSERT_NE(out.Cookie("KVADMIN"), nullptr);
    EXPECT_EQ(out.Cookie("KVADMIN")->Value, "");
    EXPECT_EQ(d.Cookies.count("KVADMIN"), 0u);
    EXPECT_EQ(d.Cookies.count("SessionID"), 0u);
    EXPECT_TRUE(Has(d.Get("/ManageUsers").Body, "Log in to Administration"));
}

TEST_F(AdminLogin, ASessionEndsWhenItsUserIsDeletedDisabledOrGivenANewPasswordAndOthersStay) {
    const kvtest::UserRecord admin = User("admin", "admin-pw", true), ann = User("ann", "ann-pw", true);
    kvtest::UserRecord annOff = ann, annNew = User("ann", "other", true);
    annOff.enabled = "FALSE";
    const struct {
        std::string name;
        std::vector<kvtest::UserRecord> users;
    } cases[] = {
        {"deleted", {admin}},
        {"disabled", {admin, annOff}},
        {"new password", {admin, annNew}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteUsers({admin, ann});
        WebDriver annSession(handler), adminSession(handler);
        ASSERT_TRUE(Has(LogIn(annSession, "ann", "ann-pw").Body, "Add, delete and modify users"));
        ASSERT_TRUE(Has(LogIn(adminSession, "admin", "admin-pw").Body, "Add, delete and modify users"));
        // Another writer changes the file; a change to another user keeps both logged in.
        WriteUsers({admin, ann, User("bob", "b", false)});
        EXPECT_TRUE(Has(annSession.Get("/ManageUsers").Body, "Add, delete and modify users"));
        WriteUsers(c.users);
        EXPECT_TRUE(Has(annSession.Get("/ManageUsers").Body, "Log in to Administration"));
        EXPECT_TRUE(Has(adminSession.Get("/ManageUsers").Body, "Add, delete and modify users"));
    }
}

TEST_F(AdminLogin, RegisterIsNeverShownAndItsFormCreatesNoUser) {
    for (const char* path : {"/Register", "/register", "/REGISTER"}) {
        WebDriver d(handler);
        EXPECT_EQ(d.Get(path).Status, 403) << path;
    }
    WebDriver d(handler);
    LogIn(d, "admin", "admin-pw");
    EXPECT_EQ(d.Get("/Register").Status, 403);
    const std::string before = UsersFile();
    DriverAnswer home = d.Get("/Home");
    std::string token;
    for (const std::string& href : kvtest::ParseLinks(home.Body))
        if (Has(href, "__token=")) token = href.substr(href.find("__token=") + 8);
    ASSERT_FALSE(token.empty());
    kv::web::TWebFields fields;
    for (const auto& [n, v] : std::vector<std::pair<std::string, std::string>>{
             {"__action", "Register.NewUserAdapter.ActionSubmit"}, {"__token", token}, {"UserName", "eve"},
             {"EMail", "eve@example.org"}, {"Password", "pw"}, {"ConfirmPassword", "pw"}})
        fields.Add(n, v);
    DriverAnswer submit = d.Post("/Register", fields);
    EXPECT_EQ(submit.Status, 403);
    EXPECT_EQ(UsersFile(), before);
}

TEST_F(AdminLogin, ActionsWithoutTheSessionsTokenChangeNothing) {
    WebDriver d(handler);
    DriverAnswer users = LogIn(d, "admin", "admin-pw");
    const std::string before = UsersFile();
    for (const std::string& token : {std::string(), std::string("0123456789abcdef0123456789abcdef")}) {
        SCOPED_TRACE("token '" + token + "'");
        DriverAnswer page = PostForm(d, users, "UserName", "ann", "ManageUsers.Adapter.DeleteUser", {{"__token", token}});
        EXPECT_EQ(page.Status, 403);
        EXPECT_TRUE(Has(page.Body, "The form has expired or did not come from this site."));
        EXPECT_EQ(UsersFile(), before);
    }
    // A session id the server did not make is never adopted.
    WebDriver planted(handler);
    planted.Cookies["SessionID"] = "0123456789abcdef0123456789abcdef";
    LogIn(planted, "admin", "admin-pw");
    EXPECT_NE(planted.Cookies["SessionID"], "0123456789abcdef0123456789abcdef");
}

TEST_F(AdminLogin, WithoutAnEnabledAdministratorTheLoginPageNamesTheCommand) {
    WriteUsers({User("ann", "ann-pw", false), User("off", "x", true, false)});
    WebDriver d(handler);
    DriverAnswer page = d.Get("/Login");
    EXPECT_TRUE(Has(page.Body, "No administrator account exists yet")) << page.Body;
    EXPECT_TRUE(Has(page.Body, "scripts/admin-user.sh NAME"));
}

// Two visitors whose requests alternate over one cached module set: a refusal, a typed
// name and a login are each one's own.
TEST_F(AdminLogin, TwoSessionsAlternatingOverOneCachedModuleSet) {
    UseOneCachedModuleSet();
    WebDriver a(handler), b(handler);
    DriverAnswer refused = LogIn(a, "admin", "wrong");
    EXPECT_TRUE(Has(refused.Body, "<li>Invalid password</li>")) << refused.Body;
    DriverAnswer fresh = b.Get("/ManageUsers");
    EXPECT_TRUE(Has(fresh.Body, "Log in to Administration")) << fresh.Body;
    EXPECT_FALSE(Has(fresh.Body, "Invalid password")) << fresh.Body;
    EXPECT_FALSE(Has(fresh.Body, "value=\"admin\"")) << fresh.Body;
    DriverAnswer in = LogIn(a, "admin", "admin-pw");
    EXPECT_TRUE(Has(in.Body, "Add, delete and modify users")) << in.Body;
    DriverAnswer still = b.Get("/ManageUsers");
    EXPECT_TRUE(Has(still.Body, "Log in to Administration")) << still.Body;
    EXPECT_FALSE(Has(still.Body, "Add, delete and modify users"));
    DriverAnswer ann = LogIn(b, "ann", "ann-pw", "/Login");
    EXPECT_TRUE(Has(ann.Body, "Welcome to Tavenor Administration")) << ann.Body;
    EXPECT_EQ(b.Get("/ManageUsers").Status, 403);  // ann is no administrator
    EXPECT_TRUE(Has(a.Get("/ManageUsers").Body, "Add, delete and modify users"));
    EXPECT_EQ(handler.InactiveCount(), 1);
}

TEST_F(AdminLogin, ARememberedLoginWithoutSessionCookiesKeepsAFewSessionsAndAnAdministratorStillLogsIn) {
    WebDriver ann(handler);
    LogIn(ann, "ann", "ann-pw", "/Login", RememberLogin);
    const std::string remembered = ann.Cookies["KVADMIN"];
    ASSERT_FALSE(remembered.empty());
    std::string first, last;
    for (int i = 0; i < 300; ++i) {
        WebDriver flood(handler);
        flood.Cookies["KVADMIN"] = remembered;
        DriverAnswer home = flood.Get("/Home");
        ASSERT_TRUE(Has(home.Body, "Logged in as <strong>ann</strong>")) << i << home.Body;
        (first.empty() ? first : last) = flood.Cookies["SessionID"];
    }
    const std::size_t bound = kv::web::SessionsService().MaxUserSessions;
    EXPECT_LE(kv::web::SessionsService().Count(), bound + 1);  // the flood's few and the first login's
    WebDriver oldest(handler), newest(handler);
    oldest.Cookies["SessionID"] = first;
    newest.Cookies["SessionID"] = last;
    EXPECT_FALSE(Has(oldest.Get("/Home").Body, "Logged in as")) << "the user's own oldest session went";
    EXPECT_TRUE(Has(newest.Get("/Home").Body, "Logged in as <strong>ann</strong>"));

    // A table full of logged-in sessions never refuses an administrator's login.
    kv::web::SessionsService().MaxSessions = 2;
    WebDriver admin(handler);
    EXPECT_TRUE(ShowsUsersPage(LogIn(admin, "admin", "admin-pw")));
    EXPECT_TRUE(ShowsUsersPage(admin.Get("/ManageUsers")));
}

TEST_F(AdminLogin, AnonymousVisitsOfTheLoginPageStoreNothingAndCannotPushOutAPendingForm) {
    kv::web::SessionsService().MaxSessions = 50;
    WebDriver pending(handler);
    DriverAnswer form = pending.Get("/ManageUsers");
    ASSERT_TRUE(ShowsLoginForm(form));
    for (int i = 0; i < 300; ++i) {
        WebDriver visitor(handler);
        if (i % 2) visitor.Cookies["KVADMIN"] = "UserName=admin";  // a remembered name, too
        ASSERT_TRUE(ShowsLoginForm(visitor.Get(i % 3 ? "/Login" : "/ManageUsers")));
    }
    EXPECT_EQ(kv::web::SessionsService().Count(), 0u);
    DriverAnswer users = pending.Submit(form, "Login.", {{"UserName", "admin"}, {"Password", "admin-pw"}});
    EXPECT_TRUE(ShowsUsersPage(users)) << users.Body;
    // The form's token is bound to its browser's cookie: another browser's is refused.
    WebDriver other(handler), thief(handler);
    DriverAnswer otherForm = other.Get("/Login");
    thief.Get("/Login");
    DriverAnswer stolen = thief.Submit(otherForm, "Login.", {{"UserName", "admin"}, {"Password", "admin-pw"}});
    EXPECT_EQ(stolen.Status, 403);
    EXPECT_TRUE(Has(stolen.Body, "The form has expired or did not come from this site.")) << stolen.Body;
}

TEST_F(AdminLogin, PlantedSessionCookiesNeitherLogAUserOutNorBreakTheNextLogin) {
    WebDriver ann(handler), admin(handler);
    ASSERT_TRUE(Has(LogIn(ann, "ann", "ann-pw", "/Login").Body, "Logged in as <strong>ann</strong>"));
    ASSERT_TRUE(ShowsUsersPage(LogIn(admin, "admin", "admin-pw")));
    const std::string dead = "0123456789abcdef0123456789abcdef";
    // Planted before the administrator's own: a dead id, and ann's live session of an
    // earlier login.
    for (const std::string& planted : {dead, ann.Cookies["SessionID"]}) {
        SCOPED_TRACE(planted);
        EXPECT_TRUE(ShowsUsersPage(GetPlanted(admin, "/ManageUsers", "SessionID=" + planted)));
    }
    // A dead id planted in a fresh browser: the login works, and so does the next page.
    WebDriver fresh(handler);
    EXPECT_TRUE(ShowsUsersPage(LogInPlanted(fresh, "admin", "admin-pw", "SessionID=" + dead)));
    EXPECT_TRUE(ShowsUsersPage(GetPlanted(fresh, "/ManageUsers", "SessionID=" + dead)));
    // Ann logs in again, later than the administrator: her planted session is the later
    // login now, and the administrator's next login wins again.
    WebDriver annAgain(handler);
    LogIn(annAgain, "ann", "ann-pw", "/Login");
    const std::string planted = "SessionID=" + annAgain.Cookies["SessionID"];
    EXPECT_FALSE(ShowsUsersPage(GetPlanted(admin, "/ManageUsers", planted)));
    EXPECT_TRUE(ShowsUsersPage(LogInPlanted(admin, "admin", "admin-pw", planted)));
    EXPECT_TRUE(ShowsUsersPage(GetPlanted(admin, "/ManageUsers", planted)));
    // Ann's session was neither taken over nor changed.
    EXPECT_TRUE(Has(annAgain.Get("/Home").Body, "Logged in as <strong>ann</strong>"));
}

TEST_F(AdminLogin, APasswordInTheLoginCookieIsNeverChecked) {
    for (const std::string& cookie : {std::string("UserName=admin,Password=admin-pw"),
                                      std::string("Password=admin-pw,UserName=admin"),
                                      std::string("UserName=admin,Token=,Password=admin-pw")}) {
        SCOPED_TRACE(cookie);
        for (const char* page : {"/ManageUsers", "/Home", "/Login"}) {
            WebDriver d(handler);
            d.Cookies["KVADMIN"] = cookie;
            DriverAnswer answer = d.Get(page);
            EXPECT_EQ(answer.Status, 200) << page;
            EXPECT_FALSE(Has(answer.Body, "Logged in as")) << page;
            if (std::string(page) != "/Home") {
                EXPECT_TRUE(ShowsLoginForm(answer)) << page << answer.Body;
            }
            EXPECT_EQ(d.Cookies.count("SessionID"), 0u);
        }
    }
}

TEST_F(AdminLogin, ALoginTokenLogsInForFourteenDaysFromItsLoginAndEndsAtLogout) {
    SetClocks();
    WebDriver browser(handler);
    LogIn(browser, "admin", "admin-pw", "/Login", RememberLogin);
    const std::string cookie = browser.Cookies["KVADMIN"];
    ASSERT_EQ(cookie.rfind("UserName=admin,Token=", 0), 0u) << cookie;
    const std::string token = cookie.substr(cookie.find("Token=") + 6);
    EXPECT_EQ(token.find_first_of(" ,\""), std::string::npos);

    // Thirteen days on, the automatic login renews the cookie with the same token.
    Advance(std::chrono::hours(24 * 13));
    WebDriver later(handler);
    later.Cookies["KVADMIN"] = cookie;
    DriverAnswer users = later.Get("/ManageUsers");
    EXPECT_TRUE(ShowsUsersPage(users));
    ASSERT_NE(users.Cookie("KVADMIN"), nullptr);
    EXPECT_EQ(users.Cookie("KVADMIN")->Value, cookie) << "the issue time stays";
    // Fourteen days after the login it no longer logs in, renewed or not.
    Advance(std::chrono::hours(24) + std::chrono::minutes(1));
    WebDriver expired(handler);
    expired.Cookies["KVADMIN"] = cookie;
    DriverAnswer refused = expired.Get("/ManageUsers");
    EXPECT_TRUE(ShowsLoginForm(refused));
    EXPECT_FALSE(Has(refused.Body, "errorBox"));

    // Logging out in one browser ends the tokens of every other.
    WebDriver home(handler), office(handler);
    LogIn(home, "admin", "admin-pw", "/Login", RememberLogin);
    Advance(std::chrono::seconds(1));
    LogIn(office, "admin", "admin-pw", "/Login", RememberLogin);
    const std::string homeCookie = home.Cookies["KVADMIN"], officeCookie = office.Cookies["KVADMIN"];
    ASSERT_NE(homeCookie, officeCookie);
    const std::string usersFile = UsersFile();
    Advance(std::chrono::seconds(1));
    std::string logout;
    for (const std::string& href : kvtest::ParseLinks(office.Get("/Home").Body))
        if (Has(href, "ActionLogout")) logout = href;
    ASSERT_FALSE(logout.empty());
    office.Follow(logout);
    EXPECT_EQ(UsersFile(), usersFile) << "the logout time is not kept in the users file";
    EXPECT_TRUE(std::filesystem::exists(dir.path() / ".keys" / "logouts"));
    for (const std::string& replayed : {homeCookie, officeCookie}) {
        WebDriver replay(handler);
        replay.Cookies["KVADMIN"] = replayed;
        EXPECT_TRUE(ShowsLoginForm(replay.Get("/ManageUsers")));
    }
    // A login after the logout is remembered again; ann's tokens never ended.
    Advance(std::chrono::seconds(1));
    WebDriver again(handler);
    LogIn(again, "admin", "admin-pw", "/Login", RememberLogin);
    WebDriver next(handler);
    next.Cookies["KVADMIN"] = again.Cookies["KVADMIN"];
    EXPECT_TRUE(ShowsUsersPage(next.Get("/ManageUsers")));
}

TEST_F(AdminLogin, FailedLoginsLockTheUserNameForAGrowingTimeButNeverAnotherUser) {
    SetClocks();
    const std::string locked30 = "<li>Too many failed logins. Please try again in 30 seconds.</li>";
    auto attempt = [&](const std::string& user, const std::string& password) {
        WebDriver d(handler);
        return LogIn(d, user, password);
    };
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(Has(attempt("admin", "guess").Body, "<li>Invalid password</li>"));
    DriverAnswer refused = attempt("admin", "admin-pw");
    EXPECT_TRUE(Has(refused.Body, locked30)) << refused.Body;
    WebDriver annBrowser(handler);
    EXPECT_TRUE(Has(LogIn(annBrowser, "ann", "ann-pw", "/Login").Body, "Logged in as <strong>ann</strong>"));
    Advance(std::chrono::seconds(20));
    EXPECT_TRUE(Has(attempt("admin", "admin-pw").Body, "Please try again in 10 seconds."));
    // Past the lock, guesses count again, and the next lock lasts twice as long.
    Advance(std::chrono::seconds(11));
    for (int i = 0; i < 5; ++i) attempt("admin", "guess");
    EXPECT_TRUE(Has(attempt("admin", "admin-pw").Body, "Please try again in 60 seconds."));
    Advance(std::chrono::seconds(61));
    EXPECT_TRUE(ShowsUsersPage(attempt("admin", "admin-pw")));
    // Unknown names are counted like known ones.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(Has(attempt("nobody", "x").Body, "<li>Unknown user name</li>"));
    EXPECT_TRUE(Has(attempt("nobody", "x").Body, locked30));
}

}  // namespace
