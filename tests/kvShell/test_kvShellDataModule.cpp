// The data container and the page dispatcher inside the test process: the pieces of a
// request's path, the first-dispatch set-up, the adapter values, the page templates,
// the page frame, and exceptions that escape a page.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <vector>

#include "Web/kvWebContext.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebRequestHandler.h"
#include "Web/kvWebResponse.h"
#include "fixtures/kvChmProject.h"
#include "fixtures/kvDataFiles.h"
#include "fixtures/kvSteppingClock.h"
#include "fixtures/kvTempDir.h"
#include "kvCommon.h"
#include "kvConfigManager.h"
#include "kvException.h"
#include "kvProductCommon.h"
#include "kvResourceIndex.h"
#include "kvShellConsts.h"
#include "kvShellDataModule.h"
#include "kvShellMain.h"
#include "kvShellTopic.h"

namespace {

namespace fs = std::filesystem;
using namespace kv;
using namespace kv::web;

const unsigned char kContentsStub[] = "contents stub";
const unsigned char kIndexStub[] = "index stub";
const unsigned char kSearchStub[] = "search stub";
const res::TkvResourceItem kModuleResources[] = {
    {"R0001", kContentsStub, sizeof kContentsStub - 1},
    {"R0002", kIndexStub, sizeof kIndexStub - 1},
    {"R0003", kSearchStub, sizeof kSearchStub - 1},
};

// Every notification passes the watcher's throttle: each tick is a second later.
std::uint32_t NextTick() {
    static std::atomic<std::uint32_t> tick{0};
    return tick += 1000;
}

kvtest::TempDir* g_data = nullptr;

// The units' start-up as kvShell runs it, over a data folder of the test with one site
// "help" whose help file has the title "Help Title".
class ShellEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dqSetTickSource(&NextTick);
        ExceptionManagerStartUp();
        ProductCommonStartUp();
        ConfigManagerStartUp();
        TkvHelpers::SetModuleResources(kModuleResources);
        g_data = new kvtest::TempDir();
        ConfigManager()->SetDataFolder(Utf8ToWide(g_data->path().string()));
        kvtest::ChmProject project;
        project.title = "Help Title";
        project.defaultTopic = "a.htm";
        project.files = {{"a.htm", "<html><body>a</body></html>"}};
        fs::path chm = kvtest::CompileChm(project, g_data->path() / "build");
        ASSERT_FALSE(chm.empty());
        fs::create_directories(g_data->path() / "help");
        fs::copy_file(chm, g_data->path() / "help" / "help.chm");
        kvtest::RewriteFile(g_data->path() / "kvNodes.xml",
                            kvtest::NodesXml({{"help", "en-us", "TRUE", "help", "help.chm", "0"},
                                              {"empty", "en-us", "TRUE", "empty", "", "0"}}));
    }
    void TearDown() override {
        TkvHelpers::SetModuleResources({});
        ConfigManagerShutDown();
        ProductCommonShutDown();
        ExceptionManagerShutDown();
        dqExWatcherShutDown();
        delete g_data;
    }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ShellEnvironment);

class TRecordingResponse : public TWebResponse {
public:
    using TWebResponse::TWebResponse;
    std::string body;

protected:
    void DoSendResponse() override {
        body = ContentStream() ? std::string(std::istreambuf_iterator<char>(*ContentStream()), {}) : Content();
    }
};

TWebRequestInfo RequestInfo(const std::string& pathInfo, const std::string& query = {}) {
    TWebRequestInfo info;
    info.ScriptName = "/scripts/kvShell.dll";
    info.PathInfo = pathInfo;
    info.Query = query;
    return info;
}

// A module set with the container only, serving one request while it lives.
class ContainerScope {
public:
    explicit ContainerScope(const std::string& pathInfo, const std::string& query = {})
        : modules_({std::make_shared<const TWebModuleFactory>(WebDataModuleFactory<TkvShellDataContainer>())}),
          request_(RequestInfo(pathInfo, query)),
          response_(request_),
          context_{&modules_, &request_, &response_},
          scope_(context_) {
        modules_.Request = &request_;
        modules_.Response = &response_;
    }
    TkvShellDataContainer& Container() { return *modules_.FindModuleClass<TkvShellDataContainer>(); }
    TWebRequest& Request() { return request_; }
    TRecordingResponse& Response() { return response_; }

private:
    TWebModuleList modules_;
    TWebRequest request_;
    TRecordingResponse response_;
    TWebContext context_;
    TWebContextScope scope_;
};

