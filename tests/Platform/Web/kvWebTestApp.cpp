/*
 * Builds a small web application in memory and registers its pages with a request handler. The
 * home module's constructor connects the application-wide services (page dispatch, template
 * lookup, sessions, users, actions), and the other pages hang adapters, fields and actions on a
 * page producer that writes their HTML. Orders, templates, counters and ended sessions live in one
 * process-wide state, and code here that touches it takes that state's mutex for a short time. The
 * mutex is not recursive, so a caller must let go of it before it sends a request or calls a
 * helper that locks. RegisterTestApp resets most of that state and must run before requests are
 * sent.
 */
#include "kvWebTestApp.h"

#include <sstream>
#include <stdexcept>

#include "Web/kvAdapterDispatcher.h"
#include "Web/kvLocateFileService.h"
#include "Web/kvPageDispatcher.h"
#include "Web/kvScriptPageProducer.h"
#include "Web/kvWebEndUser.h"
#include "Web/kvWebModules.h"
#include "Web/kvWebSessions.h"
#include "Web/kvWebUserList.h"

namespace kvtest {

using namespace kv::web;

namespace {

// User list with fixed accounts and no storage: both checks go through Find, so a name unknown to
// one is unknown to the other.
class TTestUsers : public IWebUserList {
public:
    // Returns the name itself as the user id, which CheckAccessRights later receives. The checks
    // run in order, so an empty name is reported before an unknown one, and a password is compared
    // only for a known user. The exception's text is what the login page lists among its errors.
    std::string ValidateUser(const TWebFields& values) override {
        std::string name = values.Values("UserName");
        if (name.empty()) throw EValidateUserException("Missing user name");
        Known known;
        if (!Find(name, known)) throw EValidateUserException("Unknown user name");
        if (values.Values("Password") != known.Password) throw EValidateUserException("Invalid password");
        return name;
    }
    bool CheckAccessRights(const std::string& userId, const std::string& rights) override {
        Known known;
        // Rights are matched as a substring: "Admin" is found in alice's "Admin" but not in bob's
        // empty string. An empty right is found at position 0, so a known user passes it.
        return Find(userId, known) && known.Rights.find(rights) != std::string::npos;
    }

private:
    struct Known {
        std::string Password, Rights;
    };
    // alice (secret, Admin), bob (pw), and user<N> (pw<N>) for many clients.
    static bool Find(const std::string& name, Known& known) {
        // Generated names need one to three characters after "user", and the password repeats
        // them: user7 has pw7 and user123 has pw123. Plain "user" (length 4) and "user1234"
        // (length 8) are unknown.
        if (name == "alice") known = {"secret", "Admin"};
        else if (name == "bob") known = {"pw", ""};
        else if (name.rfind("user", 0) == 0 && name.size() > 4 && name.size() <= 7) known = {"pw" + name.substr(4), ""};
        else return false;
        return true;
    }
};

// The application module. It hands out addresses of its own members as services, so they are held
// by value here and stay valid as long as the module does.
class THome : public TWebAppPageModule {
public:
    THome(TWebModuleList& owner, const TWebPageInfo& info)
        : TWebAppPageModule(owner, info), Application(*this), EndUser(*this) {
        Name = "Home";
        TWebAppComponents& app = *WebAppComponents();
        app.PageDispatcher = &Pages;
        app.LocateFileService = &Files;
        // The session service is shared by the process rather than owned by this module, so the
        // handler set on it below outlives the module unless it is taken off again.
        app.SessionsService = &SessionsService();
        app.UserList = &Users;
        app.AdapterDispatcher = &Actions;
        app.EndUserAdapter = &EndUser;
        app.ApplicationAdapter = &Application;
        app.SecurityHeaders = true;
        // Small limits let a test pass them cheaply: 5000 bytes of padding exceed 4096, and 120
        // extra fields exceed 100.
        app.ContentLimits.MaxUrlEncoded = 4096;
        app.ContentLimits.MaxFields = 100;
        // The angle brackets show whether a template escapes the title: encoded, it reads "Test
        // &lt;Administration&gt;".
        Application.Title = "Test <Administration>";
        // Captures nothing and works only on TestApp(), so it does not depend on this module's
        // lifetime. It locks the mutex, so code that ends a session must not be holding it.
        SessionsService().OnEndSession = [](TWebSession& s, TEndSessionReason reason) {
            std::lock_guard lock(TestApp().Mutex);
            TestApp().EndedSessions.push_back(
                (reason == TEndSessionReason::Terminated ? "terminated:" : "timedout:") + s.EndUser());
        };
        // Decides for "Hidden" alone. For other pages handled stays as it was, which leaves the
        // decision to the dispatcher's own checks of login and rights.
        Pages.OnCanViewPage = [](TPageDispatcher&, const std::string& page, bool& canView, bool& handled) {
            if (page == "Hidden") {
                canView = false;
                handled = true;
            }
        };
        // Serves templates from the map by exact file name. An unknown name returns with handled
        // untouched. The stream owns a copy of the text, so it can be read after the lock is
        // released, even if a test replaces the template meanwhile.
        Files.OnFindStream = [](TLocateFileService&, TWebModule*, const std::string& name,
                                std::unique_ptr<std::istream>& found, bool& handled) {
            std::lock_guard lock(TestApp().Mutex);
            auto it = TestApp().Templates.find(name);
            if (it == TestApp().Templates.end()) return;
            found = std::make_unique<std::istringstream>(it->second);
            handled = true;
        };
        auto producer = std::make_unique<TScriptPageProducer>(*this);
        producer->HTMLFile = "home.html";
        PageProducer = std::move(producer);
    }
    TPageDispatcher Pages;
    TLocateFileService Files;
    TTestUsers Users;
    TAdapterDispatcher Actions;
    TApplicationAdapter Application;
    TEndUserSessionAdapter EndUser;
};

// Login form made of components, written where the template has its SERVERSCRIPT tag. The script
// above it lists the adapter's errors, so a message raised by ValidateUser appears over the form
// when the login fails.
class TLoginPage : public TWebPageModule {
public:
    TLoginPage(TWebModuleList& owner, const TWebPageInfo& info) : TWebPageModule(owner, info), LoginForm(*this) {
        auto producer = std::make_unique<TAdapterPageProducer>(*this);
        producer->HTMLDoc = "<html><body><h1>Log in</h1><%if (LoginFormAdapter.Errors.Count) {%><ul>"
                            "<%for (var e = new Enumerator(LoginFormAdapter.Errors); !e.atEnd(); e.moveNext()) {%>"
                            "<li class=\"error\"><%=HTMLEncode(e.item().Message)%></li><%}%></ul><%}%>"
                            "<#SERVERSCRIPT></body></html>";
        // The references to the form and its groups point into components held by the producer.
        // Moving the unique_ptr at the end transfers ownership without moving the producer, so
        // nothing built here is invalidated.
        auto& form = producer->Components.Add<TAdapterForm>();
        auto& fields = form.Add<TAdapterFieldGroup>(&LoginForm);
        fields.Mode = "Edit";
        auto& commands = form.Add<TAdapterCommandGroup>(&LoginForm);
        TCommandButton login;
        login.Action = &LoginForm.ActionLogin;
        login.Caption = "Log In";
        commands.Commands.push_back(login);
        PageProducer = std::move(producer);
    }
    TLoginFormAdapter LoginForm;
};

// Derives the address from the name and ignores the caption: "Delete" gives "/images/Delete.gif",
// or "/images/Delete-off.gif" for the Disabled event.
class TNamedImages : public TBaseImageProducer {
public:
    std::string GetImageURL(std::string_view name, std::string_view, TImageEvent event) override {
        return "/images/" + std::string(name) + (event == TImageEvent::Disabled ? "-off" : "") + ".gif";
    }
};

// Orders page whose adapter has no data of its own: its handlers move row_ over the shared list,
// and the field, key and parameter handlers read the order at row_. A value is therefore right
// only while the adapter stands on the row being written.
class TOrdersPage : public TWebPageModule {
public:
    TOrdersPage(TWebModuleList& owner, const TWebPageInfo& info)
        : TWebPageModule(owner, info),
          Orders(*this, "OrdersAdapter"),
          Id(Orders, "Id"),
          Item(Orders, "Item"),
          Add(Orders, "Add"),
          Fail(Orders, "Fail"),
          Boom(Orders, "Boom"),
          Delete(Orders, "Delete"),
          Hidden(Orders, "Hidden") {
        // With 45 orders this gives three pages of 20, 20 and 5 rows.
        Orders.PageSize = 20;
        Orders.DefaultMode = "Edit";
        // This access value keeps the button off the page and also has a posted request for the
        // action refused with 403.
        Hidden.ExecuteAccess = "N/A";
        Id.InKey = true;
        Id.ReadOnly = true;
        // An empty list reports eof at once, so no row is read from it.
        Orders.OnGetFirstRecord = [this](TPagedAdapter&, bool& eof) {
            row_ = 0;
            eof = row_ >= Count();
        };
        Orders.OnGetNextRecord = [this](TPagedAdapter&, bool& eof) {
            ++row_;
            eof = row_ >= Count();
        };
        Orders.OnGetRecordCount = [this](TPagedAdapter&, int& n) { n = Count(); };
        // Gives -1 both before the first record, where row_ is still -1, and after the last one.
        Orders.OnGetRecordIndex = [this](TPagedAdapter&, int& i) { i = row_ < Count() ? row_ : -1; };
        // Adds no key when no row is current. The range test matters because Current() throws for
        // a row outside the list.
        Orders.OnGetRecordKeys = [this](TAdapter&, TWebFields& keys) {
            if (row_ >= 0 && row_ < Count()) keys.Add("id", Current().Id);
        };
        // Needs a current row, since Current() throws std::out_of_range otherwise. The value goes
        // into the action's parameters, and Delete compares it with the row's key.
        Orders.OnGetActionParams = [this](TPagedAdapter&, TWebFields& params) { params.Add("recId", Current().Id); };
        Id.OnGetValue = [this](TAdapterField&, std::string& v) {
            if (row_ >= 0 && row_ < Count()) v = Current().Id;
        };
        Item.OnGetValue = [this](TAdapterField&, std::string& v) {
            if (row_ >= 0 && row_ < Count()) v = Current().Item;
        };
        // The item is checked before the lock is taken, and the exception's message ends up among
        // the adapter's errors. New ids start from 100000 plus the list's size, so the first order
        // added to the initial 45 is "100045", well away from 1000 to 1044.
        Add.OnExecute = [](TAdapterAction&, TActionRequest& r) {
            std::string item = r.FieldValue("Item").First();
            if (item.empty()) throw kv::Exception("Enter an item.");
            std::lock_guard lock(TestApp().Mutex);
            auto& orders = TestApp().Orders;
            orders.push_back({std::to_string(100000 + orders.size()), item});
        };
        // Fail and Boom differ in the exception type: kv::Exception is shown as an error on the
        // page with status 200, while std::logic_error passes through the action handling and
        // gives a 500.
        Fail.OnExecute = [](TAdapterAction&, TActionRequest&) { throw kv::Exception("The action failed."); };
        Boom.OnExecute = [](TAdapterAction&, TActionRequest&) { throw std::logic_error("a logic error"); };
        // The same counting hooks go on the three actions, so a test can compare how often the
        // before and after events ran, also when the action raised.
        for (TAdapterAction* a : {&Add, &Fail, &Boom}) {
            a->OnBeforeExecute = [](TAdapterAction&, TActionRequest&) {
                std::lock_guard lock(TestApp().Mutex);
                ++TestApp().BeforeExecutes;
            };
            a->OnAfterExecute = [](TAdapterAction&, TActionRequest&) {
                std::lock_guard lock(TestApp().Mutex);
                ++TestApp().AfterExecutes;
            };
        }
        // The id arrives twice, as the row's key and as the recId parameter, and both must agree
        // before anything is removed. Deleting an id that is already gone erases nothing and
        // raises no error.
        Delete.OnExecute = [](TAdapterAction&, TActionRequest& r) {
            std::string id = r.Keys().Values("id");
            if (id.empty() || r.Param("recId") != id) throw kv::Exception("Unknown order.");
            std::lock_guard lock(TestApp().Mutex);
            std::erase_if(TestApp().Orders, [&](const TestOrder& o) { return o.Id == id; });
        };
        // Runs when the form is posted without naming an action.
        DefaultAction = &Add;

        auto producer = std::make_unique<TAdapterPageProducer>(*this);
        // PageIndex counts from zero, so the first of three pages reads "0/3".
        producer->HTMLDoc = "<html><head><#STYLES><#WARNINGS></head><body>"
                            "<p class=\"user\"><%=HTMLEncode(EndUser.DisplayName)%></p>"
                            "<p class=\"paging\"><%=OrdersAdapter.PageIndex%>/<%=OrdersAdapter.PageCount%></p>"
                            "<%for (var e = new Enumerator(OrdersAdapter.Errors); !e.atEnd(); e.moveNext()) {%>"
                            "<p class=\"error\"><%=HTMLEncode(e.item().Message)%></p><%}%>"
                            "<#SERVERSCRIPT></body></html>";
        producer->StylesFile = "/styles/admin.css";
        auto& grid = producer->Components.Add<TAdapterGrid>(&Orders);
        grid.RowStyle = "row";
        grid.HeadingStyle = "heading";
        grid.Border = 1;
        grid.Columns.push_back(TGridColumn{&Id, "Id", {}, nullptr});
        grid.Columns.push_back(TGridColumn{&Item, "Item", {}, nullptr});
        // A column without a field: its script runs once for a row, while the adapter stands on
        // it, so the row with id 1000 shows 1000 in italics.
        grid.Columns.push_back(TGridColumn{nullptr, "Preview", {},
                                           std::make_unique<THTMLCode>("<i><%=OrdersAdapter.Id.Value%></i>")});
        auto commands = std::make_unique<TAdapterCommandGroup>(&Orders);
        TCommandButton del;
        del.Action = &Delete;
        del.Kind = TCommandKind::Anchor;
        commands->Commands.push_back(del);
        TCommandButton image;
        image.Action = &Delete;
        image.Kind = TCommandKind::Image;
        image.ImageProducer = &Images;
        commands->Commands.push_back(image);
        grid.CommandColumn = std::move(commands);
        auto& form = producer->Components.Add<TAdapterForm>();
        auto& fields = form.Add<TAdapterFieldGroup>(&Orders);
        TFieldColumn item;
        item.Field = &Item;
        item.MaxLength = 40;
        fields.Columns.push_back(item);
        auto& buttons = form.Add<TAdapterCommandGroup>(&Orders);
        // Hidden is in this list too, but its access setting leaves it out of the page.
        for (TAdapterAction* a : {&Add, &Fail, &Boom, &Hidden}) {
            TCommandButton b;
            b.Action = a;
            buttons.Commands.push_back(b);
        }
        // A second button for Add with its own success page. It is posted as
        // "Orders.OrdersAdapter.Add?page=Home".
        TCommandButton toHome;
        toHome.Action = &Add;
        toHome.Caption = "Add and go home";
        toHome.PageName = "Home";
        buttons.Commands.push_back(toHome);
        PageProducer = std::move(producer);
    }
    int Count() {
        std::lock_guard lock(TestApp().Mutex);
        return static_cast<int>(TestApp().Orders.size());
    }
    // Returns a copy, because a reference into the vector could dangle once the lock is released
    // and another request adds or deletes an order.
    TestOrder Current() {
        std::lock_guard lock(TestApp().Mutex);
        return TestApp().Orders.at(static_cast<std::size_t>(row_));
    }

