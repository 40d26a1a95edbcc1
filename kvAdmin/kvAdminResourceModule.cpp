#include "kvAdminResourceModule.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "Text/kvText.h"
#include "Web/kvScriptPageProducer.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebResponse.h"
#include "kvFormatUtils.h"
#include "kvResAPI.h"

namespace kv {

TkvResourceModulePage::TkvResourceModulePage(web::TWebModuleList& owner, const web::TWebPageInfo& info)
    : web::TWebPageModule(owner, info) {
    auto producer = std::make_unique<web::TScriptPageProducer>(*this);
    producer->ScriptEngine = "JScript";
    PageProducer = std::move(producer);
    OnBeforeDispatchPage = [this](web::TWebPageModule&, const std::string&, bool& handled) {
        WebPageModuleBeforeDispatchPage(handled);
    };
}

namespace {

// The entity tag of an item's bytes: their 64-bit FNV-1a hash, quoted.
std::string EntityTag(std::string_view bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
    char text[24];
    std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(hash));
    return text;
}

// True when an If-None-Match list ("*" or entity tags, weak or strong, between commas)
// names the tag.
bool TagListed(std::string_view list, std::string_view tag) {
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item.substr(0, 2) == "W/") item.remove_prefix(2);
        if (item == "*" || item == tag) return true;
    }
    return false;
}

}  // namespace

void TkvResourceModulePage::WebPageModuleBeforeDispatchPage(bool& handled) {
    const std::string& name = Request().Query();
    web::TWebResponse& response = Response();
    std::unique_ptr<std::stringstream> stream = ResourceToStream(name);
    response.ContentType = TMimeTypes::GetMimeType(Utf8ToWide(name));
    if (stream->rdbuf()->in_avail() <= 0) {
        response.StatusCode = 404;
        response.SetContent({});
    } else {
        // The items change with the library, at addresses that stay the same: the browser
        // keeps them but asks each time whether its copy is still the item (a 304 answer
        // without the bytes when it is), so a new library's style sheet shows at once.
        const std::string tag = EntityTag(stream->view());
        response.SetCustomHeader("Cache-Control", "public, no-cache");
        response.SetCustomHeader("ETag", tag);
        if (TagListed(Request().GetFieldByName("If-None-Match"), tag)) {
            response.StatusCode = 304;
            response.SetContent({});
        } else {
            response.SetContentStream(std::move(stream));
        }
    }
    handled = true;
}

void kvAdminResourceModuleStartUp(web::TWebRequestHandler& handler) {
    web::TWebPageInfo info("resources", {}, true);
    handler.AddWebModuleFactory(web::WebPageModuleFactory<TkvResourceModulePage>(info));
}

}  // namespace kv