TEST(ShellPageDispatcher, ReadsSitePageAndTopicPathFromTheRequestPath) {
    struct Case {
        std::string path, segment, site, locale, page, topic;
    } cases[] = {
        {"", "", "", "", kvPageResources, ""},
        {"/", "", "", "", kvPageResources, ""},
        {"/help", "help", "help", "", kvPageResources, ""},
        {"/help/", "help", "help", "", kvPageResources, ""},
        {"/help_de-DE/__kvIndex", "help_de-DE", "help", "de-DE", kvPageIndex, ""},
        {"/help_en-US/__kvTOC/", "help_en-US", "help", "en-US", kvPageContents, ""},
        {"/help/__kvSearch", "help", "help", "", kvPageSearch, ""},
        {"/help/__KVTOC", "help", "help", "", kvPageResources, ""},  // page names keep their case
        {"/help/__kvTopics", "help", "help", "", kvPageTopics, ""},
        {"/help/__kvTopics/dir/", "help", "help", "", kvPageTopics, "dir"},
        {"/help/__kvTopics/html/a.htm", "help", "help", "", kvPageTopics, "html/a.htm"},
        {"/help/__kvTopics/a/b/c.htm", "help", "help", "", kvPageTopics, "a/b/c.htm"},
        {"/a_b_c/__kvTopics/x", "a_b_c", "a", "c", kvPageTopics, "x"},
        {"/help/images/logo.gif", "help", "help", "", kvPageResources, "logo.gif"},
        {"/_de/x", "_de", "de", "", kvPageResources, ""},
        {"/help/__kvIndex/__kvIndex/", "help", "help", "", kvPageIndex, "__kvIndex"},
    };
    for (const Case& c : cases) {
        ContainerScope scope(c.path);
        TkvPageDispatcher& d = *scope.Container().Dispatcher;
        EXPECT_EQ(d.GetPageName(scope.Request()), c.page) << c.path;
        EXPECT_EQ(d.GetSiteSegment(scope.Request()), c.segment) << c.path;
        EXPECT_EQ(d.GetSiteName(scope.Request()), c.site) << c.path;
        EXPECT_EQ(d.GetSiteLocale(scope.Request()), c.locale) << c.path;
        EXPECT_EQ(d.GetTopicPath(scope.Request()), c.topic) << c.path;
    }
}

TEST(ShellPageDispatcher, TheFirstDispatchSetsThePrefixAndTheReportFolderOnceAndEachContainerKeepsTheProvider) {
    ContainerScope first("/help/");
    EXPECT_FALSE(first.Container().LinkSyntax);
    first.Container().Dispatcher->GetPageName(first.Request());
    ASSERT_TRUE(first.Container().LinkSyntax);
    AnsiString prefix;
    first.Container().LinkSyntax->GetPrefix(prefix);
    EXPECT_EQ(prefix, "/scripts/kvShell.dll/");
    EXPECT_EQ(WideToUtf8(GetExceptionManager()->DumpFolder()), (g_data->path() / ".log" / "").string());

    // A later request with another script name changes nothing the process shares; its
    // container gets its own reference to the one provider.
    TWebRequestInfo other = RequestInfo("/help/");
    other.ScriptName = "/other.dll";
    TWebModuleList modules({std::make_shared<const TWebModuleFactory>(WebDataModuleFactory<TkvShellDataContainer>())});
    TWebRequest request(other);
    auto* second = modules.FindModuleClass<TkvShellDataContainer>();
    second->Dispatcher->GetPageName(request);
    EXPECT_EQ(second->LinkSyntax.get(), first.Container().LinkSyntax.get());
    second->LinkSyntax->GetPrefix(prefix);
    EXPECT_EQ(prefix, "/scripts/kvShell.dll/");
}

TEST(ShellDataContainer, AnswersTheAdapterValues) {
    struct Case {
        std::string path;
        std::u16string baseUrl, title;
    } cases[] = {
        {"/", u"/scripts/kvShell.dll/default/", u"Help Title"},  // "default": the first site
        {"/help/__kvTOC", u"/scripts/kvShell.dll/help/", u"Help Title"},
        {"/help_de-de/x", u"/scripts/kvShell.dll/help/", u"Help Title"},
        {"/empty/", u"/scripts/kvShell.dll/empty/", u"Tavenor"},    // no help file
        {"/nosuch/", u"/scripts/kvShell.dll/nosuch/", u"Tavenor"},
    };
    for (const Case& c : cases) {
        ContainerScope scope(c.path);
        WideString value;
        scope.Container().BaseURLGetValue(value);
        EXPECT_EQ(value, c.baseUrl) << c.path;
        scope.Container().HelpTitleGetValue(value);
        EXPECT_EQ(value, c.title) << c.path;
    }
}

