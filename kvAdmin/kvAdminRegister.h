// The page "Register" (template kvAdminRegister.html): a registration form that would
// add a user without rights. The application never shows it and refuses its actions,
// so no account is made through it.
#pragma once

#include "Web/kvScriptPageProducer.h"
#include "Web/kvWebModules.h"
#include "Web/kvWebRequestHandler.h"
#include "rkNewUserAdapter.h"

namespace kv {

class TAddUserPageModule : public web::TWebPageModule {
public:
    TAddUserPageModule(web::TWebModuleList& owner, const web::TWebPageInfo& info);

    TrkNewUserAdapter NewUserAdapter;
    web::TValuesList trvlsAccessRights;
    web::TAdapterFieldGroup* AdapterFieldGroup1 = nullptr;

private:
    void NewUserAdapterNewUserIsValid(const std::string& userName, const std::string& password,
                                      const std::string& email);
};

void kvAdminRegisterStartUp(web::TWebRequestHandler& handler);

}  // namespace kv
