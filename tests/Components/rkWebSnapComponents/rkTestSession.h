// A request of its own for tests that call components outside a page: the calling
// thread's web context with a session of the process's sessions service, and a users
// table built in memory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Data/kvTable.h"
#include "Web/kvWebContext.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebResponse.h"
#include "Web/kvWebSessions.h"

namespace rktest {

class TestResponse : public kv::web::TWebResponse {
public:
    using kv::web::TWebResponse::TWebResponse;

protected:
    void DoSendResponse() override {}
};

struct RequestScope {
    static kv::web::TWebRequestInfo FromAddress(std::string address) {
        kv::web::TWebRequestInfo info;
        info.RemoteAddr = std::move(address);
        return info;
    }
    kv::web::TWebRequest request;
    TestResponse response{request};
    kv::web::TWebContext context{nullptr, &request, &response};
    std::unique_ptr<kv::web::TWebSessionContext> session;
    std::unique_ptr<kv::web::TWebContextScope> scope;

    // A request from that client address (none: a request from no client).
    explicit RequestScope(std::string address = {}) : request(FromAddress(std::move(address))) {
        session = std::make_unique<kv::web::TWebSessionContext>(kv::web::SessionsService(), request, response);
        context.Session = session.get();
        scope = std::make_unique<kv::web::TWebContextScope>(context);
        session->Ensure();
    }
    ~RequestScope() {
        scope.reset();
        session.reset();
    }
    kv::web::TWebSession& Session() { return *session->Current(); }
    std::string Value(const std::string& name) {
        return Session().HasValue(name) ? kv::web::SessionValueText(Session().Value(name)) : "(unset)";
    }
};

struct UserRow {
    std::string login, password, rights;
};

// Fields login, password (128), AccessRights and the date field registered.
inline void LoadUsers(kv::TTable& table, const std::vector<UserRow>& users) {
    using kv::TFieldType;
    std::vector<kv::TFieldDef> fields = {{"login", TFieldType::ftString, 64, true},
                                         {"password", TFieldType::ftString, 128, false},
                                         {"AccessRights", TFieldType::ftString, 64, false},
                                         {"registered", TFieldType::ftDateTime, 0, false}};
    std::vector<kv::TRowValues> rows;
    for (const UserRow& u : users) rows.push_back({u.login, u.password, u.rights, std::nullopt});
    std::vector<const kv::TRowValues*> pointers;
    for (const auto& r : rows) pointers.push_back(&r);
    table.LoadFromPacket(kv::WriteDataPacket(fields, pointers));
}

}  // namespace rktest
