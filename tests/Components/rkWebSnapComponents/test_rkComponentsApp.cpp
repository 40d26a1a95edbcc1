// The components in pages, through the request driver: logins against a users file,
// the session adapter's events, the new-user adapter, the dataset adapter over a
// kvNodes.xml, and the HTML pieces. Every request is served by a module set of its own,
// as requests spread over module sets are.
#include <gtest/gtest.h>

#include "fixtures/kvDataFiles.h"
#include "fixtures/kvTempDir.h"
#include "fixtures/web/kvWebDriver.h"
#include "rkStoredPassword.h"
#include "rkTestApp.h"

namespace {

using kvtest::DriverAnswer;
using kvtest::WebDriver;

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class ComponentsApp : public ::testing::Test {
protected:
    void SetUp() override {
        dir.Write("kvUsers.xml",
                  kvtest::UsersXml({{"root", "kvadmin", "TRUE"}, {"ann", kv::MakeStoredPassword("ann-pw", 1000), "FALSE"}}));
        dir.Write("kvNodes.xml", kvtest::NodesXml({{"alpha", "en-us"}, {"b<e>ta", "de-de"}, {"gamma", "fr-fr"}}));
        rktest::RegisterTestApp(handler, dir.path());
        handler.SetCacheConnections(false);
    }
    void TearDown() override { handler.FreeModules(); }

    std::string Nodes() { return kvtest::ReadFileBytes(dir.path() / "kvNodes.xml"); }
    std::vector<std::string> Events() {
        std::lock_guard lock(rktest::TestApp().Mutex);
        return rktest::TestApp().Events;
    }
    DriverAnswer LogIn(WebDriver& d, const std::string& user, const std::string& password, const std::string& page = "/Nodes") {
        DriverAnswer login = d.Get(page);
        return d.Submit(login, "Login.LoginFormAdapter.ActionLogin", {{"UserName", user}, {"Password", password}});
    }
    // The link of a page whose action value and record key are those given.
    static std::string LinkOf(const DriverAnswer& page, const std::string& action, const std::string& id = {}) {
        for (const std::string& href : kvtest::ParseLinks(page.Body))
            if (Has(href, "__action=Nodes.NodesAdapter." + action) && (id.empty() || Has(href, "id.8." + id))) return href;
        return {};
    }
    static std::string KeyOf(const DriverAnswer& page) {
        for (const kvtest::DriverForm& f : kvtest::ParseForms(page.Body))
            for (const auto& [name, value] : f.Fields)
                if (name == "__key." && value.rfind("id.", 0) == 0) return value;
        return {};
    }

    kvtest::TempDir dir;
    kv::web::TWebRequestHandler handler;
};

TEST_F(ComponentsApp, UsersOfClearAndDigestPasswordsLogInAndTheSessionAdapterReportsLoginAndLogout) {
    WebDriver d(handler);
    DriverAnswer wrong = LogIn(d, "ann", "root");
    EXPECT_TRUE(Has(wrong.Body, "<p class=\"error\">Invalid password</p>")) << wrong.Body;
    EXPECT_TRUE(Events().empty());
    DriverAnswer nodes = LogIn(d, "ann", "ann-pw");
    EXPECT_EQ(nodes.Status, 200);
    EXPECT_TRUE(Has(nodes.Body, "<p class=\"mode\">Browse</p>")) << nodes.Body;
    EXPECT_EQ(Events(), std::vector<std::string>{"login:ann"});

    DriverAnswer home = d.Get("/Home");
    EXPECT_TRUE(Has(home.Body, "<p class=\"user\">ann</p>"));
    std::vector<std::string> links = kvtest::ParseLinks(home.Body);
    ASSERT_EQ(links.size(), 1u);
    d.Follow(links[0]);
    EXPECT_EQ(Events(), (std::vector<std::string>{"login:ann", "logout:ann"}));

    WebDriver other(handler);
    EXPECT_TRUE(Has(LogIn(other, "root", "kvadmin").Body, "<p class=\"mode\">"));
}

TEST_F(ComponentsApp, TheNewUserAdapterReportsEveryFailureAndKeepsTypedNameAndAddress) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> values;
        std::vector<std::string> errors;
        int validatePasswordCalls;
    } cases[] = {
        {"all empty", {}, {"Your Username is invalid", "Your email address is not valid", "Your password is invalid"}, 1},
        {"passwords differ",
         {{"UserName", "zed"}, {"EMail", "z@x"}, {"Password", "a"}, {"ConfirmPassword", "b"}},
         {"The two passwords you entered must match"},
         0},
        {"address without at sign",
         {{"UserName", "zed"}, {"EMail", "zx"}, {"Password", "a"}, {"ConfirmPassword", "a"}},
         {"Your email address is not valid"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rktest::TestApp().ValidatePasswordCalls = 0;
        WebDriver d(handler);
        DriverAnswer form = d.Get("/Register");
        DriverAnswer answer = d.Submit(form, "Register.NewUserAdapter.Submit", c.values);
        std::string errors;
        for (std::size_t at = 0; (at = answer.Body.find("<p class=\"error\">", at)) != std::string::npos;) {
            at += 17;
            errors += answer.Body.substr(at, answer.Body.find('<', at) - at) + "|";
        }
        std::string expected;
        for (const std::string& e : c.errors) expected += e + "|";
        EXPECT_EQ(errors, expected);
        EXPECT_EQ(rktest::TestApp().ValidatePasswordCalls, c.validatePasswordCalls);
        EXPECT_TRUE(Events().empty());
        // Typed name and address come back; passwords never do.
        std::vector<kvtest::DriverForm> forms = kvtest::ParseForms(answer.Body);
        ASSERT_FALSE(forms.empty());
        for (const auto& [field, value] : c.values) {
            if (field == "UserName" || field == "EMail") EXPECT_EQ(forms[0].Value(field), value) << field;
            else EXPECT_FALSE(Has(answer.Body, "value=\"" + value + "\"")) << field;
        }
    }
}

TEST_F(ComponentsApp, AValidNewUserIsHandedOverAndLogsInFromAnotherModuleSet) {
    WebDriver d(handler);
    DriverAnswer answer = d.Submit(d.Get("/Register"), "Register.NewUserAdapter.Submit",
                                   {{"UserName", "zed"}, {"EMail", "z@x.org"}, {"Password", "pw1"}, {"ConfirmPassword", "pw1"}});
    EXPECT_FALSE(Has(answer.Body, "class=\"error\"")) << answer.Body;
    EXPECT_EQ(Events(), std::vector<std::string>{"newuser:zed/pw1/z@x.org"});
    std::string users = kvtest::ReadFileBytes(dir.path() / "kvUsers.xml");
    EXPECT_TRUE(Has(users, "login=\"zed\"")) << users;
    EXPECT_FALSE(Has(users, "pw1"));
    WebDriver other(handler);
    EXPECT_EQ(LogIn(other, "zed", "pw1").Status, 200);
    EXPECT_EQ(Events().back(), "login:zed");
}

TEST_F(ComponentsApp, TheDataSetAdapterEditsInsertsCancelsAndDeletesRowsOfTheFile) {
    WebDriver d(handler);
    DriverAnswer nodes = LogIn(d, "root", "kvadmin");
    EXPECT_TRUE(Has(nodes.Body, "<td>b&lt;e&gt;ta</td>")) << nodes.Body;

    // Edit: the row of the link's key, shown in inputs with its keys hidden.
    DriverAnswer edit = d.Follow(LinkOf(nodes, "EditRow", "00001001"));
    EXPECT_TRUE(Has(edit.Body, "<p class=\"mode\">Edit</p>"));
    EXPECT_EQ(KeyOf(edit), "id.8.00001001");
    DriverAnswer applied = d.Submit(edit, "Nodes.NodesAdapter.ApplyAndUpload", {{"name", "beta2"}});
    EXPECT_TRUE(Has(applied.Body, "<p class=\"mode\">Browse</p>"));
    EXPECT_FALSE(Has(applied.Body, "class=\"error\"")) << applied.Body;
    EXPECT_TRUE(Has(Nodes(), "id=\"00001001\" name=\"beta2\" locale=\"de-de\"")) << Nodes();

    // Cancel changes nothing.
    std::string before = Nodes();
    edit = d.Follow(LinkOf(applied, "EditRow", "00001002"));
    DriverAnswer cancelled = d.Submit(edit, "Nodes.NodesAdapter.Cancel", {{"name", "never"}});
    EXPECT_TRUE(Has(cancelled.Body, "<p class=\"mode\">Browse</p>"));
    EXPECT_EQ(Nodes(), before);

    // New row: the values OnNewRecord gives, then an appended row.
    DriverAnswer insert = d.Submit(cancelled, "Nodes.NodesAdapter.NewRow");
    EXPECT_TRUE(Has(insert.Body, "<p class=\"mode\">Insert</p>")) << insert.Body;
    EXPECT_EQ(kvtest::ParseForms(insert.Body).at(0).Value("name"), "new-site");
    EXPECT_EQ(KeyOf(insert), "");
    DriverAnswer added = d.Submit(insert, "Nodes.NodesAdapter.ApplyAndUpload", {{"name", "delta"}});
    EXPECT_FALSE(Has(added.Body, "class=\"error\"")) << added.Body;
    EXPECT_TRUE(Has(Nodes(), "id=\"00001003\" name=\"delta\" locale=\"en-us\"")) << Nodes();
    EXPECT_EQ(rktest::TestApp().BeforeInserts, 2);

    // Delete.
    d.Follow(LinkOf(added, "DeleteRow", "00001000"));
    EXPECT_FALSE(Has(Nodes(), "alpha"));
    EXPECT_TRUE(Has(Nodes(), "gamma"));
}

TEST_F(ComponentsApp, RowNavigationMovesFromTheRowOfTheKeys) {
    WebDriver d(handler);
    DriverAnswer page = d.Follow(LinkOf(LogIn(d, "root", "kvadmin"), "EditRow", "00001000"));
    struct Step {
        const char* action;
        const char* key;
    } steps[] = {{"NextRow", "id.8.00001001"}, {"NextRow", "id.8.00001002"}, {"NextRow", "id.8.00001002"},
                 {"PrevRow", "id.8.00001001"}, {"FirstRow", "id.8.00001000"}, {"LastRow", "id.8.00001002"},
                 {"RefreshRow", "id.8.00001002"}, {"BrowseRow", "id.8.00001002"}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.action);
        page = d.Submit(page, std::string("Nodes.NodesAdapter.") + s.action);
        EXPECT_EQ(KeyOf(page), s.key);
    }
    EXPECT_TRUE(Has(page.Body, "<p class=\"mode\">Browse</p>"));
}

