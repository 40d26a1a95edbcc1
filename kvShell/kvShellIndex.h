// The index page of kvShell: the help file's keyword index, a page of
// GetIndexPageSize keywords at a time, in the UTF-8 page frame, with a pager below.
// The query field "pageidx" names the page, counted from 1 (a page beyond the last
// shows the last). Keywords that hold a comma are grouped under the text before it; a
// keyword with one topic links to it, one with several is followed by a list of links
// to each; every topic link aims at the frame "help-topic".
#pragma once

#include <string>

#include "Text/kvText.h"
#include "Web/kvWebModules.h"
#include "kvFormatIntf.h"

namespace kv {

class TkvShellIndexPage : public web::TWebPageModule {
public:
    TkvShellIndexPage(web::TWebModuleList& Owner, const web::TWebPageInfo& Info);

    // Writes the framed page with the body of BuildIndexBody.
    void WebPageModuleAfterDispatchPage(web::TWebPageModule& Sender, const std::string& PageName);
    // Empty for a site without a help file or a help file without a keyword index.
    void BuildIndexBody(WideString& Body);
    // The list of the entry's topics, when it has more than one.
    void RenderTopicSubList(IkvKeywordEntry& Entry, WideString& Body);
};

// The unit's start-up: the page's registration.
void kvShellIndexStartUp();

}  // namespace kv
