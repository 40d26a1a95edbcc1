// What kvShell's pages share: the contents, index, search and topic pages are each a page
// module with one page producer whose after-dispatch event writes the page; every page
// reaches the format manager and the dispatcher through the data container of its
// module set, and answers what it cannot find with an empty 404.
#pragma once

#include <functional>
#include <string>

#include "Web/kvWebModules.h"

namespace kv {

class TkvShellDataContainer;

// Gives Page its page producer (script engine "JScript") and Handler as its
// after-dispatch event.
void InitContentPage(web::TWebPageModule& Page,
                     std::function<void(web::TWebPageModule& Sender, const std::string& PageName)> Handler);

// The data container of the module set that serves the calling thread's request;
// raises Exception outside a request.
TkvShellDataContainer& RequestContainer();

// Answers the request with 404 and an empty body.
void SendNotFound(web::TWebResponse& Response);

}  // namespace kv