TEST_F(ComponentsApp, KeysReachTheirRowFromAnotherModuleSetAndUnmatchedKeysAreRefused) {
    WebDriver a(handler), b(handler);
    DriverAnswer nodesA = LogIn(a, "root", "kvadmin");
    DriverAnswer nodesB = LogIn(b, "root", "kvadmin");
    DriverAnswer editGamma = a.Follow(LinkOf(nodesA, "EditRow", "00001002"));
    DriverAnswer editBeta = a.Follow(LinkOf(nodesA, "EditRow", "00001001"));
    // Another visitor deletes the first row: the rows move up.
    b.Follow(LinkOf(nodesB, "DeleteRow", "00001000"));
    DriverAnswer ok = a.Submit(editGamma, "Nodes.NodesAdapter.ApplyAndUpload", {{"name", "gamma2"}});
    EXPECT_FALSE(Has(ok.Body, "class=\"error\"")) << ok.Body;
    EXPECT_TRUE(Has(Nodes(), "id=\"00001002\" name=\"gamma2\"")) << Nodes();
    EXPECT_TRUE(Has(Nodes(), "name=\"b&lt;e&gt;ta\""));

    // The row of the key is gone: refused, nothing else changed.
    editGamma = a.Follow(LinkOf(ok, "EditRow", "00001002"));
    b.Follow(LinkOf(b.Get("/Nodes"), "DeleteRow", "00001002"));
    std::string before = Nodes();
    DriverAnswer refused = a.Submit(editGamma, "Nodes.NodesAdapter.ApplyAndUpload", {{"name", "ghost"}});
    EXPECT_TRUE(Has(refused.Body, "<p class=\"error\">Record not found or changed by another user</p>")) << refused.Body;
    EXPECT_EQ(Nodes(), before);

    // An original value (the locale) changed meanwhile: refused too.
    DriverAnswer editB = b.Follow(LinkOf(b.Get("/Nodes"), "EditRow", "00001001"));
    DriverAnswer changed = b.Submit(editB, "Nodes.NodesAdapter.ApplyAndUpload", {{"locale", "it-it"}});
    EXPECT_TRUE(Has(Nodes(), "id=\"00001001\" name=\"b&lt;e&gt;ta\" locale=\"it-it\"")) << editB.Body << changed.Body;
    before = Nodes();
    refused = a.Submit(editBeta, "Nodes.NodesAdapter.ApplyAndUpload", {{"name", "stale"}});
    EXPECT_TRUE(Has(refused.Body, "Record not found or changed by another user"));
    EXPECT_EQ(Nodes(), before);

    // Keys of no row, and no key at all, for the row actions.
    std::vector<kvtest::DriverForm> forms = kvtest::ParseForms(editB.Body);
    ASSERT_FALSE(forms.empty());
    for (const char* action : {"DeleteRow", "EditRow", "ApplyAndUpload"}) {
        SCOPED_TRACE(action);
        kv::web::TWebFields fields;
        for (const auto& [n, v] : forms[0].Fields)
            if (n == "__token") fields.Add(n, v);
        fields.Add("__action", std::string("Nodes.NodesAdapter.") + action + "?mode=Edit");
        DriverAnswer none = b.Post("/Nodes", fields);
        EXPECT_TRUE(Has(none.Body, "Record not found or changed by another user")) << none.Body;
        fields.Add("__key.", "id.8.0000FFFF");
        none = b.Post("/Nodes", fields);
        EXPECT_TRUE(Has(none.Body, "Record not found or changed by another user"));
        EXPECT_EQ(Nodes(), before);
    }
}

