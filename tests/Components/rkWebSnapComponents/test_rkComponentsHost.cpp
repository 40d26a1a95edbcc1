// End to end through kvhost: logins against a users file that holds a user of a clear
// password (an older file) and a user of a stored digest.
#include <gtest/gtest.h>
#include <signal.h>

#include "Web/kvWebFields.h"
#include "fixtures/kvDataFiles.h"
#include "fixtures/kvHostProcess.h"
#include "fixtures/kvTempDir.h"
#include "fixtures/web/kvWebDriver.h"
#include "rkStoredPassword.h"

namespace {

// The value of the session cookie an answer sets.
std::string SessionCookie(const kvtest::HttpResponse& r) {
    for (const auto& [name, value] : r.Headers)
        if (kv::AsciiSameText(name, "Set-Cookie") && value.rfind("SessionID=", 0) == 0)
            return value.substr(0, value.find(';'));
    return {};
}

// Opens the page that needs a login, posts the login form in its place with the
// name and password, and answers the page that comes back.
kvtest::HttpResponse LogIn(std::uint16_t port, const std::string& user, const std::string& password) {
    kvtest::HttpConnection c(port);
    kvtest::HttpResponse login = c.Get("/rkTestExtension.dll/Nodes");
    EXPECT_EQ(login.Status, 200) << login.Body;
    std::string cookie = SessionCookie(login);
    std::vector<kvtest::DriverForm> forms = kvtest::ParseForms(login.Body);
    if (forms.empty() || forms[0].Buttons.empty()) return login;
    std::string body;
    auto add = [&](const std::string& n, const std::string& v) {
        body += (body.empty() ? "" : "&") + kv::web::HTTPEncode(n) + "=" + kv::web::HTTPEncode(v);
    };
    for (const auto& [n, v] : forms[0].Fields)
        if (n != "UserName" && n != "Password") add(n, v);
    add("UserName", user);
    add("Password", password);
    add(forms[0].Buttons[0].first, forms[0].Buttons[0].second);
    return c.Request("POST", forms[0].Action, body,
                     "Content-Type: application/x-www-form-urlencoded\r\nCookie: " + cookie + "\r\n");
}

TEST(rkComponentsHost, UsersOfAClearPasswordAndOfADigestLogInThroughKvhost) {
    kvtest::TempDir data;
    data.Write("kvUsers.xml",
               kvtest::UsersXml({{"root", "kvadmin", "TRUE"}, {"ann", kv::MakeStoredPassword("ann-pw", 1000), "FALSE"}}));
    data.Write("kvNodes.xml", kvtest::NodesXml({{"alpha", "en-us"}}));
    kvtest::KvHostProcess host(
        {"--no-access-log", (kvtest::KvHostProcess::BinaryFolder() / "rkTestExtension.so").string()},
        {{"RK_TEST_DATA", data.path().string()}});
    ASSERT_TRUE(host.Started()) << host.Stderr();

    struct Case {
        const char *user, *password;
        bool ok;
    } cases[] = {{"root", "kvadmin", true}, {"ann", "ann-pw", true}, {"ann", "kvadmin", false}, {"root", "ann-pw", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        kvtest::HttpResponse page = LogIn(host.Port(), c.user, c.password);
        EXPECT_EQ(page.Status, 200);
        EXPECT_EQ(page.Body.find("<p class=\"mode\">Browse</p>") != std::string::npos, c.ok) << page.Body;
        EXPECT_EQ(page.Body.find("Invalid password") != std::string::npos, !c.ok) << page.Body;
        EXPECT_EQ(page.Body.find(c.password), std::string::npos);
    }
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Stderr();
    EXPECT_EQ(host.Stderr().find("Sanitizer"), std::string::npos) << host.Stderr();
}

}  // namespace
