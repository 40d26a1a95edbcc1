// The web context of the calling thread: the module set, request and response of the
// request it serves now.
#pragma once

namespace kv::web {

class TWebModuleList;
class TWebRequest;
class TWebResponse;

struct TWebContext {
    TWebModuleList* Modules = nullptr;
    TWebRequest* Request = nullptr;
    TWebResponse* Response = nullptr;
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
