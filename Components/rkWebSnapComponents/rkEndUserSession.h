// The end-user session adapter of the components: OnLogin is told the user's id once
// the session records it, OnLogout the id of the user leaving, before the session ends.
// Both events and LoginPage are those of the framework's adapter, which fires them in
// that order.
#pragma once

#include "Web/kvWebEndUser.h"

namespace kv {

class TrkEndUserSessionAdapter : public web::TEndUserSessionAdapter {
public:
    explicit TrkEndUserSessionAdapter(web::TWebModule& owner, std::string name = "EndUserSessionAdapter")
        : web::TEndUserSessionAdapter(owner, std::move(name)) {}
};

}  // namespace kv
