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

class TkvAdminUserTable {
public:
    TkvAdminUserTable();

    // Makes an enabled administrator with the stored password, or with Reset gives the
    // existing user that password and the enabled administrator's rights. Answers what
    // was done ("Created ...", "Reset ...").
    std::string SetAdministrator(const std::string& name, const std::string& storedPassword, bool reset);

private:
    TkvXMLTransformProvider provider_;
    TTable table_;
    std::unique_ptr<TkvDataSetAccess> access_;
};

}  // namespace kv
