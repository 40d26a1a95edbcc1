// The page framework through a real kvhost process: the test application as a web
// server extension, spoken to over sockets by clients that keep their own cookies.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/kvHostProcess.h"
#include "fixtures/web/kvHttpBrowser.h"
#include "fixtures/web/kvWebDriver.h"
#include "Text/kvText.h"
#include "Web/kvWebFields.h"

namespace {

using kvtest::HttpConnection;
using kvtest::HttpResponse;
using kvtest::KvHostProcess;

// The paths requested here start with this prefix, and the login test expects the same text as the
// session cookie's Path attribute.
const std::string Ext = "/kvWebTestExtension.dll";

using kvtest::Browser;
using kvtest::SetCookie;

// Gives each test a host process of its own, because gtest builds a new fixture object per test.
// Sessions opened or orders added in one test therefore live in a different process from those of
// the next.
class WebExtension : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_unique<KvHostProcess>(
            std::vector<std::string>{(KvHostProcess::BinaryFolder() / "kvWebTestExtension.so").string()});
        // A failure here skips the test body, but gtest still calls TearDown, which is why
        // TearDown checks again whether the host started.
        ASSERT_TRUE(host->Started()) << host->Stderr();
    }
    // Every test ends with a clean stop and no sanitizer report.
    void TearDown() override {
        if (!host || !host->Started()) return;
        // Stop comes before stderr is read, so that whatever the process writes while it shuts
        // down is part of the text searched below.
        EXPECT_EQ(host->Stop(SIGTERM), 0) << host->Stderr();
        std::string err = host->Stderr();
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        // UndefinedBehaviorSanitizer words its findings as "runtime error:" without its own name
        // on that line, so the search for "Sanitizer" alone could miss them.
        EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    }
    static bool Has(const HttpResponse& r, const std::string& text) { return r.Body.find(text) != std::string::npos; }
    // Asks for a page that needs a user, gets the login form in its place and submits it. The
    // result is whatever the server answers to the form; whether the login succeeded is for the
    // caller to check.
    HttpResponse LogIn(Browser& b, const std::string& user, const std::string& password) {
        HttpResponse login = b.Get(Ext + "/Orders");
        EXPECT_TRUE(Has(login, "<h1>Log in</h1>")) << login.Body;
        return b.Submit(login, "Login.LoginFormAdapter.ActionLogin", {{"UserName", user}, {"Password", password}});
    }

    std::unique_ptr<KvHostProcess> host;
};

