// The user list over a users table: logins, the session values of a login, rights,
// stored passwords of older files, login tokens and the field settings.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "WebSnapUtils.h"
#include "fixtures/kvDataFiles.h"
#include "fixtures/kvTempDir.h"
#include "kvAdmin/kvAdminTables.h"
#include "rkDBUserList.h"
#include "rkTestSession.h"

namespace {

using namespace kv;

// Low iteration count for the digests these tests make. It becomes part of the stored text, so the
// last test, which looks for "$pbkdf2-sha256$1000$" in the file, has to change together with it.
constexpr unsigned FastIterations = 1000;

// The member order matters: the key is built from the folder's path, so dir comes before it, and
// the list, which is given pointers to table and key, comes last and is destroyed first.
struct Users {
    TTable table;
    kvtest::TempDir dir;
    TLoginTokenKey key{TLoginTokenKey::KeyFileOf(dir.path())};
    TrkDBUserList list;

    Users() {
        auto digest = [](const char* pw) { return MakeStoredPassword(pw, FastIterations); };
        // The rows are chosen as near misses of each other: ann is a prefix of anna, and Bob and
        // bob differ only in case and have different passwords and rights. The rights cover other
        // spellings: lower case, a quoted word with a space in a comma list, and none.
        rktest::LoadUsers(table, {{"ann", digest("ann-pw"), ""},
                                  {"anna", digest("anna-pw"), ""},
                                  {"Bob", "bob-pw", "Administrator"},  // clear, of an older file
                                  {"bob", digest("bob-pw2"), ""},
                                  {"carl", digest("c"), "administrator"},
                                  {"dora", digest("d"), "\"Power User\",Guest"},
                                  {"eve", "", "Administrator"}});
        // The dataset is set before the field names because the setters check a name against its
        // fields; a date field or an unknown name makes them throw.
        list.SetDatasource(&table);
        list.SetUsernameDataField("login");
        list.SetPasswordDataField("password");
        list.SetAccessRightsDataField("AccessRights");
        list.TokenKey = &key;
        list.PasswordIterations = FastIterations;
    }
    // Builds the posted values of a login form. Without a token the Token field is absent
    // altogether, not present and empty.
    web::TWebFields Login(const std::string& name, const std::string& password, const std::string& token = {}) {
        web::TWebFields f;
        f.Add("UserName", name);
        f.Add("Password", password);
        if (!token.empty()) f.Add("Token", token);
        return f;
    }
};

// Turns a login into one comparable text: "ok:" and the user id, or the message of the refusal.
// Only EValidateUserException counts as a refusal; another exception, such as a database error,
// leaves this function and fails the test.
std::string Outcome(TrkDBUserList& list, const web::TWebFields& values) {
    try {
        return "ok:" + list.ValidateUser(values);
    } catch (const web::EValidateUserException& e) {
        return e.Message();
    }
}

TEST(rkDBUserList, ValidateUserAnswersTheUserOrTheReasonAndWritesTheSessionOnlyOnSuccess) {
    // Names match whole and with case, so "an", "ann " and "Ann" are all unknown although ann
    // exists. An empty name or password gets a message of its own.
    struct Case {
        std::string name, password, outcome;
    } cases[] = {
        {"ann", "ann-pw", "ok:ann"},
        {"ann", "anna-pw", "Invalid password"},
        {"an", "ann-pw", "Unknown user name"},
        {"ann ", "ann-pw", "Unknown user name"},
        {"Ann", "ann-pw", "Unknown user name"},
        {"", "x", "Missing user name"},
        {"ann", "", "Missing password"},
        {"Bob", "bob-pw", "ok:Bob"},    // a clear password
        {"Bob", "BOB-PW", "Invalid password"},
        {"bob", "bob-pw", "Invalid password"},  // the row of bob alone
        {"bob", "bob-pw2", "ok:bob"},
        {"eve", "x", "Invalid password"},  // an empty stored value matches nothing
    };
    Users users;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + "/" + c.password);
        rktest::RequestScope request;
        // Values planted before the login show both directions: a refused login must leave them as
        // they are, and a successful one must replace them.
        request.Session().SetValue("Username", "before");
        request.Session().SetValue("UserAccessRights", "before-rights");
        std::string outcome = Outcome(users.list, users.Login(c.name, c.password));
        EXPECT_EQ(outcome, c.outcome);
        // True only if the outcome begins with "ok:", since rfind with position 0 can match
        // nowhere else.
        bool ok = outcome.rfind("ok:", 0) == 0;
        EXPECT_EQ(request.Value("Username"), ok ? c.name : "before");
        // Of the users that log in here only Bob has rights. For ann and bob the planted
        // "before-rights" has to become empty, so rights of an earlier login do not carry over to
        // a user without any.
        if (ok) EXPECT_EQ(request.Value("UserAccessRights"), c.name == "Bob" ? "Administrator" : "");
        else EXPECT_EQ(request.Value("UserAccessRights"), "before-rights");
        // No password of any kind is kept in the session.
        for (const auto& [name, value] : request.Session().Values())
            EXPECT_EQ(web::SessionValueText(value).find("pw"), std::string::npos) << name;
    }
}