TEST(ShellDataContainer, OpensTheRequestsHelpFileUnderTheSiteNameAlone) {
    ContainerScope scope("/HELP_de-de/__kvTopics/a.htm");
    TkvRequestHelpFile help = scope.Container().RequestHelpFile();
    EXPECT_EQ(help.SiteName, "help");  // as the site is published
    EXPECT_EQ(help.Locale, "de-de");
    EXPECT_EQ(fs::path(WideToUtf8(help.FileName)), g_data->path() / "help" / "help.chm");
    ASSERT_TRUE(help.Parser);
    EXPECT_EQ(help.Parser->GetKey(), u"help");

    ContainerScope none("/empty/__kvTopics/a.htm");
    help = none.Container().RequestHelpFile();
    EXPECT_TRUE(help.FileName.empty());
    EXPECT_FALSE(help.Parser);
}

TEST(ShellDataContainer, EveryCaseOfTheSiteNameAndTheDefaultNameShareOneOpenHelpFile) {
    ComPtr<IkvFormatParser> first;
    for (const std::string segment : {"help", "HELP", "Help", "hElP", "HeLp_EN-US", "help_de-DE", "default", "DEFAULT_x"}) {
        ContainerScope scope("/" + segment + "/__kvTopics/a.htm");
        TkvRequestHelpFile help = scope.Container().RequestHelpFile();
        ASSERT_TRUE(help.Parser) << segment;
        EXPECT_EQ(help.SiteName, "help") << segment;
        if (!first) first = help.Parser;
        EXPECT_EQ(help.Parser.get(), first.get()) << segment;
        WideString value;
        scope.Container().BaseURLGetValue(value);
        EXPECT_EQ(value, u"/scripts/kvShell.dll/help/") << segment;
        scope.Container().HelpTitleGetValue(value);
        EXPECT_EQ(value, u"Help Title") << segment;
    }
    // A name that no site bears keeps its spelling and opens nothing.
    ContainerScope none("/NoSuch/__kvTopics/a.htm");
    TkvRequestHelpFile help = none.Container().RequestHelpFile();
    EXPECT_EQ(help.SiteName, "NoSuch");
    EXPECT_FALSE(help.Parser);
}

TEST(ShellDataContainer, FindsThePageTemplatesInTheModulesResources) {
    ContainerScope scope("/");
    struct Case {
        std::string name, bytes;
    } cases[] = {
        {"kvShellContents.html", "contents stub"},
        {"KVSHELLINDEX.HTML", "index stub"},
        {"kvshellsearch.html", "search stub"},
        {"kvShellTopic.html", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::unique_ptr<std::istream> stream = scope.Container().LocateFileService1.FindStream(nullptr, c.name);
        EXPECT_EQ(stream != nullptr, !c.bytes.empty()) << c.name;
        if (stream) {
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*stream), {}), c.bytes);
        }
    }
}

TEST(ShellDataContainer, WritesTheFramedPageInUtf8) {
    TWebRequest request(RequestInfo("/"));
    TRecordingResponse response(request);
    WriteFramedPage(response, u"<p>caf\u00E9 \u20AC</p>");
    EXPECT_EQ(response.Content(),
              "<html>\r\n<head>\r\n    <meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\r\n"
              "</head>\r\n<p>caf\xC3\xA9 \xE2\x82\xAC</p>\r\n</html>\r\n");
    EXPECT_EQ(response.ContentType, "text/html");
}

// A content page of the test that raises what its query names.
class TThrowingPage : public TWebPageModule {
public:
    TThrowingPage(TWebModuleList& owner, const TWebPageInfo& info) : TWebPageModule(owner, info) {
        OnAfterDispatchPage = [](TWebPageModule& self, const std::string&) {
            std::string what = self.Request().QueryFields().Values("raise");
            if (what == "list") throw EListError("List index out of bounds (5)");
            if (what == "parse") throw EParseFileError("Error: The file is damaged");
            if (what == "numbered") throw Exception("Request " + self.Request().QueryFields().Values("n") + " failed");
            throw Exception("Topic <b> & \"more\" failed");
        };
    }
};

// The page modules of the error-page tests: the throwing page as the search page.
void AddThrowingSite(TWebRequestHandler& handler) {
    handler.AddWebModuleFactory(WebAppPageModuleFactory<TkvMainPage>({kvPageResources, "", true}));
    handler.AddWebModuleFactory(WebDataModuleFactory<TkvShellDataContainer>());
    handler.AddWebModuleFactory(WebPageModuleFactory<TThrowingPage>({kvPageSearch, "", true}));
}

