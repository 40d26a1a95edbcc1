#include "kvShellSearch.h"

#include <chrono>
#include <thread>

#include "Sys/kvSysUtils.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebRequestHandler.h"
#include "kvFormatIntf.h"
#include "kvShellConsts.h"
#include "kvShellContentPage.h"
#include "kvShellDataModule.h"
#include "kvShellHtml.h"

namespace kv {

TkvShellSearchPage::TkvShellSearchPage(web::TWebModuleList& Owner, const web::TWebPageInfo& Info)
    : web::TWebPageModule(Owner, Info) {
    InitContentPage(*this, [this](web::TWebPageModule& sender, const std::string& pageName) {
        WebPageModuleAfterDispatchPage(sender, pageName);
    });
}

void TkvShellSearchPage::WebPageModuleAfterDispatchPage(web::TWebPageModule&, const std::string&) {
    WideString body;
    BuildSearchBody(body);
    WriteFramedPage(Response(), body);
}

void TkvShellSearchPage::BuildSearchBody(WideString& Body) {
    Body.clear();
    const AnsiString query = Request().QueryFields().Values("keywords");
    TkvShellDataContainer& container = RequestContainer();
    const TkvRequestHelpFile help = container.RequestHelpFile();
    if (!help.Parser) return;
    ComPtr<IkvSearchManager> search;
    container.FormatManager->CreateSearchManager(help.Parser.get(), search);
    if (!search) throw Exception("The help-format manager has no search manager");
    if (query.empty()) return;

    search->StartSearch(query);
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
}

void kvShellSearchStartUp() {
    web::WebRequestHandler().AddWebModuleFactory(web::WebPageModuleFactory<TkvShellSearchPage>(
        {kvPageSearch, "kvShellSearch.html", true}, web::TWebModuleCreation::crOnDemand,
        web::TWebModuleCaching::caCache));
}

}  // namespace kv
