// The user list the page framework asks about users: whether a login is valid, and
// whether a user holds the rights a page or an action needs. An application hands its
// implementation to TWebAppComponents::UserList.
#pragma once

#include <string>

#include "Sys/kvSysUtils.h"
#include "Web/kvWebFields.h"

namespace kv::web {

// A login the user list refuses ("Unknown user name", "Invalid password").
KV_DECLARE_EXCEPTION(EValidateUserException, Exception);

class IWebUserList {
public:
    virtual ~IWebUserList() = default;
    // The id of the user the login values name ("UserName", "Password" and any further
    // fields of the login form); raises EValidateUserException when they are not valid.
    virtual std::string ValidateUser(const TWebFields& values) = 0;
    // True when the user holds the rights (a text of the application's own form).
    virtual bool CheckAccessRights(const std::string& userId, const std::string& rights) = 0;
};

}  // namespace kv::web
