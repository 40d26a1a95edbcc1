// The page framework end to end in process: sessions, login in place, actions and
// their tokens, rights, bounded bodies, paged grids, through the request driver.
#include <gtest/gtest.h>

#include "fixtures/web/kvWebDriver.h"
#include "kvWebTestApp.h"
#include "Web/kvAdapterDispatcher.h"
#include "Web/kvWebSessions.h"

namespace {

using namespace kv::web;
using kvtest::DriverAnswer;
using kvtest::TestApp;
using kvtest::WebDriver;

// Each test gets a handler of its own, but orders and sessions are process-wide. The constructor
// therefore resets them to 45 orders, the number the counts below start from.
class WebApplication : public ::testing::Test {
protected:
    WebApplication() { kvtest::RegisterTestApp(handler); }
    // The end-of-session handler is cleared last, so it is still in place while the modules and
    // sessions are torn down.
    ~WebApplication() override {
        handler.FreeModules();
        SessionsService().Clear();
        SessionsService().OnEndSession = nullptr;
    }

    // Asks for a protected page to get the login form in its place, then submits that form with
    // the token it carries. The driver must not be logged in yet, or the first answer has no login
    // form. On success the result is the Orders page, on failure the login page again.
    DriverAnswer LogIn(WebDriver& d, const std::string& user, const std::string& password) {
        DriverAnswer login = d.Get("/Orders");
        return d.Submit(login, "Login.LoginFormAdapter.ActionLogin", {{"UserName", user}, {"Password", password}});
    }
    // Searches on from one character after the last match, so overlapping matches count too.
    static std::size_t Count(const std::string& s, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
        return n;
    }
    // Takes the mutex, so it must not be called while the test holds it.
    static std::size_t Orders() {
        std::lock_guard lock(TestApp().Mutex);
        return TestApp().Orders.size();
    }

    static TWebFields Fields(std::vector<std::pair<std::string, std::string>> items) {
        TWebFields f;
        for (auto& [n, v] : items) f.Add(n, v);
        return f;
    }

