#include "rkTestApp.h"

#include <stdexcept>

#include "Web/kvAdapterDispatcher.h"
#include "Web/kvPageDispatcher.h"
#include "Web/kvScriptPageProducer.h"
#include "Web/kvWebContext.h"
#include "Web/kvWebEndUser.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebModules.h"
#include "Web/kvWebSessions.h"
#include "WebData/kvDataSetAdapter.h"
#include "kvAdmin/kvAdminTables.h"
#include "rkAdapterDisplayField.h"
#include "rkDBUserList.h"
#include "rkEndUserSession.h"
#include "rkHTMLComps.h"
#include "rkHTMLLists.h"
#include "rkLayoutGroups.h"
#include "rkNewUserAdapter.h"
#include "rkVisibleAdapterGrid.h"

namespace rktest {

using namespace kv;
using namespace kv::web;

namespace {

using kvadmintest::FileTable;
using kvadmintest::TableKind;

// The script that lists an adapter's errors.
std::string Errors(const std::string& adapter) {
    return "<%for (var e = new Enumerator(" + adapter +
           ".Errors); !e.atEnd(); e.moveNext()) {%><p class=\"error\"><%=HTMLEncode(e.item().Message)%></p><%}%>";
}

class THome : public TWebAppPageModule {
public:
    THome(TWebModuleList& owner, const TWebPageInfo& info)
        : TWebAppPageModule(owner, info),
          Users(TestApp().DataFolder / "kvUsers.xml", TableKind::Users),
          Application(*this),
          EndUser(*this) {
        Name = "Home";
        TWebAppComponents& app = *WebAppComponents();
        app.PageDispatcher = &Pages;
        app.SessionsService = &SessionsService();
        app.UserList = &UserList;
        app.AdapterDispatcher = &Actions;
        app.EndUserAdapter = &EndUser;
        app.ApplicationAdapter = &Application;
        Application.Title = "Components";
        TField& rights = Users.table.AddCalculatedField({"AccessRights", TFieldType::ftString, 64, false});
        Users.table.OnCalcFields = [&rights](TTable& t) {
            rights.SetAsString(t.FieldByName("isAdmin").AsBoolean() ? "Administrator" : "");
        };
        UserList.SetDatasource(&Users.table);
        UserList.SetUsernameDataField("login");
        UserList.SetPasswordDataField("password");
        UserList.SetAccessRightsDataField("AccessRights");
        UserList.PasswordIterations = TestApp().PasswordIterations;
        // Another module set may have changed the file: read it again for each login.
        UserList.OnBeforeValidateUser = [this](const TWebFields&, std::string&, bool&) { Users.table.Close(); };
        EndUser.OnLogin = [](TEndUserSessionAdapter& a, const std::string& id) {
            TestApp().Record("login:" + id + (a.UserId() == id ? "" : " (not recorded)"));
        };
        EndUser.OnLogout = [](TEndUserSessionAdapter&, const std::string& id) { TestApp().Record("logout:" + id); };
        auto producer = std::make_unique<TAdapterPageProducer>(*this);
        producer->HTMLDoc = "<html><body><p class=\"user\"><%=HTMLEncode(EndUser.DisplayName)%></p>"
                            "<%if (EndUser.LoggedIn) {%><a href=\"<%=EndUser.LogoutHREF%>\">Log out</a><%}%>"
                            "</body></html>";
        PageProducer = std::move(producer);
    }
    FileTable Users;
    TPageDispatcher Pages;
    TrkDBUserList UserList;
    TAdapterDispatcher Actions;
    TApplicationAdapter Application;
    TrkEndUserSessionAdapter EndUser;
};

class TLoginPage : public TWebPageModule {
public:
    TLoginPage(TWebModuleList& owner, const TWebPageInfo& info) : TWebPageModule(owner, info), LoginForm(*this) {
        auto producer = std::make_unique<TAdapterPageProducer>(*this);
        producer->HTMLDoc = "<html><body><h1>Log in</h1>" + Errors("LoginFormAdapter") + "<#SERVERSCRIPT></body></html>";
        auto& form = producer->Components.Add<TAdapterForm>();
        form.Add<TAdapterFieldGroup>(&LoginForm).Mode = "Edit";
        auto& commands = form.Add<TAdapterCommandGroup>(&LoginForm);
        TCommandButton login;
        login.Action = &LoginForm.ActionLogin;
        login.Caption = "Log In";
        commands.Commands.push_back(login);
        PageProducer = std::move(producer);
    }
    TLoginFormAdapter LoginForm;
};

class TRegisterPage : public TWebPageModule {
public:
    TRegisterPage(TWebModuleList& owner, const TWebPageInfo& info) : TWebPageModule(owner, info), NewUser(*this) {
        NewUser.OnValidateUserEmail = [](TrkCustomNewUserAdapter&, const std::string& v, bool& valid, std::string&) {
            if (v.find('@') == std::string::npos) valid = false;
        };
        NewUser.OnValidatePassword = [](TrkCustomNewUserAdapter&, const std::string&, bool&, std::string&) {
            std::lock_guard lock(TestApp().Mutex);
            ++TestApp().ValidatePasswordCalls;
        };
        NewUser.OnNewUserIsValid = [this](TrkCustomNewUserAdapter&, const std::string& name, const std::string& password,
                                          const std::string& email) {
            TestApp().Record("newuser:" + name + "/" + password + "/" + email);
            AddUser(name, password, email);
        };
        auto producer = std::make_unique<TAdapterPageProducer>(*this);
        producer->HTMLDoc = "<html><body><h1>Register</h1>" + Errors("NewUserAdapter") + "<#SERVERSCRIPT></body></html>";
        auto& form = producer->Components.Add<TAdapterForm>();
        form.Add<TAdapterFieldGroup>(&NewUser).Mode = "Edit";
        auto& commands = form.Add<TAdapterCommandGroup>(&NewUser);
        TCommandButton submit;
        submit.Action = &NewUser.SubmitAction;
        commands.Commands.push_back(submit);
        PageProducer = std::move(producer);
    }
    void AddUser(const std::string& name, const std::string& password, const std::string& email) {
        auto* home = FindModuleClass<THome>();
        if (!home) throw std::logic_error("no home module");
        TTable& users = home->Users.table;
        users.Close();
        users.Open();
        users.Append();
        users.FieldByName("login").SetAsString(name);
        users.FieldByName("password").SetAsString(home->UserList.MakeStoredPassword(password));
        users.FieldByName("email").SetAsString(email);
        users.FieldByName("isAdmin").SetAsBoolean(false);
        users.Post();
    }
    TrkNewUserAdapter NewUser;
};

class TNodesPage : public TWebPageModule {
public:
    TNodesPage(TWebModuleList& owner, const TWebPageInfo& info)
        : TWebPageModule(owner, info),
          Nodes(TestApp().DataFolder / "kvNodes.xml", TableKind::Nodes),
          Adapter(*this, "NodesAdapter"),
          Id(Adapter, "id", {}, ffInKey),
          SiteName(Adapter, "name"),
          Locale(Adapter, "locale", {}, ffInOrigValues),
          IsDefault(Adapter, "isDefault"),
          Skin(Adapter, "Skin", "skin") {
        Adapter.DataSet = &Nodes.table;
        Id.ReadOnly = true;
        Adapter.ActionApply.SetName("ApplyAndUpload");
        // The file is the truth: another module set may have changed it.
        Adapter.OnPrepareDataSet = [this](TDataSetAdapter&) { Nodes.table.Close(); };
        Nodes.table.BeforeInsert = [this](TTable& t) {
            newId_ = NewId(t);
            std::lock_guard lock(TestApp().Mutex);
            ++TestApp().BeforeInserts;
        };
        Nodes.table.OnNewRecord = [this](TTable& t) {
            t.FieldByName("id").SetAsString(newId_);
            t.FieldByName("name").SetAsString("new-site");
            t.FieldByName("locale").SetAsString("en-us");
        };
        Adapter.OnBeforeUpdateFields = [](TAdapter&, TActionRequest& r) {
            if (r.FieldValue("name").First() == "boom") throw std::runtime_error("not one of ours");
        };
        auto producer = std::make_unique<TAdapterPageProducer>(*this);
        producer->HTMLDoc = "<html><body><p class=\"mode\"><%=NodesAdapter.Mode%></p>" + Errors("NodesAdapter") +
                            "<#SERVERSCRIPT></body></html>";
        auto& grid = producer->Components.Add<TVisibleAdapterGrid>(&Adapter);
        grid.Columns.push_back(TGridColumn{&Id, "Id", {}, nullptr});
        grid.Columns.push_back(TGridColumn{&SiteName, "Name", {}, nullptr});
        auto rowCommands = std::make_unique<TAdapterCommandGroup>(&Adapter);
        for (TAdapterAction* a : std::initializer_list<TAdapterAction*>{&Adapter.ActionEditRow, &Adapter.ActionDeleteRow}) {
            TCommandButton b;
            b.Action = a;
            b.Kind = TCommandKind::Anchor;
            rowCommands->Commands.push_back(b);
        }
        grid.CommandColumn = std::move(rowCommands);
        auto& form = producer->Components.Add<TAdapterForm>();
        form.Add<TAdapterFieldGroup>(&Adapter);
        auto& commands = form.Add<TAdapterCommandGroup>(&Adapter);
        for (TAdapterAction* a : std::initializer_list<TAdapterAction*>{
                 &Adapter.ActionApply, &Adapter.ActionCancel, &Adapter.ActionNewRow, &Adapter.ActionFirstRow,
                 &Adapter.ActionPrevRow, &Adapter.ActionNextRow, &Adapter.ActionLastRow, &Adapter.ActionRefreshRow,
                 &Adapter.ActionBrowseRow}) {
            TCommandButton b;
            b.Action = a;
            commands.Commands.push_back(b);
        }
        PageProducer = std::move(producer);
    }
    static std::string NewId(TTable& t) {
        // One more than the largest id (ids are 8 hexadecimal digits).
        unsigned long largest = 0;
        int shown = t.RecNo();
        for (t.First(); !t.Eof(); t.Next()) largest = std::max(largest, std::stoul(t.FieldByName("id").AsString(), nullptr, 16));
        if (shown > 0) t.SetRecNo(shown);
        return Format("%08lX", largest + 1);
    }
    FileTable Nodes;
    TDataSetAdapter Adapter;
    TDataSetAdapterField Id, SiteName, Locale, IsDefault, Skin;
    std::string newId_;
};

class TPartsPage : public TWebPageModule {
public:
    TPartsPage(TWebModuleList& owner, const TWebPageInfo& info)
        : TWebPageModule(owner, info), Adapter(*this, "PartsAdapter"), Link(Adapter, "Link"), Plain(Adapter, "Plain") {
        Link.URL = "x.html";
        Link.OnGetValue = [](TAdapterField&, std::string& v) { v = "<site & co>"; };
        Plain.OnGetValue = [](TAdapterField&, std::string& v) { v = "plain"; };
        Adapter.OnIterateRecords = [this](TAdapter&, TIterateRecordsAction action, bool& eof) {
            row_ = action == TIterateRecordsAction::Start ? 0 : row_ + 1;
            eof = action == TIterateRecordsAction::End || row_ >= 2;
        };
        auto producer = std::make_unique<TAdapterPageProducer>(*this);
        producer->HTMLDoc = "<html><body><#SERVERSCRIPT></body></html>";
        auto& group = producer->Components.Add<TrkLayoutGroup>();
        group.Name = "Group1";
        group.StyleRule = "dialogCaption";
        auto& code = group.Add<TrkHTMLCode>();
        code.HTML.Add("<span class=\"title\"><%=HTMLEncode(Application.Title)%></span>");
        auto& list = group.Add<TrkHREFList>();
        list.AddHREFItem("Home", "index.html");
        list.AddHREFItem("Help", "");
        auto& fields = producer->Components.Add<TAdapterFieldGroup>(&Adapter);
        fields.Mode = "Browse";
        grid_ = &producer->Components.Add<TVisibleAdapterGrid>(&Adapter);
        grid_->Columns.push_back(TGridColumn{&Plain, "Plain", {}, nullptr});
        producer->OnBeforeGetContent = [this](TAdapterPageProducer&) {
            TWebContext* c = WebContext();
            grid_->Visible = c && c->Request && c->Request->QueryFields().Values("grid") == "1";
        };
        PageProducer = std::move(producer);
    }
    TAdapter Adapter;
    TrkAdapterDisplayField Link, Plain;
    TVisibleAdapterGrid* grid_ = nullptr;
    int row_ = -1;
};

TWebPageInfo Info(std::string name, bool login) {
    TWebPageInfo info(std::move(name), {}, true);
    info.Caption = info.PageName;
    info.LoginRequired = login;
    return info;
}

}  // namespace

TestAppState& TestApp() {
    static TestAppState state;
    return state;
}

void RegisterTestApp(TWebRequestHandler& handler, const std::filesystem::path& dataFolder) {
    {
        std::lock_guard lock(TestApp().Mutex);
        TestApp().DataFolder = dataFolder;
        TestApp().Events.clear();
        TestApp().BeforeInserts = 0;
        TestApp().ValidatePasswordCalls = 0;
    }
    SessionsService().Clear();
    handler.AddWebModuleFactory(WebAppPageModuleFactory<THome>(Info("Home", false)));
    handler.AddWebModuleFactory(WebPageModuleFactory<TLoginPage>(Info("Login", false)));
    handler.AddWebModuleFactory(WebPageModuleFactory<TRegisterPage>(Info("Register", false)));
    handler.AddWebModuleFactory(WebPageModuleFactory<TNodesPage>(Info("Nodes", true)));
    handler.AddWebModuleFactory(WebPageModuleFactory<TPartsPage>(Info("Parts", false)));
}

}  // namespace rktest
