// The contents page of kvShell: one level of the help file's table of contents, in the
// UTF-8 page frame. The query field "cntTreeID" names the node whose children are
// shown (the root when it names none); the page starts with a link one level up, then
// has one row per child: a marker that opens the child's own level when it has
// children, and its title, as a link to its topic (aimed at the frame "help-topic")
// when it names one.
#pragma once

#include <string>

#include "Text/kvText.h"
#include "Web/kvWebModules.h"
#include "kvFormatIntf.h"

namespace kv {

class TkvShellContentsPage : public web::TWebPageModule {
public:
    TkvShellContentsPage(web::TWebModuleList& Owner, const web::TWebPageInfo& Info);

    // Writes the framed page with the body of BuildContentsBody.
    void WebPageModuleAfterDispatchPage(web::TWebPageModule& Sender, const std::string& PageName);
    // Empty for a site without a help file; "Contents not available." for a help file
    // without contents.
    void BuildContentsBody(WideString& Body);
    // The up-level table and the table of Node's children.
    void RenderContentsNode(IkvFormatParser& Parser, IkvCntNode& Node, WideString& Body);
};

// The unit's start-up: the page's registration.
void kvShellContentsStartUp();

}  // namespace kv
