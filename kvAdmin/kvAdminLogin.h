// The page "Login": user name and password, and what the login cookie "KVADMIN" keeps
// (nothing, the user name, or an automatic login). Shown in place of any page that
// needs a login; after a login it continues to the page the address named, when that
// is a page of this application, else to "Home". It also logs the user in from the
// cookie: when the login page is about to be shown (then it redirects to that page),
// and, through AutoLogin, whenever the dispatcher asks whether a page needs a login.
// While no enabled administrator exists it says how to make one.
#pragma once

#include <string>

#include "Web/kvScriptPageProducer.h"
#include "Web/kvWebEndUser.h"
#include "Web/kvWebModules.h"
#include "Web/kvWebRequestHandler.h"
#include "rkHTMLComps.h"
#include "rkLayoutGroups.h"

namespace kv {

// The user-name field of the login form: the name the login cookie remembers, else the
// session's "Username", so that the form shows the name remembered or last logged in.
class TkvAdapterUserNameField : public web::TAdapterField {
public:
    explicit TkvAdapterUserNameField(web::TAdapter& adapter, std::string name = "UserName");
    std::string Value() override;
};

inline constexpr const char* SNoAdministrator =
    "No administrator account exists yet. Make one on the server with the command "
    "<code>scripts/admin-user.sh NAME</code> (or <code>kvAdminUser NAME</code> beside kvAdmin.so).";

class TLoginPageModule : public web::TWebPageModule {
public:
    TLoginPageModule(web::TWebModuleList& owner, const web::TWebPageInfo& info);

    web::TLoginFormAdapter LoginFormAdapter;
    web::TAdapterField UseCookie;
    web::TValuesList UseCookieValuesList;
    int UseCookieIndex = 0;
    // The user name that the login cookie remembers, while the page is shown.
    std::string RememberedName;
    TrkHTMLCode* NoAdministrator = nullptr;

    // After a successful login of that user: the cookie as chosen, and the page shown
    // next. An automatic login passes the token it came with, which the cookie keeps.
    void LoginFormAdapterLogin(const std::string& userId, const std::string& keptToken = {});
    // "UserName=<name>", and with WithToken "Token=<login token>": the kept token when
    // there is one (and so its issue time), else a new one.
    std::vector<std::string> CookieEntries(const std::string& userName, bool withToken,
                                           const std::string& keptToken = {});
    void AutoLogin(const std::string& pageName, bool& required);

private:
    void BuildForm(web::TAdapterPageProducer& producer);
    void WebPageModuleBeforeDispatchPage(bool& handled);
    struct TCookieEntries {
        int Count = 0;            // of the cookie's entries
        web::TWebFields Values;   // its "UserName" and "Token", the only login values it gives
    };
    TCookieEntries CookieValues();
    // Logs in with the cookie's user name and token; false when they are refused.
    bool CookieLogin(const web::TWebFields& values);
    // The page after a login: the first step of the path when it names a page of this
    // application other than "Login", else "Home".
    std::string SuccessPageOfRequest();
};

void kvAdminLoginStartUp(web::TWebRequestHandler& handler);

}  // namespace kv
