// The page "EditHelp" (template kvAdminNodeEditor.html): the properties of one help
// site (name, locale, default-locale flag, theme, primary file) with its preview link,
// files, size and format, edited through SitesPageModule.NodesAdapter in mode Edit (or
// Insert for a new site). "OK" applies and shows the sites page; "Upload Help Files"
// applies and goes on to the upload page. The default-locale flag travels in the
// hidden input "isDefault", which a script keeps equal to the check box, since a
// cleared check box posts nothing.
#pragma once

#include <string>

#include "Web/kvWebAdapters.h"
#include "Web/kvWebModules.h"
#include "Web/kvWebRequestHandler.h"

namespace kv {

inline constexpr const char* SNewSiteGuidance =
    "<li>Enter the name, locale and specify visual properties of the new site.</li><li>Then upload the help file(s) "
    "to be displayed on the site.</li>";

class THelpEditor : public web::TWebPageModule {
public:
    THelpEditor(web::TWebModuleList& owner, const web::TWebPageInfo& info);

    web::TAdapter MessageAdapter;
    web::TAdapterField Messages;
    // "True" when the site's folder holds a primary help file: the primary-file select
    // and the preview link are shown only then.
    web::TAdapterField ShowFileFields;
    std::string MessageText;

private:
    void AdapterPageProducer1BeforeGetContent();
    bool hasPrimaryFile_ = false;
};

void kvAdminNodeEditorStartUp(web::TWebRequestHandler& handler);

}  // namespace kv
