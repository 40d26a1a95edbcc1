#include "kvAdminModules.h"

#include "kvAdminData.h"
#include "kvAdminLogin.h"
#include "kvAdminMain.h"
#include "kvAdminManageUsers.h"
#include "kvAdminRegister.h"
#include "kvAdminResourceModule.h"

namespace kv {

void RegisterAdminModules(web::TWebRequestHandler& handler) {
    kvAdminDataStartUp(handler);
    kvAdminMainStartUp(handler);
    kvAdminLoginStartUp(handler);
    kvAdminManageUsersStartUp(handler);
    kvAdminRegisterStartUp(handler);
    kvAdminResourceModuleStartUp(handler);
}

}  // namespace kv
