// The topic page of kvShell: answers a topic of the site's help file with the topic's
// own bytes and MIME type (a page, a picture, a style sheet, any file the help file
// holds), redirects a request without a topic path to the help file's default topic,
// and answers 404 with an empty body for a topic that the help file lacks.
#pragma once

#include <string>

#include "Web/kvWebModules.h"

namespace kv {

class TkvShellTopicPage : public web::TWebPageModule {
public:
    TkvShellTopicPage(web::TWebModuleList& Owner, const web::TWebPageInfo& Info);

    // Writes the whole response.
    void WebPageModuleAfterDispatchPage(web::TWebPageModule& Sender, const std::string& PageName);
};

// The unit's start-up: the page's registration.
void kvShellTopicStartUp();

}  // namespace kv
