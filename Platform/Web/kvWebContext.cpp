#include "Web/kvWebContext.h"

namespace kv::web {

namespace {
thread_local TWebContext* currentContext = nullptr;
}

TWebContext* WebContext() {
    return currentContext;
}

TWebContextScope::TWebContextScope(TWebContext& context) : previous_(currentContext) {
    currentContext = &context;
}

TWebContextScope::~TWebContextScope() {
    currentContext = previous_;
}

}  // namespace kv::web
