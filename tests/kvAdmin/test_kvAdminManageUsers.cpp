// The users page through the request driver (in the ".cached" runs every request on
// one module set): paging, adding, applying and deleting with their messages and
// refusals, names that differ by case, names with blanks or control characters, the add
// form emptied after an add, escaped names, the warning about the default root password
// of older users files, and two sessions alternating over one cached module set.
#include "kvAdminApp.h"
#include "kvAdminUserTable.h"

namespace {

using namespace kvadmintest;
using kvtest::DriverAnswer;
using kvtest::WebDriver;

class AdminUsers : public AdminApp {};

int Rows(const DriverAnswer& page) {
    int rows = 0;
    for (std::size_t at = 0; (at = page.Body.find("role=\"row\" method=\"post\"", at)) != std::string::npos; ++at) ++rows;
    return rows;
}

TEST_F(AdminUsers, FortyFiveUsersShowInPagesOfTwentyTwentyAndFive) {
    std::vector<kvtest::UserRecord> users{User("admin", "admin-pw", true)};
    for (int i = 0; i < 44; ++i) {
        kvtest::UserRecord u{"user" + std::to_string(i), "clear", "FALSE", "u@example.org"};
        users.push_back(u);
    }
    WriteUsers(users);
    WebDriver d(handler);
    DriverAnswer first = LogIn(d, "admin", "admin-pw");
    EXPECT_EQ(Rows(first), 20);
    std::vector<std::string> pages;
    for (const std::string& href : kvtest::ParseLinks(first.Body))
        if (Has(href, "GotoPage")) pages.push_back(href);
    ASSERT_EQ(pages.size(), 2u) << first.Body;
    DriverAnswer second = d.Follow(pages[0]);
    EXPECT_EQ(Rows(second), 20);
    EXPECT_TRUE(Has(second.Body, "value=\"user19\""));
    DriverAnswer third = d.Follow(pages[1]);
    EXPECT_EQ(Rows(third), 5);
    EXPECT_TRUE(Has(third.Body, "value=\"user43\""));
    EXPECT_TRUE(Has(third.Body, "<span class=\"currentPage\" aria-current=\"page\">3</span>"));
}

TEST_F(AdminUsers, AddingAUserStoresItsRightsAndSaysSo) {
    WebDriver d(handler);
    DriverAnswer page = LogIn(d, "admin", "admin-pw");
    DriverAnswer added = d.Submit(page, "ManageUsers.Adapter.AddUser",
                                  {{"UserName", "mod"}, {"EMail", "mod@example.org"}, {"Password", "m-pw"},
                                   {"ConfirmPassword", "m-pw"}, {"AccessRights", "Moderator"}});
    EXPECT_TRUE(Has(added.Body, "User &quot;mod&quot; successfully added.")) << added.Body;
    EXPECT_TRUE(Has(UsersFile(), "login=\"mod\" password=\"$pbkdf2-sha256$"));
    EXPECT_TRUE(Has(UsersFile(), "isAdmin=\"FALSE\" email=\"mod@example.org\""));
    DriverAnswer again = d.Submit(added, "ManageUsers.Adapter.AddUser",
                                  {{"UserName", "mod"}, {"EMail", "nope"}, {"Password", "x"}, {"ConfirmPassword", "x"},
                                   {"AccessRights", "Administrator"}});
    EXPECT_TRUE(Has(again.Body, "<li>Your email address is not valid</li>")) << again.Body;
    EXPECT_TRUE(Has(again.Body, "<li>The user &quot;mod&quot; already exists. Please choose another name.</li>"));
    WebDriver mod(handler);
    EXPECT_EQ(LogIn(mod, "mod", "m-pw").Status, 403);  // logged in, but no administrator
}

TEST_F(AdminUsers, ApplyAndDeleteChangeOneUserOrSayWhyNot) {
    WebDriver d(handler);
    DriverAnswer page = LogIn(d, "admin", "admin-pw");
    DriverAnswer applied = PostForm(d, page, "UserName", "ann", "ManageUsers.Adapter.UpdateUser",
                                    {{"AccessRights", "Administrator"}, {"Password", "ann-new"}, {"Enabled", "on"}});
    EXPECT_TRUE(Has(applied.Body, "User &quot;ann&quot; successfully updated.")) << applied.Body;
    WebDriver ann(handler);
    EXPECT_TRUE(Has(LogIn(ann, "ann", "ann-new").Body, "Add, delete and modify users"));
    // An unticked box disables the user; an empty password keeps it.
    DriverAnswer off = PostForm(d, applied, "UserName", "ann", "ManageUsers.Adapter.UpdateUser", {{"Enabled", ""}});
    EXPECT_TRUE(Has(UsersFile(), "enabled=\"FALSE\""));
    const struct {
        std::string name, action, message;
    } refusals[] = {
        {"", "UpdateUser", "Unknown user to set password for."},
        {"ad", "UpdateUser", "The user &quot;ad&quot; can not be found to be set the password!"},
        {"nobody", "DeleteUser", "The user &quot;nobody&quot; can not be found to be deleted!"},
        {"admin", "DeleteUser", "Cannot delete the last administrator."},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name + " " + r.action);
        const std::string before = UsersFile();
        DriverAnswer answer = PostForm(d, off, "UserName", "ann", "ManageUsers.Adapter." + r.action, {{"UserName", r.name}});
        EXPECT_TRUE(Has(answer.Body, "<li>" + r.message + "</li>")) << answer.Body;
        EXPECT_EQ(UsersFile(), before);
    }
    DriverAnswer deleted = PostForm(d, off, "UserName", "ann", "ManageUsers.Adapter.DeleteUser");
    EXPECT_TRUE(Has(deleted.Body, "User &quot;ann&quot; successfully deleted."));
    EXPECT_FALSE(Has(UsersFile(), "login=\"ann\""));
    DriverAnswer last = PostForm(d, deleted, "UserName", "admin", "ManageUsers.Adapter.DeleteUser");
    EXPECT_TRUE(Has(last.Body, "<li>Cannot delete the last user.</li>"));
}