std::vector<fs::path> Dumps(const fs::path& log) {
    std::vector<fs::path> dumps;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(log, ec))
        if (e.path().extension() == ".dmp") dumps.push_back(e.path());
    return dumps;
}

TEST(ShellDataContainer, AnExceptionThatEscapesAPageBecomesTheErrorPageWithAReport) {
    TWebRequestHandler handler;
    AddThrowingSite(handler);
    const fs::path log = g_data->path() / ".log";
    struct Case {
        std::string query, message;
        int dumps;
        bool dumpNamed;  // a reportable exception is reported when it is raised, not on the page
    } cases[] = {
        {"raise=plain", "Exception: Topic &lt;b&gt; &amp; &quot;more&quot; failed", 1, true},
        {"raise=list", "EListError: List index out of bounds (5)", 1, false},
        // A damaged help file is bad input: the error page, and no report.
        {"raise=parse", "EParseFileError: Error: The file is damaged", 0, false},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        fs::remove_all(log, ec);
        TWebRequest request(RequestInfo("/help/__kvSearch", c.query));
        TRecordingResponse response(request);
        handler.HandleRequest(request, response);
        EXPECT_EQ(response.StatusCode, kvErrorPageStatus) << c.query;
        EXPECT_NE(response.body.find("<h1>Internal Application Problem</h1>"), std::string::npos) << response.body;
        EXPECT_NE(response.body.find(c.message), std::string::npos) << response.body;
        EXPECT_NE(response.body.find("/help/__kvSearch"), std::string::npos);
        const std::vector<fs::path> dumps = Dumps(log);
        EXPECT_EQ(static_cast<int>(dumps.size()), c.dumps) << c.query;
        const std::string dumpName = dumps.empty() ? std::string() : dumps[0].filename().string();
        EXPECT_EQ(!dumpName.empty() && response.body.find(dumpName) != std::string::npos, c.dumpNamed) << c.query;
        if (c.dumps == 0) {
            EXPECT_NE(response.body.find("<pre></pre>"), std::string::npos) << "no stack without a report";
        }
    }
    handler.FreeModules();
}

std::uint32_t FrozenTick() { return 5000; }

TEST(ShellDataContainer, AFloodOfFailingRequestsLeavesABoundedFolderOfReportsOfTheirOwnExceptions) {
    TWebRequestHandler handler;
    AddThrowingSite(handler);
    const fs::path log = g_data->path() / ".log";
    {
        // The first request sets the process up (the report folder and its limits).
        TWebRequest request(RequestInfo("/help/__kvSearch", "raise=parse"));
        TRecordingResponse response(request);
        handler.HandleRequest(request, response);
    }
    std::error_code ec;
    fs::remove_all(log, ec);
    TkvExceptionManager& manager = *GetExceptionManager();
    const TkvReportLimits limits = manager.ReportLimits();
    manager.SetReportLimits({6, limits.MaxBytes});
    TkvMiniDumpHelper::SetClock(&kvtest::SteppingClock);
    // Under a flood the throttle lets almost no exception have a snapshot of its own.
    dqSetTickSource(&FrozenTick);
    for (int i = 0; i < 40; ++i) {
        for (const std::string kind : {"numbered", "parse"}) {
            TWebRequest request(RequestInfo("/help/__kvSearch", "raise=" + kind + "&n=" + std::to_string(i)));
            TRecordingResponse response(request);
            handler.HandleRequest(request, response);
            EXPECT_EQ(response.StatusCode, kvErrorPageStatus);
            if (kind == "parse") continue;
            // The page names the report of its own exception, and shows no stack of
            // an earlier one.
            const std::string dump = WideToUtf8(manager.LastDumpFile());
            ASSERT_FALSE(dump.empty());
            EXPECT_NE(response.body.find(fs::path(dump).filename().string()), std::string::npos);
            EXPECT_EQ(kvtest::ReadFileBytes(dump + ".txt"),
                      "Exception: Request " + std::to_string(i) + " failed\r\nRuntime Exception\r\n");
        }
        EXPECT_LE(Dumps(log).size(), 6u);
    }
    dqSetTickSource(&NextTick);
    TkvMiniDumpHelper::SetClock(nullptr);
    manager.SetReportLimits(limits);
    EXPECT_EQ(Dumps(log).size(), 6u);
    handler.FreeModules();
}

}  // namespace
