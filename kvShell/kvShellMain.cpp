#include "kvShellMain.h"

#include <sstream>

#include <unicode/utf16.h>

#include "Sys/kvSysUtils.h"
#include "Text/kvText.h"
#include "Web/kvPageProducer.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebRequestHandler.h"
#include "Web/kvWebResponse.h"
#include "kvCommon.h"
#include "kvConfigManager.h"
#include "kvFormatUtils.h"
#include "kvProductCommon.h"
#include "kvResAPI.h"
#include "kvShellConsts.h"
#include "kvShellContentPage.h"
#include "kvShellDataModule.h"

namespace kv {

namespace {

// UTF-8 text for the about page, whose template is in the ANSI code page: escaped, and
// every character beyond ASCII as a numeric character reference, which reads the same
// in any code page.
std::string AsciiHtml(std::string_view utf8) {
    const std::u16string wide = Utf8ToWide(utf8);
    std::string html;
    for (std::size_t i = 0; i < wide.size();) {
        UChar32 c;
        U16_NEXT(wide.data(), i, wide.size(), c);
        if (c < 0x80) html += HtmlEscape(std::string(1, static_cast<char>(c)));
        else html += Format("&#x%X;", static_cast<unsigned>(c));
    }
    return html;
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(what, from)) != std::string::npos; from = at + what.size())
        out.append(text, from, at - from).append(with);
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

}  // namespace

TkvMainPage::TkvMainPage(web::TWebModuleList& Owner, const web::TWebPageInfo& Info) : web::TWebPageModule(Owner, Info) {
    PageProducer = std::make_unique<web::TPageProducer>(*this);
    PageProducer->ScriptEngine = "JScript";
    OnBeforeDispatchPage = [this](web::TWebPageModule& sender, const std::string& pageName, bool& handled) {
        WebPageModuleBeforeDispatchPage(sender, pageName, handled);
    };
}

void TkvMainPage::WebPageModuleBeforeDispatchPage(web::TWebPageModule&, const std::string&, bool& Handled) {
    Handled = true;
    TkvPageDispatcher& dispatcher = *RequestContainer().Dispatcher;
    const std::string segment = dispatcher.GetSiteSegment(Request());
    std::string site, locale;
    TkvPageDispatcher::SplitSiteSegment(segment, site, locale);
    if (!site.empty()) {
        SendThemeFile(segment, site, locale);
        return;
    }
    if (AsciiSameText(Request().Query(), "about")) {
        SendAboutPage();
        return;
    }
    WideString defaultName;
    ConfigManager()->GetDefaultNodeName(defaultName);
    Response().SendRedirect(Request().ScriptName() + "/" + WideToAnsi(defaultName) + "/");
}

bool TkvMainPage::IsThemeFileNameAllowed(const std::string& FileName) {
    std::string name = FileName;
    for (char& c : name)
        if (c == '/') c = '\\';
    if (!name.empty() && name.front() == '\\') return false;
    if (name.find(':') != std::string::npos || name.find('\0') != std::string::npos) return false;
    for (std::size_t start = 0;;) {
        std::size_t end = name.find('\\', start);
        if (name.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

void TkvMainPage::SendThemeFile(const std::string& Segment, const std::string& Site, const std::string& Locale) {
    const WideString site = AnsiToWide(Site);
    WideString helpFile;
    ConfigManager()->GetNodeHelpFile(site, Locale, helpFile);
    if (helpFile.empty()) {
        SendNotFound(Response());
        return;
    }
    // The path after "/", the segment and "/".
    const std::string& path = Request().PathInfo();
    const std::size_t start = Segment.size() + 2;
    std::string file = start < path.size() ? path.substr(start) : std::string();
    if (std::size_t query = file.find('?'); query != std::string::npos) file.erase(query);
    if (file.empty()) file = "index.html";
    if (!IsThemeFileNameAllowed(file)) {
        SendNotFound(Response());
        return;
    }
    Response().ContentType = TMimeTypes::GetMimeType(AnsiToWide(file));
    std::unique_ptr<std::istream> stream;
    try {
        stream = ConfigManager()->OpenThemedFile(site, Locale, file);
    } catch (const std::exception&) {
        SendNotFound(Response());
        return;
    }
    Response().SetContentStream(std::move(stream));
}

void TkvMainPage::VersionText(std::string& Text) { Text = Format("%d.%d Beta", kvVersionMajor, kvVersionMinor); }

void TkvMainPage::SiteRows(std::string& Rows) {
    Rows.clear();
    TkvShellDataContainer& container = RequestContainer();
    ComPtr<IkvConfigManager> config = ConfigManager();
    std::unique_ptr<TStringList> names = config->GetNodeNames();
    for (int n = 0; n < names->Count(); ++n) {
        const std::string& name = (*names)[n];
        std::unique_ptr<TStringList> locales = config->GetNodeLocales(name);
        for (int l = 0; l < locales->Count(); ++l) {
            const std::string& locale = (*locales)[l];
            const std::string path = TkvCommonHelpers::NodePath(name, locale);
            WideString fileName;
            config->GetNodeHelpFile(AnsiToWide(name), locale, fileName);
            ComPtr<IkvFormatParser> parser;
            if (!fileName.empty()) parser = container.OpenHelpFile(AnsiToWide(path), fileName);
            // A site whose help file does not open is listed by its path.
            std::string title = parser ? WideToAnsi(parser->GetTitle()) : std::string();
            if (title.empty()) title = path.substr(0, path.size() - 1);
            const std::string href = web::HtmlEscape(path);
            Rows += Format("<tr><td class=\"td-linkbox\" style=\"text-align: left\"><a href=\"%s\">%s</a><br>Language: "
                           "%s</td></tr>",
                           href.c_str(), web::HtmlEscape(title).c_str(),
                           AsciiHtml(TkvHelpers::LocaleNameOfCode(locale)).c_str());
        }
    }
    if (Rows.empty())
        Rows = "<tr><td class=\"td-linkbox\" style=\"text-align: left\">No help sites registered.</td></tr>";
}

void TkvMainPage::SendAboutPage() {
    std::unique_ptr<std::stringstream> stream = ResourceToStream("kvAbout_html");
    TStringList lines;
    lines.SetText(stream->str());
    std::string text = lines.Text();
    std::string version, rows;
    VersionText(version);
    ReplaceAll(text, kvAboutVersionPlaceholder, version);
    SiteRows(rows);
    ReplaceAll(text, kvAboutSitesPlaceholder, rows);
    lines.SetText(text);
    Response().SetContentStream(std::make_unique<std::istringstream>(lines.Text()));
}

void kvShellMainStartUp() {
    web::WebRequestHandler().AddWebModuleFactory(
        web::WebAppPageModuleFactory<TkvMainPage>({kvPageResources, std::string(), true}));
}

}  // namespace kv
