#include "kvShellSearch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "Sys/kvSysUtils.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebRequestHandler.h"
#include "Web/kvWebResponse.h"
#include "kvFormatIntf.h"
#include "kvShellConsts.h"
#include "kvShellContentPage.h"
#include "kvShellDataModule.h"
#include "kvShellHtml.h"

namespace kv {

namespace {

std::atomic<std::int32_t> g_maxSearches{TkvSearchLimits{}.MaxSearches};
std::atomic<std::int32_t> g_maxWaiters{TkvSearchLimits{}.MaxWaiters};
std::atomic<std::int32_t> g_searches{0};

// One of the process's places for a search in flight, held while it lives.
class TSearchSlot {
public:
    TSearchSlot() : taken_(g_searches.fetch_add(1) < g_maxSearches.load()) {
        if (!taken_) g_searches.fetch_sub(1);
    }
    ~TSearchSlot() {
        if (taken_) g_searches.fetch_sub(1);
    }
    TSearchSlot(const TSearchSlot&) = delete;
    TSearchSlot& operator=(const TSearchSlot&) = delete;
    bool Taken() const { return taken_; }

private:
    const bool taken_;
};

}  // namespace

TkvSearchLimits SearchLimits() { return {g_maxSearches.load(), g_maxWaiters.load()}; }

void SetSearchLimits(const TkvSearchLimits& Limits) {
    g_maxSearches.store(std::max<std::int32_t>(Limits.MaxSearches, 1));
    g_maxWaiters.store(std::max<std::int32_t>(Limits.MaxWaiters, 0));
}

TkvShellSearchPage::TkvShellSearchPage(web::TWebModuleList& Owner, const web::TWebPageInfo& Info)
    : web::TWebPageModule(Owner, Info) {
    InitContentPage(*this, [this](web::TWebPageModule& sender, const std::string& pageName) {
        WebPageModuleAfterDispatchPage(sender, pageName);
    });
}

void TkvShellSearchPage::WebPageModuleAfterDispatchPage(web::TWebPageModule&, const std::string&) {
    WideString body;
    if (BuildSearchBody(body)) {
        WriteFramedPage(Response(), body);
        return;
    }
    web::TWebResponse& response = Response();
    response.StatusCode = 503;
    response.SetCustomHeader("Retry-After", std::to_string(kvSearchRetryAfter));
    response.SetContent(std::string());
}

bool TkvShellSearchPage::BuildSearchBody(WideString& Body) {
    Body.clear();
    const AnsiString query = Request().QueryFields().Values("keywords");
    TkvShellDataContainer& container = RequestContainer();
    const TkvRequestHelpFile help = container.RequestHelpFile();
    if (!help.Parser) return true;
    ComPtr<IkvSearchManager> search;
    container.FormatManager->CreateSearchManager(help.Parser.get(), search);
    if (!search) throw Exception("The help-format manager has no search manager");
    if (query.empty()) return true;

    // Both bounds are tried before the search waits for anything.
    const TSearchSlot slot;
    if (!slot.Taken() || !search->TryStartSearch(query, g_maxWaiters.load())) return false;
    Body = u"<table>";
    WideString title;
    AnsiString url;
    while (search->Next(title, url)) {
        if (!url.empty()) {
            Body += u"<tr><td class=\"help-topic-link\"><a href=\"";
            AppendLinkAttribute(Body, AnsiToWide(url));
            Body += u"\" target=\"help-topic\">";
            AppendHelpText(Body, title);
            Body += u"</a></td></tr>";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Body += u"</table>";
    return true;
}

void kvShellSearchStartUp() {
    web::WebRequestHandler().AddWebModuleFactory(web::WebPageModuleFactory<TkvShellSearchPage>(
        {kvPageSearch, "kvShellSearch.html", true}, web::TWebModuleCreation::crOnDemand,
        web::TWebModuleCaching::caCache));
}

}  // namespace kv
