#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "Web/kvLocateFileService.h"
#include "Web/kvPageDispatcher.h"
#include "Web/kvPageProducer.h"
#include "Web/kvWebContext.h"
#include "Web/kvWebExceptions.h"
#include "Web/kvWebModules.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebRequestHandler.h"
#include "Web/kvWebResponse.h"

namespace {

using namespace kv::web;
using namespace std::chrono_literals;

class TRecordingResponse : public TWebResponse {
public:
    using TWebResponse::TWebResponse;
    int sends = 0;
    std::string body;

protected:
    void DoSendResponse() override {
        ++sends;
        body = ContentStream() ? std::string(std::istreambuf_iterator<char>(*ContentStream()), {}) : Content();
    }
};

struct Answer {
    int status;
    std::string body;
    int sends;
};

// Served through a handler with a fresh request for the path.
Answer Serve(TWebRequestHandler& handler, const std::string& pathInfo, const std::string& query = "") {
    TWebRequestInfo info;
    info.ScriptName = "/test.dll";
    info.PathInfo = pathInfo;
    info.Query = query;
    TWebRequest request(info);
    TRecordingResponse response(request);
    handler.HandleRequest(request, response);
    return {response.StatusCode, response.body, response.sends};
}

// What the modules of the tests did, in order.
std::mutex logMutex;
std::vector<std::string> events;
void Log(std::string e) {
    std::lock_guard lock(logMutex);
    events.push_back(std::move(e));
}
std::vector<std::string> TakeEvents() {
    std::lock_guard lock(logMutex);
    return std::exchange(events, {});
}

class TAppModule : public TWebAppDataModule {
public:
    explicit TAppModule(TWebModuleList& owner) : TWebAppDataModule(owner) {
        Log("create app");
        Files.OnFindStream = [](TLocateFileService&, TWebModule* component, const std::string& name,
                                std::unique_ptr<std::istream>& found, bool& handled) {
            if (name != "page.html") return;
            found = std::make_unique<std::istringstream>(
                "<template of " + dynamic_cast<TWebPageModule*>(component)->PageInfo().PageName + ">");
            handled = true;
        };
        WebAppComponents()->LocateFileService = &Files;
        OnActivate = [](TWebModule&) { Log("activate app"); };
        OnDeactivate = [](TWebModule&) { Log("deactivate app"); };
    }
    ~TAppModule() override { Log("free app"); }
    TLocateFileService Files;
};

class TPage : public TWebPageModule {
public:
    TPage(TWebModuleList& owner, const TWebPageInfo& info) : TWebPageModule(owner, info) {
        Log("create " + info.PageName);
        if (!info.TemplateFile.empty()) PageProducer = std::make_unique<TPageProducer>(*this);
    }
    ~TPage() override { Log("free " + PageInfo().PageName); }
};

// A page whose handlers tell what they saw.
class TEventPage : public TPage {
public:
    TEventPage(TWebModuleList& owner, const TWebPageInfo& info) : TPage(owner, info) {
        OnBeforeDispatchPage = [](TWebPageModule& self, const std::string& name, bool& handled) {
            std::string how = self.Request().QueryFields().Values("before");
            if (how == "handle") {
                self.Response().SetContent("before took " + name);
                handled = true;
            } else if (how == "send404") {
                self.Response().StatusCode = 404;
                self.Response().SendResponse();
            } else if (how == "throw") {
                throw kv::EConvertError("bad number");
            }
        };
        OnAfterDispatchPage = [](TWebPageModule& self, const std::string& name) {
            if (self.Response().Sent()) return;
            self.Response().SetContent(self.Response().Content() + " after " + name);
        };
    }
};

class WebRequestHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        TakeEvents();
        handler.AddWebModuleFactory(WebAppPageModuleFactory<TEventPage>({"home", "page.html"}));
        handler.AddWebModuleFactory(WebAppDataModuleFactory<TAppModule>());
        handler.AddWebModuleFactory(WebPageModuleFactory<TEventPage>({"events", "page.html"}));
        handler.AddWebModuleFactory(WebPageModuleFactory<TPage>({"plain", ""}));
        handler.AddWebModuleFactory(WebPageModuleFactory<TPage>({"missing", "none.html"}));
        handler.AddWebModuleFactory(
            WebPageModuleFactory<TPage>({"once", ""}, TWebModuleCreation::crOnDemand, TWebModuleCaching::caDestroy));
    }
    TWebRequestHandler handler;
};

