// The bounds of the sessions table (per user, per client address, the whole table and
// a full table met inside a page's script), the choice among several session cookies,
// the throttle of failed logins and the form token that needs no session.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fixtures/web/kvWebDriver.h"
#include "kvWebTestApp.h"
#include "Web/kvWebExceptions.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebResponse.h"
#include "Web/kvWebSessions.h"

namespace {

using namespace kv::web;
using namespace std::chrono_literals;

// Drives a sessions service by a clock the test moves by hand, so ages and order of use don't
// depend on real time. Both hooks capture this, so an instance must stay where it was built: a
// copy would read the clock of the first one.
struct Clocked {
    TSessionsService service;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    std::vector<std::string> ended;
    Clocked() {
        service.Clock = [this] { return now; };
        service.OnEndSession = [this](TWebSession& s, TEndSessionReason) { ended.push_back(s.Id()); };
    }
    // Logs in through CreateForLogin, the way that passes the address and table bounds. The second
    // added afterwards gives successive logins distinct times; without it, the tests of least
    // recent use and latest login would compare ties.
    std::shared_ptr<TWebSession> LoggedIn(const std::string& user, const std::string& address = "10.0.0.1") {
        auto s = service.CreateForLogin(address);
        service.Login(*s, user);
        now += 1s;
        return s;
    }
};

// With a bound of 3, the fourth login of "mod" ends mod[0] and the fifth ends mod[1]. Three of
// "mod" and one of "admin" remain, hence a count of 4 and two ended ids.
TEST(SessionBounds, OneUserKeepsItsBoundAndItsOwnLeastRecentlyUsedSessionGoes) {
    Clocked c;
    c.service.MaxUserSessions = 3;
    auto admin = c.LoggedIn("admin");
    std::vector<std::shared_ptr<TWebSession>> mod;
    for (int i = 0; i < 5; ++i) mod.push_back(c.LoggedIn("mod"));
    EXPECT_EQ(c.service.Count(), 4u);
    EXPECT_EQ(c.service.Find(mod[0]->Id()), nullptr);
    EXPECT_EQ(c.service.Find(mod[1]->Id()), nullptr);
    for (int i = 2; i < 5; ++i) EXPECT_EQ(c.service.Find(mod[static_cast<std::size_t>(i)]->Id()), mod[static_cast<std::size_t>(i)]);
    EXPECT_EQ(c.service.Find(admin->Id()), admin) << "another user's sessions stay";
    EXPECT_EQ(c.ended.size(), 2u);

    // Used again, the oldest login is no longer the least recently used session.
    c.now += 1s;
    // Find counts as a use. After these two lookups mod[4] was used a second before mod[2], and
    // mod[3] before both, so the next login ends mod[3] although mod[2] logged in earlier.
    c.service.Find(mod[4]->Id());
    c.now += 1s;
    c.service.Find(mod[2]->Id());
    c.now += 1s;
    auto again = c.LoggedIn("mod");
    EXPECT_NE(c.service.Find(mod[2]->Id()), nullptr);
    EXPECT_EQ(c.service.Find(mod[3]->Id()), nullptr) << "the least recently used one went";
    EXPECT_NE(c.service.Find(again->Id()), nullptr);
}

TEST(SessionBounds, AnAddressIsRefusedAtOnceAtItsBoundWhileOtherAddressesAndLoginsGoOn) {
    Clocked c;
    c.service.MaxAddressSessions = 2;
    c.service.MaxSessions = 6;
    c.service.Create("10.0.0.7");
    c.service.Create("10.0.0.7");
    // A try block instead of EXPECT_THROW, because the status the exception carries is checked
    // too.
    try {
        c.service.Create("10.0.0.7");
        FAIL() << "a third session of the address was made";
    } catch (const EWebRequestRefused& e) {
        EXPECT_EQ(e.StatusCode(), 503);
    }
    EXPECT_EQ(c.service.Count(), 2u);
    EXPECT_TRUE(c.ended.empty()) << "the address's sessions were not pushed out";
    EXPECT_NO_THROW(c.service.Create("10.0.0.8"));
    EXPECT_NO_THROW(c.LoggedIn("admin", "10.0.0.7")) << "a login from a full address";
    // A session that logged in no longer counts for its address.
    auto s = c.service.Create("10.0.0.9");
    EXPECT_NO_THROW(c.service.Create("10.0.0.9"));
    // The login takes this session out of the address's count, from 2 down to 1, which makes room
    // for one more.
    c.service.Login(*s, "ann");
    // The table already holds its six sessions here, four of them without a login, so the call
    // also shows that such a full table still admits a visitor.
    EXPECT_NO_THROW(c.service.Create("10.0.0.9"));
}

// Logged-in sessions don't give way to a visitor, so Create is refused at 3 of 3. A login goes
// past the bound instead of ending somebody else's session, which is why the count reaches 4.
TEST(SessionBounds, ATableFullOfLoggedInSessionsRefusesNewVisitorsButNeverALogin) {
    Clocked c;
    c.service.MaxSessions = 3;
    c.LoggedIn("a");
    c.LoggedIn("b");
    c.LoggedIn("c");
    EXPECT_THROW(c.service.Create("10.0.0.2"), EWebRequestRefused);
    auto admin = c.LoggedIn("admin", "10.0.0.2");
    EXPECT_EQ(c.service.Find(admin->Id()), admin);
    EXPECT_EQ(c.service.Count(), 4u);
    // A session made for a login that did not happen is discarded.
    auto unused = c.service.CreateForLogin("10.0.0.2");
    // CreateForLogin is not held back by the full table, so a caller whose login fails has to give
    // the session back, or failed logins would pile up beyond the bound.
    c.service.Discard(*unused);
    EXPECT_EQ(c.service.Find(unused->Id()), nullptr);
    EXPECT_EQ(c.service.Count(), 4u);
}

// FindBest ranks by time of login, not by place in the list or last use. Dead ids are passed over,
// a session without a login serves when no logged-in one is listed, and null comes back when no id
// is live.
TEST(SessionBounds, OfSeveralIdsTheLiveSessionOfTheLatestLoginServes) {
    Clocked c;
    auto anonymous = c.service.Create("10.0.0.1");
    c.now += 1s;
    auto earlier = c.LoggedIn("mod");
    auto later = c.LoggedIn("admin");
    // This makes the earlier login the most recently used session, so a choice by last use would
    // fail the cases below.
    c.service.Find(earlier->Id());  // used last, but logged in before
    const std::string dead = "0123456789abcdef0123456789abcdef";
    const struct {
        const char* name;
        std::vector<std::string> ids;
        std::shared_ptr<TWebSession> chosen;
    } cases[] = {
        {"a dead id first", {dead, later->Id()}, later},
        {"the earlier login first", {earlier->Id(), later->Id()}, later},
        {"the later login first", {later->Id(), earlier->Id(), dead}, later},
        {"no login among them", {dead, anonymous->Id()}, anonymous},
        {"a login and a session without one", {anonymous->Id(), earlier->Id()}, earlier},
        {"only dead ids", {dead, "x"}, nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(c.service.FindBest(k.ids), k.chosen);
    }
}

// A request with that Cookie header and client address, as kvhost hands it over.
struct CookieRequest {
    explicit CookieRequest(const std::string& cookies, const std::string& address = "10.0.0.1")
        : request(Info(cookies, address)), response(request) {}
    static TWebRequestInfo Info(const std::string& cookies, const std::string& address) {
        TWebRequestInfo info;
        info.ScriptName = "/app.dll";
        info.RemoteAddr = address;
        // An empty string means no Cookie header at all, not a header with an empty value.
        if (!cookies.empty()) info.Headers.emplace_back("Cookie", cookies);
        return info;
    }
    class Response : public TWebResponse {
    public:
        using TWebResponse::TWebResponse;

    protected:
        // Sends nothing, so a test can read what was set on the response, such as its Cookies,
        // with no server behind it.
        void DoSendResponse() override {}
    };
    // Must stay declared before the response: members are initialized in order of declaration, and
    // the response is built from this request.
    TWebRequest request;
    Response response;
};

TEST(SessionBounds, ARequestWithPlantedSessionCookiesUsesItsLiveSessionAndALoginNeverTakesAnotherUsersSession) {
    Clocked c;
    auto mod = c.LoggedIn("mod");
    auto admin = c.LoggedIn("admin");
    {
        // The dead id comes first, so taking just the first cookie of that name would find no
        // session.
        CookieRequest r("SessionID=0123456789abcdef0123456789abcdef; SessionID=" + admin->Id());
        TWebSessionContext context(c.service, r.request, r.response);
        EXPECT_EQ(context.Current(), admin.get());
    }
    // Another user's live session planted beside none of one's own: a login check
    // writes into a session of its own, and the planted one stays as it was.
    CookieRequest r("SessionID=" + mod->Id());
    {
        TWebSessionContext context(c.service, r.request, r.response);
        ASSERT_EQ(context.Current(), mod.get());
        // EnsureForLogin has to come before anything is written for the login. It switches the
        // context to a new session, so "Username" lands there and not in the session of "mod".
        context.EnsureForLogin().SetValue("Username", "admin");
        EXPECT_NE(context.Current(), mod.get());
        context.Login("admin");
        EXPECT_EQ(context.Current()->EndUser(), "admin");
    }
    EXPECT_EQ(mod->EndUser(), "mod");
    EXPECT_FALSE(mod->HasValue("Username"));
    // A login check that no login follows leaves no session behind.
    const std::size_t before = c.service.Count();
    {
        CookieRequest none("");
        TWebSessionContext context(c.service, none.request, none.response);
        // No Login follows, so the session made here must be gone once the context is destroyed;
        // the count is therefore compared after the closing brace.
        context.EnsureForLogin().SetValue("Username", "x");
    }
    EXPECT_EQ(c.service.Count(), before);
}

// Traces the default limits: five failures of a key within 60 seconds lock it, first for 30
// seconds. User names and addresses are separate keys, and one failure counts for both.
TEST(LoginThrottle, FailuresWithinAMinuteLockTheKeyForAGrowingTimeAndASuccessFreesTheUserName) {
    TLoginThrottle t;
    auto now = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
        t.Failed("admin", "10.0.0.1", now);
        now += 10s;
    }
    EXPECT_EQ(t.UserLocked("admin", now), 0);
    // The clock is now at 65 seconds and the failures were at 0, 10, 20 and 30. The next one makes
    // four within the minute, still no lock; the one after it is the fifth and locks.
    now += 25s;  // the first failure is out of the minute
    t.Failed("admin", "10.0.0.1", now);
    EXPECT_EQ(t.UserLocked("admin", now), 0);
    t.Failed("admin", "10.0.0.1", now);
    EXPECT_EQ(t.UserLocked("admin", now), 30);
    EXPECT_EQ(t.AddressLocked("10.0.0.1", now), 30);
    EXPECT_EQ(t.UserLocked("ann", now), 0);
    EXPECT_EQ(t.AddressLocked("10.0.0.2", now), 0);
    // Failures while locked are not guesses that count.
    t.Failed("admin", "10.0.0.2", now + 5s);
    // 30 seconds less the 5 that passed: the failure during the lock neither restarts nor
    // lengthens it.
    EXPECT_EQ(t.UserLocked("admin", now + 5s), 25);

    // Each lock that follows is twice as long, up to the longest.
    std::vector<std::int64_t> locks;
    for (int round = 0; round < 7; ++round) {
        // Moves exactly to the end of the lock, where the key is free again and failures count.
        // The first round skips the 30 seconds from above, and its five failures bring 60.
        now += std::chrono::seconds(t.UserLocked("admin", now));
        for (int i = 0; i < 5; ++i) t.Failed("admin", {}, now);
        locks.push_back(t.UserLocked("admin", now));
    }
    // Doubling 480 would give 960, so the cap of 900 applies from the fifth round on.
    EXPECT_EQ(locks, (std::vector<std::int64_t>{60, 120, 240, 480, 900, 900, 900}));
    t.Succeeded("admin");
    EXPECT_EQ(t.UserLocked("admin", now), 0);
    // An empty address (a request from no client) is never counted.
    EXPECT_EQ(t.AddressLocked({}, now), 0);
    // After a quiet hour a lock is the first one again.
    now += 2h;
    for (int i = 0; i < 5; ++i) t.Failed("bob", {}, now);
    // One second past the first lock of 30 seconds, but well within the hour, so the next lock is
    // doubled to 60.
    now += 31s;
    for (int i = 0; i < 5; ++i) t.Failed("bob", {}, now);
    EXPECT_EQ(t.UserLocked("bob", now), 60);
    now += 2h;
    for (int i = 0; i < 5; ++i) t.Failed("bob", {}, now);
    EXPECT_EQ(t.UserLocked("bob", now), 30);
}

TEST(LoginThrottle, AtItsBoundTheKeysThatFailedLongestAgoGoAndLockedOnesLast) {
    TLoginThrottle t;
    t.MaxEntries = 3;
    // One failure is enough to lock the first key. The limit then goes back to 5, so the single
    // failures of "b", "c" and "d" count without locking.
    t.MaxFailures = 1;
    auto now = std::chrono::steady_clock::now();
    t.Failed("locked", {}, now);
    t.MaxFailures = 5;
    t.Failed("b", {}, now + 1s);
    t.Failed("c", {}, now + 2s);
    // A fourth key where three fit. "locked" failed longest ago and would go first by age alone,
    // but its lock keeps it in.
    t.Failed("d", {}, now + 3s);
    EXPECT_GT(t.UserLocked("locked", now + 3s), 0) << "the locked key stays while unlocked ones can go";
}

TEST(SessionFreeFormToken, TheTokenBelongsToTheBrowsersFormCookieAndNoOther) {
    auto sign = [](const std::string& data) { return "signed:" + data; };
    CookieRequest first("");
    const std::string token = TSessionFreeFormToken::Issue(first.request, first.response, sign);
    ASSERT_EQ(first.response.Cookies.size(), 1u);
    const TCookie& cookie = first.response.Cookies[0];
    EXPECT_EQ(cookie.Name, "KVFORM");
    EXPECT_TRUE(cookie.HttpOnly);
    EXPECT_EQ(cookie.Path, "/app.dll");
    EXPECT_EQ(token, "signed:" + cookie.Value);
    // The request still carries no cookie, so the second call has to reuse the value already set
    // on the response. A new value would replace the cookie and leave the first form's token
    // without a match.
    EXPECT_EQ(TSessionFreeFormToken::Issue(first.request, first.response, sign), token) << "one token per request";

    const std::string other = "00112233445566778899aabbccddeeff";
    const struct {
        const char* name;
        std::string cookies;
        bool valid;
    } cases[] = {
        {"its cookie", "KVFORM=" + cookie.Value, true},
        {"beside a planted value", "KVFORM=" + other + "; KVFORM=" + cookie.Value, true},
        {"beside junk", "KVFORM=junk; KVFORM=" + cookie.Value, true},
        {"another browser's cookie", "KVFORM=" + other, false},
        {"no cookie", "", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        CookieRequest post(k.cookies);
        // Each KVFORM value sent is a candidate, and one that signs to the token is enough. A
        // planted value placed first therefore can't make the browser's own form fail.
        EXPECT_EQ(TSessionFreeFormToken::Check(post.request, token, sign), k.valid);
        EXPECT_FALSE(TSessionFreeFormToken::Check(post.request, "", sign));
    }
    // A request with a cookie of its own keeps it.
    CookieRequest again("KVFORM=junk; KVFORM=" + cookie.Value);
    // The junk value is passed over and the usable one signed again. Setting no new cookie keeps
    // the tokens of forms already open valid.
    EXPECT_EQ(TSessionFreeFormToken::Issue(again.request, again.response, sign), token);
    EXPECT_TRUE(again.response.Cookies.empty());
}

// Runs the test application on a handler of its own, while the sessions service is shared by the
// whole process. The destructor therefore clears the sessions and puts back the bound and the
// hook, or they would carry over into later tests.
class SessionsInPages : public ::testing::Test {
protected:
    SessionsInPages() { kvtest::RegisterTestApp(handler); }
    ~SessionsInPages() override {
        handler.FreeModules();
        SessionsService().Clear();
        SessionsService().MaxSessions = 10000;
        SessionsService().OnEndSession = nullptr;
    }
    TWebRequestHandler handler;
};

TEST_F(SessionsInPages, AFullTableMetInAPagesScriptAnswers503WithRetryAfterAndNoScriptError) {
    {
        // The block ends before the request is made: the mutex is not recursive, so a module
        // locking it on this thread while serving the page would hang.
        std::lock_guard lock(kvtest::TestApp().Mutex);
        kvtest::TestApp().Templates["script.html"] = "<p>before</p><% Session.SetValue('seen', 'yes'); %><p>after</p>";
    }
    SessionsService().MaxSessions = 2;
    // Two logged-in sessions fill the table of 2 and don't give way, so the page's first use of
    // Session in its script is refused.
    for (const char* user : {"a", "b"}) SessionsService().Login(*SessionsService().CreateForLogin(), user);
    kvtest::WebDriver d(handler);
    kvtest::DriverAnswer page = d.Get("/Script");
    EXPECT_EQ(page.Status, 503);
    EXPECT_EQ(page.Header("Retry-After"), "1");
    EXPECT_NE(page.Body.find("Too many sessions at once"), std::string::npos) << page.Body;
    EXPECT_EQ(page.Body.find("script.html"), std::string::npos) << "no script error";
    // The script stopped at the refusal, and the answer is the 503 page instead of a half-written
    // one.
    EXPECT_EQ(page.Body.find("after"), std::string::npos);
    EXPECT_EQ(d.Cookies.count("SessionID"), 0u);
}

}  // namespace
