// The adapter of a form that registers a new user: the fields UserName, EMail,
// Password and ConfirmPassword and the action Submit. Submit keeps the typed name and
// e-mail address in the session (the form shows them again), checks the four values
// (every check runs, each failure into the errors) and hands valid ones to
// OnNewUserIsValid. Passwords are never kept.
#pragma once

#include <functional>
#include <string>

#include "Web/kvAdapterDispatcher.h"
#include "Web/kvWebAdapters.h"

namespace kv {

class TrkCustomNewUserAdapter;

// A field of a new-user adapter; its value is the session value of its name.
class TrkAdapterNewUserField : public web::TAdapterField {
public:
    TrkAdapterNewUserField(TrkCustomNewUserAdapter& adapter, std::string name,
                           web::TAdapterFieldKind kind = web::TAdapterFieldKind::Text);
    const std::string& FieldName() const { return Name(); }
    std::string Value() override;
};

// Written as a password input, its value always empty.
class TrkAdapterNewUserPasswordField : public TrkAdapterNewUserField {
public:
    TrkAdapterNewUserPasswordField(TrkCustomNewUserAdapter& adapter, std::string name)
        : TrkAdapterNewUserField(adapter, std::move(name), web::TAdapterFieldKind::Password) {}
    std::string Value() override { return {}; }
};

class TrkAdapterUserNameField : public TrkAdapterNewUserField {
public:
    explicit TrkAdapterUserNameField(TrkCustomNewUserAdapter& adapter, std::string name = "UserName")
        : TrkAdapterNewUserField(adapter, std::move(name)) {}
};

class TrkAdapterUserEMailField : public TrkAdapterNewUserField {
public:
    explicit TrkAdapterUserEMailField(TrkCustomNewUserAdapter& adapter, std::string name = "EMail")
        : TrkAdapterNewUserField(adapter, std::move(name)) {}
};

class TrkAdapterPasswordField : public TrkAdapterNewUserPasswordField {
public:
    explicit TrkAdapterPasswordField(TrkCustomNewUserAdapter& adapter, std::string name = "Password")
        : TrkAdapterNewUserPasswordField(adapter, std::move(name)) {}
};

class TrkAdapterConfirmPasswordField : public TrkAdapterNewUserPasswordField {
public:
    explicit TrkAdapterConfirmPasswordField(TrkCustomNewUserAdapter& adapter, std::string name = "ConfirmPassword")
        : TrkAdapterNewUserPasswordField(adapter, std::move(name)) {}
};

class TrkCustomNewUserSubmitAdapterAction : public web::TAdapterAction {
public:
    TrkCustomNewUserSubmitAdapterAction(TrkCustomNewUserAdapter& adapter, std::string name);
    void ExecuteActionRequest(web::TActionRequest& request) override;
};

class TrkNewUserAdapterSubmitAction : public TrkCustomNewUserSubmitAdapterAction {
public:
    explicit TrkNewUserAdapterSubmitAction(TrkCustomNewUserAdapter& adapter, std::string name = "Submit")
        : TrkCustomNewUserSubmitAdapterAction(adapter, std::move(name)) {}
};

class TrkCustomNewUserAdapter : public web::TDefaultFieldsAdapter {
public:
    using TNewUserIsValidEvent = std::function<void(TrkCustomNewUserAdapter& sender, const std::string& userName,
                                                    const std::string& password, const std::string& email)>;
    using TValidateNewUserItemEvent =
        std::function<void(TrkCustomNewUserAdapter& sender, const std::string& value, bool& isValid, std::string& reason)>;

    static constexpr const char* SInvalidUserName = "Your Username is invalid";
    static constexpr const char* SInvalidEMail = "Your email address is not valid";
    static constexpr const char* SPasswordsDiffer = "The two passwords you entered must match";
    static constexpr const char* SInvalidPassword = "Your password is invalid";

    TrkCustomNewUserAdapter(web::TWebModule& owner, std::string name);

    TNewUserIsValidEvent OnNewUserIsValid;
    TValidateNewUserItemEvent OnValidatePassword, OnValidateUserEmail, OnValidateUsername;

    // The default fields and action.
    TrkAdapterUserNameField UserNameField;
    TrkAdapterUserEMailField EMailField;
    TrkAdapterPasswordField PasswordField;
    TrkAdapterConfirmPasswordField ConfirmPasswordField;
    TrkNewUserAdapterSubmitAction SubmitAction;

    void ValidateNewUser(const std::string& userName, const std::string& email, const std::string& password,
                         const std::string& confirmPassword);

private:
    bool Check(const std::string& value, const char* reason, const TValidateNewUserItemEvent& event);
};

class TrkNewUserAdapter : public TrkCustomNewUserAdapter {
public:
    explicit TrkNewUserAdapter(web::TWebModule& owner, std::string name = "NewUserAdapter")
        : TrkCustomNewUserAdapter(owner, std::move(name)) {}
};

// The new-user adapter of a field or an action; EAssertionFailed for any other adapter
// (a page built wrongly).
TrkCustomNewUserAdapter& NewUserAdapterOf(const web::TAdapterField& field);
TrkCustomNewUserAdapter& NewUserAdapterOf(const web::TAdapterAction& action);

}  // namespace kv
