// The user list of the page framework over a users table: checks a login (user name
// with password, or with the login token of a remembered login), keeps the user's name
// and rights in the session ("Username", "UserAccessRights", written only after a
// successful check, never a password), and answers the access-rights checks of pages.
//
// Password guesses are throttled through the sessions service's TLoginThrottle: a user
// name with too many failures is refused at once, without a check; from an address
// with too many, a correct password of a user name that is not throttled still logs
// in, and any other attempt is refused with the throttle's message. An unknown user
// name, or a stored value that is no digest, costs the time of a password check too.
// A login token logs in for LoginTokenLifetime after its issue time, until the user's
// next logout (EndLoginTokens) or password change.
//
// A user is found by an exact, case-sensitive match of the whole name. A rights text is
// a list of words separated by blanks, commas or semicolons (a quoted run is one word);
// a user holds the rights a page asks for when any word of them is among the user's,
// without regard to case. Stored passwords and tokens: rkStoredPassword.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Data/kvTable.h"
#include "Web/kvWebUserList.h"
#include "rkProcessPasswordIntf.h"
#include "rkStoredPassword.h"

namespace kv {

inline constexpr const char* SMissingUserName = "Missing user name";
inline constexpr const char* SMissingPassword = "Missing password";
inline constexpr const char* SUnknownUserName = "Unknown user name";
inline constexpr const char* SInvalidPassword = "Invalid password";
inline constexpr const char* STooManyFailedLogins = "Too many failed logins. Please try again in %d seconds.";

class TrkCustomDBUserList : public web::IWebUserList {
public:
    using TCheckAccessRightsEvent = std::function<void(const std::string& userId, const std::string& rights, bool& hasRight)>;
    using TCheckAccessRightsHandledEvent =
        std::function<void(const std::string& userId, const std::string& rights, bool& hasRight, bool& handled)>;
    using TValidateUserEvent = std::function<void(const web::TWebFields& strings, std::string& userId)>;
    using TValidateUserHandledEvent =
        std::function<void(const web::TWebFields& strings, std::string& userId, bool& handled)>;

    // The users table (not owned); opened at the first lookup when it is not open.
    TTable* Datasource() const noexcept { return table_; }
    void SetDatasource(TTable* table);
    // The names of the string fields of the user name, the stored password and the
    // rights. With a table set, the field is looked up: EDatabaseError when it is
    // missing, ErkWebSnapComponentException when it holds no string data (the field
    // used so far stays).
    const std::string& UsernameDataField() const noexcept { return username_.Name; }
    const std::string& PasswordDataField() const noexcept { return password_.Name; }
    const std::string& AccessRightsDataField() const noexcept { return rights_.Name; }
    void SetUsernameDataField(const std::string& name) { SetField(username_, name); }
    void SetPasswordDataField(const std::string& name) { SetField(password_, name); }
    void SetAccessRightsDataField(const std::string& name) { SetField(rights_, name); }

    TCheckAccessRightsEvent OnAfterCheckAccessRights;
    TValidateUserEvent OnAfterValidateUser;
    TCheckAccessRightsHandledEvent OnBeforeCheckAccessRights;
    TValidateUserHandledEvent OnBeforeValidateUser;
    IProcessPassword* PasswordProcessor = nullptr;

    // The key of the login tokens; none: the one of the data folder.
    TLoginTokenKey* TokenKey = nullptr;
    // The key in use: TokenKey, else the one of the data folder.
    TLoginTokenKey& LoginKey() const;
    // The iterations of the passwords MakeStoredPassword makes.
    unsigned PasswordIterations = DefaultPasswordIterations;

    // The login values "UserName" and "Password", or "UserName" and "Token"; answers the
    // user id, or raises EValidateUserException.
    std::string ValidateUser(const web::TWebFields& values) override;
    bool CheckAccessRights(const std::string& userId, const std::string& rights) override;
    // False for a user the table does not hold.
    bool PasswordMatches(const std::string& userName, const std::string& password);
    std::string MakeStoredPassword(const std::string& password) const;
    // Empty for a user the table does not hold or who has no stored password. Issued
    // now (the sessions service's time of day), or at that time.
    std::string MakeLoginToken(const std::string& userName);
    std::string MakeLoginToken(const std::string& userName, std::int64_t issuedMs);
    // Ends the user's login tokens issued until now (a logout).
    void EndLoginTokens(const std::string& userName);
    std::string SessionUserName() const;
    std::string SessionAccessRights() const;

protected:
    static bool HasAnyRight(std::string_view required, std::string_view held);

private:
    struct TFieldLink {
        std::string Name;
        TField* Field = nullptr;
    };
    void SetField(TFieldLink& link, const std::string& name);
    TField& FieldOf(TFieldLink& link);
    // Moves the table to the user's row; false when there is none.
    bool Locate(const std::string& userName);
    // Whether the token is one of the user's that still logs in.
    bool LoginTokenMatches(const std::string& userName, const std::string& storedPassword, const std::string& token);

    TTable* table_ = nullptr;
    TFieldLink username_, password_, rights_;
};

class TrkDBUserList : public TrkCustomDBUserList {};

}  // namespace kv