TEST(PageDispatcher, TheDispatchPathDropsQueryAndOneSlashAtEachEndAndThePageIsItsFirstStep) {
    struct Case {
        const char* path;
        const char* dispatch;
        const char* page;
    } cases[] = {
        {"/help_en-US/__kvTOC/", "help_en-US/__kvTOC", "help_en-US"},
        {"/help/__kvTopics/dir/", "help/__kvTopics/dir", "help"},
        {"/", "", ""},
        {"", "", ""},
        {"//", "", ""},
        {"/a?b/", "a", "a"},
        {"/a//", "a/", "a"},
        {"x", "x", "x"},
    };
    for (const Case& c : cases) {
        TWebRequestInfo info;
        info.PathInfo = c.path;
        TWebRequest request(info);
        EXPECT_EQ(TPageDispatcher::DispatchPath(request), c.dispatch) << c.path;
        EXPECT_EQ(TPageDispatcher().GetPageName(request), c.page) << c.path;
    }
}

TEST_F(WebRequestHandlerTest, BuildsAModuleSetAndCreatesPagesOnDemand) {
    Answer a = Serve(handler, "/events");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "<template of events> after events");
    EXPECT_EQ(a.sends, 1);
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"create home", "create app", "activate app", "create events",
                                                      "deactivate app"}));
    // The cached set serves the next request; the page made on demand stayed with it.
    Serve(handler, "/EVENTS/");
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"activate app", "deactivate app"}));
    EXPECT_EQ(handler.InactiveCount(), 1);
    EXPECT_EQ(handler.ActiveCount(), 0);
    // A page that is not cached is freed after its request.
    Serve(handler, "/once");
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"activate app", "create once", "deactivate app", "free once"}));
    handler.FreeModules();
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"free events", "free app", "free home"}));
    EXPECT_EQ(handler.InactiveCount(), 0);
}

TEST_F(WebRequestHandlerTest, DispatchesTheDefaultPageAndAnswersUnknownPagesNotFound) {
    EXPECT_EQ(Serve(handler, "/").body, "<template of home> after home");
    EXPECT_EQ(Serve(handler, "").body, "<template of home> after home");
    Answer unknown = Serve(handler, "/nosuch");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.sends, 1);
    EXPECT_EQ(Serve(handler, "/plain").body, "");  // no producer, no handler: an empty page
}

TEST_F(WebRequestHandlerTest, BeforeDispatchCanTakeOverAndASentResponseStaysAsSent) {
    EXPECT_EQ(Serve(handler, "/events", "before=handle").body, "before took events");  // no producer, no after
    Answer sent = Serve(handler, "/events", "before=send404");
    EXPECT_EQ(sent.status, 404);
    EXPECT_EQ(sent.body, "");
    EXPECT_EQ(sent.sends, 1);
}

TEST_F(WebRequestHandlerTest, ExceptionsGoToTheApplicationsEventOrBecome500) {
    Answer a = Serve(handler, "/events", "before=throw");
    EXPECT_EQ(a.status, 500);
    EXPECT_NE(a.body.find("EConvertError: bad number"), std::string::npos) << a.body;

    Answer m = Serve(handler, "/missing");
    EXPECT_EQ(m.status, 500);
    EXPECT_NE(m.body.find("Cannot find the page template &quot;none.html&quot;"), std::string::npos) << m.body;

    TWebRequestHandler withEvent;
    struct TCatching : TAppModule {
        explicit TCatching(TWebModuleList& owner) : TAppModule(owner) {
            WebAppComponents()->OnException = [this](TWebAppComponents&, const std::exception& e, bool& handled) {
                Response().SetContent(std::string("handled ") + e.what());
                handled = std::string(e.what()) != "bad number";
            };
        }
    };
    withEvent.AddWebModuleFactory(WebAppDataModuleFactory<TCatching>());
    withEvent.AddWebModuleFactory(WebPageModuleFactory<TEventPage>({"events", ""}));
    withEvent.AddWebModuleFactory(WebPageModuleFactory<TPage>({"missing", "none.html"}));
    Answer handled = Serve(withEvent, "/missing");
    EXPECT_EQ(handled.status, 200);
    EXPECT_EQ(handled.body, "handled Cannot find the page template \"none.html\"");
    Answer declined = Serve(withEvent, "/events", "before=throw");
    EXPECT_EQ(declined.status, 500);
    EXPECT_NE(declined.body.find("EConvertError"), std::string::npos);
}

TEST_F(WebRequestHandlerTest, AModuleSetThatCannotBeBuiltFailsOnlyItsRequest) {
    TWebRequestHandler h;
    static std::atomic<bool> fail{true};
    struct TFragile : TWebAppDataModule {
        explicit TFragile(TWebModuleList& owner) : TWebAppDataModule(owner) {
            if (fail) throw kv::Exception("Cannot get HelpFormatManager. Check your installation.");
        }
    };
    h.AddWebModuleFactory(WebAppDataModuleFactory<TFragile>());
    h.AddWebModuleFactory(WebPageModuleFactory<TPage>({"plain", ""}));
    Answer a = Serve(h, "/plain");
    EXPECT_EQ(a.status, 500);
    EXPECT_NE(a.body.find("Cannot get HelpFormatManager"), std::string::npos);
    EXPECT_EQ(h.ActiveCount(), 0);
    fail = false;
    EXPECT_EQ(Serve(h, "/plain").status, 200);
}

