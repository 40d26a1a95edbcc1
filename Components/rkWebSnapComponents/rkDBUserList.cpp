#include "rkDBUserList.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "RokUtils.h"
#include "Text/kvText.h"
#include "WebSnapUtils.h"
#include "Web/kvWebContext.h"
#include "Web/kvWebRequest.h"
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

// The key of the data folder in use (one for the life of a server; a test may move on
// to another folder).
TLoginTokenKey& DataFolderTokenKey() {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::unique_ptr<TLoginTokenKey>> keys;
    const std::filesystem::path file = TLoginTokenKey::KeyFileOf(TkvCommonHelpers::DataFolder());
    std::lock_guard lock(mutex);
    std::unique_ptr<TLoginTokenKey>& key = keys[file];
    if (!key) key = std::make_unique<TLoginTokenKey>(file);
    return *key;
}

void SetSessionValue(const char* name, const std::string& value) {
    if (web::TWebSessionContext* s = web::CurrentSessionContext()) s->Ensure().SetValue(name, value);
}

// A login check's values go into the session that the login then takes.
void SetLoginSessionValue(const char* name, const std::string& value) {
    if (web::TWebSessionContext* s = web::CurrentSessionContext()) s->EnsureForLogin().SetValue(name, value);
}

web::TSessionsService* CurrentSessions() {
    web::TWebSessionContext* s = web::CurrentSessionContext();
    return s ? &s->Service() : nullptr;
}

std::string CurrentClientAddress() {
    web::TWebContext* c = web::WebContext();
    return c && c->Request ? c->Request->RemoteAddr() : std::string();
}

std::int64_t NowMilliseconds() {
    web::TSessionsService* sessions = CurrentSessions();
    return UnixMilliseconds(sessions ? sessions->WallNow() : std::chrono::system_clock::now());
}

// A stored value in the digest form that no password is expected to match: checked in
// place of a missing user's, so that both refusals take the time of one check.
std::string DummyStoredPassword(unsigned iterations) {
    return std::string(StoredPasswordMarker) + std::to_string(iterations) + "$" + Base64Encode(std::string(16, '\0')) +
           "$" + Base64Encode(std::string(32, '\0'));
}

// Refuses a login, after counting it as a failure of the throttle when it has one.
[[noreturn]] void RefuseLogin(web::TLoginThrottle* throttle, const std::string& userName, const std::string& address,
                              std::chrono::steady_clock::time_point now, std::int64_t addressWait,
                              const char* message) {
    if (throttle) {
        throttle->Failed(userName, address, now);
        // From a throttled address the refusal does not tell the two reasons apart.
        if (addressWait > 0) throw web::EValidateUserException(Format(STooManyFailedLogins, static_cast<int>(addressWait)));
    }
    throw web::EValidateUserException(message);
}

std::string SessionText(const char* name) {
    web::TWebSession* session = web::CurrentSession();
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
        // Password guesses are throttled; a token is a digest no one guesses.
        web::TSessionsService* sessions = token.empty() ? CurrentSessions() : nullptr;
        web::TLoginThrottle* throttle = sessions ? &sessions->LoginThrottle : nullptr;
        const std::string address = CurrentClientAddress();
        const auto now = sessions ? sessions->Now() : std::chrono::steady_clock::now();
        std::int64_t addressWait = 0;
        if (throttle) {
            if (std::int64_t wait = throttle->UserLocked(userName, now))
                throw web::EValidateUserException(Format(STooManyFailedLogins, static_cast<int>(wait)));
            addressWait = throttle->AddressLocked(address, now);
        }
        if (!Locate(userName)) {
            if (token.empty()) StoredPasswordMatches(DummyStoredPassword(PasswordIterations), password);
            RefuseLogin(throttle, userName, address, now, addressWait, SUnknownUserName);
        }
        std::string stored = FieldOf(password_).AsString();
        bool valid = false;
        if (!token.empty()) {
            valid = LoginTokenMatches(userName, stored, token);
        } else {
            valid = StoredPasswordMatches(stored, password);
            // A clear or empty stored value is answered as fast as no user.
            if (!IsStoredDigest(stored)) StoredPasswordMatches(DummyStoredPassword(PasswordIterations), password);
        }
        if (!valid) RefuseLogin(throttle, userName, address, now, addressWait, SInvalidPassword);
        if (throttle) throttle->Succeeded(userName);
        SetLoginSessionValue(SessionRightsValue, FieldOf(rights_).AsString());
        SetLoginSessionValue(SessionUserNameValue, userName);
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
    return MakeLoginToken(userName, NowMilliseconds());
}

std::string TrkCustomDBUserList::MakeLoginToken(const std::string& userName, std::int64_t issuedMs) {
    if (!Locate(userName)) return {};
    std::string stored = FieldOf(password_).AsString();
    if (stored.empty()) return {};
    return LoginToken(LoginKey(), userName, stored, issuedMs);
}

bool TrkCustomDBUserList::LoginTokenMatches(const std::string& userName, const std::string& storedPassword,
                                            const std::string& token) {
    std::int64_t issued = 0;
    if (storedPassword.empty() || !LoginTokenIssued(token, issued)) return false;
    const std::int64_t now = NowMilliseconds();
    const std::int64_t lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(LoginTokenLifetime).count();
    // A token from the future is no token this server issued (a minute of clock steps aside).
    if (issued > now + 60 * 1000 || now - issued > lifetime) return false;
    if (issued <= LoginKey().Ends().EndedAt(userName)) return false;
    return ConstantTimeEquals(token, LoginToken(LoginKey(), userName, storedPassword, issued));
}

void TrkCustomDBUserList::EndLoginTokens(const std::string& userName) {
    if (!userName.empty()) LoginKey().Ends().EndTokens(userName, NowMilliseconds());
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