TEST_F(AdminUsers, NamesAndAddressesAreEscapedInTheGrid) {
    WriteUsers({User("admin", "admin-pw", true), User("<b>x</b>", "p", false, true, "\"><script>@x.y")});
    WebDriver d(handler);
    DriverAnswer page = LogIn(d, "admin", "admin-pw");
    EXPECT_FALSE(Has(page.Body, "<b>x</b>"));
    EXPECT_FALSE(Has(page.Body, "\"><script>"));
    EXPECT_TRUE(Has(page.Body, "&lt;b&gt;x&lt;/b&gt;"));
}

TEST_F(AdminUsers, RootWithTheDefaultPasswordOfAnOlderFileIsWarned) {
    WriteUsers({{"root", "zowi", "TRUE", "root@example.org"}, User("admin", "admin-pw", true)});
    const std::string warning = "Warning: you are using the root account with the default password!";
    WebDriver root(handler);
    DriverAnswer page = LogIn(root, "root", "zowi");
    EXPECT_TRUE(Has(page.Body, warning)) << page.Body;
    WebDriver admin(handler);
    EXPECT_FALSE(Has(LogIn(admin, "admin", "admin-pw").Body, warning));
    DriverAnswer changed = PostForm(root, page, "UserName", "root", "ManageUsers.Adapter.UpdateUser",
                                    {{"Password", "better"}, {"Enabled", "on"}});
    WebDriver again(handler);
    EXPECT_FALSE(Has(LogIn(again, "root", "better").Body, warning));
}

