// The page "resources": answers "resources/?NAME" with the kvResources item NAME (the
// images, style sheet and scripts of the administration pages) and the MIME type of its
// extension. Names are looked up in the library's fixed index, so a query reaches no
// file on disk; a name the library lacks answers 404 with an empty body.
#pragma once

#include "Web/kvWebModules.h"
#include "Web/kvWebRequestHandler.h"

namespace kv {

class TkvResourceModulePage : public web::TWebPageModule {
public:
    TkvResourceModulePage(web::TWebModuleList& owner, const web::TWebPageInfo& info);

private:
    void WebPageModuleBeforeDispatchPage(bool& handled);
};

void kvAdminResourceModuleStartUp(web::TWebRequestHandler& handler);

}  // namespace kv
