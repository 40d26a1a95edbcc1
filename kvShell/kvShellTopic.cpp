#include "kvShellTopic.h"

#include <sstream>
#include <vector>

#include "Sys/kvSysUtils.h"
#include "Text/kvText.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebRequestHandler.h"
#include "Web/kvWebResponse.h"
#include "kvFormatIntf.h"
#include "kvShellConsts.h"
#include "kvShellContentPage.h"
#include "kvShellDataModule.h"

namespace kv {

namespace {

// The window that topic links name.
constexpr char kMainWindow[] = "main";

// The Local of the first contents node, in tree order, that names a topic (a path
// before its "#" or "?"); empty when no node does.
AnsiString FirstContentsTopic(IkvFormatParser& Parser) {
    ComPtr<IHelpTopicTree> tree;
    if (!Parser.GetContents(tree) || !tree) return {};
    std::vector<ComPtr<IkvCntNode>> pending{ComPtr<IkvCntNode>(tree)};
    while (!pending.empty()) {
        const ComPtr<IkvCntNode> node = std::move(pending.back());
        pending.pop_back();
        const AnsiString local = WideToAnsi(node->GetLocal());
        if (local.find_first_of("#?") != 0 && !local.empty()) return local;
        for (std::int32_t i = node->GetChildCount(); i-- > 0;)
            if (ComPtr<IkvCntNode> child = node->GetChild(i)) pending.push_back(std::move(child));
    }
    return {};
}

// The link as a Location header carries it: control bytes (a damaged help file's topic
// path may hold them) percent-encoded, every other byte as it is.
std::string LocationOf(const AnsiString& link) {
    static const char digits[] = "0123456789ABCDEF";
    std::string location;
    location.reserve(link.size());
    for (unsigned char c : link) {
        if (c < 0x20 || c == 0x7F) {
            location += '%';
            location += digits[c >> 4];
            location += digits[c & 15];
        } else {
            location += static_cast<char>(c);
        }
    }
    return location;
}

}  // namespace

TkvShellTopicPage::TkvShellTopicPage(web::TWebModuleList& Owner, const web::TWebPageInfo& Info)
    : web::TWebPageModule(Owner, Info) {
    InitContentPage(*this, [this](web::TWebPageModule& sender, const std::string& pageName) {
        WebPageModuleAfterDispatchPage(sender, pageName);
    });
}

void TkvShellTopicPage::WebPageModuleAfterDispatchPage(web::TWebPageModule&, const std::string&) {
    TkvShellDataContainer& container = RequestContainer();
    web::TWebResponse& response = Response();
    const TkvRequestHelpFile help = container.RequestHelpFile();
    const std::string path = container.Dispatcher->GetTopicPath(Request());
    if (!help.Parser) {
        SendNotFound(response);
        return;
    }
    ComPtr<IkvLinkSyntaxProvider> links;
    container.FormatManager->GetLinkSyntaxProvider(links);
    if (!links) throw Exception("The help-format manager has no link-syntax provider");
    const WideString fileKey = AnsiToWide(help.SiteName);
    AnsiString url;
    if (path.empty()) {
        // A help file without a default topic opens its first contents topic: a link
        // with an empty path would lead back here.
        AnsiString topicPath = help.Parser->GetDefaultTopicPath();
        if (topicPath.empty()) topicPath = FirstContentsTopic(*help.Parser);
        if (topicPath.empty()) {
            SendNotFound(response);
            return;
        }
        links->BuildTopicLink(fileKey, -1, kMainWindow, false, topicPath, url);
        response.SendRedirect(LocationOf(url));
        return;
    }
    const std::int32_t lfn = StrToIntDef(Request().QueryFields().Values("lfn"), -1);
    links->BuildTopicLink(fileKey, lfn, kMainWindow, false, path, url);
    ComPtr<IkvTopic> topic = help.Parser->GetTopic(url);
    if (!topic) {
        SendNotFound(response);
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
