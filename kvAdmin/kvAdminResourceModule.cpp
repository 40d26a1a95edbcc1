#include "kvAdminResourceModule.h"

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

void TkvResourceModulePage::WebPageModuleBeforeDispatchPage(bool& handled) {
    const std::string& name = Request().Query();
    web::TWebResponse& response = Response();
    std::unique_ptr<std::stringstream> stream = ResourceToStream(name);
    response.ContentType = TMimeTypes::GetMimeType(Utf8ToWide(name));
    if (stream->rdbuf()->in_avail() <= 0) {
        response.StatusCode = 404;
        response.SetContent({});
    } else {
        // The items change only with the library: the browser may keep them a day.
        response.SetCustomHeader("Cache-Control", "public, max-age=86400");
        response.SetContentStream(std::move(stream));
    }
    handled = true;
}

void kvAdminResourceModuleStartUp(web::TWebRequestHandler& handler) {
    web::TWebPageInfo info("resources", {}, true);
    handler.AddWebModuleFactory(web::WebPageModuleFactory<TkvResourceModulePage>(info));
}

}  // namespace kv
