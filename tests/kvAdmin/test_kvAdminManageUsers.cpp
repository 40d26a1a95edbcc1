// The users page through the request driver: paging, adding, applying and deleting
// with their messages and refusals, escaped names, and the warning about the default
// root password of older users files.
#include "kvAdminApp.h"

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

}  // namespace
