// The users table as the administrator command changes it: kvUsers.xml of the data
// folder through its transformation documents, changed under the file's write lock
// after it was read again.
#pragma once

#include <memory>
#include <string>

#include "Data/kvTable.h"
#include "kvDataSetAccess.h"
#include "kvXmlxform.h"

namespace kv {

inline constexpr const char* SPasswordEmpty = "The password is empty.";
inline constexpr const char* SUserExistsUseReset = "The user \"%s\" exists already; give --reset to set its password.";
inline constexpr const char* SUserNotFoundToReset = "The user \"%s\" does not exist; leave out --reset to make it.";
inline constexpr const char* SUserNameNotPlain =
    "A user name cannot be empty, begin or end with a blank, or hold a control character.";

// A user name that every page shows as it is: not empty, no blank at either end, no
// control character (C0, DEL, or C1 written in UTF-8).
bool IsPlainUserName(const std::string& name);

class TkvAdminUserTable {
public:
    TkvAdminUserTable();

    // Makes an enabled administrator with the stored password, or with Reset gives the
    // existing user that password and the enabled administrator's rights. Answers what
    // was done ("Created ...", "Reset ..."). A new user's name must be plain.
    std::string SetAdministrator(const std::string& name, const std::string& storedPassword, bool reset);

private:
    TkvXMLTransformProvider provider_;
    TTable table_;
    std::unique_ptr<TkvDataSetAccess> access_;
};

}  // namespace kv
