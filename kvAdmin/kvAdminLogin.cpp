#include "kvAdminLogin.h"

#include "Sys/kvStringList.h"
#include "Text/kvText.h"
#include "Web/kvPageDispatcher.h"
#include "Web/kvWebExceptions.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebSessions.h"
#include "kvAdminData.h"
#include "kvAdminMain.h"
#include "kvConst.h"

namespace kv {

namespace {

// A non-breaking space (UTF-8), so that a caption keeps its gap to the input.
constexpr const char* Nbsp = "\xC2\xA0";

const char* const UseCookieChoices[] = {"Always ask my user name and password (recommended)",
                                        "Save my user name",
                                        "Save my user name and password (automatic login)"};

std::string ErrorListScript(const std::string& adapter) {
    return "<%if (" + adapter + ".Errors.Count > 0) {%><p><ul class=\"errorBox\"><%for (var e = new Enumerator(" +
           adapter + ".Errors); !e.atEnd(); e.moveNext()) {%><li><%=HTMLEncode(e.item().Message)%></li><%}%></ul></p><%}%>";
}

web::TFieldColumn Column(web::TAdapterField& field, std::string caption, web::TInputKind kind) {
    web::TFieldColumn c;
    c.Field = &field;
    c.Caption = std::move(caption);
    c.StyleRule = "editBox";
    c.CaptionStyle = "important";
    c.DisplayWidth = 30;
    c.MaxLength = 64;
    c.InputKind = kind;
    return c;
}

}  // namespace

TkvAdapterUserNameField::TkvAdapterUserNameField(web::TAdapter& adapter, std::string name)
    : web::TAdapterField(adapter, std::move(name)) {
    Required = true;
}

std::string TkvAdapterUserNameField::Value() {
    if (auto* page = dynamic_cast<TLoginPageModule*>(&Adapter().Owner()); page && !page->RememberedName.empty())
        return page->RememberedName;
    web::TWebSessionContext* s = web::CurrentSessionContext();
    return s && s->Current() ? web::SessionValueText(s->Current()->Value("Username")) : std::string();
}

TLoginPageModule::TLoginPageModule(web::TWebModuleList& owner, const web::TWebPageInfo& info)
    : web::TWebPageModule(owner, info), LoginFormAdapter(*this), UseCookie(LoginFormAdapter, "UseCookie") {
    LoginFormAdapter.SetUserNameField(std::make_unique<TkvAdapterUserNameField>(LoginFormAdapter));
    LoginFormAdapter.PasswordField.Required = true;
    // Showing the login form stores nothing: its token is that of the browser's form cookie.
    LoginFormAdapter.SessionFreeToken = true;
    LoginFormAdapter.OnLogin = [this](web::TLoginFormAdapter&, const std::string& id) { LoginFormAdapterLogin(id); };
    UseCookieValuesList.SetFixed({UseCookieChoices[0], UseCookieChoices[1], UseCookieChoices[2]});
    UseCookie.ValuesList = &UseCookieValuesList;
    UseCookie.OnGetValue = [this](web::TAdapterField&, std::string& v) {
        v = UseCookieChoices[UseCookieIndex >= 0 && UseCookieIndex < 3 ? UseCookieIndex : 0];
    };
    OnBeforeDispatchPage = [this](web::TWebPageModule&, const std::string&, bool& handled) {
        WebPageModuleBeforeDispatchPage(handled);
    };
    auto producer = std::make_unique<web::TAdapterPageProducer>(*this);
    producer->ScriptEngine = "JScript";
    producer->StylesFile = "resources/?kvAdmin.css";
    BuildForm(*producer);
    producer->OnBeforeGetContent = [this](web::TAdapterPageProducer&) {
        TkvDataModule* data = CurrentDataModule();
        NoAdministrator->Visible = data && !data->HasEnabledAdministrator();
    };
    PageProducer = std::move(producer);
}

void TLoginPageModule::BuildForm(web::TAdapterPageProducer& producer) {
    auto& form = producer.Components.Add<web::TAdapterForm>();
    form.Name = form.FormName = "AdapterForm1";
    form.CustomAttributes = " align=\"center\"";
    form.StyleRule = "dialogBox";

    auto& caption = form.Add<TrkLayoutGroup>();
    caption.Name = "rkLayoutGroup1";
    caption.Style = "background-image: url(resources/?images/login-header.gif)";
    caption.StyleRule = "dialogCaption";
    caption.VertAlignment = TVertAlign::haTop;
    auto& captionText = caption.Add<TrkHTMLCode>();
    captionText.Name = "Caption";
    captionText.HTML.Add("Log in to Administration");

    auto& errors = form.Add<TrkHTMLCode>();
    errors.Name = "AdapterErrors";
    errors.HTML.Add(ErrorListScript("LoginFormAdapter"));

    NoAdministrator = &form.Add<TrkHTMLCode>();
    NoAdministrator->Name = "NoAdministrator";
    NoAdministrator->HTML.Add(std::string("<p class=\"warningBox\">") + SNoAdministrator + "</p>");

    auto& reg = form.Add<TrkLayoutGroup>();
    reg.Name = "Register";
    reg.Visible = false;
    reg.Add<TrkHTMLCode>().HTML.Add(
        "New to <%=HTMLEncode(Application.Title)%> ? <A HREF=\"<%=Pages.Register.HREF%>\">Register</A> to continue.");

    auto& fields = form.Add<web::TAdapterFieldGroup>(&LoginFormAdapter);
    fields.Name = "AdapterFieldGroup1";
    fields.Mode = "Edit";
    fields.Columns.push_back(Column(LoginFormAdapter.UserNameField(), std::string("Name:") + Nbsp, web::TInputKind::Text));
    fields.Columns.push_back(
        Column(LoginFormAdapter.PasswordField, std::string("Password:") + Nbsp, web::TInputKind::Password));

    auto& buttons = form.Add<web::TAdapterCommandGroup>(&LoginFormAdapter);
    buttons.Name = "AdapterButtonGroup1";
    web::TCommandButton login;
    login.Action = &LoginFormAdapter.ActionLogin;
    login.Caption = "  Log In  ";
    login.StyleRule = "important";
    buttons.Commands.push_back(login);

    auto& remember = form.Add<web::TAdapterFieldGroup>(&LoginFormAdapter);
    remember.Name = "AdapterFieldGroup2";
    remember.Mode = "Edit";
    web::TFieldColumn choice;
    choice.Field = &UseCookie;
    choice.Caption = " ";
    choice.InputKind = web::TInputKind::Radio;
    remember.Columns.push_back(choice);

    auto& focus = form.Add<TrkHTMLCode>();
    focus.Name = "SetDefaultFocus";
    focus.HTML.Add("<script>(function () { var f = document.forms['AdapterForm1']; if (!f) return;");
    focus.HTML.Add("  var n = f.elements['UserName'], p = f.elements['Password'];");
    focus.HTML.Add("  if (n && !n.value) n.focus(); else if (p) p.focus(); })();</script>");
}

std::vector<std::string> TLoginPageModule::CookieEntries(const std::string& userName, bool withToken,
                                                         const std::string& keptToken) {
    std::vector<std::string> entries{"UserName=" + userName};
    if (withToken) {
        THome* home = CurrentHome();
        std::string token = !keptToken.empty() ? keptToken : home ? home->UserList.MakeLoginToken(userName) : std::string();
        entries.push_back("Token=" + token);
    }
    return entries;
}

std::string TLoginPageModule::SuccessPageOfRequest() {
    std::string path = web::TPageDispatcher::DispatchPath(Request());
    path = path.substr(0, path.find('/'));
    const web::TWebPageInfo* info = path.empty() ? nullptr : Owner().FindPageInfo(path);
    if (!info || AsciiSameText(info->PageName, "Login")) return "Home";
    return info->PageName;
}

void TLoginPageModule::LoginFormAdapterLogin(const std::string& userId, const std::string& keptToken) {
    const std::string& input = UseCookie.InputName.empty() ? UseCookie.Name() : UseCookie.InputName;
    const std::string& posted = Request().ContentFields().Values(input);
    int choice = -1;
    for (int i = 0; i < 3; ++i)
        if (posted == UseCookieChoices[i]) choice = i;
    TStringList entries;
    if (choice != 0)
        for (std::string& e : CookieEntries(userId, choice != 1, keptToken)) entries.Add(std::move(e));
    if (THome* home = CurrentHome()) home->SetLoginCookie(entries.Count() ? entries.DelimitedText() : std::string());
    LoginFormAdapter.SuccessPage = SuccessPageOfRequest();
}

TLoginPageModule::TCookieEntries TLoginPageModule::CookieValues() {
    TCookieEntries result;
    const std::string cookie = Request().CookieFields().Values(LoginCookieName);
    if (cookie.empty() || cookie.size() > 4096) return result;
    TStringList entries;
    entries.SetDelimitedText(cookie);
    result.Count = entries.Count();
    // Only the user name and the token are login values: whatever else a cookie holds
    // (a password entry planted by a script of another port of this host) is never checked.
    for (int i = 0; i < entries.Count() && i < 8; ++i) {
        const std::string& name = entries.Names(i);
        if ((name == "UserName" || name == "Token") && result.Values.IndexOfName(name) < 0)
            result.Values.Add(name, entries.ValueFromIndex(i));
    }
    return result;
}

bool TLoginPageModule::CookieLogin(const web::TWebFields& values) {
    THome* home = CurrentHome();
    const std::string token = values.Values("Token");
    if (!home || token.empty() || values.Values("UserName").empty()) return false;
    try {
        const std::string id = home->UserList.ValidateUser(values);
        if (id.empty() || id != home->UserList.SessionUserName()) return false;
        LoginFormAdapterLogin(id, token);
        home->EndUserSessionAdapter.Login(id);
        return true;
    } catch (const web::EWebRequestRefused&) {
        throw;  // the request itself is refused, not the login
    } catch (const Exception&) {
        // A refused cookie login is silent: the login page follows.
        LoginFormAdapter.Errors.Clear();
        return false;
    }
}

void TLoginPageModule::WebPageModuleBeforeDispatchPage(bool& handled) {
    RememberedName.clear();
    if (LoginFormAdapter.Errors.Count() > 0) return;
    UseCookieIndex = 0;
    const TCookieEntries cookie = CookieValues();
    if (cookie.Count == 1) {
        // Shown in the form for this request only: the login page stores nothing.
        RememberedName = cookie.Values.Values("UserName");
        UseCookieIndex = 1;
    } else if (cookie.Count >= 2 && CookieLogin(cookie.Values)) {
        // Logged in from the cookie: on to the page the address named.
        if (THome* home = CurrentHome()) home->RedirectTo(LoginFormAdapter.SuccessPage, {}, true);
        handled = true;
    }
}

void TLoginPageModule::AutoLogin(const std::string& pageName, bool& required) {
    THome* home = CurrentHome();
    if (!home || home->EndUserSessionAdapter.LoggedIn()) return;
    if (!required && !AsciiSameText(pageName, "Home")) return;
    const TCookieEntries cookie = CookieValues();
    if (cookie.Count == 2 && CookieLogin(cookie.Values)) required = false;
}

void kvAdminLoginStartUp(web::TWebRequestHandler& handler) {
    web::TWebPageInfo info("Login", "kvAdminLogin.html", false);
    info.Caption = SLoginCaption;
    handler.AddWebModuleFactory(web::WebPageModuleFactory<TLoginPageModule>(info));
}

}  // namespace kv
