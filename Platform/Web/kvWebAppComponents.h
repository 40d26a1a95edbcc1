// The application services of a module set: page dispatcher, locate-file service and
// the exception event.
#pragma once

#include <exception>
#include <functional>

namespace kv::web {

class TPageDispatcher;
class TLocateFileService;

class TWebAppComponents {
public:
    // Both are components of the module that holds this object and are not owned here.
    // Without a dispatcher the platform's own page-name lookup is used.
    TPageDispatcher* PageDispatcher = nullptr;
    TLocateFileService* LocateFileService = nullptr;

    // An exception that escaped the dispatch of a request. A handler that answers the
    // request itself sets Handled; otherwise the platform answers with status 500.
    using TExceptionEvent = std::function<void(TWebAppComponents& sender, const std::exception& e, bool& handled)>;
    TExceptionEvent OnException;
};

}  // namespace kv::web
