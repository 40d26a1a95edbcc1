// The end user of a session, and the login form.
//
// TEndUserSessionAdapter keeps the logged-in user's id in the session: Login gives the
// session a new id and token, Logout terminates it; UnassignUser forgets the user
// without the logout event. TLoginFormAdapter checks the posted UserName and Password
// (and any further fields) through the application's user list, logs the user in and
// answers the success page, or the refusal in its errors.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Web/kvWebAdapters.h"

namespace kv::web {

class TEndUserSessionAdapter : public TAdapter {
public:
    TEndUserSessionAdapter(TWebModule& owner, std::string name = "EndUserSessionAdapter");

    std::string LoginPage = "Login";  // produced in place of a page that needs a login
    std::function<void(TEndUserSessionAdapter& sender, const std::string& userId)> OnLogin;
    std::function<void(TEndUserSessionAdapter& sender, const std::string& userId)> OnLogout;
    std::function<void(TEndUserSessionAdapter& sender, std::string& displayName)> OnGetDisplayName;

    std::string UserId() const;  // empty: nobody is logged in
    bool LoggedIn() const { return !UserId().empty(); }
    std::string DisplayName();
    void Login(const std::string& userId);
    void Logout();
    void UnassignUser();
    std::string LogoutHREF() { return ActionLogout.AsHREF(); }

    class TLogoutAction : public TAdapterAction {
    public:
        explicit TLogoutAction(TEndUserSessionAdapter& adapter) : TAdapterAction(adapter, "ActionLogout") {}
        void ExecuteActionRequest(TActionRequest& request) override;
    };
    TAdapterField DisplayNameField;
    TLogoutAction ActionLogout;
};

class TLoginFormAdapter : public TAdapter {
public:
    TLoginFormAdapter(TWebModule& owner, std::string name = "LoginFormAdapter");

    // The page shown after a login; empty: the page the request names.
    std::string SuccessPage;
    std::function<void(TLoginFormAdapter& sender, const std::string& userId)> OnLogin;

    // The user-name field; a module may put one of its own in its place.
    TAdapterField& UserNameField() { return *userName_; }
    void SetUserNameField(std::unique_ptr<TAdapterField> field);
    TAdapterField PasswordField;

    class TLoginAction : public TAdapterAction {
    public:
        explicit TLoginAction(TLoginFormAdapter& adapter) : TAdapterAction(adapter, "ActionLogin") {}
        void ExecuteActionRequest(TActionRequest& request) override;
    };
    TLoginAction ActionLogin;

private:
    std::unique_ptr<TAdapterField> userName_;
};

}  // namespace kv::web
