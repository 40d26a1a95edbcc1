#include "rkDBUserList.h"

#include <vector>

#include "RokUtils.h"
#include "Text/kvText.h"
#include "WebSnapUtils.h"
#include "Web/kvWebSessions.h"
#include "kvProductCommon.h"

namespace kv {

namespace {

const char* const SessionUserNameValue = "Username";
const char* const SessionRightsValue = "UserAccessRights";

// Words at blanks, commas and semicolons; a run in single or double quotes is one word.
std::vector<std::string_view> RightWords(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == ' ' || c == ',' || c == ';' || static_cast<unsigned char>(c) < ' ') {
            ++i;
            continue;
        }
        std::size_t start = i, end;
        if (c == '"' || c == '\'') {
            end = text.find(c, i + 1);
            if (end == std::string_view::npos) end = text.size();
            ++start;
            i = end + 1;
        } else {
            while (i < text.size() && text[i] != ' ' && text[i] != ',' && text[i] != ';' &&
                   static_cast<unsigned char>(text[i]) >= ' ')
                ++i;
            end = i;
        }
        if (end > start) words.push_back(text.substr(start, end - start));
    }
    return words;
}

TLoginTokenKey& DataFolderTokenKey() {
    static TLoginTokenKey key(TLoginTokenKey::KeyFileOf(TkvCommonHelpers::DataFolder()));
    return key;
}

void SetSessionValue(const char* name, const std::string& value) {
    if (web::TWebSessionContext* s = web::CurrentSessionContext()) s->Ensure().SetValue(name, value);
}

std::string SessionText(const char* name) {
    web::TWebSessionContext* s = web::CurrentSessionContext();
    web::TWebSession* session = s ? s->Current() : nullptr;
    return session && session->HasValue(name) ? web::SessionValueText(session->Value(name)) : std::string();
}

}  // namespace

bool TrkCustomDBUserList::HasAnyRight(std::string_view required, std::string_view held) {
    std::vector<std::string_view> wanted = RightWords(required);
    if (wanted.empty()) return true;
    std::vector<std::string_view> have = RightWords(held);
    for (std::string_view w : wanted)
        for (std::string_view h : have)
            if (AsciiSameText(w, h)) return true;
    return false;
}

void TrkCustomDBUserList::SetDatasource(TTable* table) {
    table_ = table;
    for (TFieldLink* link : {&username_, &password_, &rights_}) link->Field = nullptr;
}

void TrkCustomDBUserList::SetField(TFieldLink& link, const std::string& name) {
    link.Name = name;
    if (!table_ || !table_->Active() || name.empty()) return;
    TField& field = table_->FieldByName(name);
    if (field.DataType() != TFieldType::ftString) throw ErkWebSnapComponentException(SrkFieldMustBeString);
    link.Field = &field;
}

TField& TrkCustomDBUserList::FieldOf(TFieldLink& link) {
    if (!link.Field) {
        TField& field = table_->FieldByName(link.Name);
        if (field.DataType() != TFieldType::ftString) throw ErkWebSnapComponentException(SrkFieldMustBeString);
        link.Field = &field;
    }
    return *link.Field;
}

bool TrkCustomDBUserList::Locate(const std::string& userName) {
    if (!table_) throw web::EValidateUserException("The user list has no users table");
    table_->Open();
    return table_->Locate(FieldOf(username_).FieldName(), {userName});
}

std::string TrkCustomDBUserList::ValidateUser(const web::TWebFields& values) {
    std::string userId;
    bool handled = false;
    if (OnBeforeValidateUser) OnBeforeValidateUser(values, userId, handled);
    if (!handled) {
        std::string userName = values.Values("UserName");
        if (userName.empty()) throw web::EValidateUserException(SMissingUserName);
        std::string password = values.Values("Password");
        std::string token = password.empty() ? values.Values("Token") : std::string();
        if (password.empty() && token.empty()) throw web::EValidateUserException(SMissingPassword);
        if (PasswordProcessor && token.empty()) {
            std::string processed;
            PasswordProcessor->ProcessPassword(password, userName, processed);
            password = std::move(processed);
        }
        if (!Locate(userName)) throw web::EValidateUserException(SUnknownUserName);
        std::string stored = FieldOf(password_).AsString();
        bool valid = token.empty() ? StoredPasswordMatches(stored, password)
                                   : ConstantTimeEquals(token, MakeLoginToken(userName));
        if (!valid) throw web::EValidateUserException(SInvalidPassword);
        // The token path moved the cursor again: the row is the same user's.
        SetSessionValue(SessionRightsValue, FieldOf(rights_).AsString());
        SetSessionValue(SessionUserNameValue, userName);
        userId = userName;
    }
    if (OnAfterValidateUser) OnAfterValidateUser(values, userId);
    return userId;
}

bool TrkCustomDBUserList::CheckAccessRights(const std::string& userId, const std::string& rights) {
    bool hasRight = false, handled = false;
    if (OnBeforeCheckAccessRights) OnBeforeCheckAccessRights(userId, rights, hasRight, handled);
    if (!handled) {
        if (rights.empty()) hasRight = true;
        else if (RokUtils::IsBlank(userId)) hasRight = false;
        else if (Locate(userId)) {
            std::string held = FieldOf(rights_).AsString();
            SetSessionValue(SessionRightsValue, held);
            hasRight = HasAnyRight(rights, held);
        } else hasRight = false;
    }
    if (OnAfterCheckAccessRights) OnAfterCheckAccessRights(userId, rights, hasRight);
    return hasRight;
}

bool TrkCustomDBUserList::PasswordMatches(const std::string& userName, const std::string& password) {
    return Locate(userName) && StoredPasswordMatches(FieldOf(password_).AsString(), password);
}

std::string TrkCustomDBUserList::MakeStoredPassword(const std::string& password) const {
    return kv::MakeStoredPassword(password, PasswordIterations);
}

std::string TrkCustomDBUserList::MakeLoginToken(const std::string& userName) {
    if (!Locate(userName)) return {};
    std::string stored = FieldOf(password_).AsString();
    if (stored.empty()) return {};
    return LoginToken(LoginKey(), userName, stored);
}

TLoginTokenKey& TrkCustomDBUserList::LoginKey() const {
    return TokenKey ? *TokenKey : DataFolderTokenKey();
}

std::string TrkCustomDBUserList::SessionUserName() const {
    return SessionText(SessionUserNameValue);
}

std::string TrkCustomDBUserList::SessionAccessRights() const {
    return SessionText(SessionRightsValue);
}

}  // namespace kv
