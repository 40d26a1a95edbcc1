#include "Web/kvWebEndUser.h"

#include "Web/kvAdapterDispatcher.h"
#include "Web/kvWebContext.h"
#include "Web/kvWebExceptions.h"
#include "Web/kvWebModules.h"
#include "Web/kvWebSessions.h"
#include "Web/kvWebUserList.h"

namespace kv::web {

namespace {

TWebSessionContext& SessionOrRaise() {
    TWebSessionContext* s = CurrentSessionContext();
    if (!s) throw EWebBrokerException("The application keeps no sessions");
    return *s;
}

}  // namespace

TEndUserSessionAdapter::TEndUserSessionAdapter(TWebModule& owner, std::string name)
    : TAdapter(owner, std::move(name)), DisplayNameField(*this, "DisplayName", TAdapterFieldKind::Display),
      ActionLogout(*this) {
    DisplayNameField.OnGetValue = [this](TAdapterField&, std::string& v) { v = DisplayName(); };
}

std::string TEndUserSessionAdapter::UserId() const {
    TWebSessionContext* s = CurrentSessionContext();
    return s && s->Current() ? s->Current()->EndUser() : std::string();
}

std::string TEndUserSessionAdapter::DisplayName() {
    std::string name = UserId();
    if (OnGetDisplayName) OnGetDisplayName(*this, name);
    return name;
}

void TEndUserSessionAdapter::Login(const std::string& userId) {
    SessionOrRaise().Login(userId);
    if (OnLogin) OnLogin(*this, userId);
}

void TEndUserSessionAdapter::Logout() {
    std::string user = UserId();
    if (OnLogout) OnLogout(*this, user);
    if (TWebSessionContext* s = CurrentSessionContext()) s->Terminate();
}

void TEndUserSessionAdapter::UnassignUser() {
    if (TWebSessionContext* s = CurrentSessionContext(); s && s->Current()) s->Current()->SetEndUser({});
}

void TEndUserSessionAdapter::TLogoutAction::ExecuteActionRequest(TActionRequest& request) {
    static_cast<TEndUserSessionAdapter&>(Adapter()).Logout();
    TAdapterAction::ExecuteActionRequest(request);
}

TLoginFormAdapter::TLoginFormAdapter(TWebModule& owner, std::string name)
    : TAdapter(owner, std::move(name)), PasswordField(*this, "Password", TAdapterFieldKind::Password),
      ActionLogin(*this), userName_(std::make_unique<TAdapterField>(*this, "UserName")) {
    PasswordField.Required = true;
    userName_->Required = true;
}

void TLoginFormAdapter::SetUserNameField(std::unique_ptr<TAdapterField> field) {
    if (field) userName_ = std::move(field);
}

void TLoginFormAdapter::TLoginAction::ExecuteActionRequest(TActionRequest& request) {
    auto& form = static_cast<TLoginFormAdapter&>(Adapter());
    TWebAppComponents* app = form.Owner().Owner().AppComponents();
    if (!app || !app->UserList || !app->EndUserAdapter)
        throw EWebBrokerException("The application has no user list to log in with");
    // UserName, Password and any further fields of the form, under their field names.
    TWebFields values;
    for (TAdapterField* f : form.Fields()) {
        TActionFieldValue v = request.FieldValue(f->InputName);
        values.SetValue(f->Name(), v.First());
    }
    std::string userId = app->UserList->ValidateUser(values);
    app->EndUserAdapter->Login(userId);
    if (form.OnLogin) form.OnLogin(form, userId);
    TAdapterAction::ExecuteActionRequest(request);
    const std::string& page = form.SuccessPage.empty() ? request.Action().SuccessPage : form.SuccessPage;
    if (!page.empty()) request.ResponsePage = page;
}

}  // namespace kv::web
