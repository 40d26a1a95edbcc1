#include "kvShellDataModule.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "Sys/kvSysUtils.h"
#include "Web/kvWebContext.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebRequestHandler.h"
#include "Web/kvWebResponse.h"
#include "kvCommon.h"
#include "kvConfigManager.h"
#include "kvException.h"
#include "kvFormatExports.h"
#include "kvProductCommon.h"
#include "kvShellConsts.h"
#include "kvShellSearch.h"
#include "kvXPath.h"

namespace fs = std::filesystem;

namespace kv {

namespace {

// The set-up that the first dispatch of the process performs, once, under its lock.
std::mutex g_setUpLock;
std::atomic<bool> g_setUpDone{false};

// The settings of "kvShell.config" beside the module; none when the file is missing.
class TShellConfig {
public:
    TShellConfig() {
        const fs::path config = TkvHelpers::ModuleFolder() / "kvShell.config";
        std::error_code ec;
        if (fs::exists(config, ec)) evaluator_ = std::make_unique<TkvXPathEvaluator>(config);
    }

    // The value of the setting, its id compared without regard to ASCII case; empty
    // when it is missing.
    WideString Value(const char* Id) const {
        if (!evaluator_) return {};
        std::string id = Id;
        for (char& c : id) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        const std::string condition = Format(
            "translate(string(%s),'abcdefghijklmnopqrstuvwxyz','ABCDEFGHIJKLMNOPQRSTUVWXYZ')='%s'", "@id", id.c_str());
        return evaluator_->EvaluateString(Format("/settings/setting[%s]/@value", condition.c_str()));
    }

    // A whole number setting; Default when it is missing or no number.
    std::int64_t Number(const char* Id, std::int64_t Default) const {
        const std::string text = WideToUtf8(Value(Id));
        if (text.empty()) return Default;
        char* end = nullptr;
        errno = 0;
        const long long value = std::strtoll(text.c_str(), &end, 10);
        return errno == 0 && end && *end == 0 ? value : Default;
    }

private:
    std::unique_ptr<TkvXPathEvaluator> evaluator_;
};

void ProcessSetUp(IkvLinkSyntaxProvider& provider, const web::TWebRequest& request) {
    if (g_setUpDone.load(std::memory_order_acquire)) return;
    std::lock_guard lock(g_setUpLock);
    if (g_setUpDone.load(std::memory_order_relaxed)) return;
    provider.SetPrefix(request.ScriptName() + "/");
    const TShellConfig config;
    WideString dataPath = config.Value("DataPath");
    if (!dataPath.empty()) {
        if (TkvFileHelpers::IsRelativePath(dataPath)) dataPath = Utf8ToWide(TkvHelpers::ModuleFolder().string()) + dataPath;
        ConfigManager()->SetDataFolder(dataPath);
    }
    TkvSearchLimits limits;
    limits.MaxSearches = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(config.Number("MaxSearches", limits.MaxSearches), 1, INT32_MAX));
    limits.MaxWaiters = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(config.Number("MaxSearchWaiters", limits.MaxWaiters), 0, INT32_MAX));
    SetSearchLimits(limits);
    // The decoded parts of compressed sections that the help files keep, in MiB (0: no
    // bound), and their spool folder in the data folder; set before the first help file
    // opens.
    const std::int64_t sectionCacheMB = std::clamp<std::int64_t>(config.Number("SectionCacheMB", 64), 0, 1 << 20);
    const std::string spool =
        config.Number("SectionSpool", 1) != 0 ? (TkvCommonHelpers::DataFolder() / ".cache").string() : std::string();
    SetSectionCache(static_cast<std::uint64_t>(sectionCacheMB) << 20, spool.c_str());
    if (TkvExceptionManager* manager = GetExceptionManager()) {
        TkvReportLimits reports;
        reports.MaxReports = static_cast<std::int32_t>(
            std::clamp<std::int64_t>(config.Number("MaxCrashReports", reports.MaxReports), 1, INT32_MAX));
        const std::int64_t megabytes = std::clamp<std::int64_t>(
            config.Number("MaxCrashReportMB", static_cast<std::int64_t>(reports.MaxBytes >> 20)), 0, INT32_MAX);
        reports.MaxBytes = static_cast<std::uint64_t>(megabytes) << 20;
        manager->SetReportLimits(reports);
        manager->SetDumpFolder(Utf8ToWide(TkvCommonHelpers::LogFolder().string()));
    }
    g_setUpDone.store(true, std::memory_order_release);
}