TEST_F(WebRequestHandlerTest, TheWebContextNamesTheRequestAndItsModuleSet) {
    TWebRequestHandler h;
    struct TContextPage : TWebPageModule {
        TContextPage(TWebModuleList& owner, const TWebPageInfo& info) : TWebPageModule(owner, info) {
            OnAfterDispatchPage = [](TWebPageModule& self, const std::string&) {
                TWebContext* c = WebContext();
                bool same = c && c->Request == &self.Request() && c->Response == &self.Response() &&
                            c->Modules == &self.Owner();
                TAppModule* app = FindModuleClass<TAppModule>();
                self.Response().SetContent(std::string(same ? "same" : "other") + (app ? " app" : " none"));
            };
        }
    };
    h.AddWebModuleFactory(WebAppDataModuleFactory<TAppModule>());
    h.AddWebModuleFactory(WebPageModuleFactory<TContextPage>({"ctx", ""}));
    EXPECT_EQ(WebContext(), nullptr);
    EXPECT_EQ(Serve(h, "/ctx").body, "same app");
    EXPECT_EQ(WebContext(), nullptr);
    EXPECT_EQ(FindModuleClass<TAppModule>(), nullptr);
}

TEST_F(WebRequestHandlerTest, AnOverriddenPageNameLookupPicksThePage) {
    TWebRequestHandler h;
    struct TSecondSegment : TPageDispatcher {
        std::string GetPageName(TWebRequest& request) override {
            std::string path = DispatchPath(request);
            std::size_t slash = path.find('/');
            return slash == std::string::npos ? "" : path.substr(slash + 1);
        }
    };
    struct TDispatchingApp : TAppModule {
        explicit TDispatchingApp(TWebModuleList& owner) : TAppModule(owner) {
            WebAppComponents()->PageDispatcher = &dispatcher;
        }
        TSecondSegment dispatcher;
    };
    h.AddWebModuleFactory(WebAppPageModuleFactory<TEventPage>({"home", ""}));
    h.AddWebModuleFactory(WebAppDataModuleFactory<TDispatchingApp>());
    h.AddWebModuleFactory(WebPageModuleFactory<TEventPage>({"events", ""}));
    EXPECT_EQ(Serve(h, "/site/events").body, " after events");
    EXPECT_EQ(Serve(h, "/site").body, " after home");    // no name: the application's page
    EXPECT_EQ(Serve(h, "/events").body, " after home");  // one segment names no page either
}

// Pages that wait until the test lets them go, counting how many wait at once.
struct TGate {
    std::mutex mutex;
    std::condition_variable cv;
    int waiting = 0;
    bool open = false;
    void Wait() {
        std::unique_lock lock(mutex);
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void WaitFor(int n) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return waiting >= n; });
    }
    void Open() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};
TGate* gate = nullptr;

struct TGatePage : TWebPageModule {
    TGatePage(TWebModuleList& owner, const TWebPageInfo& info) : TWebPageModule(owner, info) {
        OnAfterDispatchPage = [](TWebPageModule& self, const std::string&) {
            gate->Wait();
            self.Response().SetContent("through");
        };
    }
};

TEST_F(WebRequestHandlerTest, PastItsLimitARequestWaitsBrieflyThenGets503) {
    TGate g;
    gate = &g;
    TWebRequestHandler h;
    h.AddWebModuleFactory(WebPageModuleFactory<TGatePage>({"gate", ""}));
    h.SetMaxConnections(2);
    h.SetMaxConnectionWait(50ms);
    EXPECT_EQ(h.MaxConnections(), 2);
    std::vector<std::thread> held;
    std::atomic<int> through{0};
    for (int i = 0; i < 2; ++i) held.emplace_back([&] { through += Serve(h, "/gate").body == "through"; });
    g.WaitFor(2);
    EXPECT_EQ(h.ActiveCount(), 2);
    Answer busy = Serve(h, "/gate");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.sends, 1);
    // A request that comes while the sets are busy gets one as soon as it is free.
    h.SetMaxConnectionWait(60s);
    std::thread waiter([&] { through += Serve(h, "/gate").body == "through"; });
    std::this_thread::sleep_for(20ms);
    g.Open();
    for (auto& t : held) t.join();
    waiter.join();
    EXPECT_EQ(through, 3);
    EXPECT_EQ(h.ActiveCount(), 0);
    EXPECT_EQ(h.InactiveCount(), 2);
    gate = nullptr;
}

TEST_F(WebRequestHandlerTest, WithoutCachingEachSetIsFreedAfterItsRequest) {
    handler.SetCacheConnections(false);
    Serve(handler, "/plain");
    EXPECT_EQ(handler.InactiveCount(), 0);
    std::vector<std::string> e = TakeEvents();
    EXPECT_EQ(e.back(), "free home");
}

}  // namespace
