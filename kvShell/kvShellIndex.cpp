#include "kvShellIndex.h"

#include <algorithm>
#include <limits>

#include "Sys/kvSysUtils.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebRequestHandler.h"
#include "kvConfigManager.h"
#include "kvShellConsts.h"
#include "kvShellContentPage.h"
#include "kvShellDataModule.h"
#include "kvShellHtml.h"

namespace kv {

namespace {

// A link to a topic, with a help-file text as its text.
void AppendTopicLink(WideString& Body, const AnsiString& URL, std::u16string_view Text) {
    Body += u"<a href=\"";
    AppendLinkAttribute(Body, AnsiToWide(URL));
    Body += u"\" target=\"help-topic\">";
    AppendHelpText(Body, Text);
    Body += u"</a>";
}

// An item of the list: a link to the entry's first topic, or the text alone.
void AppendItem(WideString& Body, IkvKeywordEntry& Entry, bool Linked, std::u16string_view Text) {
    Body += u"<li class=\"help-topic-link\">";
    if (Linked) {
        AnsiString url;
        Entry.GetTopicURL(0, url);
        AppendTopicLink(Body, url, Text);
        Body += u"\r\n";
    } else {
        AppendHelpText(Body, Text);
    }
    Body += u"</li>\r\n";
}

}  // namespace

TkvShellIndexPage::TkvShellIndexPage(web::TWebModuleList& Owner, const web::TWebPageInfo& Info)
    : web::TWebPageModule(Owner, Info) {
    InitContentPage(*this, [this](web::TWebPageModule& sender, const std::string& pageName) {
        WebPageModuleAfterDispatchPage(sender, pageName);
    });
}

void TkvShellIndexPage::WebPageModuleAfterDispatchPage(web::TWebPageModule&, const std::string&) {
    WideString body;
    BuildIndexBody(body);
    WriteFramedPage(Response(), body);
}

void TkvShellIndexPage::BuildIndexBody(WideString& Body) {
    Body.clear();
    TkvShellDataContainer& container = RequestContainer();
    const TkvRequestHelpFile help = container.RequestHelpFile();
    if (!help.Parser) return;
    const ComPtr<IkvKeywords> keywords = help.Parser->GetKeywords();
    if (!keywords) return;

    // Page numbers are worked out in 64 bits, so that no "pageidx" can overflow them.
    const std::int64_t size = std::max<std::int32_t>(ConfigManager()->GetIndexPageSize(), 1);
    std::int64_t page = std::int64_t{StrToIntDef(Request().QueryFields().Values("pageidx"), 1)} - 1;
    const std::int64_t count = std::max<std::int32_t>(keywords->GetCount(), 0);
    const std::int64_t pages = count / size + (size * (count / size) < count ? 1 : 0);
    if (page > pages - 1) page = pages - 1;  // the last page; a page below 0 stays and shows no keyword

    Body = u"<ul class=\"help-index-node\">";
    // The main part of the group whose list is open; groupOpen tells whether one is.
    AnsiString group;
    bool groupOpen = false;
    for (std::int64_t index = size * page; index < size * (page + 1); ++index) {
        if (index < 0 || index > std::numeric_limits<std::int32_t>::max()) break;
        const ComPtr<IkvKeywordEntry> entry = keywords->GetEntry(static_cast<std::int32_t>(index));
        if (!entry) break;
        AnsiString keyword;
        if (entry->GetKeyword(keyword) != kvStatusOk) continue;
        AnsiString main = keyword, sub;
        if (const std::size_t comma = keyword.find(','); comma != AnsiString::npos) {
            main = keyword.substr(0, comma);
            sub = keyword.substr(comma + 1);
        }
        std::int32_t topicCount = 0;
        entry->GetTopicCount(topicCount);

        if (groupOpen && main != group) {
            groupOpen = false;
            Body += u"</ul>\r\n";
        }
        if (!groupOpen) {
            AppendItem(Body, *entry, topicCount == 1 && sub.empty(), AnsiToWide(main));
            group = main;
            groupOpen = true;
            Body += u"<ul class=\"help-index-node\">";
        }
        if (!sub.empty()) AppendItem(Body, *entry, topicCount == 1, AnsiToWide(sub));
        RenderTopicSubList(*entry, Body);
    }
    if (groupOpen) Body += u"</ul>\r\n";
    Body += u"</ul>\r\n";

    Body += u"<br><table><tr>";
    for (std::int64_t n = 1; n <= pages; ++n) {
        if (n - 1 == page) {
            Body += u"<td>";
            AppendDecimal(Body, n);
            Body += u"</td>";
        } else {
            Body += u"<td><a href=\"?pageidx=";
            AppendDecimal(Body, n);
            Body += u"\">";
            AppendDecimal(Body, n);
            Body += u"</a></td>";
        }
    }
    Body += u"</tr></table>\r\n";
}

void TkvShellIndexPage::RenderTopicSubList(IkvKeywordEntry& Entry, WideString& Body) {
    std::int32_t count = 0;
    Entry.GetTopicCount(count);
    if (count <= 1) return;
    Body += u"<ul class=\"help-index-node\">";
    for (std::int32_t i = 0; i < count; ++i) {
        AnsiString title, url;
        Entry.GetTopicTitle(i, false, title);
        Entry.GetTopicURL(i, url);
        Body += u"<li class=\"help-topic-link\">";
        AppendTopicLink(Body, url, AnsiToWide(title));
        Body += u"</li>\r\n";
    }
    Body += u"</ul>";
}

void kvShellIndexStartUp() {
    web::WebRequestHandler().AddWebModuleFactory(web::WebPageModuleFactory<TkvShellIndexPage>(
        {kvPageIndex, "kvShellIndex.html", true}, web::TWebModuleCreation::crOnDemand,
        web::TWebModuleCaching::caCache));
}

}  // namespace kv