TEST(rkDBUserList, CheckAccessRightsComparesWordsWithoutCaseAndLooksUpOnlyWhenRightsAreAsked) {
    // One matching word is enough: carl passes "Moderator; Administrator" but not
    // "Moderator,Other". Words are compared whole, so "Power" does not match dora's "Power User",
    // while the quoted 'Power User' does. A text of separators alone asks for nothing and is
    // granted.
    struct Case {
        std::string user, rights;
        bool has;
    } cases[] = {
        {"Bob", "Administrator", true},
        {"bob", "Administrator", false},
        {"carl", "Administrator", true},
        {"carl", "Moderator; Administrator", true},
        {"carl", "Moderator,Other", false},
        {"dora", "'Power User'", true},
        {"dora", "Power", false},
        {"dora", "guest", true},
        {"   ", "Administrator", false},
        {"", "Administrator", false},
        {"nobody", "Administrator", false},
        {"Bob", " ;, ", true},  // no word asked
    };
    Users users;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user + "/" + c.rights);
        // The check stores a found user's rights in the session, so each case runs inside a web
        // context of its own.
        rktest::RequestScope request;
        EXPECT_EQ(users.list.CheckAccessRights(c.user, c.rights), c.has);
    }
    // A found user's rights go into the session.
    rktest::RequestScope request;
    EXPECT_TRUE(users.list.CheckAccessRights("carl", "administrator"));
    EXPECT_EQ(users.list.SessionAccessRights(), "administrator");
    // Empty rights: true without a lookup, even for an empty id (the table stays closed).
    users.table.Close();
    EXPECT_TRUE(users.list.CheckAccessRights("", ""));
    EXPECT_FALSE(users.table.Active());
}

TEST(rkDBUserList, EventsCanDecideOrRefuse) {
    Users users;
    rktest::RequestScope request;
    // With handled set, the handler's id is the answer and the list's own check is skipped:
    // "nobody" with an empty password would otherwise be refused. The after event still runs and
    // sees "someone", but no user name is written to the session.
    users.list.OnBeforeValidateUser = [](const web::TWebFields&, std::string& id, bool& handled) {
        id = "someone";
        handled = true;
    };
    std::string after;
    users.list.OnAfterValidateUser = [&](const web::TWebFields&, std::string& id) { after = id; };
    EXPECT_EQ(users.list.ValidateUser(users.Login("nobody", "")), "someone");
    EXPECT_EQ(after, "someone");
    EXPECT_EQ(request.Value("Username"), "(unset)");

    users.list.OnBeforeValidateUser = nullptr;
    // This event runs after the password was accepted, and its exception still turns the login
    // into a refusal with the handler's own message.
    users.list.OnAfterValidateUser = [](const web::TWebFields&, std::string&) {
        throw web::EValidateUserException("Account disabled");
    };
    EXPECT_EQ(Outcome(users.list, users.Login("ann", "ann-pw")), "Account disabled");

    users.list.OnBeforeCheckAccessRights = [](const std::string&, const std::string&, bool& has, bool& handled) {
        has = true;
        handled = true;
    };
    // Starts as false, so a true value afterwards proves both that the after event ran and that it
    // was given the before event's decision.
    bool told = false;
    users.list.OnAfterCheckAccessRights = [&](const std::string&, const std::string&, bool& has) { told = has; };
    EXPECT_TRUE(users.list.CheckAccessRights("nobody", "Administrator"));
    EXPECT_TRUE(told);
}