TEST_F(WebExtension, LoginInPlaceSetsASessionCookieThatOnlyTheServerSeesForTheExtensionsPath) {
    Browser b(host->Port());
    HttpResponse home = b.Get(Ext + "/");
    EXPECT_EQ(home.Status, 200);
    // The title holds angle brackets, so this also checks that the page escapes it.
    EXPECT_TRUE(Has(home, "<title>Test &lt;Administration&gt;</title>")) << home.Body;
    EXPECT_TRUE(b.LastCookies.empty()) << "a visitor who only reads gets no session";

    HttpResponse login = b.Get(Ext + "/Orders");
    EXPECT_EQ(login.Status, 200);
    // Stops the test if there is no cookie, because the next line reads element 0.
    ASSERT_EQ(b.LastCookies.size(), 1u);
    SetCookie cookie = b.LastCookies[0];
    EXPECT_EQ(cookie.Name, "SessionID");
    EXPECT_EQ(cookie.Value.size(), 32u);
    EXPECT_EQ(cookie.Attributes.count("httponly"), 1u);
    EXPECT_EQ(cookie.Attributes["samesite"], "Lax");
    EXPECT_EQ(cookie.Attributes["path"], Ext);
    auto forms = kvtest::ParseForms(login.Body);
    ASSERT_EQ(forms.size(), 1u);
    // The form posts back to the page that was asked for, so a successful login can answer with
    // that page directly.
    EXPECT_EQ(forms[0].Action, Ext + "/Orders");

    HttpResponse wrong = b.Submit(login, "Login.LoginFormAdapter.ActionLogin", {{"UserName", "bob"}, {"Password", "x"}});
    EXPECT_TRUE(Has(wrong, "<li class=\"error\">Invalid password</li>")) << wrong.Body;

    // Submits the form found in the answer to the failed attempt, so the error page must itself
    // carry a working form.
    HttpResponse orders =
        b.Submit(wrong, "Login.LoginFormAdapter.ActionLogin", {{"UserName", "bob"}, {"Password", "pw"}});
    EXPECT_EQ(orders.Status, 200);
    EXPECT_TRUE(Has(orders, "<p class=\"user\">bob</p>")) << orders.Body;
    ASSERT_EQ(b.LastCookies.size(), 1u);
    EXPECT_NE(b.LastCookies[0].Value, cookie.Value) << "the id is replaced at login";
    EXPECT_EQ(orders.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(orders.Header("Cache-Control"), "no-store");

    // The id from before the login opens nothing.
    Browser old(host->Port());
    // A second browser is given nothing but the old id. It must meet the login form, although the
    // first browser is logged in by now.
    old.Jar["SessionID"] = cookie.Value;
    EXPECT_TRUE(Has(old.Get(Ext + "/Orders"), "<h1>Log in</h1>"));
}

TEST_F(WebExtension, TheGridPagesAndAFormActionAddsAnOrderThatTheLastPageShows) {
    Browser b(host->Port());
    HttpResponse first = LogIn(b, "bob", "pw");
    // The page index counts from zero: 0/3 is the first of three pages, and 2/3 below is the last.
    EXPECT_TRUE(Has(first, "<p class=\"paging\">0/3</p>")) << first.Body;
    EXPECT_TRUE(Has(first, "<i>1000</i>"));
    EXPECT_FALSE(Has(first, "<i>1020</i>"));

    auto forms = kvtest::ParseForms(first.Body);
    ASSERT_FALSE(forms.empty()) << first.Body;
    // The parameter is encoded twice. "page=2" is already "page%3D2" inside the action text, and
    // HTTPEncode encodes that text again as one query value. Decoding the query once thus gives
    // back the action with its parameters still encoded. The token comes from the first form of
    // the page, hence the assertion above.
    std::string last = Ext + "/Orders?__action=" + kv::web::HTTPEncode("Orders.OrdersAdapter.GotoPage?params=page%3D2") +
                       "&__token=" + forms[0].Value("__token");
    HttpResponse third = b.Follow(last);
    EXPECT_EQ(third.Status, 200);
    EXPECT_TRUE(Has(third, "<p class=\"paging\">2/3</p>")) << third.Body;
    EXPECT_TRUE(Has(third, "<i>1044</i>"));
    EXPECT_FALSE(Has(third, "<i>1039</i>"));

    HttpResponse added = b.Submit(third, "Orders.OrdersAdapter.Add", {{"Item", "pencil <&>"}});
    EXPECT_EQ(added.Status, 200);
    EXPECT_FALSE(Has(added, "class=\"error\"")) << added.Body;
    // Loads the last page afresh, so the order must have been stored and not just echoed in the
    // answer to the form. The item was posted with raw markup characters and must come back
    // escaped.
    HttpResponse again = b.Follow(last);
    EXPECT_TRUE(Has(again, "pencil &lt;&amp;&gt;")) << again.Body;

    // Without the session's token nothing runs.
    HttpResponse forged = b.Post(Ext + "/Orders", "__action=Orders.OrdersAdapter.Add&Item=forged");
    EXPECT_EQ(forged.Status, 403);
    // The status alone would not show that the action was held back, so the list is read once
    // more.
    EXPECT_FALSE(Has(b.Follow(last), "forged"));
}

TEST_F(WebExtension, ABodyOverTheLimitIsAnswered413WhetherItsLengthIsDeclaredOrNot) {
    std::string big = "Item=" + std::string(10000, 'x');
    {
        HttpConnection c(host->Port());
        HttpResponse r = c.Request("POST", Ext + "/Orders", big, "Content-Type: application/x-www-form-urlencoded\r\n");
        EXPECT_EQ(r.Status, 413) << r.Body;
        EXPECT_TRUE(Has(r, "larger than 4096 bytes")) << "the application's limit, not the server's: " << r.Body;
    }
    {
        HttpConnection c(host->Port());
        std::string request = "POST " + Ext + "/Orders HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\n\r\n";
        // Cuts the 10005 bytes into ten chunks of 1000 and one of 5. Chunk sizes are written in
        // hexadecimal, so 1000 becomes "3e8".
        for (std::size_t at = 0; at < big.size(); at += 1000) {
            std::string part = big.substr(at, 1000);
            char size[20];
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            request += size + part + "\r\n";
        }
        // The chunk of size zero ends the body.
        request += "0\r\n\r\n";
        ASSERT_TRUE(c.Send(request));
        HttpResponse r = c.Read();
        EXPECT_EQ(r.Status, 413) << r.Body;
        EXPECT_TRUE(Has(r, "larger than 4096 bytes")) << r.Body;
    }
    // A body within the limit is read and the page answers.
    Browser b(host->Port());
    EXPECT_EQ(b.Post(Ext + "/", "a=" + std::string(1000, 'y')).Status, 200);
}

TEST_F(WebExtension, SixtyFourClientsInSixtyFourSessionsSeeOnlyTheirOwn) {
    constexpr int clients = 64;
    // Both vectors get their full size before a thread starts, and thread i writes only element i,
    // so no lock is needed. The results are checked after the threads are joined.
    std::vector<std::string> failures(clients);
    std::vector<std::string> ids(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            std::string user = "user" + std::to_string(i + 1);
            Browser b(host->Port());
            HttpResponse login = b.Get(Ext + "/Orders");
            auto forms = kvtest::ParseForms(login.Body);
            if (forms.empty()) {
                failures[i] = "no login form";
                return;
            }
            HttpResponse orders = b.Submit(login, "Login.LoginFormAdapter.ActionLogin",
                                           {{"UserName", user}, {"Password", "pw" + std::to_string(i + 1)}});
            // Round 0 checks the answer to the login itself, later rounds check a fresh request.
            // The first mismatch ends the loop and keeps its text.
            for (int round = 0; round < 5 && failures[i].empty(); ++round) {
                if (orders.Status != 200 || !Has(orders, "<p class=\"user\">" + user + "</p>"))
                    failures[i] = "round " + std::to_string(round) + ": " + orders.Body.substr(0, 400);
                orders = b.Get(Ext + "/Orders");
            }
            // Read after the login, which replaces the id the visitor had before.
            ids[i] = b.Jar["SessionID"];
        });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < clients; ++i) EXPECT_EQ(failures[i], "") << "client " << i + 1;
    // std::unique finds only neighbouring duplicates, so the ids are sorted first. It returns the
    // end when no two are equal.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "every client has a session of its own";
}

}  // namespace
