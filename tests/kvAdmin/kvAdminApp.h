// The administration in process, for the tests: a data folder of the test's own with
// the users file it writes, the page modules registered with a request handler of the
// test that builds a new module set for every request (as a browser's requests spread
// over module sets), or with KV_ADMIN_CACHED_MODULES=1 (the ".cached" runs) serves every
// request on one cached module set (as the server does), and the request driver with
// helpers to log in and to post a form of a page.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "Web/kvWebRequestHandler.h"
#include "Web/kvWebSessions.h"
#include "fixtures/kvDataFiles.h"
#include "fixtures/kvTempDir.h"
#include "fixtures/web/kvWebDriver.h"
#include "kvAdminData.h"
#include "kvAdminLogin.h"
#include "kvAdminMain.h"
#include "kvAdminModules.h"
#include "kvAdminManageUsers.h"
#include "kvAdminRegister.h"
#include "kvAdminResourceModule.h"
#include "kvProductCommon.h"
#include "rkStoredPassword.h"

namespace kvadmintest {

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A stored password made quickly (few iterations): the tests log in many times.
inline std::string Stored(const std::string& password) { return kv::MakeStoredPassword(password, 1000); }

inline kvtest::UserRecord User(std::string login, std::string password, bool admin, bool enabled = true,
                               std::string email = "x@example.org") {
    return {login, Stored(password), admin ? "TRUE" : "FALSE", email, "20240101T10:00:00:000",
            "20240101T10:00:00:000", enabled ? "TRUE" : "FALSE"};
}

// True in the runs whose requests share one cached module set.
inline bool CachedModuleSets() {
    const char* value = std::getenv("KV_ADMIN_CACHED_MODULES");
    return value && std::string(value) == "1";
}

class AdminApp : public ::testing::Test {
protected:
    // From here on every request of the test is served on one cached module set.
    void UseOneCachedModuleSet() { handler.SetCacheConnections(true); }

    void SetUp() override {
        kv::TkvCommonHelpers::SetDataFolder(kv::Utf8ToWide(dir.path().string()));
        WriteUsers({User("admin", "admin-pw", true), User("ann", "ann-pw", false)});
        kv::web::SessionsService().Clear();
        kv::RegisterAdminModules(handler);
        handler.SetCacheConnections(CachedModuleSets());
    }
    void TearDown() override {
        handler.FreeModules();
        kv::web::SessionsService().Clear();
    }

    void WriteUsers(const std::vector<kvtest::UserRecord>& users) {
        kvtest::RewriteFile(dir.path() / "kvUsers.xml", kvtest::UsersXml(users));
    }
    std::string UsersFile() const { return kvtest::ReadFileBytes(dir.path() / "kvUsers.xml"); }

    // Logs in through the form shown in place of the page, with a choice of what the
    // cookie keeps (empty: none posted).
    kvtest::DriverAnswer LogIn(kvtest::WebDriver& d, const std::string& user, const std::string& password,
                               const std::string& page = "/ManageUsers", const std::string& remember = {}) {
        kvtest::DriverAnswer login = d.Get(page);
        std::vector<std::pair<std::string, std::string>> changes{{"UserName", user}, {"Password", password}};
        if (!remember.empty()) changes.emplace_back("UseCookie", remember);
        return d.Submit(login, "Login.LoginFormAdapter.ActionLogin", changes);
    }

    // Posts the form of the page whose field Name has Value, with the button whose value
    // begins with Action, and the changes.
    kvtest::DriverAnswer PostForm(kvtest::WebDriver& d, const kvtest::DriverAnswer& page, const std::string& name,
                                  const std::string& value, const std::string& action,
                                  const std::vector<std::pair<std::string, std::string>>& changes = {}) {
        for (const kvtest::DriverForm& form : kvtest::ParseForms(page.Body)) {
            if (form.Value(name) != value) continue;
            kv::web::TWebFields fields;
            for (const auto& [n, v] : form.Fields) {
                bool changed = false;
                for (const auto& c : changes) changed = changed || c.first == n;
                if (!changed) fields.Add(n, v);
            }
            for (const auto& [n, v] : changes) fields.Add(n, v);
            for (const auto& [n, v] : form.Buttons)
                if (v.rfind(action, 0) == 0) fields.Add(n, v);
            std::string path = form.Action.substr(d.ScriptName().size());
            return d.Post(path, fields);
        }
        ADD_FAILURE() << "no form with " << name << "=" << value;
        return {};
    }

    kvtest::TempDir dir;
    kv::web::TWebRequestHandler handler;
};

inline const std::string RememberNothing = "Always ask my user name and password (recommended)";
inline const std::string RememberName = "Save my user name";
inline const std::string RememberLogin = "Save my user name and password (automatic login)";

}  // namespace kvadmintest