TEST_F(AdminUsers, TheLastAdministratorCannotLoseTheRightOrBeDisabledEachWithItsMessage) {
    WebDriver d(handler);
    DriverAnswer page = LogIn(d, "admin", "admin-pw");
    const struct {
        std::vector<std::pair<std::string, std::string>> changes;
        std::string message;
    } refusals[] = {
        {{{"AccessRights", "Administrator"}, {"Enabled", ""}}, "Cannot disable the last administrator."},
        {{{"AccessRights", "Moderator"}, {"Enabled", "on"}}, "Cannot delete the last administrator."},
        {{{"AccessRights", "Moderator"}, {"Enabled", ""}}, "Cannot delete the last administrator."},
    };
    const std::string before = UsersFile();
    for (const auto& r : refusals) {
        DriverAnswer answer = PostForm(d, page, "UserName", "admin", "ManageUsers.Adapter.UpdateUser", r.changes);
        EXPECT_TRUE(Has(answer.Body, "<li>" + r.message + "</li>")) << r.message << answer.Body;
        EXPECT_EQ(UsersFile(), before);
    }
}

TEST_F(AdminUsers, ANameThatDiffersByCaseFromTheOnlyAdministratorIsAnotherUser) {
    WebDriver d(handler);
    DriverAnswer page = LogIn(d, "admin", "admin-pw");
    for (const char* rights : {"Moderator", "Administrator"}) {
        const std::string name = std::string("Admin-") + rights;
        DriverAnswer added = d.Submit(page, "ManageUsers.Adapter.AddUser",
                                      {{"UserName", "Admin"}, {"EMail", "a@example.org"}, {"Password", "p"},
                                       {"ConfirmPassword", "p"}, {"AccessRights", rights}});
        if (std::string(rights) == "Moderator") {
            EXPECT_TRUE(Has(added.Body, "User &quot;Admin&quot; successfully added.")) << added.Body;
            EXPECT_TRUE(Has(UsersFile(), "login=\"Admin\"")) << UsersFile();
        } else {
            // Added already: the users table's own answer.
            EXPECT_TRUE(Has(added.Body, "<li>The user &quot;Admin&quot; already exists. Please choose another name.</li>"))
                << added.Body;
        }
        EXPECT_FALSE(Has(added.Body, "last administrator")) << added.Body;
    }
    // "Admin" is not the administrator: it can be changed and deleted.
    DriverAnswer grid = d.Get("/ManageUsers");
    DriverAnswer applied = PostForm(d, grid, "UserName", "Admin", "ManageUsers.Adapter.UpdateUser", {{"Enabled", ""}});
    EXPECT_TRUE(Has(applied.Body, "User &quot;Admin&quot; successfully updated.")) << applied.Body;
    DriverAnswer deleted = PostForm(d, applied, "UserName", "Admin", "ManageUsers.Adapter.DeleteUser");
    EXPECT_TRUE(Has(deleted.Body, "User &quot;Admin&quot; successfully deleted.")) << deleted.Body;
    EXPECT_TRUE(Has(UsersFile(), "login=\"admin\""));
}

TEST_F(AdminUsers, AfterAnAddTheFormIsEmptyAndAfterARefusalItKeepsTheTypedValues) {
    WebDriver d(handler);
    DriverAnswer page = LogIn(d, "admin", "admin-pw");
    DriverAnswer refused = d.Submit(page, "ManageUsers.Adapter.AddUser",
                                    {{"UserName", "carol"}, {"EMail", "nope"}, {"Password", "p"}, {"ConfirmPassword", "p"}});
    EXPECT_TRUE(Has(refused.Body, "id=\"newName\" name=\"UserName\" value=\"carol\"")) << refused.Body;
    DriverAnswer added = d.Submit(refused, "ManageUsers.Adapter.AddUser",
                                  {{"UserName", "carol"}, {"EMail", "carol@example.org"}, {"Password", "p"},
                                   {"ConfirmPassword", "p"}, {"AccessRights", "Moderator"}});
    EXPECT_TRUE(Has(added.Body, "User &quot;carol&quot; successfully added.")) << added.Body;
    EXPECT_TRUE(Has(added.Body, "id=\"newName\" name=\"UserName\" value=\"\"")) << added.Body;
    EXPECT_TRUE(Has(added.Body, "id=\"newEMail\" type=\"email\" name=\"EMail\" value=\"\"")) << added.Body;
    EXPECT_TRUE(Has(d.Get("/ManageUsers").Body, "id=\"newName\" name=\"UserName\" value=\"\""));
}

