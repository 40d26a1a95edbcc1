// The login page and the login cookie through the request driver, every request on a
// module set of its own: the form, refusals, the three cookie choices, the automatic
// login, a stale token, logout, sessions of users deleted or disabled meanwhile, the
// page "Register", the anti-forgery token, and two sessions alternating over one cached
// module set.
#include "kvAdminApp.h"

namespace {

using namespace kvadmintest;
using kvtest::DriverAnswer;
using kvtest::WebDriver;

class AdminLogin : public AdminApp {};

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

}  // namespace