TEST(rkDBUserList, PasswordProcessorAndPasswordMatches) {
    Users users;
    // Stands for a site's own password transformation. The substr(0, 0) adds nothing, so "ann"
    // becomes "ann-pw", the text ann's digest was made from; the login succeeds only if the
    // processed text is what gets compared.
    struct Upper : IProcessPassword {
        void ProcessPassword(const std::string& password, const std::string& user, std::string& out) override {
            out = password + "-" + user.substr(0, 0) + "pw";
        }
    } processor;
    users.list.PasswordProcessor = &processor;
    EXPECT_EQ(Outcome(users.list, users.Login("ann", "ann")), "ok:ann");
    // Taken out while processor still exists: it is declared after users and is destroyed before
    // it.
    users.list.PasswordProcessor = nullptr;
    EXPECT_TRUE(users.list.PasswordMatches("Bob", "bob-pw"));
    EXPECT_FALSE(users.list.PasswordMatches("nobody", "bob-pw"));
    // The given and the stored password are both empty here, and equal emptiness must still not
    // count as a match.
    EXPECT_FALSE(users.list.PasswordMatches("eve", ""));
}

TEST(rkDBUserList, LoginTokensLogInUntilThePasswordChanges) {
    Users users;
    rktest::RequestScope request;
    std::string token = users.list.MakeLoginToken("ann");
    // A token is its issue time, a dash and 64 more characters. With a time of 13 digits the dash
    // is at index 13 and the size is 78.
    ASSERT_EQ(token.size(), token.find('-') + 65);
    EXPECT_EQ(users.list.MakeLoginToken("nobody"), "");
    EXPECT_EQ(users.list.MakeLoginToken("eve"), "");  // no stored password, no token
    // The password is empty, yet "Missing password" does not come up: the token takes its place
    // and the session is written as in any login.
    EXPECT_EQ(Outcome(users.list, users.Login("ann", "", token)), "ok:ann");
    EXPECT_EQ(request.Value("Username"), "ann");
    // A token is bound to its user name, so ann's does not open anna's account.
    EXPECT_EQ(Outcome(users.list, users.Login("anna", "", token)), "Invalid password");
    // The same token with its last digit changed (to one it does not already have).
    const std::string altered = token.substr(0, 63) + (token.back() == '0' ? "1" : "0");
    EXPECT_EQ(Outcome(users.list, users.Login("ann", "", altered)), "Invalid password");

    // Storing a new digest is enough to end the tokens made before it; nothing else is told of the
    // change. A token made from the new stored password works at once.
    ASSERT_TRUE(users.table.Locate("login", {"ann"}));
    users.table.Edit();
    users.table.FieldByName("password").SetAsString(users.list.MakeStoredPassword("new"));
    users.table.Post();
    EXPECT_EQ(Outcome(users.list, users.Login("ann", "", token)), "Invalid password");
    EXPECT_EQ(Outcome(users.list, users.Login("ann", "", users.list.MakeLoginToken("ann"))), "ok:ann");
}

