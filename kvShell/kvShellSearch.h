// The search page of kvShell: a full-text search over the whole help file of the
// site for the words of the query field "keywords", in the UTF-8 page frame. Every
// topic that holds all the words (kvCore splits the query and matches with regard to
// case) is listed as a link aimed at the frame "help-topic", in the order in which the
// help file's topics are walked; there is no limit and no paging. After each topic
// walked the request's thread pauses for a millisecond, so that a long search leaves
// the processor to the other requests.
#pragma once

#include <string>

#include "Text/kvText.h"
#include "Web/kvWebModules.h"

namespace kv {

class TkvShellSearchPage : public web::TWebPageModule {
public:
    TkvShellSearchPage(web::TWebModuleList& Owner, const web::TWebPageInfo& Info);

    // Writes the framed page with the body of BuildSearchBody.
    void WebPageModuleAfterDispatchPage(web::TWebPageModule& Sender, const std::string& PageName);
    // Empty for a site without a help file and for an empty query; a table of the hits
    // otherwise.
    void BuildSearchBody(WideString& Body);
};

// The unit's start-up: the page's registration.
void kvShellSearchStartUp();

}  // namespace kv
