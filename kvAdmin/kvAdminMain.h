// THome, the application page module of every administration module set, and the page
// "Home" (template kvAdminMain.html: the menu of the published pages the user may
// view).
//
// It carries the application's services: sessions, the page and action dispatchers,
// the application adapter ("Tavenor Administration"), the end-user adapter with the
// login page "Login", the user list over the users table and the locate-file service
// that reads every template from kvResources. It decides that "Register" is never
// shown, logs users in from the login cookie "KVADMIN" (through the login page), ends
// the login of a session whose user was deleted, disabled or given a new password
// meanwhile, and answers an escaped exception with the error page.
#pragma once

#include <string>

#include "Web/kvAdapterDispatcher.h"
#include "Web/kvLocateFileService.h"
#include "Web/kvPageDispatcher.h"
#include "Web/kvScriptPageProducer.h"
#include "Web/kvWebModules.h"
#include "Web/kvWebRequestHandler.h"
#include "rkDBUserList.h"
#include "rkEndUserSession.h"

namespace kv {

class TkvDataModule;

inline constexpr const char* LoginCookieName = "KVADMIN";
inline constexpr int LoginCookieDays = 14;

class THome : public web::TWebAppPageModule {
public:
    THome(web::TWebModuleList& owner, const web::TWebPageInfo& info);
    ~THome() override;

    TkvDataModule& DataModule;
    web::TPageDispatcher PageDispatcher;
    web::TAdapterDispatcher AdapterDispatcher;
    web::TApplicationAdapter ApplicationAdapter;
    TrkEndUserSessionAdapter EndUserSessionAdapter;
    TrkDBUserList UserList;
    web::TLocateFileService LocateFileService;
    web::TAdapter RightsAdapter;
    web::TAdapterField Rights, Version;

    // Writes the login cookie (in the request too, so later code of the request reads it).
    void SetLoginCookie(const std::string& value);
    // Redirects (302) to Page (after the script name and "/" when WithScriptName), with
    // the query when there is one.
    void RedirectTo(const std::string& page, const std::string& query, bool withScriptName);
    // Adds an enabled user; every refusal and failure goes into Errors.
    void AddUser(const std::string& name, const std::string& email, web::TAdapterErrors& errors,
                 const std::string& rights, const std::string& password);
    // Whether the users table holds that login (exact); the table then stands on it.
    bool FindUser(const std::string& name);

    // The mark of a user's stored password kept in the session at login: keyed with the
    // login key, so the session holds nothing from which the password could be found.
    std::string PasswordMark(const std::string& login, const std::string& storedPassword) const;

private:
    void PageDispatcherCanViewPage(const std::string& pageName, bool& canView, bool& handled);
    void PageDispatcherIsLoginRequired(const std::string& pageName, bool& required);
    void CheckSessionUser();
    void UserListAfterValidateUser(const std::string& userId);
    void EndUserLogin(const std::string& userId);
    void WebAppComponentsException(const std::exception& e, bool& handled);
};

// The hidden input of the session's anti-forgery token, for the forms that templates
// write themselves; empty outside a request.
std::string FormTokenInput();

// The THome of the module set that serves the current request; none outside one.
THome* CurrentHome();

void kvAdminMainStartUp(web::TWebRequestHandler& handler);

}  // namespace kv
