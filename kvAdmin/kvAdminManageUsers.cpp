#include "kvAdminManageUsers.h"

#include "Data/kvTable.h"
#include "Web/kvAdapterDispatcher.h"
#include "Web/kvWebEndUser.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebSessions.h"
#include "kvAdminData.h"
#include "kvAdminMain.h"
#include "kvAdminUserTable.h"
#include "kvConst.h"

namespace kv {

namespace {

std::string DateTimeText(const TField& field) {
    std::optional<TkvDateTime> t = field.AsDateTime();
    return t ? FormatDateTimeText("yyyy-mm-dd hh:nn", *t) : std::string();
}

THome& Home() {
    THome* home = CurrentHome();
    if (!home) throw EAssertionFailed("The users page runs without the application module");
    return *home;
}

}  // namespace

TManageUsersPageModule::TManageUsersPageModule(web::TWebModuleList& owner, const web::TWebPageInfo& info)
    : web::TWebPageModule(owner, info),
      Adapter(*this, "Adapter"),
      UpdateUser(Adapter, "UpdateUser"),
      DeleteUser(Adapter, "DeleteUser"),
      AccessRights(Adapter, "AccessRights", web::TAdapterFieldKind::MultiValue),
      Messages(Adapter, "Messages", web::TAdapterFieldKind::Display),
      Enabled(Adapter, "Enabled", web::TAdapterFieldKind::Boolean),
      UserListAdapter(*this, "UserListAdapter"),
      LUserName(UserListAdapter, "UserName", web::TAdapterFieldKind::Display),
      UserRights(UserListAdapter, "UserRights", web::TAdapterFieldKind::Display),
      UserEmail(UserListAdapter, "UserEmail", web::TAdapterFieldKind::Display),
      UserCreated(UserListAdapter, "UserCreated", web::TAdapterFieldKind::Display),
      UserModified(UserListAdapter, "UserModified", web::TAdapterFieldKind::Display),
      UserEnabled(UserListAdapter, "UserEnabled", web::TAdapterFieldKind::Display) {
    trvlsAccessRights.SetFixed({"Moderator", "Administrator"});
    Adapter.SubmitAction.SetName("AddUser");
    Adapter.SubmitAction.DisplayLabel = "     OK     ";
    UpdateUser.DisplayLabel = "Apply";
    DeleteUser.DisplayLabel = "Delete";
    Adapter.UserNameField.DisplayLabel = "Name";
    Adapter.EMailField.DisplayLabel = "E-Mail";
    Adapter.ConfirmPasswordField.DisplayLabel = "Confirm Password";
    AccessRights.DisplayLabel = "Access rights";
    AccessRights.ValuesList = &trvlsAccessRights;
    AccessRights.Required = true;
    Messages.OnGetValue = [this](web::TAdapterField&, std::string& v) { v = MessageText; };
    Adapter.OnNewUserIsValid = [this](TrkCustomNewUserAdapter&, const std::string& name, const std::string& password,
                                      const std::string& email) {
        const std::string& posted = Request().ContentFields().Values(AccessRights.InputName);
        Home().AddUser(name, email, Adapter.Errors, posted, password);
    };
    Adapter.OnValidateUsername = [](TrkCustomNewUserAdapter&, const std::string& name, bool& valid, std::string& reason) {
        if (valid && !IsPlainUserName(name)) {
            valid = false;
            reason = SUserNameNotPlain;
        }
    };
    Adapter.SubmitAction.OnAfterExecute = [this](web::TAdapterAction&, web::TActionRequest& r) {
        if (Adapter.Errors.Count() > 0) return;
        MessageText = Format(SUserAdded, r.FieldValue(Adapter.UserNameField.InputName).First().c_str());
        // The form is for the next user: the typed name and address go.
        if (web::TWebSession* s = web::CurrentSession()) {
            s->RemoveValue(Adapter.UserNameField.FieldName());
            s->RemoveValue(Adapter.EMailField.FieldName());
        }
    };
    UpdateUser.OnExecute = [this](web::TAdapterAction&, web::TActionRequest& r) { UpdateUserExecute(r); };
    DeleteUser.OnExecute = [this](web::TAdapterAction&, web::TActionRequest& r) { DeleteUserExecute(r); };
    AddImageProducer("DeleteImageProducer", &DeleteImageProducer);
    AddImageProducer("ApplyImageProducer", &ApplyImageProducer);
    WireGrid();

    // A message belongs to the request that caused it.
    OnActivate = [this](web::TWebModule&) { MessageText.clear(); };
    OnBeforeDispatchPage = [this](web::TWebPageModule&, const std::string&, bool&) {
        THome& home = Home();
        if (MessageText.empty() && home.EndUserSessionAdapter.LoggedIn() && home.UserList.SessionUserName() == "root" &&
            home.UserList.PasswordMatches("root", DefaultPassword()))
            MessageText = SRootDefaultPassword;
    };
    auto producer = std::make_unique<web::TScriptPageProducer>(*this);
    producer->ScriptEngine = "JScript";
    producer->OnHTMLTag = [this](web::TScriptPageProducer&, const std::string& tag, const web::TWebFields&,
                                 std::string& text) {
        if (AsciiSameText(tag, "FORMTOKEN")) text = FormTokenInput();
        else if (AsciiSameText(tag, "PAGELINKS")) text = PageLinks();
    };
    PageProducer = std::move(producer);
}

TTable& TManageUsersPageModule::Users() const {
    TkvDataModule* data = CurrentDataModule();
    if (!data) throw EAssertionFailed("The users page runs without the data module");
    return data->cdsUsers;
}

std::string TManageUsersPageModule::DefaultPassword() {
    TkvDataModule* data = CurrentDataModule();
    std::string value = data ? data->GetSetting(DefaultPasswordSetting) : std::string();
    return value.empty() ? DefaultPasswordValue : value;
}

void TManageUsersPageModule::WireGrid() {
    UserListAdapter.PageSize = 20;
    UserListAdapter.OnGetFirstRecord = [this](web::TPagedAdapter&, bool& eof) { eof = !FirstUser(); };
    UserListAdapter.OnGetNextRecord = [this](web::TPagedAdapter&, bool& eof) { eof = !NextUser(); };
    UserListAdapter.OnGetEOF = [this](web::TPagedAdapter&, bool& eof) { eof = UserIndex >= Users().RecordCount(); };
    UserListAdapter.OnGetRecordCount = [this](web::TPagedAdapter&, int& count) { count = Users().RecordCount(); };
    UserListAdapter.OnGetRecordIndex = [this](web::TPagedAdapter&, int& index) { index = UserIndex; };
    auto fieldText = [this](web::TAdapterField& field, const char* name) {
        field.OnGetValue = [this, name](web::TAdapterField&, std::string& v) { v = Users().FieldByName(name).AsString(); };
    };
    fieldText(LUserName, "login");
    fieldText(UserRights, "AccessRights");
    fieldText(UserEmail, "email");
    UserCreated.OnGetValue = [this](web::TAdapterField&, std::string& v) { v = DateTimeText(Users().FieldByName("registered")); };
    UserModified.OnGetValue = [this](web::TAdapterField&, std::string& v) { v = DateTimeText(Users().FieldByName("modified")); };
    UserEnabled.OnGetValue = [this](web::TAdapterField&, std::string& v) {
        v = TkvDataModule::UserEnabled(Users()) ? "True" : "False";
    };
}

bool TManageUsersPageModule::FirstUser() {
    try {
        TkvDataModule* data = CurrentDataModule();
        if (!data) return false;
        data->UsersAccess->RefreshLocked();
        data->cdsUsers.First();
        UserIndex = 0;
        return !data->cdsUsers.IsEmpty();
    } catch (const Exception& e) {
        UserListAdapter.Errors.Add(e);
        return false;
    }
}

bool TManageUsersPageModule::NextUser() {
    ++UserIndex;
    Users().Next();
    return UserIndex < Users().RecordCount();
}

void TManageUsersPageModule::UpdateUserExecute(web::TActionRequest& request) {
    try {
        const std::string name = request.FieldValue(Adapter.UserNameField.InputName).First();
        if (name.empty()) throw Exception(SUnknownUserToSet);
        const std::string rights = request.FieldValue(AccessRights.InputName).First();
        const std::string password = request.FieldValue(Adapter.PasswordField.InputName).First();
        const bool enabled = AsciiSameText(request.FieldValue(Enabled.InputName).First(), "on");
        THome& home = Home();
        const std::string stored = password.empty() ? std::string() : home.UserList.MakeStoredPassword(password);
        TkvDataModule& data = home.DataModule;
        ChangeTable(*data.UsersAccess, [&](TTable& users) {
            if (!users.Locate("login", {name})) throw Exception(Format(SUserNotFoundToSet, name.c_str()));
            users.Edit();
            if (!rights.empty()) users.FieldByName(home.UserList.AccessRightsDataField()).SetAsString(rights);
            if (!stored.empty()) users.FieldByName(home.UserList.PasswordDataField()).SetAsString(stored);
            users.FieldByName("modified").SetAsDateTime(TkvDateTime::Now());
            users.FieldByName("enabled").SetAsBoolean(enabled);
            users.Post();
        });
        MessageText = Format(SUserUpdated, name.c_str());
    } catch (const Exception& e) {
        Adapter.Errors.Add(e);
    }
}

void TManageUsersPageModule::DeleteUserExecute(web::TActionRequest& request) {
    try {
        const std::string name = request.FieldValue(Adapter.UserNameField.InputName).First();
        TkvDataModule& data = Home().DataModule;
        ChangeTable(*data.UsersAccess, [&](TTable& users) {
            if (users.RecordCount() <= 1) throw Exception(SLastUser);
            if (!users.Locate("login", {name})) throw Exception(Format(SUserNotFoundToDelete, name.c_str()));
            users.Delete();
        });
        MessageText = Format(SUserDeleted, name.c_str());
    } catch (const Exception& e) {
        Adapter.Errors.Add(e);
    }
}

std::string TManageUsersPageModule::PageLinks() {
    const int pages = UserListAdapter.PageCount();
    if (pages <= 1) return {};
    std::string html = "<nav class=\"pager\" aria-label=\"Pages of users\">";
    for (int i = 0; i < pages; ++i) {
        const std::string number = std::to_string(i + 1);
        if (i == UserListAdapter.PageIndex)
            html += "<span class=\"currentPage\" aria-current=\"page\">" + number + "</span>";
        else
            html += "<a href=\"" + web::HtmlEscape(UserListAdapter.GotoPage.PageHREF(i)) + "\">" + number + "</a>";
    }
    return html + "</nav>";
}

void kvAdminManageUsersStartUp(web::TWebRequestHandler& handler) {
    web::TWebPageInfo info("ManageUsers", "kvAdminManageUsers.html", true);
    info.Caption = SManageUsersCaption;
    info.Description = SManageUsersDescription;
    info.LoginRequired = true;
    info.ViewAccess = "Administrator";
    handler.AddWebModuleFactory(web::WebPageModuleFactory<TManageUsersPageModule>(info));
}

}  // namespace kv
