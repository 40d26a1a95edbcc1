// The page "ManageUsers" (administrators only; template kvAdminManageUsers.html): the
// users in a grid, 20 to a page, each row a form that changes the user's rights,
// password and enabled state or deletes the user, and a form that adds a user with
// chosen rights; a message says what was done, or warns that "root" still has the
// default password of older users files (the setting DefaultPassword, "zowi" when
// unset). A new user's name must be plain (no blank at either end, no control
// character); after an add the form is empty again. Every displayed value is escaped by
// the template.
#pragma once

#include <string>

#include "Web/kvScriptPageProducer.h"
#include "Web/kvWebModules.h"
#include "Web/kvWebRequestHandler.h"
#include "kvImageProducer.h"
#include "rkNewUserAdapter.h"

namespace kv {

class TTable;

inline constexpr const char* SUnknownUserToSet = "Unknown user to set password for.";
inline constexpr const char* SUserNotFoundToSet = "The user \"%s\" can not be found to be set the password!";
inline constexpr const char* SLastUser = "Cannot delete the last user.";
inline constexpr const char* SUserNotFoundToDelete = "The user \"%s\" can not be found to be deleted!";
inline constexpr const char* SUserAdded = "User \"%s\" successfully added.";
inline constexpr const char* SUserUpdated = "User \"%s\" successfully updated.";
inline constexpr const char* SUserDeleted = "User \"%s\" successfully deleted.";
inline constexpr const char* SRootDefaultPassword = "Warning: you are using the root account with the default password!";
inline constexpr const char* DefaultPasswordSetting = "DefaultPassword";
inline constexpr const char* DefaultPasswordValue = "zowi";

class TManageUsersPageModule : public web::TWebPageModule {
public:
    TManageUsersPageModule(web::TWebModuleList& owner, const web::TWebPageInfo& info);

    web::TValuesList trvlsAccessRights;
    TrkNewUserAdapter Adapter;
    web::TAdapterAction UpdateUser, DeleteUser;
    web::TAdapterField AccessRights, Messages, Enabled;
    web::TPagedAdapter UserListAdapter;
    web::TAdapterField LUserName, UserRights, UserEmail, UserCreated, UserModified, UserEnabled;
    TImageProducer DeleteImageProducer{"resources/?images/delete.gif"};
    TImageProducer ApplyImageProducer{"resources/?images/ok.gif"};

    std::string MessageText;
    int UserIndex = 0;
    // The default password of the built-in "root" of older users files.
    std::string DefaultPassword();

    void UpdateUserExecute(web::TActionRequest& request);
    void DeleteUserExecute(web::TActionRequest& request);
    bool FirstUser();
    bool NextUser();

private:
    TTable& Users() const;
    void WireGrid();
    std::string PageLinks();
};

void kvAdminManageUsersStartUp(web::TWebRequestHandler& handler);

}  // namespace kv
