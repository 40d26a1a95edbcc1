#include "kvAdminMain.h"

#include <chrono>

#include "Text/kvText.h"
#include "Web/kvWebContext.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebRequestHandler.h"
#include "Web/kvWebResponse.h"
#include "Web/kvWebSessions.h"
#include "kvAdminData.h"
#include "kvAdminLogin.h"
#include "kvConst.h"
#include "kvException.h"
#include "kvResAPI.h"
#include "rkStoredPassword.h"

namespace kv {

namespace {

constexpr const char* PasswordMarkValue = "kvAdmin.PasswordMark";
constexpr const char* RightsValue = "UserAccessRights";

TkvDataModule& DataModuleOf(web::TWebModuleList& owner) {
    TkvDataModule* data = owner.FindModuleClass<TkvDataModule>();
    if (!data) throw EAssertionFailed("The administration's data module must be registered before THome");
    return *data;
}

}  // namespace

THome::THome(web::TWebModuleList& owner, const web::TWebPageInfo& info)
    : web::TWebAppPageModule(owner, info),
      DataModule(DataModuleOf(owner)),
      ApplicationAdapter(*this),
      EndUserSessionAdapter(*this),
      RightsAdapter(*this, "RightsAdapter"),
      Rights(RightsAdapter, "Rights", web::TAdapterFieldKind::Display),
      Version(RightsAdapter, "Version", web::TAdapterFieldKind::Display) {
    Name = "Home";
    web::TWebAppComponents& app = *WebAppComponents();
    app.PageDispatcher = &PageDispatcher;
    app.AdapterDispatcher = &AdapterDispatcher;
    app.SessionsService = &web::SessionsService();
    app.UserList = &UserList;
    app.EndUserAdapter = &EndUserSessionAdapter;
    app.ApplicationAdapter = &ApplicationAdapter;
    app.LocateFileService = &LocateFileService;
    app.SecurityHeaders = true;
    // The login form's token: keyed with the login key, so that only this server makes one.
    app.SignFormToken = [this](const std::string& data) {
        return HexLower(HmacSha256(UserList.LoginKey().Key(), std::string("form", 5) + data));
    };
    app.OnBeginDispatch = [this](web::TWebAppComponents&) { CheckSessionUser(); };
    app.OnException = [this](web::TWebAppComponents&, const std::exception& e, bool& handled) {
        WebAppComponentsException(e, handled);
    };
    ApplicationAdapter.Title = "Tavenor Administration";
    EndUserSessionAdapter.LoginPage = "Login";
    EndUserSessionAdapter.OnLogin = [this](web::TEndUserSessionAdapter&, const std::string& id) { EndUserLogin(id); };
    EndUserSessionAdapter.OnLogout = [this](web::TEndUserSessionAdapter&, const std::string& id) {
        SetLoginCookie({});
        // Every automatic login of that user issued until now ends, in every browser.
        UserList.EndLoginTokens(id);
    };
    EndUserSessionAdapter.ActionLogout.OnAfterExecute = [this](web::TAdapterAction&, web::TActionRequest&) {
        RedirectTo("Home", {}, true);
    };
    PageDispatcher.OnCanViewPage = [this](web::TPageDispatcher&, const std::string& page, bool& canView, bool& handled) {
        PageDispatcherCanViewPage(page, canView, handled);
    };
    PageDispatcher.OnIsLoginRequired = [this](web::TPageDispatcher&, const std::string& page, bool& required) {
        PageDispatcherIsLoginRequired(page, required);
    };
    UserList.SetDatasource(&DataModule.cdsUsers);
    UserList.SetUsernameDataField("login");
    UserList.SetPasswordDataField("password");
    UserList.SetAccessRightsDataField("AccessRights");
    UserList.OnBeforeValidateUser = [this](const web::TWebFields&, std::string&, bool&) {
        DataModule.UsersAccess->RefreshLocked();
    };
    UserList.OnAfterValidateUser = [this](const web::TWebFields&, std::string& id) { UserListAfterValidateUser(id); };
    LocateFileService.OnFindStream = [](web::TLocateFileService&, web::TWebModule*, const std::string& fileName,
                                        std::unique_ptr<std::istream>& found, bool& handled) {
        found = ResourceToStream(fileName);
        handled = true;
    };
    Rights.OnGetValue = [this](web::TAdapterField&, std::string& v) {
        v = EndUserSessionAdapter.LoggedIn() ? UserList.SessionAccessRights() : std::string();
    };
    Version.OnGetValue = [](web::TAdapterField&, std::string& v) { v = Format("%d.%d beta", 1, 0); };
    auto producer = std::make_unique<web::TScriptPageProducer>(*this);
    producer->ScriptEngine = "JScript";
    PageProducer = std::move(producer);
}

THome::~THome() {
    web::TWebAppComponents& app = *WebAppComponents();
    app.PageDispatcher = nullptr;
    app.UserList = nullptr;
}

void THome::PageDispatcherCanViewPage(const std::string& pageName, bool& canView, bool& handled) {
    if (AsciiSameText(pageName, "Register")) {
        canView = false;
        handled = true;
    }
}

void THome::PageDispatcherIsLoginRequired(const std::string& pageName, bool& required) {
    if (auto* login = dynamic_cast<TLoginPageModule*>(Owner().FindPage("Login"))) login->AutoLogin(pageName, required);
}

std::string THome::PasswordMark(const std::string& login, const std::string& storedPassword) const {
    std::string data = "session";
    data.push_back('\0');
    data += login;
    data.push_back('\0');
    data += storedPassword;
    return HexLower(HmacSha256(UserList.LoginKey().Key(), data));
}

void THome::EndUserLogin(const std::string& userId) {
    web::TWebSessionContext* s = web::CurrentSessionContext();
    if (!s || !s->Current()) return;
    TkvDataSetAccess::TReadGuard guard(*DataModule.UsersAccess);
    DataModule.UsersAccess->Refresh();
    TTable& users = DataModule.cdsUsers;
    if (users.Locate("login", {userId}))
        s->Current()->SetValue(PasswordMarkValue, PasswordMark(userId, users.FieldByName("password").AsString()));
}

void THome::CheckSessionUser() {
    web::TWebSessionContext* s = web::CurrentSessionContext();
    if (!s || !s->Current() || s->Current()->EndUser().empty()) return;
    web::TWebSession& session = *s->Current();
    const std::string user = session.EndUser();
    bool valid = false;
    {
        TkvDataSetAccess::TReadGuard guard(*DataModule.UsersAccess);
        DataModule.UsersAccess->Refresh();
        TTable& users = DataModule.cdsUsers;
        if (users.Locate("login", {user}) && TkvDataModule::UserEnabled(users)) {
            const std::string mark = PasswordMark(user, users.FieldByName("password").AsString());
            valid = web::SameToken(mark, web::SessionValueText(session.Value(PasswordMarkValue)));
            if (valid) session.SetValue(RightsValue, users.FieldByName("AccessRights").AsString());
        }
    }
    if (!valid) {
        EndUserSessionAdapter.UnassignUser();
        session.RemoveValue(RightsValue);
        session.RemoveValue(PasswordMarkValue);
    }
}

void THome::UserListAfterValidateUser(const std::string& userId) {
    TTable& users = DataModule.cdsUsers;
    if (!users.Locate("login", {userId}) || !TkvDataModule::UserEnabled(users))
        throw web::EValidateUserException(SAccountDisabled);
}

void THome::SetLoginCookie(const std::string& value) {
    web::TWebRequest& request = Request();
    request.CookieFields().SetValue(LoginCookieName, value);
    web::TWebResponse& response = Response();
    for (web::TCookie& c : response.Cookies)
        if (AsciiSameText(c.Name, LoginCookieName)) {
            c.Value = value;
            return;
        }
    web::TCookie cookie;
    cookie.Name = LoginCookieName;
    cookie.Value = value;
    cookie.Path = request.ScriptName();
    cookie.Expires = std::chrono::system_clock::now() + std::chrono::hours(24 * LoginCookieDays);
    cookie.HttpOnly = true;
    cookie.SameSite = "Lax";
    response.Cookies.push_back(std::move(cookie));
}

void THome::RedirectTo(const std::string& page, const std::string& query, bool withScriptName) {
    web::TWebContext* c = web::WebContext();
    if (!c || !c->Request || !c->Response || c->Response->Sent()) return;
    std::string url = withScriptName ? c->Request->ScriptName() + "/" : std::string();
    url += page;
    if (!query.empty()) url += "?" + query;
    c->Response->SendRedirect(url);
}

bool THome::FindUser(const std::string& name) {
    TkvDataSetAccess::TReadGuard guard(*DataModule.UsersAccess);
    DataModule.UsersAccess->Refresh();
    return DataModule.cdsUsers.Locate("login", {name});
}

void THome::AddUser(const std::string& name, const std::string& email, web::TAdapterErrors& errors,
                    const std::string& rights, const std::string& password) {
    try {
        if (email.find('@') == std::string::npos || email.find('.') == std::string::npos) errors.Add(SInvalidEMail);
        if (FindUser(name)) errors.Add(Format(SUserExists, name.c_str()));
        if (errors.Count() > 0) return;
        const std::string stored = UserList.MakeStoredPassword(password);
        ChangeTable(*DataModule.UsersAccess, [&](TTable& users) {
            // Looked up again under the write lock: another writer may have added it.
            if (users.Locate("login", {name})) throw Exception(Format(SUserExists, name.c_str()));
            users.Append();
            users.FieldByName(UserList.UsernameDataField()).SetAsString(name);
            users.FieldByName(UserList.AccessRightsDataField()).SetAsString(rights);
            users.FieldByName(UserList.PasswordDataField()).SetAsString(stored);
            users.FieldByName("email").SetAsString(email);
            const TkvDateTime now = TkvDateTime::Now();
            users.FieldByName("registered").SetAsDateTime(now);
            users.FieldByName("modified").SetAsDateTime(now);
            users.FieldByName("enabled").SetAsBoolean(true);
            users.Post();
        });
    } catch (const Exception& e) {
        errors.Add(e);
    }
}

void THome::WebAppComponentsException(const std::exception& e, bool& handled) {
    handled = TkvExceptionManager::AnswerErrorPage(e, Owner().Request, Owner().Response);
}

std::string FormTokenInput() {
    web::TWebSessionContext* s = web::CurrentSessionContext();
    if (!s) return {};
    return "<input type=\"hidden\" name=\"" + std::string(web::TokenFieldName) + "\" value=\"" +
           web::HtmlEscape(s->Ensure().Token()) + "\">";
}

THome* CurrentHome() { return web::FindModuleClass<THome>(); }

void kvAdminMainStartUp(web::TWebRequestHandler& handler) {
    web::TWebPageInfo info("Home", "kvAdminMain.html", true);
    info.Caption = SHomeCaption;
    info.Description = SHomeDescription;
    handler.AddWebModuleFactory(web::WebAppPageModuleFactory<THome>(info));
    handler.SetMaxConnections(100);
}

}  // namespace kv
