#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>

#include "Isapi/kvIsapiApp.h"
#include "Platform/Isapi/kvFakeEcb.h"
#include "Web/kvWebModules.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebRequestHandler.h"
#include "Web/kvWebResponse.h"

namespace {

using namespace kv::web;
using kv::isapi::TIsapiApplication;
using kvtest::FakeEcb;

// A stream that cannot tell its size.
class TUnsizedBuf : public std::streambuf {
public:
    explicit TUnsizedBuf(std::string text) : text_(std::move(text)) {
        setg(text_.data(), text_.data(), text_.data() + text_.size());
    }

private:
    std::string text_;
};
class TUnsizedStream : public std::istream {
public:
    explicit TUnsizedStream(std::string text) : std::istream(&buf_), buf_(std::move(text)) {}

private:
    TUnsizedBuf buf_;
};

struct TInfoPage : TWebPageModule {
    TInfoPage(TWebModuleList& owner, const TWebPageInfo& info) : TWebPageModule(owner, info) {
        OnAfterDispatchPage = [](TWebPageModule& self, const std::string&) {
            TWebRequest& q = self.Request();
            TWebResponse& r = self.Response();
            std::string how = q.QueryFields().Values("body");
            if (how == "unsized") {
                r.SetContentStream(std::make_unique<TUnsizedStream>("streamed"));
            } else if (how == "sized") {
                auto s = std::make_unique<std::istringstream>("xxsized");
                s->seekg(2);  // what is left of it is sent
                r.SetContentStream(std::move(s));
            } else {
                r.SetContent(q.Method() + " " + q.ScriptName() + " " + q.PathInfo() + " " + q.Query() + " " +
                             q.GetFieldByName("X-Test") + " " + q.RemoteAddr() + " " + q.Content());
            }
            r.StatusCode = 201;
        };
    }
};

class IsapiApplicationTest : public ::testing::Test {
protected:
    void SetUp() override { handler.AddWebModuleFactory(WebPageModuleFactory<TInfoPage>({"info", ""})); }
    TWebRequestHandler handler;
    TIsapiApplication app{handler};
    std::vector<std::string> steps;
};

TEST_F(IsapiApplicationTest, StartsServesThroughThePoolAndShutsDown) {
    HSE_VERSION_INFO version{};
    EXPECT_EQ(app.HttpExtensionProc(FakeEcb().Block()), DWORD(HSE_STATUS_ERROR));  // not started
    ASSERT_TRUE(app.GetExtensionVersion(
        &version, "Test extension", [&] { steps.push_back("start"); }, [&] { steps.push_back("stop"); }));
    EXPECT_EQ(version.dwExtensionVersion, DWORD(HSE_VERSION));
    EXPECT_STREQ(version.lpszExtensionDesc, "Test extension");
    EXPECT_FALSE(app.GetExtensionVersion(&version, "again", nullptr, nullptr));

    FakeEcb e;
    e.method = "POST";
    e.pathInfo = "/info";
    e.query = "a=1";
    e.body = "payload";
    e.variables = {
        {"ALL_RAW", "X-Test: yes\r\nHost: h\r\n"}, {"REMOTE_ADDR", "127.0.0.1"}, {"SERVER_PROTOCOL", "HTTP/1.1"}};
    EXPECT_EQ(app.HttpExtensionProc(e.Block()), DWORD(HSE_STATUS_PENDING));
    ASSERT_TRUE(e.WaitDone());
    EXPECT_EQ(e.doneStatus, DWORD(HSE_STATUS_SUCCESS));
    EXPECT_EQ(e.status, "201 Created");
    EXPECT_EQ(e.header, "Content-Type: text/html\r\nContent-Length: 46\r\n\r\n");
    EXPECT_EQ(e.sent, "POST /test.dll /info a=1 yes 127.0.0.1 payload");

    EXPECT_TRUE(app.TerminateExtension(HSE_TERM_MUST_UNLOAD));
    EXPECT_EQ(steps, (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(handler.InactiveCount(), 0);  // module sets freed before the shut-down steps
    EXPECT_TRUE(app.TerminateExtension(HSE_TERM_MUST_UNLOAD));
    EXPECT_EQ(steps.size(), 2u);
}

TEST_F(IsapiApplicationTest, GivesStreamsALengthWhenTheyCanTellIt) {
    ASSERT_TRUE(app.GetExtensionVersion(nullptr, "x", nullptr, nullptr));
    FakeEcb sized, unsized;
    sized.pathInfo = unsized.pathInfo = "/info";
    sized.query = "body=sized";
    unsized.query = "body=unsized";
    EXPECT_EQ(app.HandleRequest(sized.Block()), DWORD(HSE_STATUS_SUCCESS));
    EXPECT_EQ(app.HandleRequest(unsized.Block()), DWORD(HSE_STATUS_SUCCESS));
    EXPECT_EQ(sized.header, "Content-Type: text/html\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(sized.sent, "sized");
    EXPECT_EQ(unsized.header, "Content-Type: text/html\r\n\r\n");  // the server frames it
    EXPECT_EQ(unsized.sent, "streamed");
    app.TerminateExtension(0);
}

TEST_F(IsapiApplicationTest, AFailingStartUpRefusesTheLoad) {
    HSE_VERSION_INFO version{};
    EXPECT_FALSE(app.GetExtensionVersion(
        &version, "x", [] { throw std::runtime_error("no data folder"); }, nullptr));
    EXPECT_EQ(app.HttpExtensionProc(FakeEcb().Block()), DWORD(HSE_STATUS_ERROR));
    EXPECT_TRUE(app.TerminateExtension(0));
}

}  // namespace
