#include "kvShellContentPage.h"

#include <memory>

#include "Sys/kvSysUtils.h"
#include "Web/kvPageProducer.h"
#include "Web/kvWebResponse.h"
#include "kvShellDataModule.h"

namespace kv {

void InitContentPage(web::TWebPageModule& Page,
                     std::function<void(web::TWebPageModule& Sender, const std::string& PageName)> Handler) {
    Page.PageProducer = std::make_unique<web::TPageProducer>(Page);
    Page.PageProducer->ScriptEngine = "JScript";
    Page.OnAfterDispatchPage = std::move(Handler);
}

TkvShellDataContainer& RequestContainer() {
    TkvShellDataContainer* container = CurrentDataContainer();
    if (!container) throw Exception("The module set has no data container");
    return *container;
}

void SendNotFound(web::TWebResponse& Response) {
    Response.StatusCode = 404;
    Response.SetContent(std::string());
    Response.SendResponse();
}

}  // namespace kv