TEST(rkDBUserList, ALoginTokenLogsInFromItsIssueTimeForFourteenDaysUntilTheUsersLogout) {
    Users users;
    auto& sessions = web::SessionsService();
    auto now = std::chrono::system_clock::now();
    // The service is shared by the whole process and this function reads the local now by
    // reference. It has to be removed before the test returns; the checks are EXPECTs, so a
    // failing one does not skip that.
    sessions.WallClock = [&] { return now; };
    rktest::RequestScope request;
    const std::int64_t issued = UnixMilliseconds(now);
    const std::string token = users.list.MakeLoginToken("ann");
    // Without an issue time the token takes the service's wall clock, so both calls give the same
    // text while now stands still.
    EXPECT_EQ(token, users.list.MakeLoginToken("ann", issued));
    EXPECT_EQ(token.rfind(std::to_string(issued) + "-", 0), 0u);
    const std::int64_t day = 24 * 3600 * 1000;
    // The issue time is moved a day, 86400000 ms, ahead and the rest of the token is kept from the
    // dash on. It must be refused, or a holder could prolong a token by editing its time.
    const std::string planted = std::to_string(issued + day) + token.substr(token.find('-'));
    const struct {
        const char* name;
        std::chrono::milliseconds after;
        std::string token;
        const char* outcome;
    } cases[] = {
        {"at once", std::chrono::milliseconds(0), token, "ok:ann"},
        {"after thirteen days", std::chrono::hours(24 * 13), token, "ok:ann"},
        {"after fourteen days", std::chrono::hours(24 * 14) + std::chrono::milliseconds(1), token, "Invalid password"},
        {"an issue time changed", std::chrono::milliseconds(0), planted, "Invalid password"},
        {"issued in the future", std::chrono::milliseconds(0), users.list.MakeLoginToken("ann", issued + day), "Invalid password"},
        {"no issue time", std::chrono::milliseconds(0), token.substr(token.find('-') + 1), "Invalid password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case counts from the issue time and not from the case before it, so the order of
        // the table does not matter.
        now = std::chrono::system_clock::time_point(std::chrono::milliseconds(issued)) + c.after;
        EXPECT_EQ(Outcome(users.list, users.Login("ann", "", c.token)), c.outcome);
    }
    // A logout ends the tokens issued until then, of that user only.
    now = std::chrono::system_clock::time_point(std::chrono::milliseconds(issued)) + std::chrono::hours(1);
    // Made at the same moment as ann's logout, to show that the logout leaves other users' tokens
    // alone.
    const std::string anna = users.list.MakeLoginToken("anna");
    users.list.EndLoginTokens("ann");
    EXPECT_EQ(Outcome(users.list, users.Login("ann", "", token)), "Invalid password");
    EXPECT_EQ(Outcome(users.list, users.Login("anna", "", anna)), "ok:anna");
    // A logout covers tokens issued up to its own time, so the clock moves on by one millisecond
    // to give ann's next token a later issue time.
    now += std::chrono::milliseconds(1);
    EXPECT_EQ(Outcome(users.list, users.Login("ann", "", users.list.MakeLoginToken("ann"))), "ok:ann");
    // Kept beside the key, read again by another list of the same key (another module set).
    EXPECT_TRUE(std::filesystem::exists(users.key.FileName().parent_path() / "logouts"));
    TLoginTokenKey sameKey(users.key.FileName());
    // The recorded end is the time of the logout, one hour after issued. A user who never logged
    // out reads as 0.
    EXPECT_GT(sameKey.Ends().EndedAt("ann"), issued);
    EXPECT_EQ(sameKey.Ends().EndedAt("anna"), 0);
    sessions.WallClock = nullptr;
}

TEST(rkDBUserList, AThrottledUserNameIsRefusedAtOnceAndFromAThrottledAddressOnlyACorrectPasswordLogsIn) {
    Users users;
    auto& sessions = web::SessionsService();
    // Failed logins are counted in the process-wide service, so counts left by other tests are
    // dropped first.
    sessions.Clear();
    auto now = std::chrono::steady_clock::now();
    sessions.Clock = [&] { return now; };
    const std::string tooMany = "Too many failed logins. Please try again in 30 seconds.";
    // Each attempt gets its own request and session; what carries over between attempts is the
    // service's count by user name and address.
    auto from = [&](const std::string& address, const std::string& user, const std::string& password) {
        rktest::RequestScope request(address);
        return Outcome(users.list, users.Login(user, password));
    };
    // The fifth failure still gets the ordinary answer; the block shows from the next attempt on.
    // These five count against both the name ann and the address 10.0.0.1.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(from("10.0.0.1", "ann", "guess"), "Invalid password");
    const struct {
        std::string address, user, password, outcome;
    } cases[] = {
        {"10.0.0.1", "ann", "ann-pw", tooMany},          // the user name: even its password
        {"10.0.0.2", "ann", "ann-pw", tooMany},          // from any address
        {"10.0.0.1", "bob", "bob-pw2", "ok:bob"},        // the address: a correct password of another name
        {"10.0.0.1", "carl", "wrong", tooMany},          // and nothing else from there
        {"10.0.0.1", "nobody", "x", tooMany},
        {"10.0.0.3", "nobody", "x", "Unknown user name"},
        {"10.0.0.3", "carl", "wrong", "Invalid password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + " " + c.user + "/" + c.password);
        EXPECT_EQ(from(c.address, c.user, c.password), c.outcome);
    }
    {
        // A token is no guess: it logs in while its user name is throttled.
        rktest::RequestScope request("10.0.0.1");
        EXPECT_EQ(Outcome(users.list, users.Login("ann", "", users.list.MakeLoginToken("ann"))), "ok:ann");
    }
    // One second past the announced 30: both the name and the address are free again, so carl's
    // wrong password gets the ordinary answer.
    now += std::chrono::seconds(31);
    EXPECT_EQ(from("10.0.0.1", "ann", "ann-pw"), "ok:ann");
    EXPECT_EQ(from("10.0.0.1", "carl", "wrong"), "Invalid password");
    sessions.Clock = nullptr;
    sessions.Clear();
}

TEST(rkDBUserList, FieldSettersRefuseFieldsThatHoldNoText) {
    Users users;
    try {
        users.list.SetUsernameDataField("registered");
        FAIL() << "a date field was taken";
    } catch (const ErkWebSnapComponentException& e) {
        EXPECT_STREQ(e.what(), "This field must refer to a field that holds string data.");
    }
    // The property answers the refused name, while logins go on reading the field set before, as
    // the login below shows.
    EXPECT_EQ(users.list.UsernameDataField(), "registered");
    // The field used so far stays.
    rktest::RequestScope request;
    EXPECT_EQ(Outcome(users.list, users.Login("ann", "ann-pw")), "ok:ann");
    EXPECT_THROW(users.list.SetPasswordDataField("nothere"), EDatabaseError);
}

// A users file of an older version: its clear passwords log in, and a password set
// afterwards is stored as a digest.
TEST(rkDBUserList, ClearPasswordsOfAnOlderFileLogInAndTurnIntoDigestsWhenSet) {
    kvtest::TempDir dir;
    auto file = dir.Write("kvUsers.xml", kvtest::UsersXml({{"root", "kvadmin", "TRUE"}, {"sam", "s4m", "FALSE"}}));
    // The rights of the users file's isAdmin, as the administration reads them.
    auto withRights = [](TTable& table) {
        // The users file has only isAdmin, so the rights are a calculated field: "Administrator"
        // for root, empty for sam. It must exist before the list is given the name AccessRights.
        TField& rights = table.AddCalculatedField({"AccessRights", TFieldType::ftString, 64, false});
        table.OnCalcFields = [&rights](TTable& t) {
            rights.SetAsString(t.FieldByName("isAdmin").AsBoolean() ? "Administrator" : "");
        };
    };
    kvadmintest::FileTable users(file, kvadmintest::TableKind::Users);
    withRights(users.table);
    TLoginTokenKey key(TLoginTokenKey::KeyFileOf(dir.path()));
    TrkDBUserList list;
    list.SetDatasource(&users.table);
    list.SetUsernameDataField("login");
    list.SetPasswordDataField("password");
    list.SetAccessRightsDataField("AccessRights");
    list.TokenKey = &key;
    list.PasswordIterations = FastIterations;

    rktest::RequestScope request;
    web::TWebFields login;
    login.Add("UserName", "root");
    login.Add("Password", "kvadmin");
    EXPECT_EQ(list.ValidateUser(login), "root");
    EXPECT_EQ(request.Value("UserAccessRights"), "Administrator");
    EXPECT_TRUE(list.CheckAccessRights("root", "Administrator"));
    EXPECT_FALSE(list.CheckAccessRights("sam", "Administrator"));

    ASSERT_TRUE(users.table.Locate("login", {"root"}));
    users.table.Edit();
    users.table.FieldByName("password").SetAsString(list.MakeStoredPassword("n3w"));
    users.table.Post();
    // Read straight after Post, with no separate save, so Post itself has to bring the change to
    // the file.
    std::string text = kvtest::ReadFileBytes(file);
    EXPECT_EQ(text.find("kvadmin"), std::string::npos) << text;
    EXPECT_NE(text.find("$pbkdf2-sha256$1000$"), std::string::npos) << text;

    // A second table loaded from the file shows that the digest survives being written and read.
    // It needs its own calculated field before the list is pointed at it.
    kvadmintest::FileTable reread(file, kvadmintest::TableKind::Users);
    withRights(reread.table);
    list.SetDatasource(&reread.table);
    // The values still hold the old password "kvadmin", which must fail now; only then is the
    // field changed to the new one.
    EXPECT_EQ(Outcome(list, login), "Invalid password");
    login.SetValue("Password", "n3w");
    EXPECT_EQ(Outcome(list, login), "ok:root");
    // Setting root's password leaves the other rows alone: sam's is still clear text and still
    // logs in.
    login.SetValue("UserName", "sam");
    login.SetValue("Password", "s4m");
    EXPECT_EQ(Outcome(list, login), "ok:sam");
}

}  // namespace