TEST_F(AdminUsers, NamesWithBlanksAtTheirEndsOrControlCharactersAreRefused) {
    WebDriver d(handler);
    DriverAnswer page = LogIn(d, "admin", "admin-pw");
    const std::string message = kv::HtmlEscape(kv::SUserNameNotPlain);
    for (const std::string& name : std::vector<std::string>{"admin ", " admin", "   ", "a\tb", "a\nb", "a\x7f", "a\xC2\x85z"}) {
        SCOPED_TRACE(name);
        const std::string before = UsersFile();
        DriverAnswer refused = d.Submit(page, "ManageUsers.Adapter.AddUser",
                                        {{"UserName", name}, {"EMail", "x@example.org"}, {"Password", "p"},
                                         {"ConfirmPassword", "p"}, {"AccessRights", "Moderator"}});
        EXPECT_TRUE(Has(refused.Body, "<li>" + message + "</li>")) << refused.Body;
        EXPECT_EQ(UsersFile(), before);
    }
    // Blanks inside a name and letters beyond ASCII are fine.
    DriverAnswer added = d.Submit(page, "ManageUsers.Adapter.AddUser",
                                  {{"UserName", "jo sm\xC3\xADth"}, {"EMail", "x@example.org"}, {"Password", "p"},
                                   {"ConfirmPassword", "p"}, {"AccessRights", "Moderator"}});
    EXPECT_TRUE(Has(added.Body, "successfully added.")) << added.Body;
}

// Two administrators whose requests alternate over one cached module set: the grid's
// page, the add form's typed values, messages and errors are each one's own.
TEST_F(AdminUsers, TwoSessionsAlternatingOverOneCachedModuleSet) {
    std::vector<kvtest::UserRecord> users{User("admin", "admin-pw", true), User("boss", "boss-pw", true)};
    for (int i = 0; i < 25; ++i) users.push_back({"user" + std::to_string(i), "clear", "FALSE", "u@example.org"});
    WriteUsers(users);
    UseOneCachedModuleSet();
    WebDriver a(handler), b(handler);
    DriverAnswer pa = LogIn(a, "admin", "admin-pw");
    DriverAnswer pb = LogIn(b, "boss", "boss-pw");
    std::string next;
    for (const std::string& href : kvtest::ParseLinks(pa.Body))
        if (Has(href, "GotoPage")) next = href;
    ASSERT_FALSE(next.empty()) << pa.Body;
    pa = a.Follow(next);
    EXPECT_EQ(Rows(pa), 7);
    pb = b.Get("/ManageUsers");
    EXPECT_EQ(Rows(pb), 20);
    // A's refused add: A's form keeps it, B's does not show it.
    pa = a.Submit(pa, "ManageUsers.Adapter.AddUser",
                  {{"UserName", "typed-by-a"}, {"EMail", "nope"}, {"Password", "p"}, {"ConfirmPassword", "p"}});
    EXPECT_TRUE(Has(pa.Body, "value=\"typed-by-a\"")) << pa.Body;
    pb = b.Get("/ManageUsers");
    EXPECT_FALSE(Has(pb.Body, "typed-by-a")) << pb.Body;
    EXPECT_FALSE(Has(pb.Body, "class=\"errorBox\"")) << pb.Body;
    // B's message is B's.
    pb = PostForm(b, pb, "UserName", "user0", "ManageUsers.Adapter.UpdateUser", {{"Enabled", "on"}});
    EXPECT_TRUE(Has(pb.Body, "User &quot;user0&quot; successfully updated.")) << pb.Body;
    pa = a.Get("/ManageUsers");
    EXPECT_FALSE(Has(pa.Body, "successfully updated")) << pa.Body;
    EXPECT_TRUE(Has(pa.Body, "value=\"typed-by-a\""));
    EXPECT_EQ(handler.InactiveCount(), 1);
}

}  // namespace