    TWebRequestHandler handler;
};

// Reading the home page stores nothing for the visitor, so neither a cookie nor a session may
// appear. The title also shows the escaping, and the links show how the page list is filtered.
TEST_F(WebApplication, AVisitorWhoOnlyReadsGetsNoSessionAndTheAnswersCarryTheSecurityHeaders) {
    WebDriver d(handler);
    DriverAnswer home = d.Get("/");
    EXPECT_EQ(home.Status, 200);
    EXPECT_NE(home.Body.find("<title>Test &lt;Administration&gt;</title>"), std::string::npos);
    EXPECT_NE(home.Body.find("href=\"/test.dll/Script\">Script</a>"), std::string::npos);
    EXPECT_EQ(home.Body.find("Orders</a>"), std::string::npos) << "a page that needs a login is left out";
    EXPECT_EQ(home.Body.find("Secret</a>"), std::string::npos) << "a page the visitor may not view is left out";
    EXPECT_EQ(home.Body.find("Log in</a>"), std::string::npos) << "unpublished";
    EXPECT_TRUE(d.Cookies.empty());
    EXPECT_EQ(SessionsService().Count(), 0u);
    EXPECT_EQ(home.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(home.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(home.Header("Referrer-Policy"), "same-origin");
    EXPECT_EQ(home.Header("Cache-Control"), "no-store");
}

// The login page comes back with status 200 under the address that was asked for, and its form
// posts to that address. That is how the Orders page can be the answer to the login without a
// redirect.
TEST_F(WebApplication, APageThatNeedsALoginShowsTheLoginPageInPlaceThenTheWantedPageWithANewSessionId) {
    WebDriver d(handler);
    DriverAnswer login = d.Get("/Orders");
    EXPECT_EQ(login.Status, 200);
    EXPECT_NE(login.Body.find("<h1>Log in</h1>"), std::string::npos);
    const TCookie* cookie = login.Cookie("SessionID");
    ASSERT_NE(cookie, nullptr) << "the login form's token is stored in a session";
    EXPECT_TRUE(cookie->HttpOnly);
    EXPECT_EQ(cookie->SameSite, "Lax");
    EXPECT_EQ(cookie->Path, "/test.dll");
    EXPECT_EQ(cookie->Value.size(), 32u);
    // Kept as a copy to compare with the id after the login and to try it again from another
    // driver.
    std::string before = cookie->Value;
    auto forms = kvtest::ParseForms(login.Body);
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(forms[0].Action, "/test.dll/Orders");
    EXPECT_FALSE(forms[0].Value("__token").empty());

    DriverAnswer orders =
        d.Submit(login, "Login.LoginFormAdapter.ActionLogin", {{"UserName", "bob"}, {"Password", "pw"}});
    EXPECT_EQ(orders.Status, 200);
    EXPECT_NE(orders.Body.find("<p class=\"user\">bob</p>"), std::string::npos);
    ASSERT_FALSE(d.Cookies["SessionID"].empty());
    EXPECT_NE(d.Cookies["SessionID"], before) << "the id is replaced at login";
    EXPECT_EQ(d.Get("/Orders").Body.find("<h1>Log in</h1>"), std::string::npos);

    // The id from before the login opens nothing.
    WebDriver old(handler);
    // A separate driver presents the old id as its only cookie. Getting the login form shows that
    // the id was replaced, not kept as a second way into the session.
    old.Cookies["SessionID"] = before;
    EXPECT_NE(old.Get("/Orders").Body.find("<h1>Log in</h1>"), std::string::npos);
}

TEST_F(WebApplication, AWrongLoginShowsTheUserListsMessageAndAnUnknownSessionIdIsNotAdopted) {
    WebDriver d(handler);
    DriverAnswer again = LogIn(d, "bob", "wrong");
    EXPECT_NE(again.Body.find("<li class=\"error\">Invalid password</li>"), std::string::npos);
    EXPECT_NE(again.Body.find("<h1>Log in</h1>"), std::string::npos);

    WebDriver guess(handler);
    // The made-up id has the right length of 32 characters, so it is turned down for being unknown
    // and not for its form. The visitor gets an id chosen by the server.
    guess.Cookies["SessionID"] = "0123456789abcdef0123456789abcdef";
    DriverAnswer page = guess.Get("/Orders");
    ASSERT_NE(page.Cookie("SessionID"), nullptr);
    EXPECT_NE(page.Cookie("SessionID")->Value, "0123456789abcdef0123456789abcdef");
}

// The cases share one login and one list, so their order matters: the count goes from 45 to 46,
// stays there through the two failures, and reaches 47 with the last case. The same form is
// submitted repeatedly, so its token must remain valid after use. With 46 orders there are still
// three pages of 20.
TEST_F(WebApplication, ActionsAnswerTheirSuccessFailureOrChosenPageInTheSameRequest) {
    WebDriver d(handler);
    DriverAnswer orders = LogIn(d, "bob", "pw");
    struct Case {
        const char* name;
        const char* button;
        std::vector<std::pair<std::string, std::string>> changes;
        int status;
        const char* inBody;
        std::size_t orders;
    } cases[] = {
        {"success", "Orders.OrdersAdapter.Add", {{"Item", "pencil"}}, 200, "<p class=\"paging\">0/3</p>", 46},
        {"failure into the errors", "Orders.OrdersAdapter.Fail", {}, 200, "<p class=\"error\">The action failed.</p>", 46},
        {"entered wrongly", "Orders.OrdersAdapter.Add", {{"Item", ""}}, 200, "<p class=\"error\">Enter an item.</p>", 46},
        {"chosen page", "Orders.OrdersAdapter.Add?page=Home", {{"Item", "pen"}}, 200, "<title>", 47},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriverAnswer a = d.Submit(orders, c.button, c.changes);
        EXPECT_EQ(a.Status, c.status);
        EXPECT_NE(a.Body.find(c.inBody), std::string::npos) << a.Body.substr(0, 3000);
        EXPECT_EQ(Orders(), c.orders);
    }
    // A form posted without an action runs the page's default action.
    std::string token = kvtest::ParseForms(orders.Body).at(0).Value("__token");
    // No "__action" field is sent. The page's default action, Add, takes the item and brings the
    // count to 48.
    DriverAnswer byDefault = d.Post("/Orders", Fields({{"__token", token}, {"Item", "ruler"}}));
    EXPECT_EQ(byDefault.Status, 200);
    EXPECT_EQ(Orders(), 48u);
}

// Fail and Boom run once each, so both counters must be 2. The login does not add to them, since
// the hooks sit only on actions of the Orders page.
TEST_F(WebApplication, AfterExecuteRunsAlsoWhenTheActionRaisesAndForeignExceptionsReachTheApplication) {
    WebDriver d(handler);
    DriverAnswer orders = LogIn(d, "bob", "pw");
    d.Submit(orders, "Orders.OrdersAdapter.Fail");
    DriverAnswer boom = d.Submit(orders, "Orders.OrdersAdapter.Boom");
    EXPECT_EQ(boom.Status, 500);
    EXPECT_NE(boom.Body.find("a logic error"), std::string::npos);
    // Locked after the last request, because the hooks take the same mutex while a request runs.
    std::lock_guard lock(TestApp().Mutex);
    EXPECT_EQ(TestApp().BeforeExecutes, 2);
    EXPECT_EQ(TestApp().AfterExecutes, 2);
}

// Covers no token, a made-up one of 32 characters and the real one without its first character.
// The order count is checked as well as the status, since a 403 alone would not prove that the
// action did not run.
TEST_F(WebApplication, AnActionWithoutTheSessionsTokenDoesNotRunAndTheIssuingPageSaysSo) {
    WebDriver d(handler);
    DriverAnswer orders = LogIn(d, "bob", "pw");
    std::string token = kvtest::ParseForms(orders.Body).at(0).Value("__token");
    ASSERT_FALSE(token.empty());
    std::string action = "Orders.OrdersAdapter.Add";
    struct Case {
        const char* name;
        std::string token;
    } cases[] = {{"missing", ""}, {"forged", std::string(32, 'a')}, {"truncated", token.substr(1)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TWebFields f = Fields({{"__action", action}, {"Item", "forged"}});
        if (!c.token.empty()) f.Add("__token", c.token);
        DriverAnswer a = d.Post("/Orders", f);
        EXPECT_EQ(a.Status, 403);
        EXPECT_NE(a.Body.find(TAdapterDispatcher::ExpiredFormMessage), std::string::npos);
        EXPECT_EQ(Orders(), 45u);
    }
    // After a new login the old token is stale.
    d.Submit(d.Get("/Login"), "Login.LoginFormAdapter.ActionLogin", {{"UserName", "bob"}, {"Password", "pw"}});
    // This token was valid until the second login, so the refusal shows that logging in again
    // replaces it.
    DriverAnswer stale = d.Post("/Orders", Fields({{"__action", action}, {"Item", "x"}, {"__token", token}}));
    EXPECT_EQ(stale.Status, 403);
    EXPECT_EQ(Orders(), 45u);
}

TEST_F(WebApplication, ActionsOfPagesTheVisitorMayNotUseAndHiddenActionsAreRefused) {
    WebDriver d(handler);
    DriverAnswer login = d.Get("/Orders");
    std::string token = kvtest::ParseForms(login.Body).at(0).Value("__token");
    // The token belongs to the visitor's own session and is valid, so the refusal comes from the
    // missing login and not from the token.
    DriverAnswer anonymous =
        d.Post("/Orders", Fields({{"__action", "Orders.OrdersAdapter.Add"}, {"Item", "x"}, {"__token", token}}));
    EXPECT_EQ(anonymous.Status, 403);
    EXPECT_EQ(Orders(), 45u);

    // The token is read again after the login because the anonymous one no longer serves.
    DriverAnswer orders = LogIn(d, "bob", "pw");
    EXPECT_EQ(orders.Body.find("Orders.OrdersAdapter.Hidden"), std::string::npos) << "an N/A action is not shown";
    token = kvtest::ParseForms(orders.Body).at(0).Value("__token");
    // An action that exists but may not be used gives 403. A name that leads to no action, or is
    // not in the form of one, gives 400, as the next two checks show.
    EXPECT_EQ(d.Post("/Orders", Fields({{"__action", "Orders.OrdersAdapter.Hidden"}, {"__token", token}})).Status, 403);
    EXPECT_EQ(d.Post("/Orders", Fields({{"__action", "Orders.NoSuch.Add"}, {"__token", token}})).Status, 400);
    EXPECT_EQ(d.Post("/Orders", Fields({{"__action", "not an action"}, {"__token", token}})).Status, 400);
}

// Bob is logged in, so missing rights give him a 403, on Secret through the user list and on
// Hidden through the page event. A visitor without a login gets the login form for Secret instead,
// because logging in could still help.
TEST_F(WebApplication, ViewRightsAreCheckedThroughTheUserListAndOnCanViewPageRefusesWith403) {
    WebDriver bob(handler);
    LogIn(bob, "bob", "pw");
    EXPECT_EQ(bob.Get("/Secret").Status, 403);
    EXPECT_EQ(bob.Get("/Hidden").Status, 403);
    WebDriver alice(handler);
    LogIn(alice, "alice", "secret");
    {
        // The lock lives in its own block so that it is released before the request, whose
        // template lookup locks the same mutex.
        std::lock_guard lock(TestApp().Mutex);
        TestApp().Templates["script.html"] = "secret page";
    }
    DriverAnswer secret = alice.Get("/Secret");
    EXPECT_EQ(secret.Status, 200);
    EXPECT_EQ(secret.Body, "secret page");
    WebDriver nobody(handler);
    EXPECT_NE(nobody.Get("/Secret").Body.find("<h1>Log in</h1>"), std::string::npos);
}

// Of the 45 orders a page shows 20, so page index 2 starts at row 40 and holds the five ids 1040
// to 1044.
TEST_F(WebApplication, TheGridShowsAPageOfRowsWithEachRowsScriptAndKeysAndPagesOnThroughGotoPage) {
    WebDriver d(handler);
    DriverAnswer orders = LogIn(d, "bob", "pw");
    EXPECT_EQ(Count(orders.Body, "<tr class=\"row"), 20u);
    EXPECT_NE(orders.Body.find("<tr class=\"row0\"><td>1000</td><td>item 0</td><td><i>1000</i></td>"), std::string::npos);
    EXPECT_NE(orders.Body.find("<tr class=\"row1\"><td>1001</td><td>item 1</td><td><i>1001</i></td>"), std::string::npos);
    EXPECT_NE(orders.Body.find("<p class=\"paging\">0/3</p>"), std::string::npos);
    EXPECT_NE(orders.Body.find("<link rel=\"stylesheet\" type=\"text/css\" href=\"/styles/admin.css\">"),
              std::string::npos);
    EXPECT_NE(orders.Body.find("<img src=\"/images/Delete.gif\" alt=\"Delete\" border=\"0\">"), std::string::npos);

    std::string token = kvtest::ParseForms(orders.Body).at(0).Value("__token");
    // The page number is encoded twice: "page%3D2" is a value inside the action, and HTTPEncode
    // then encodes the whole action for the query. Decoding the query once must leave the inner
    // form intact.
    DriverAnswer last = d.Get("/Orders", "__action=" + HTTPEncode("Orders.OrdersAdapter.GotoPage?params=page%3D2") +
                                             "&__token=" + token);
    EXPECT_NE(last.Body.find("<p class=\"paging\">2/3</p>"), std::string::npos);
    EXPECT_EQ(Count(last.Body, "<tr class=\"row"), 5u);
    EXPECT_NE(last.Body.find("<td>1044</td>"), std::string::npos);
    // The next request of the set starts at the first page again.
    EXPECT_NE(d.Get("/Orders").Body.find("<p class=\"paging\">0/3</p>"), std::string::npos);

    // A row's link carries its key in the form "name.length.value" and its params.
    std::string link;
    // The loop stops at the first link that names Delete, which belongs to the first row, the
    // order with id 1000.
    for (const std::string& l : kvtest::ParseLinks(orders.Body))
        if (l.find("Delete") != std::string::npos) {
            link = l;
            break;
        }
    // The 4 is the length of "1000".
    EXPECT_NE(link.find("&__key.=id.4.1000&"), std::string::npos) << link;
    // Following the link sends the key and the recId parameter together, which Delete requires to
    // match. The answer already shows the list without the order.
    DriverAnswer deleted = d.Follow(link);
    EXPECT_EQ(deleted.Status, 200);
    EXPECT_EQ(Orders(), 44u);
    EXPECT_EQ(deleted.Body.find("<td>1000</td>"), std::string::npos);
}

TEST_F(WebApplication, TheGridTemplatesScriptWritesARowPerRecordWithItsValuesEscaped) {
    WebDriver d(handler);
    DriverAnswer grid = d.Get("/Grid");
    EXPECT_EQ(grid.Status, 200);
    // The count ties the output to GridRows, and the checks for 1099 and 1100 below pin down where
    // the rows end.
    EXPECT_EQ(Count(grid.Body, "<tr class=\"row"), static_cast<std::size_t>(kvtest::GridRows));
    EXPECT_NE(grid.Body.find("<tr class=\"row1\"><td>1001</td><td>item &lt;1&gt; &amp; co</td>"
                             "<td><a href=\"/test.dll/Orders?id=1001\">order</a></td></tr>\n"),
              std::string::npos)
        << grid.Body.substr(0, 1000);
    EXPECT_NE(grid.Body.find("<td>1099</td>"), std::string::npos);
    EXPECT_EQ(grid.Body.find("<td>1100</td>"), std::string::npos);
    EXPECT_TRUE(d.Cookies.empty()) << "reading the grid makes no session";
}

// Covers both ways a session ends, since the handler records a different prefix for each. The
// logout goes through the link on the home page, so its token is used as the page wrote it.
TEST_F(WebApplication, LogoutTerminatesTheSessionAndTimeOutsEndThemWithTheirReason) {
    WebDriver d(handler);
    LogIn(d, "bob", "pw");
    DriverAnswer home = d.Get("/Home");
    std::string logout;
    for (const std::string& l : kvtest::ParseLinks(home.Body))
        if (l.find("ActionLogout") != std::string::npos) logout = l;
    ASSERT_FALSE(logout.empty()) << home.Body;
    DriverAnswer after = d.Follow(logout);
    EXPECT_EQ(after.Status, 200);
    // The answer must carry the cookie with an empty value, which makes the driver drop its own
    // copy.
    ASSERT_NE(after.Cookie("SessionID"), nullptr);
    EXPECT_EQ(after.Cookie("SessionID")->Value, "") << "the session cookie is cleared";
    // The message is evaluated only if the check fails, so begin() is not read on an empty map.
    EXPECT_TRUE(d.Cookies.empty()) << d.Cookies.begin()->second;
    EXPECT_NE(d.Get("/Orders").Body.find("<h1>Log in</h1>"), std::string::npos);

    auto now = std::chrono::steady_clock::now();
    // The clock refers to a local variable, so it has to be taken off the process-wide service
    // before the test returns, which happens below.
    SessionsService().Clock = [&] { return now; };
    WebDriver idle(handler);
    LogIn(idle, "user7", "pw7");
    // Longer than an idle session is kept, so the next request must find user7 logged out.
    now += std::chrono::minutes(21);
    EXPECT_NE(idle.Get("/Orders").Body.find("<h1>Log in</h1>"), std::string::npos);
    SessionsService().Clock = nullptr;
    std::lock_guard lock(TestApp().Mutex);
    std::vector<std::string> ended = TestApp().EndedSessions;
    EXPECT_NE(std::find(ended.begin(), ended.end(), "terminated:bob"), ended.end());
    EXPECT_NE(std::find(ended.begin(), ended.end(), "timedout:user7"), ended.end());
}

// The limits are 4096 bytes and 100 fields. The large body exceeds the first by its 5000
// characters of padding. The one with many fields adds 120 of them in 730 bytes, so it stays under
// the byte limit and is refused for the number of fields.
TEST_F(WebApplication, BodiesOverTheLimitGet413BeforeTheyAreReadOrOnceAStreamPassesIt) {
    WebDriver d(handler);
    DriverAnswer orders = LogIn(d, "bob", "pw");
    std::string token = kvtest::ParseForms(orders.Body).at(0).Value("__token");
    std::string small = "__action=Orders.OrdersAdapter.Add&Item=ok&__token=" + token;
    std::string large = small + "&pad=" + std::string(5000, 'x');
    std::string many = small;
    for (int i = 0; i < 120; ++i) many += "&f" + std::to_string(i) + "=1";
    struct Case {
        const char* name;
        std::string body;
        bool unknownLength;
        int status;
    } cases[] = {
        {"declared, small", small, false, 200},
        {"declared, too large", large, false, 413},
        {"streamed, small", small, true, 200},
        {"streamed, too large", large, true, 413},
        {"too many fields", many, false, 413},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::DriverRequest r;
        r.Method = "POST";
        r.PathInfo = "/Orders";
        r.ContentType = "application/x-www-form-urlencoded";
        r.Body = c.body;
        // Without a declared length the size is known only while reading, so the limit has to act
        // on the bytes received and not on a header.
        r.UnknownLength = c.unknownLength;
        EXPECT_EQ(d.Send(r).Status, c.status);
    }
    // Only the two small bodies ran Add: 45 + 2 = 47. The refused ones changed nothing.
    EXPECT_EQ(Orders(), 47u);
}


}  // namespace