TEST_F(ComponentsApp, TableErrorsGoToTheErrorListWithThePostedValuesAndOtherErrorsToTheApplication) {
    WebDriver d(handler);
    DriverAnswer edit = d.Follow(LinkOf(LogIn(d, "root", "kvadmin"), "EditRow", "00001001"));
    std::string before = Nodes();
    std::string longName(70, 'n');
    DriverAnswer failed = d.Submit(edit, "Nodes.NodesAdapter.ApplyAndUpload", {{"name", longName}});
    EXPECT_EQ(failed.Status, 200);
    EXPECT_TRUE(Has(failed.Body, "<p class=\"error\">")) << failed.Body;
    EXPECT_EQ(kvtest::ParseForms(failed.Body).at(0).Value("name"), longName);
    EXPECT_EQ(Nodes(), before);
    DriverAnswer boom = d.Submit(edit, "Nodes.NodesAdapter.ApplyAndUpload", {{"name", "boom"}});
    EXPECT_EQ(boom.Status, 500);
    EXPECT_EQ(Nodes(), before);
}

TEST_F(ComponentsApp, HTMLPiecesInAPage) {
    WebDriver d(handler);
    DriverAnswer page = d.Get("/Parts");
    EXPECT_TRUE(Has(page.Body, "<table name=Group1 class=\"dialogCaption\" width=\"100%\">")) << page.Body;
    EXPECT_TRUE(Has(page.Body, "<span class=\"title\">Components</span>\r\n"));  // its script ran
    EXPECT_TRUE(Has(page.Body, "<li> <a href=\"index.html\">Home</a></li>\r\n<li> Help</li>\r\n"));
    EXPECT_TRUE(Has(page.Body, "<a href=\"x.html\">&lt;site &amp; co&gt;</a>"));
    EXPECT_TRUE(Has(page.Body, "<td>plain</td>"));  // no URL: as the platform's field
    EXPECT_FALSE(Has(page.Body, "<th>Plain</th>"));
    EXPECT_FALSE(Has(page.Body, "<table border"));
    page = d.Get("/Parts", "grid=1");
    EXPECT_TRUE(Has(page.Body, "<th>Plain</th>")) << page.Body;
}

}  // namespace
