#include "kvShellTopic.h"

#include <sstream>

#include "Sys/kvSysUtils.h"
#include "Text/kvText.h"
#include "Web/kvPageProducer.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebRequestHandler.h"
#include "Web/kvWebResponse.h"
#include "kvFormatIntf.h"
#include "kvShellConsts.h"
#include "kvShellDataModule.h"

namespace kv {

namespace {

// The window that topic links name.
constexpr char kMainWindow[] = "main";

}  // namespace

TkvShellTopicPage::TkvShellTopicPage(web::TWebModuleList& Owner, const web::TWebPageInfo& Info)
    : web::TWebPageModule(Owner, Info) {
    PageProducer = std::make_unique<web::TPageProducer>(*this);
    PageProducer->ScriptEngine = "JScript";
    OnAfterDispatchPage = [this](web::TWebPageModule& sender, const std::string& pageName) {
        WebPageModuleAfterDispatchPage(sender, pageName);
    };
}

void TkvShellTopicPage::WebPageModuleAfterDispatchPage(web::TWebPageModule&, const std::string&) {
    TkvShellDataContainer* container = CurrentDataContainer();
    if (!container) throw Exception("The module set has no data container");
    web::TWebResponse& response = Response();
    const TkvRequestHelpFile help = container->RequestHelpFile();
    const std::string path = container->Dispatcher->GetTopicPath(Request());
    if (!help.Parser) {
        response.StatusCode = 404;
        response.SetContent(std::string());
        response.SendResponse();
        return;
    }
    ComPtr<IkvLinkSyntaxProvider> links;
    container->FormatManager->GetLinkSyntaxProvider(links);
    if (!links) throw Exception("The help-format manager has no link-syntax provider");
    const WideString fileKey = AnsiToWide(help.SiteName);
    AnsiString url;
    if (path.empty()) {
        links->BuildTopicLink(fileKey, -1, kMainWindow, false, help.Parser->GetDefaultTopicPath(), url);
        response.SendRedirect(url);
        return;
    }
    const std::int32_t lfn = StrToIntDef(Request().QueryFields().Values("lfn"), -1);
    links->BuildTopicLink(fileKey, lfn, kMainWindow, false, path, url);
    ComPtr<IkvTopic> topic = help.Parser->GetTopic(url);
    if (!topic) {
        response.StatusCode = 404;
        response.SetContent(std::string());
        response.SendResponse();
        return;
    }
    AnsiString content = topic->GetContent(false);
    response.ContentType = topic->GetContentType();
    // A page goes out as the content, anything else as a stream; the bytes are the
    // topic's either way.
    if (response.ContentType == "text/html")
        response.SetContent(std::move(content));
    else
        response.SetContentStream(std::make_unique<std::istringstream>(std::move(content)));
}

void kvShellTopicStartUp() {
    web::WebRequestHandler().AddWebModuleFactory(web::WebPageModuleFactory<TkvShellTopicPage>(
        {kvPageTopics, std::string(), true}, web::TWebModuleCreation::crOnDemand, web::TWebModuleCaching::caCache));
}

}  // namespace kv
