#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "Web/kvWebExceptions.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebResponse.h"

namespace {

using namespace kv::web;

// A request whose body continues beyond its initial bytes, in pieces of 3 bytes.
class TPiecesRequest : public TWebRequest {
public:
    TPiecesRequest(TWebRequestInfo info, std::string rest) : TWebRequest(std::move(info)), rest_(std::move(rest)) {}
    int reads = 0;

protected:
    std::size_t DoReadClient(void* buffer, std::size_t size) override {
        ++reads;
        std::size_t n = std::min({size, rest_.size() - at_, std::size_t(3)});
        std::memcpy(buffer, rest_.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    std::string rest_;
    std::size_t at_ = 0;
};

class TRecordingResponse : public TWebResponse {
public:
    using TWebResponse::TWebResponse;
    int sends = 0;
    std::string header, body;

protected:
    void DoSendResponse() override {
        ++sends;
        header = StatusText() + "\r\n" + HeaderBlock();
        body = ContentStream() ? std::string(std::istreambuf_iterator<char>(*ContentStream()), {}) : Content();
    }
};

TWebRequestInfo Info() {
    TWebRequestInfo info;
    info.ScriptName = "/kvShell.dll";
    info.PathInfo = "/help/__kvTOC";
    info.Query = "a=1";
    info.Headers = {{"Host", "example"}, {"Cookie", "KVADMIN=x%20y; b=2"}, {"X-Two", "1"}};
    return info;
}

TEST(WebRequest, ReadsTheBodyAfterItsInitialBytesUpToTheDeclaredLength) {
    TWebRequestInfo info = Info();
    info.ContentLength = 10;
    info.InitialContent = "0123";
    TPiecesRequest request(info, "456789EXTRA");
    EXPECT_EQ(request.Content(), "0123456789");  // never past the declared length
    EXPECT_EQ(request.Content(), "0123456789");  // read once
    char b[4];
    EXPECT_EQ(request.ReadClient(b, sizeof b), 0u);

    TPiecesRequest streamed(info, "456789");
    std::string got;
    for (std::size_t n; (n = streamed.ReadClient(b, sizeof b)) > 0;) got.append(b, n);
    EXPECT_EQ(got, "0123456789");
}

TEST(WebRequest, AnswersHeadersWithoutCaseAndKeepsChangedCookies) {
    TWebRequest request(Info());
    EXPECT_EQ(request.GetFieldByName("x-two"), "1");
    EXPECT_EQ(request.Host(), "example");
    EXPECT_EQ(request.GetFieldByName("Absent"), "");
    EXPECT_EQ(request.QueryFields().Values("A"), "1");
    EXPECT_EQ(request.CookieFields().Values("kvadmin"), "x y");
    request.CookieFields().SetValue("KVADMIN", "changed");
    EXPECT_EQ(request.CookieFields().Values("KVADMIN"), "changed");
}

TEST(WebResponse, BuildsItsHeaderAndSendsOnce) {
    TWebRequest request(Info());
    TRecordingResponse r(request);
    r.StatusCode = 404;
    r.ContentType = "text/css";
    r.SetCustomHeader("X-One", "1");
    r.SetCustomHeader("Content-Length", "999");  // framing is the server's
    TCookie c;
    c.Name = "KVADMIN";
    c.Value = "UserName=ann";
    c.Path = "/kvAdmin.dll";
    c.Expires = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
    c.HttpOnly = true;
    r.Cookies.push_back(c);
    r.SetContent("gone");
    r.SendResponse();
    r.SendResponse();
    EXPECT_EQ(r.sends, 1);
    EXPECT_TRUE(r.Sent());
    EXPECT_EQ(
        r.header,
        "404 Not Found\r\nContent-Type: text/css\r\n"
        "Set-Cookie: KVADMIN=UserName%3Dann; path=/kvAdmin.dll; expires=Sun, 06 Nov 1994 08:49:37 GMT; HttpOnly\r\n"
        "X-One: 1\r\n");
    EXPECT_EQ(r.body, "gone");
}

TEST(WebResponse, ContentAndStreamReplaceEachOther) {
    TWebRequest request(Info());
    TRecordingResponse r(request);
    r.SetContent("text");
    r.SetContentStream(std::make_unique<std::istringstream>("stream"));
    EXPECT_EQ(r.Content(), "");
    r.SendResponse();
    EXPECT_EQ(r.body, "stream");

    TRecordingResponse s(request);
    s.SetContentStream(std::make_unique<std::istringstream>("stream"));
    s.SetContent("text");
    EXPECT_EQ(s.ContentStream(), nullptr);
}

TEST(WebResponse, RedirectsAndRefusesLineBreaksInHeaders) {
    TWebRequest request(Info());
    TRecordingResponse r(request);
    r.SetContent("old");
    r.SendRedirect("/kvShell.dll/default/");
    EXPECT_EQ(r.header, "302 Found\r\nContent-Type: text/html\r\nLocation: /kvShell.dll/default/\r\n");
    EXPECT_EQ(r.body, "");

    struct Case {
        const char* name;
        void (*spoil)(TWebResponse&);
    } cases[] = {
        {"custom value", [](TWebResponse& x) { x.SetCustomHeader("X", "a\r\nInjected: 1"); }},
        {"custom name", [](TWebResponse& x) { x.SetCustomHeader("Bad Name", "v"); }},
        {"content type", [](TWebResponse& x) { x.ContentType = "text/html\nX: y"; }},
        {"cookie path",
         [](TWebResponse& x) {
             x.Cookies.push_back({"n", "v", "", "/\r\nX: y", {}, false, false, ""});
         }},
        {"reason", [](TWebResponse& x) { x.ReasonString = "OK\r\nX: y"; }},
        {"status", [](TWebResponse& x) { x.StatusCode = 42; }},
    };
    for (const Case& c : cases) {
        TRecordingResponse bad(request);
        c.spoil(bad);
        EXPECT_THROW(bad.SendResponse(), EWebBrokerException) << c.name;
        EXPECT_FALSE(bad.Sent()) << c.name;
        EXPECT_EQ(bad.sends, 0) << c.name;
    }
    TRecordingResponse redirect(request);
    EXPECT_THROW(redirect.SendRedirect("/a\r\nX: y"), EWebBrokerException);
    EXPECT_FALSE(redirect.Sent());
}

}  // namespace
