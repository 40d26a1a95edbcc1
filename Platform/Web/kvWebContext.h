// The web context of the calling thread: the module set, request and response of the
// request it serves now.
#pragma once

#include <cstdint>
#include <string>

namespace kv::web {

class TWebModuleList;
class TWebRequest;
class TWebResponse;
class TWebSessionContext;

struct TWebContext {
    TWebContext(TWebModuleList* modules = nullptr, TWebRequest* request = nullptr, TWebResponse* response = nullptr)
        : Modules(modules), Request(request), Response(response) {}

    TWebModuleList* Modules = nullptr;
    TWebRequest* Request = nullptr;
    TWebResponse* Response = nullptr;
    TWebSessionContext* Session = nullptr;  // the request's session; none without a sessions service
    std::uint64_t Serial = 0;  // tells the requests apart (values lists are prepared once in each)
    std::string PageName;      // the page the request names (the page of action links and forms)
};

// The calling thread's context; none outside a request.
TWebContext* WebContext();

// Makes a context the calling thread's for its lifetime, then restores the one before.
class TWebContextScope {
public:
    explicit TWebContextScope(TWebContext& context);
    ~TWebContextScope();
    TWebContextScope(const TWebContextScope&) = delete;
    TWebContextScope& operator=(const TWebContextScope&) = delete;

private:
    TWebContext* previous_;
};

// The first module of class T in the calling thread's module set; none outside a
// request or when the set has no such module.
template <class T>
T* FindModuleClass();

}  // namespace kv::web

#include "Web/kvWebModules.h"

template <class T>
T* kv::web::FindModuleClass() {
    TWebContext* context = WebContext();
    return context && context->Modules ? context->Modules->FindModuleClass<T>() : nullptr;
}
