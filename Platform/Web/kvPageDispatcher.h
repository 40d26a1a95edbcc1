// The page dispatcher: names the page that a request asks for.
#pragma once

#include <string>

namespace kv::web {

class TWebRequest;

class TPageDispatcher {
public:
    virtual ~TPageDispatcher();

    // The name of the page the request asks for; empty for the application's default
    // page. The platform's lookup answers the dispatch path.
    virtual std::string GetPageName(TWebRequest& request);

    // The request's path after the script name, cut before its first "?", less one
    // trailing "/" and then one leading "/": "/help_en-US/__kvTOC/" gives
    // "help_en-US/__kvTOC".
    static std::string DispatchPath(const TWebRequest& request);
};

}  // namespace kv::web
