#include "kvAdminRegister.h"

#include "kvAdminData.h"
#include "kvAdminMain.h"
#include "kvConst.h"
#include "rkHTMLComps.h"
#include "rkLayoutGroups.h"

namespace kv {

TAddUserPageModule::TAddUserPageModule(web::TWebModuleList& owner, const web::TWebPageInfo& info)
    : web::TWebPageModule(owner, info), NewUserAdapter(*this) {
    trvlsAccessRights.SetFixed({"User", "Administrator"});
    NewUserAdapter.SubmitAction.SetName("ActionSubmit");
    NewUserAdapter.SubmitAction.DisplayLabel = "Register";
    NewUserAdapter.UserNameField.DisplayLabel = "Login:";
    NewUserAdapter.EMailField.DisplayLabel = "Email:";
    NewUserAdapter.PasswordField.DisplayLabel = "Password:";
    NewUserAdapter.ConfirmPasswordField.DisplayLabel = "Confirm password:";
    NewUserAdapter.OnNewUserIsValid = [this](TrkCustomNewUserAdapter&, const std::string& name,
                                             const std::string& password, const std::string& email) {
        NewUserAdapterNewUserIsValid(name, password, email);
    };
    NewUserAdapter.SubmitAction.OnAfterExecute = [this](web::TAdapterAction&, web::TActionRequest&) {
        if (NewUserAdapter.Errors.Count() == 0)
            if (THome* home = CurrentHome()) home->RedirectTo("Home", {}, true);
    };

    auto producer = std::make_unique<web::TAdapterPageProducer>(*this);
    producer->ScriptEngine = "JScript";
    producer->StylesFile = "resources/?kvAdmin.css";
    auto& form = producer->Components.Add<web::TAdapterForm>();
    form.Name = form.FormName = "AdapterForm1";
    form.StyleRule = "dialogBox";
    auto& errors = form.Add<TrkHTMLCode>();
    errors.Name = "ErrorList";
    errors.HTML.Add("<%if (NewUserAdapter.Errors.Count > 0) {%><p><ul class=\"errorBox\"><%for (var e = new "
                    "Enumerator(NewUserAdapter.Errors); !e.atEnd(); e.moveNext()) {%><li><%=HTMLEncode(e.item().Message)"
                    "%></li><%}%></ul></p><%}%>");
    auto& caption = form.Add<TrkLayoutGroup>();
    caption.Name = "rkLayoutGroup1";
    caption.Style = "background-image: url(resources/?images/login-header.gif)";
    caption.StyleRule = "dialogCaption";
    caption.Add<TrkHTMLCode>().HTML.Add("Register");
    AdapterFieldGroup1 = &form.Add<web::TAdapterFieldGroup>(&NewUserAdapter);
    AdapterFieldGroup1->Name = "AdapterFieldGroup1";
    AdapterFieldGroup1->Mode = "Edit";
    for (web::TAdapterField* f : {static_cast<web::TAdapterField*>(&NewUserAdapter.UserNameField),
                                  static_cast<web::TAdapterField*>(&NewUserAdapter.EMailField),
                                  static_cast<web::TAdapterField*>(&NewUserAdapter.PasswordField),
                                  static_cast<web::TAdapterField*>(&NewUserAdapter.ConfirmPasswordField)}) {
        web::TFieldColumn c;
        c.Field = f;
        AdapterFieldGroup1->Columns.push_back(c);
    }
    auto& commands = form.Add<web::TAdapterCommandGroup>(&NewUserAdapter);
    commands.Name = "AdapterCommandGroup1";
    web::TCommandButton submit;
    submit.Action = &NewUserAdapter.SubmitAction;
    commands.Commands.push_back(submit);
    producer->OnBeforeGetContent = [this](web::TAdapterPageProducer&) {
        for (web::TFieldColumn& c : AdapterFieldGroup1->Columns)
            if (c.Field && c.Field->Visible) c.StyleRule = "editBox";
    };
    PageProducer = std::move(producer);
}

void TAddUserPageModule::NewUserAdapterNewUserIsValid(const std::string& userName, const std::string& password,
                                                      const std::string& email) {
    THome* home = CurrentHome();
    if (!home) return;
    TkvDataSetAccess::TWriteGuard guard(*home->DataModule.UsersAccess);
    home->AddUser(userName, email, NewUserAdapter.Errors, {}, password);
}

void kvAdminRegisterStartUp(web::TWebRequestHandler& handler) {
    web::TWebPageInfo info("Register", "kvAdminRegister.html", true);
    info.Caption = SRegisterCaption;
    handler.AddWebModuleFactory(web::WebPageModuleFactory<TAddUserPageModule>(info));
}

}  // namespace kv
