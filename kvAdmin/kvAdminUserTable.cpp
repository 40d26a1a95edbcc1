#include "kvAdminUserTable.h"

#include "kvProductCommon.h"

namespace kv {

bool IsPlainUserName(const std::string& name) {
    if (name.empty() || name.front() == ' ' || name.back() == ' ') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F) return false;
        const auto next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F) return false;
    }
    return true;
}

TkvAdminUserTable::TkvAdminUserTable() {
    const TXmlTransformationPair rules = TkvCommonHelpers::UsersTransformations();
    provider_.TransformRead().TransformationDom = rules[0];
    provider_.TransformWrite().TransformationDom = rules[1];
    provider_.SetXMLDataFile(TkvCommonHelpers::UsersFile().string());
    table_.SetProvider(&provider_);
    table_.AfterPost = [](TTable& t) { t.ApplyUpdates(0); };
    access_ = std::make_unique<TkvDataSetAccess>(provider_.XMLDataFile(), table_);
}

std::string TkvAdminUserTable::SetAdministrator(const std::string& name, const std::string& storedPassword,
                                                bool reset) {
    TkvDataSetAccess::TWriteGuard guard(*access_);
    access_->Refresh();
    const bool exists = table_.Locate("login", {name});
    if (exists && !reset) throw Exception(Format(SUserExistsUseReset, name.c_str()));
    if (!exists && reset) throw Exception(Format(SUserNotFoundToReset, name.c_str()));
    if (!exists && !IsPlainUserName(name)) throw Exception(SUserNameNotPlain);
    const TkvDateTime now = TkvDateTime::Now();
    try {
        if (exists) {
            table_.Edit();
        } else {
            table_.Append();
            table_.FieldByName("login").SetAsString(name);
            table_.FieldByName("email").SetAsString("");
            table_.FieldByName("registered").SetAsDateTime(now);
        }
        table_.FieldByName("password").SetAsString(storedPassword);
        table_.FieldByName("isAdmin").SetAsBoolean(true);
        table_.FieldByName("enabled").SetAsBoolean(true);
        table_.FieldByName("modified").SetAsDateTime(now);
        table_.Post();
    } catch (...) {
        if (table_.State() == TDataSetState::dsEdit || table_.State() == TDataSetState::dsInsert) table_.Cancel();
        throw;
    }
    return (exists ? "Reset the password of the administrator \"" : "Created the administrator \"") + name + "\"";
}

}  // namespace kv