// The module's templates of the three framed pages, by file name.
struct TemplateResource {
    const char* FileName;
    const char* Resource;
};
constexpr TemplateResource kTemplates[] = {
    {"kvShellContents.html", "R0001"},
    {"kvShellIndex.html", "R0002"},
    {"kvShellSearch.html", "R0003"},
};

}  // namespace

// --- TkvPageDispatcher ---------------------------------------------------------------

TkvPageDispatcher::TkvPageDispatcher(TkvShellDataContainer& Owner) : owner_(Owner) {}

std::string TkvPageDispatcher::GetPageName(web::TWebRequest& Request) {
    if (!owner_.LinkSyntax) owner_.FirstDispatchSetUp(Request);
    const std::string path = DispatchPath(Request);
    std::string page;
    if (std::size_t slash = path.find('/'); slash != std::string::npos) {
        page = path.substr(slash + 1);
        page = page.substr(0, page.find('/'));
    }
    for (const char* name : {kvPageContents, kvPageIndex, kvPageSearch, kvPageTopics})
        if (page == name) return page;
    return kvPageResources;
}

std::string TkvPageDispatcher::GetSiteSegment(const web::TWebRequest& Request) {
    std::string path = DispatchPath(Request);
    return path.substr(0, path.find('/'));
}

void TkvPageDispatcher::SplitSiteSegment(std::string_view Segment, std::string& Site, std::string& Locale) {
    std::unique_ptr<TStringList> items = TkvCommonHelpers::SplitNodePath(Segment);
    Site = items->Count() > 0 ? (*items)[0] : std::string(Segment);
    Locale = items->Count() >= 2 ? (*items)[items->Count() - 1] : std::string();
}

std::string TkvPageDispatcher::GetSiteName(const web::TWebRequest& Request) {
    std::string site, locale;
    SplitSiteSegment(GetSiteSegment(Request), site, locale);
    return site;
}

std::string TkvPageDispatcher::GetSiteLocale(const web::TWebRequest& Request) {
    std::string site, locale;
    SplitSiteSegment(GetSiteSegment(Request), site, locale);
    return locale;
}

std::string TkvPageDispatcher::GetTopicPath(const web::TWebRequest& Request) {
    std::string path = DispatchPath(Request);
    if (std::size_t slash = path.find('/'); slash != std::string::npos) path.erase(0, slash + 1);
    std::size_t next = path.find('/');
    return next == std::string::npos ? std::string() : path.substr(next + 1);
}

// --- TkvShellDataContainer -----------------------------------------------------------

TkvShellDataContainer::TkvShellDataContainer(web::TWebModuleList& Owner) : web::TWebAppDataModule(Owner) {
    Dispatcher = std::make_unique<TkvPageDispatcher>(*this);
    FormatManager = HelpFormatManager();
    if (!FormatManager) throw Exception(SCannotGetHelpFormatManager);

    web::TWebAppComponents& components = *WebAppComponents();
    components.PageDispatcher = Dispatcher.get();
    components.LocateFileService = &LocateFileService1;
    components.OnException = [this](web::TWebAppComponents& sender, const std::exception& e, bool& handled) {
        WebAppComponentsException(sender, e, handled);
    };
    LocateFileService1.OnFindStream = [this](web::TLocateFileService& sender, web::TWebModule* component,
                                             const std::string& fileName, std::unique_ptr<std::istream>& found,
                                             bool& handled) {
        LocateFileService1FindStream(sender, component, fileName, found, handled);
    };
    OnActivate = [this](web::TWebModule& sender) { WebAppDataModuleActivate(sender); };
    OnDeactivate = [this](web::TWebModule& sender) { WebAppDataModuleDeactivate(sender); };
}

TkvShellDataContainer::~TkvShellDataContainer() {
    // The components no longer point at the dispatcher once it is gone.
    WebAppComponents()->PageDispatcher = nullptr;
    Dispatcher.reset();
}

void TkvShellDataContainer::FirstDispatchSetUp(const web::TWebRequest& Request) {
    ComPtr<IkvLinkSyntaxProvider> provider;
    FormatManager->GetLinkSyntaxProvider(provider);
    if (!provider) throw Exception("The help-format manager has no link-syntax provider");
    // The container keeps the provider only once the shared set-up is done, so that a
    // failed set-up is tried again at the next request.
    ProcessSetUp(*provider, Request);
    LinkSyntax = std::move(provider);
}

