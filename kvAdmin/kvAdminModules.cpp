#include "kvAdminModules.h"

#include "kvAdminData.h"
#include "kvAdminLogin.h"
#include "kvAdminMain.h"
#include "kvAdminManageUsers.h"
#include "kvAdminNodeEditor.h"
#include "kvAdminNodeTable.h"
#include "kvAdminNodeUpload.h"
#include "kvAdminRegister.h"
#include "kvAdminResourceModule.h"
#include "kvAdminSkinEditor.h"
#include "kvAdminSkinUpload.h"
#include "kvMultipartContentParser.h"
#include "kvProductCommon.h"

namespace kv {

void RegisterAdminModules(web::TWebRequestHandler& handler) {
    kvAdminDataStartUp(handler);
    kvAdminMainStartUp(handler);
    kvAdminLoginStartUp(handler);
    kvAdminManageUsersStartUp(handler);
    kvAdminRegisterStartUp(handler);
    kvAdminResourceModuleStartUp(handler);
    kvAdminNodeTableStartUp(handler);
    kvAdminNodeEditorStartUp(handler);
    kvAdminNodeUploadStartUp(handler);
    kvAdminSkinEditorStartUp(handler);
    kvAdminSkinUploadStartUp(handler);
    // Uploads larger than a small body are spooled beside the data.
    kvMultipartContentParserStartUp([] { return TkvCommonHelpers::DataFolder() / ".upload"; });
}

}  // namespace kv
