#include "rkNewUserAdapter.h"

#include "Web/kvWebSessions.h"

namespace kv {

namespace {

TrkCustomNewUserAdapter& NewUserAdapter(web::TAdapter& adapter) {
    auto* a = dynamic_cast<TrkCustomNewUserAdapter*>(&adapter);
    KV_ASSERT(a, "The component does not belong to a new-user adapter");
    return *a;
}

// The posted value of the field, kept as its session value; empty when not posted.
std::string TakeIntoSession(web::TActionRequest& request, const TrkAdapterNewUserField& field) {
    web::TActionFieldValue v = request.FieldValue(field.InputName);
    if (!v.Present) return {};
    std::string value = v.First();
    if (web::TWebSessionContext* s = web::CurrentSessionContext()) s->Ensure().SetValue(field.FieldName(), value);
    return value;
}

}  // namespace

TrkAdapterNewUserField::TrkAdapterNewUserField(TrkCustomNewUserAdapter& adapter, std::string name,
                                               web::TAdapterFieldKind kind)
    : web::TAdapterField(adapter, std::move(name), kind) {}

std::string TrkAdapterNewUserField::Value() {
    web::TWebSession* s = web::CurrentSession();
    return s && s->HasValue(FieldName()) ? web::SessionValueText(s->Value(FieldName())) : std::string();
}

TrkCustomNewUserSubmitAdapterAction::TrkCustomNewUserSubmitAdapterAction(TrkCustomNewUserAdapter& adapter,
                                                                         std::string name)
    : web::TAdapterAction(adapter, std::move(name)) {}

void TrkCustomNewUserSubmitAdapterAction::ExecuteActionRequest(web::TActionRequest& request) {
    web::TAdapterAction::ExecuteActionRequest(request);
    TrkCustomNewUserAdapter& adapter = NewUserAdapterOf(*this);
    std::string userName = TakeIntoSession(request, adapter.UserNameField);
    std::string email = TakeIntoSession(request, adapter.EMailField);
    std::string password = request.FieldValue(adapter.PasswordField.InputName).First();
    std::string confirm = request.FieldValue(adapter.ConfirmPasswordField.InputName).First();
    adapter.ValidateNewUser(userName, email, password, confirm);
}

TrkCustomNewUserAdapter::TrkCustomNewUserAdapter(web::TWebModule& owner, std::string name)
    : web::TDefaultFieldsAdapter(owner, std::move(name)), UserNameField(*this), EMailField(*this),
      PasswordField(*this), ConfirmPasswordField(*this), SubmitAction(*this) {}

bool TrkCustomNewUserAdapter::Check(const std::string& value, const char* reason, const TValidateNewUserItemEvent& event) {
    bool valid = !value.empty();
    std::string why = reason;
    if (event) event(*this, value, valid, why);
    if (!valid) Errors.Add(why);
    return valid;
}

void TrkCustomNewUserAdapter::ValidateNewUser(const std::string& userName, const std::string& email,
                                              const std::string& password, const std::string& confirmPassword) {
    bool nameValid = Check(userName, SInvalidUserName, OnValidateUsername);
    bool emailValid = Check(email, SInvalidEMail, OnValidateUserEmail);
    bool passwordValid = false;
    if (password != confirmPassword) Errors.Add(SPasswordsDiffer);
    else passwordValid = Check(password, SInvalidPassword, OnValidatePassword);
    if (nameValid && emailValid && passwordValid && OnNewUserIsValid) OnNewUserIsValid(*this, userName, password, email);
}

TrkCustomNewUserAdapter& NewUserAdapterOf(const web::TAdapterField& field) {
    return NewUserAdapter(field.Adapter());
}

TrkCustomNewUserAdapter& NewUserAdapterOf(const web::TAdapterAction& action) {
    return NewUserAdapter(action.Adapter());
}

}  // namespace kv