    // Must stay declared before the fields and actions: members are constructed in declaration
    // order, and those take this adapter in their constructors.
    TPagedAdapter Orders;
    TAdapterField Id, Item;
    TAdapterAction Add, Fail, Boom, Delete, Hidden;
    TNamedImages Images;
    int row_ = -1;
};

// Answers an address that tells what it was asked: "/img/<name>/<caption>/<event>.gif".
class TEchoImages : public TBaseImageProducer {
public:
    std::string GetImageURL(std::string_view name, std::string_view caption, TImageEvent event) override {
        return "/img/" + std::string(name) + "/" + std::string(caption) + "/" + std::to_string(static_cast<int>(event)) +
               ".gif";
    }
};

// Registered under three names with different access, and all three read the same template,
// "script.html".
class TScriptPage : public TWebPageModule {
public:
    TScriptPage(TWebModuleList& owner, const TWebPageInfo& info) : TWebPageModule(owner, info), Data(*this, "Data"),
                                                                   Text(Data, "Text"), Show(Data, "Show"),
                                                                   Off(Data, "Off") {
        // Holds quotes, an ampersand, tags and script delimiters, so the output shows whether the
        // value was escaped and whether it was taken for script.
        Text.OnGetValue = [](TAdapterField&, std::string& v) { v = "<b>\"&'<%x%>"; };
        Show.DisplayLabel = "Show <it>";
        Off.Enabled = false;
        AddImageProducer("EchoImages", &Images);
        AddImageProducer("NoImages", &NoImages);
        auto producer = std::make_unique<TScriptPageProducer>(*this);
        producer->HTMLFile = "script.html";
        // Fills in ECHO only. Another tag leaves the text as it came, and an unknown tag then
        // writes nothing into the page.
        producer->OnHTMLTag = [](TScriptPageProducer&, const std::string& tag, const TWebFields& params,
                                 std::string& text) {
            if (tag == "ECHO") text = "[" + params.Values("say") + "]";
        };
        PageProducer = std::move(producer);
    }
    TAdapter Data;
    TAdapterField Text;
    TAdapterAction Show, Off;
    TEchoImages Images;
    TBaseImageProducer NoImages;
};

// A scripted template over an adapter of GridRows rows (the benchmarks' page): its
// script writes one table row per record.
class TGridPage : public TWebPageModule {
public:
    TGridPage(TWebModuleList& owner, const TWebPageInfo& info)
        : TWebPageModule(owner, info), Rows(*this, "Rows"), Id(Rows, "Id"), Item(Rows, "Item") {
        // Start moves to row 0 and the next step adds one, with eof at row 100, so the last row is
        // 99 with id 1099. End leaves row_ alone and just reports eof.
        Rows.OnIterateRecords = [this](TAdapter&, TIterateRecordsAction action, bool& eof) {
            if (action == TIterateRecordsAction::End) {
                eof = true;
                return;
            }
            row_ = action == TIterateRecordsAction::Start ? 0 : row_ + 1;
            eof = row_ >= GridRows;
        };
        Id.OnGetValue = [this](TAdapterField&, std::string& v) { v = std::to_string(1000 + row_); };
        Item.OnGetValue = [this](TAdapterField&, std::string& v) { v = "item <" + std::to_string(row_) + "> & co"; };
        auto producer = std::make_unique<TScriptPageProducer>(*this);
        producer->HTMLFile = "grid.html";
        PageProducer = std::move(producer);
    }
    TAdapter Rows;
    TAdapterField Id, Item;
    int row_ = 0;
};

template <class T>
TWebModuleFactory PageFactory(TWebPageInfo info) {
    return WebPageModuleFactory<T>(std::move(info));
}

TWebPageInfo Info(std::string name, std::string caption, bool published, bool login, std::string rights = {}) {
    TWebPageInfo info(std::move(name), {}, published);
    info.Caption = std::move(caption);
    // Built from info.Caption because the caption parameter has already been moved from.
    info.Description = "About " + info.Caption;
    info.LoginRequired = login;
    info.ViewAccess = std::move(rights);
    return info;
}

}  // namespace

const char* const GridTemplate =
    "<html><head><title><%=HTMLEncode(Application.Title)%></title></head><body>\n"
    "<h1><%=HTMLEncode(Page.Title)%></h1>\n"
    "<table border=\"1\">\n<tr><th>Id</th><th>Item</th><th>Order</th></tr>\n"
    "<%for (var e = new Enumerator(Rows.Records), i = 0; !e.atEnd(); e.moveNext(), i++) {%>"
    "<tr class=\"row<%=i % 2%>\"><td><%=Rows.Id.Value%></td><td><%=Rows.Item.DisplayText%></td>"
    "<td><a href=\"<%=Pages.Orders.HREF%>?id=<%=Rows.Id.Value%>\">order</a></td></tr>\n<%}%>"
    "</table>\n</body></html>\n";

// The local static is created on first use, safely across threads, and lasts until the process
// ends, so handlers without captures can rely on it.
TestAppState& TestApp() {
    static TestAppState state;
    return state;
}

// The lock ends with the inner block, before the sessions are cleared, because the OnEndSession
// handler locks the same mutex. Templates other than the two set here are kept, so a "script.html"
// from an earlier test remains until it is replaced.
void RegisterTestApp(TWebRequestHandler& handler) {
    {
        std::lock_guard lock(TestApp().Mutex);
        TestApp().Orders.clear();
        for (int i = 0; i < 45; ++i) TestApp().Orders.push_back({std::to_string(1000 + i), "item " + std::to_string(i)});
        TestApp().BeforeExecutes = TestApp().AfterExecutes = 0;
        TestApp().EndedSessions.clear();
        // Links the published pages that the visitor may view, which leaves Orders and Secret out
        // for an anonymous visitor, and adds the logout link only after a login.
        TestApp().Templates["home.html"] =
            "<html><title><%=HTMLEncode(Application.Title)%></title><body>\n"
            "<%for (var i = 0; i < Pages.length; i++) { var p = Pages[i]; if (p.Published && p.CanView) {%>"
            "<a href=\"<%=p.HREF%>\"><%=HTMLEncode(p.Title)%></a> <%}}%>\n"
            "<%if (EndUser.LoggedIn) {%><a href=\"<%=EndUser.LogoutHREF%>\">Log out <%=HTMLEncode(EndUser.DisplayName)%></a><%}%>\n"
            "</body></html>";
        TestApp().Templates["grid.html"] = GridTemplate;
    }
    SessionsService().Clear();
    // Home goes through the application module's factory, because its class is the one that sets
    // up the shared services. The others are plain pages.
    handler.AddWebModuleFactory(WebAppPageModuleFactory<THome>(Info("Home", "Home", true, false)));
    handler.AddWebModuleFactory(PageFactory<TLoginPage>(Info("Login", "Log in", false, false)));
    handler.AddWebModuleFactory(PageFactory<TOrdersPage>(Info("Orders", "Orders", true, true)));
    handler.AddWebModuleFactory(PageFactory<TScriptPage>(Info("Script", "Script", true, false)));
    handler.AddWebModuleFactory(PageFactory<TScriptPage>(Info("Secret", "Secret", true, false, "Admin")));
    handler.AddWebModuleFactory(PageFactory<TScriptPage>(Info("Hidden", "Hidden", true, false)));
    handler.AddWebModuleFactory(PageFactory<TGridPage>(Info("Grid", "Grid", false, false)));
}

}  // namespace kvtest