TkvRequestHelpFile TkvShellDataContainer::RequestHelpFile() {
    TkvRequestHelpFile file;
    const web::TWebRequest& request = Request();
    file.Locale = Dispatcher->GetSiteLocale(request);
    const std::string site = Dispatcher->GetSiteName(request);
    ConfigManager()->GetNodeHelpFile(AnsiToWide(site), file.Locale, file.FileName);
    const WideString key = StoredSiteName(site, file.Locale);
    file.SiteName = WideToAnsi(key);
    if (!file.FileName.empty()) file.Parser = OpenHelpFile(key, file.FileName);
    return file;
}

ComPtr<IkvFormatParser> TkvShellDataContainer::OpenHelpFile(const WideString& Key, const WideString& FileName) {
    for (const TOpenedHelpFile& opened : openedHelpFiles_)
        if (opened.Key == Key && opened.FileName == FileName) return opened.Parser;
    ComPtr<IkvFormatParser> parser;
    FormatManager->OpenHelpFile(Key, FileName, parser);
    // Remembered only while the set serves a request: the next one looks at the file again.
    if (fileChecks_) openedHelpFiles_.push_back(TOpenedHelpFile{Key, FileName, parser});
    return parser;
}

WideString TkvShellDataContainer::StoredSiteName(const std::string& Site, const std::string& Locale) {
    WideString stored;
    ConfigManager()->GetNodeName(AnsiToWide(Site), Locale, stored);
    return stored.empty() ? AnsiToWide(Site) : stored;
}

void TkvShellDataContainer::BaseURLGetValue(WideString& Value) {
    const std::string site = Dispatcher->GetSiteName(Request());
    WideString name;
    if (site.empty())
        ConfigManager()->GetDefaultNodeName(name);
    else
        name = StoredSiteName(site, Dispatcher->GetSiteLocale(Request()));
    Value = AnsiToWide(Request().ScriptName()) + u"/" + name + u"/";
}

void TkvShellDataContainer::HelpTitleGetValue(WideString& Value) {
    WideString site = AnsiToWide(Dispatcher->GetSiteName(Request()));
    if (site.empty()) ConfigManager()->GetDefaultNodeName(site);
    const std::string locale = Dispatcher->GetSiteLocale(Request());
    WideString fileName;
    ConfigManager()->GetNodeHelpFile(site, locale, fileName);
    ComPtr<IkvFormatParser> parser;
    if (!fileName.empty()) parser = OpenHelpFile(StoredSiteName(WideToAnsi(site), locale), fileName);
    Value = parser ? parser->GetTitle() : ApplicationAdapter.ApplicationTitle;
}

void TkvShellDataContainer::LocateFileService1FindStream(web::TLocateFileService&, web::TWebModule*,
                                                         const std::string& FileName,
                                                         std::unique_ptr<std::istream>& FoundStream, bool& Handled) {
    for (const TemplateResource& t : kTemplates) {
        if (!AsciiSameText(FileName, t.FileName)) continue;
        FoundStream = TkvHelpers::ResourceStream(t.Resource);
        break;
    }
    Handled = FoundStream != nullptr;
}

void TkvShellDataContainer::WebAppComponentsException(web::TWebAppComponents&, const std::exception& E,
                                                      bool& Handled) {
    // A damaged help file is bad input, not a fault of the server: its error page is
    // answered without a report, so that requests for it cannot fill the report folder.
    const bool report = !dynamic_cast<const EParseFileError*>(&E);
    Handled = TkvExceptionManager::AnswerErrorPage(E, Owner().Request, Owner().Response, report);
}

void TkvShellDataContainer::WebAppDataModuleActivate(web::TWebModule&) {
    openedHelpFiles_.clear();
    fileChecks_.reset();
    fileChecks_.emplace();
    if (TkvExceptionManager* manager = GetExceptionManager()) manager->RebindWatcher();
}

void TkvShellDataContainer::WebAppDataModuleDeactivate(web::TWebModule&) {
    // The parsers go with the request, so that a help file replaced since is not held.
    openedHelpFiles_.clear();
    fileChecks_.reset();
}

TkvShellDataContainer* CurrentDataContainer() { return web::FindModuleClass<TkvShellDataContainer>(); }

void WriteFramedPage(web::TWebResponse& Response, std::u16string_view Body) {
    std::u16string page = u"<html>\r\n"
                          u"<head>\r\n"
                          u"    <meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\r\n"
                          u"</head>\r\n";
    page.append(Body);
    page += u"\r\n</html>\r\n";
    Response.SetContent(WideToUtf8(page));
}

void kvShellDataModuleStartUp() {
    web::WebRequestHandler().AddWebModuleFactory(web::WebDataModuleFactory<TkvShellDataContainer>(
        web::TWebModuleCreation::crAlways, web::TWebModuleCaching::caCache));
}

}  // namespace kv
