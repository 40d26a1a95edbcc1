#include "kvShellContents.h"

#include "Sys/kvSysUtils.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebRequestHandler.h"
#include "kvShellConsts.h"
#include "kvShellContentPage.h"
#include "kvShellDataModule.h"
#include "kvShellHtml.h"

namespace kv {

TkvShellContentsPage::TkvShellContentsPage(web::TWebModuleList& Owner, const web::TWebPageInfo& Info)
    : web::TWebPageModule(Owner, Info) {
    InitContentPage(*this, [this](web::TWebPageModule& sender, const std::string& pageName) {
        WebPageModuleAfterDispatchPage(sender, pageName);
    });
}

void TkvShellContentsPage::WebPageModuleAfterDispatchPage(web::TWebPageModule&, const std::string&) {
    WideString body;
    BuildContentsBody(body);
    WriteFramedPage(Response(), body);
}

void TkvShellContentsPage::BuildContentsBody(WideString& Body) {
    Body.clear();
    const TkvRequestHelpFile help = RequestContainer().RequestHelpFile();
    if (!help.Parser) return;
    ComPtr<IHelpTopicTree> tree;
    if (!help.Parser->GetContents(tree) || !tree) {
        Body = u"Contents not available.";
        return;
    }
    const std::int32_t id = StrToIntDef(Request().QueryFields().Values("cntTreeID"), 0);
    ComPtr<IkvCntNode> node;
    if (tree->GetNode(id, node) && node)
        RenderContentsNode(*help.Parser, *node, Body);
    else
        RenderContentsNode(*help.Parser, *tree, Body);
}

void TkvShellContentsPage::RenderContentsNode(IkvFormatParser& Parser, IkvCntNode& Node, WideString& Body) {
    TkvShellDataContainer& container = RequestContainer();
    ComPtr<IkvLinkSyntaxProvider> links;
    container.FormatManager->GetLinkSyntaxProvider(links);
    if (!links) throw Exception("The help-format manager has no link-syntax provider");
    // The key that the file was opened under: the site's stored name.
    const WideString site = Parser.GetKey();

    const ComPtr<IkvCntNode> parent = Node.GetParent();
    Body = u"<table><tr><td><a href=\"__kvTOC?cntTreeID=";
    AppendDecimal(Body, parent ? parent->GetID() : 0);
    Body += u"\">Up Level</a></td></tr></table><table>";

    const std::int32_t count = Node.GetChildCount();
    for (std::int32_t i = 0; i < count; ++i) {
        const ComPtr<IkvCntNode> child = Node.GetChild(i);
        if (!child) continue;
        Body += u"<tr>";
        if (child->GetChildCount() > 0) {
            Body += u"<td><a href=\"__kvTOC?cntTreeID=";
            AppendDecimal(Body, child->GetID());
            Body += u"\"><div class=\"contents-node-image\"></div></a></td>";
        } else {
            Body += u"<td><div class=\"contents-item-image\"></div></td>";
        }
        const WideString local = child->GetLocal();
        if (!local.empty()) {
            const std::int32_t lfn = Parser.GetLinkedFileIndex(child->GetHelpFile());
            AnsiString url;
            links->BuildLink(TkvLinkKind::lkTopic, site, lfn, WideToAnsi(child->GetWindowName()), WideToAnsi(local),
                             false, url);
            Body += u"<td><a href=\"";
            AppendLinkAttribute(Body, AnsiToWide(url));
            Body += u"\" target=\"help-topic\">";
            AppendHelpText(Body, child->GetTitle());
            Body += u"</a></td>";
        } else {
            Body += u"<td>";
            AppendHelpText(Body, child->GetTitle());
            Body += u"</td>";
        }
        Body += u"</tr>";
    }
    Body += u"</table>";
}

void kvShellContentsStartUp() {
    web::WebRequestHandler().AddWebModuleFactory(web::WebPageModuleFactory<TkvShellContentsPage>(
        {kvPageContents, "kvShellContents.html", true}, web::TWebModuleCreation::crOnDemand,
        web::TWebModuleCaching::caCache));
}

}  // namespace kv
