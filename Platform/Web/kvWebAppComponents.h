// The application services of a module set: page dispatcher, locate-file service and
// the exception event.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "Web/kvWebContent.h"

namespace kv::web {

class TPageDispatcher;
class TLocateFileService;
class TSessionsService;
class IWebUserList;
class TAdapterDispatcher;
class TEndUserSessionAdapter;
class TApplicationAdapter;

class TWebAppComponents {
public:
    // Both are components of the module that holds this object and are not owned here.
    // Without a dispatcher the platform's own page-name lookup is used.
    TPageDispatcher* PageDispatcher = nullptr;
    TLocateFileService* LocateFileService = nullptr;
    // The services of an application with sessions, users and actions; none of them
    // for one without (its requests then carry no session and run no action).
    TSessionsService* SessionsService = nullptr;
    IWebUserList* UserList = nullptr;
    TAdapterDispatcher* AdapterDispatcher = nullptr;
    TEndUserSessionAdapter* EndUserAdapter = nullptr;
    TApplicationAdapter* ApplicationAdapter = nullptr;

    // The bounds of request bodies handed to the content parsers.
    TContentLimits ContentLimits;
    // True: every answer carries the security headers (see TWebResponse).
    bool SecurityHeaders = false;
    // The application's keyed digest (as text) of the tokens of forms that need no
    // session (TSessionFreeFormToken, for adapters with SessionFreeToken); none: those
    // forms carry the session's token as every other form.
    std::function<std::string(const std::string& data)> SignFormToken;

    // An exception that escaped the dispatch of a request. A handler that answers the
    // request itself sets Handled; otherwise the platform answers with status 500.
    // Run for each request once its session is known, before its actions and its page.
    std::function<void(TWebAppComponents& sender)> OnBeginDispatch;

    using TExceptionEvent = std::function<void(TWebAppComponents& sender, const std::exception& e, bool& handled)>;
    TExceptionEvent OnException;
};

}  // namespace kv::web
