// The page dispatcher: names the page that a request asks for.
#pragma once

#include <functional>
#include <string>

namespace kv::web {

class TWebRequest;

class TPageDispatcher {
public:
    virtual ~TPageDispatcher();

    // The name of the page the request asks for; empty for the application's default
    // page. The platform's lookup answers the first step of the dispatch path.
    virtual std::string GetPageName(TWebRequest& request);

    // Whether the page may be viewed at all; a handler that decides sets Handled.
    std::function<void(TPageDispatcher& sender, const std::string& pageName, bool& canView, bool& handled)>
        OnCanViewPage;
    // Whether the page needs a logged-in user; `required` comes in with the page's own
    // setting.
    std::function<void(TPageDispatcher& sender, const std::string& pageName, bool& required)> OnIsLoginRequired;
    bool CanViewPage(const std::string& pageName);
    bool IsLoginRequired(const std::string& pageName, bool required);

    // The request's path after the script name, cut before its first "?", less one
    // trailing "/" and then one leading "/": "/help_en-US/__kvTOC/" gives
    // "help_en-US/__kvTOC".
    static std::string DispatchPath(const TWebRequest& request);
};

}  // namespace kv::web
