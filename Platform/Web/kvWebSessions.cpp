/*
 * Keeps web sessions in memory by id, slows down repeated failed logins, and ties one request to
 * its session through a cookie. TWebSessionContext reads the cookie ids, asks TSessionsService for
 * the best match and holds that session's RequestLock while it uses it, so requests of one session
 * run one after another. The service guards its map with a mutex; methods ending in Locked expect
 * the caller to hold it. Ended sessions are collected in a list under the mutex, and Fire reports
 * them after it is released. Forms without a session get a token signed from a cookie value
 * instead.
 */
#include "Web/kvWebSessions.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "Sys/kvSysUtils.h"
#include "Text/kvText.h"
#include "Web/kvWebContext.h"
#include "Web/kvWebExceptions.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebResponse.h"

namespace kv::web {

std::string SessionValueText(const TSessionValue& value) {
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    return std::to_string(std::get<std::int64_t>(value));
}

// Gives two lowercase digits per byte, so 16 bytes make 32 characters. Throws rather than fall
// back to a weaker source when the system gives no random bytes.
std::string RandomHexId(std::size_t bytes) {
    std::string raw(bytes, '\0');
    std::size_t got = 0;
    while (got < bytes) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from `got` until the buffer is full.
        ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw EWebBrokerException("Cannot read random bytes for a session");
        }
        got += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes * 2);
    for (unsigned char c : raw) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// Looks at all bytes even after a difference, so the time taken does not tell how much of a token
// of the right length matched.
bool SameToken(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

TWebSession::TWebSession(std::string id, std::string token) : id_(std::move(id)), token_(std::move(token)) {}

// A missing name reads as an empty string, the same as a stored empty string; HasValue tells the
// two apart.
TSessionValue TWebSession::Value(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? TSessionValue(std::string()) : it->second;
}

bool TWebSession::HasValue(const std::string& name) const {
    return values_.count(name) != 0;
}

void TWebSession::SetValue(const std::string& name, TSessionValue value) {
    values_[name] = std::move(value);
}

void TWebSession::RemoveValue(const std::string& name) {
    values_.erase(name);
}

// --- TLoginThrottle -------------------------------------------------------------------

std::int64_t TLoginThrottle::Locked(const std::string& key, TTime now) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.LockedUntil <= now) return 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(it->second.LockedUntil - now).count();
    // Rounds up to whole seconds: 1500 ms left gives 2, and 1 ms left gives 1 instead of 0, which
    // would mean not locked.
    return (left + 999) / 1000;
}

// The prefixes "u:" and "a:" keep user names and addresses apart in the one map, so a user name
// that looks like an address does not share its entry.
std::int64_t TLoginThrottle::UserLocked(const std::string& userName, TTime now) const {
    return Locked("u:" + userName, now);
}

std::int64_t TLoginThrottle::AddressLocked(const std::string& address, TTime now) const {
    return address.empty() ? 0 : Locked("a:" + address, now);
}

// Makes place for one new entry. Entries that are not locked go first, the one with the oldest
// failure before the others; a running lock is dropped only when all entries are locked. The
// caller holds the mutex.
void TLoginThrottle::MakeRoomLocked(TTime now) {
    // The lower bound of 1 ends the loop once the map is empty, so a MaxEntries of 0 never leads
    // to erasing end().
    while (entries_.size() >= std::max<std::size_t>(MaxEntries, 1)) {
        auto oldest = entries_.end();
        bool oldestLocked = true;
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            const bool locked = it->second.LockedUntil > now;
            if (oldest == entries_.end() || (oldestLocked && !locked) ||
                (locked == oldestLocked && it->second.LastFailure < oldest->second.LastFailure)) {
                oldest = it;
                oldestLocked = locked;
            }
        }
        entries_.erase(oldest);
    }
}

// Counts one failure for a key and locks the key when MaxFailures of them fall within Window. The
// caller holds the mutex.
void TLoginThrottle::Fail(const std::string& key, TTime now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        MakeRoomLocked(now);
        it = entries_.emplace(key, TEntry{}).first;
    }
    TEntry& e = it->second;
    if (e.LockedUntil > now) return;  // refused while locked: not a new guess
    // After a quiet time the next lock starts again from FirstLock; this must compare with the
    // previous failure, before LastFailure is overwritten.
    if (now - e.LastFailure > QuietTime) e.Locks = 0;
    e.LastFailure = now;
    std::erase_if(e.Failures, [&](TTime t) { return now - t >= Window; });
    e.Failures.push_back(now);
    if (static_cast<int>(e.Failures.size()) < std::max(MaxFailures, 1)) return;
    // The failures that led to this lock are used up, so after it ends the key again has the full
    // number of tries.
    e.Failures.clear();
    auto lock = FirstLock;
    // Each earlier lock doubles the time up to MaxLock. With a FirstLock of 1 minute and a MaxLock
    // of 10, the locks last 1, 2, 4, 8, 10 and then 10 minutes. Stopping at MaxLock keeps a high
    // Locks count from doubling further.
    for (int i = 0; i < e.Locks && lock < MaxLock; ++i) lock *= 2;
    e.LockedUntil = now + std::min(lock, MaxLock);
    ++e.Locks;
}

void TLoginThrottle::Failed(const std::string& userName, const std::string& address, TTime now) {
    std::lock_guard lock(mutex_);
    Fail("u:" + userName, now);
    if (!address.empty()) Fail("a:" + address, now);
}

// Clears the user's entry but not the address's, so one good login does not wipe out failures made
// from the same address under other names.
void TLoginThrottle::Succeeded(const std::string& userName) {
    std::lock_guard lock(mutex_);
    entries_.erase("u:" + userName);
}

void TLoginThrottle::Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

// --- TSessionsService ------------------------------------------------------------------

TSessionsService::TSessionsService() = default;

// Timeouts are measured on the steady clock, so setting the system time neither ends sessions nor
// prolongs them. Clock, when set, replaces it.
std::chrono::steady_clock::time_point TSessionsService::Now() const {
    return Clock ? Clock() : std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point TSessionsService::WallNow() const {
    return WallClock ? WallClock() : std::chrono::system_clock::now();
}

// A session idle for exactly Timeout is still alive.
bool TSessionsService::Expired(const TWebSession& s, std::chrono::steady_clock::time_point now) const {
    return now - s.lastUse_ > Timeout;
}

// Takes a session out of the map and marks it ended, which a request still holding its pointer
// sees through Ended(). Answers null for an unknown id. Reporting the end is left to the caller.
std::shared_ptr<TWebSession> TSessionsService::TakeLocked(const std::string& id) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    std::shared_ptr<TWebSession> s = std::move(it->second);
    sessions_.erase(it);
    s->ended_ = true;
    return s;
}

void TSessionsService::TakeExpiredLocked(std::chrono::steady_clock::time_point now, TEndedList& ended) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (Expired(*it->second, now)) {
            it->second->ended_ = true;
            ended.emplace_back(std::move(it->second), TEndSessionReason::TimedOut);
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

// Must be called without the mutex, so that a handler can call the service again and a slow one
// does not block other requests. The list's pointers keep the sessions alive during the calls.
void TSessionsService::Fire(const TEndedList& ended) {
    if (!OnEndSession) return;
    for (const auto& [session, reason] : ended) OnEndSession(*session, reason);
}

std::shared_ptr<TWebSession> TSessionsService::Find(const std::string& id) {
    return FindBest({id});
}

// A browser can send several cookies of one name, for example for different paths. Of the live
// sessions the one with the latest login wins, and among equals the one used last. Expired ones
// met on the way are ended, and only the winner's last use is renewed. Answers null when no id
// matches.
std::shared_ptr<TWebSession> TSessionsService::FindBest(const std::vector<std::string>& ids) {
    TEndedList ended;
    std::shared_ptr<TWebSession> found;
    {
        std::lock_guard lock(mutex_);
        auto now = Now();
        for (const std::string& id : ids) {
            auto it = sessions_.find(id);
            if (it == sessions_.end()) continue;
            if (Expired(*it->second, now)) {
                ended.emplace_back(TakeLocked(id), TEndSessionReason::TimedOut);
                continue;
            }
            const TWebSession& s = *it->second;
            if (!found || s.loginOrder_ > found->loginOrder_ ||
                (s.loginOrder_ == found->loginOrder_ && s.lastUse_ > found->lastUse_))
                found = it->second;
        }
        if (found) found->lastUse_ = now;
    }
    Fire(ended);
    return found;
}

// Answers end() when `pick` accepts no session.
TSessionsService::TSessionMap::iterator TSessionsService::LeastUsedLocked(
    const std::function<bool(const TWebSession&)>& pick) {
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
        if (pick(*it->second) && (oldest == sessions_.end() || it->second->lastUse_ < oldest->second->lastUse_))
            oldest = it;
    return oldest;
}

// Sessions with a user are never removed here. Answers false when only such sessions are left and
// the limit is still reached.
bool TSessionsService::MakeRoomLocked(TEndedList& ended) {
    while (sessions_.size() >= std::max<std::size_t>(MaxSessions, 1)) {
        // The oldest session without a user makes room.
        auto oldest = LeastUsedLocked([](const TWebSession& s) { return s.endUser_.empty(); });
        if (oldest == sessions_.end()) return false;
        // A copy, because the key in the map is destroyed when TakeLocked erases the entry.
        std::string id = oldest->first;
        ended.emplace_back(TakeLocked(id), TEndSessionReason::TimedOut);
    }
    return true;
}

std::shared_ptr<TWebSession> TSessionsService::AddLocked(const std::string& clientAddress,
                                                         std::chrono::steady_clock::time_point now) {
    auto session = std::make_shared<TWebSession>(RandomHexId(), RandomHexId());
    session->lastUse_ = now;
    session->address_ = clientAddress;
    sessions_[session->id_] = session;
    return session;
}

// Makes a session for a visitor without a login. Expired sessions go first so they do not count
// towards the limits.
std::shared_ptr<TWebSession> TSessionsService::Create(const std::string& clientAddress) {
    TEndedList ended;
    std::shared_ptr<TWebSession> session;
    bool addressFull = false;
    {
        std::lock_guard lock(mutex_);
        auto now = Now();
        TakeExpiredLocked(now, ended);
        std::size_t ofAddress = 0;
        for (const auto& [id, s] : sessions_)
            if (s->endUser_.empty() && s->address_ == clientAddress) ++ofAddress;
        // Counts only this address's sessions without a user. When the address is full,
        // MakeRoomLocked is not called, so a refused request pushes out nobody else's session.
        addressFull = ofAddress >= std::max<std::size_t>(MaxAddressSessions, 1);
        if (!addressFull && MakeRoomLocked(ended)) session = AddLocked(clientAddress, now);
    }
    // Comes before the throw, so that sessions ended on the way are reported even when this
    // request is refused.
    Fire(ended);
    if (!session) throw EWebRequestRefused(503, "Too many sessions at once. Please try again later.");
    return session;
}

// Unlike Create, has no limit per address and does not refuse, so a crowd of visitors without a
// login cannot keep users from logging in.
std::shared_ptr<TWebSession> TSessionsService::CreateForLogin(const std::string& clientAddress) {
    TEndedList ended;
    std::shared_ptr<TWebSession> session;
    {
        std::lock_guard lock(mutex_);
        auto now = Now();
        TakeExpiredLocked(now, ended);
        MakeRoomLocked(ended);  // past the limit when every session has a user
        session = AddLocked(clientAddress, now);
    }
    Fire(ended);
    return session;
}

// Gives the session to a user under a new id and token, so an id known before the login is worth
// nothing after it. The caller must send the new id to the browser, as TWebSessionContext::Login
// does.
void TSessionsService::Login(TWebSession& session, const std::string& userId) {
    TEndedList ended;
    {
        std::lock_guard lock(mutex_);
        RenewLocked(session);
        session.endUser_ = userId;
        session.loginOrder_ = ++logins_;
        session.lastUse_ = Now();
        // Beyond MaxUserSessions, the user's own least recently used other sessions go.
        std::size_t count = static_cast<std::size_t>(std::count_if(
            sessions_.begin(), sessions_.end(), [&](const auto& entry) { return entry.second->endUser_ == userId; }));
        // `count` includes this session, which the pick leaves out. With a MaxUserSessions of 2
        // and three other sessions, count is 4 and the two least recently used others end.
        for (; count > std::max<std::size_t>(MaxUserSessions, 1); --count) {
            auto oldest =
                LeastUsedLocked([&](const TWebSession& s) { return s.endUser_ == userId && &s != &session; });
            if (oldest == sessions_.end()) break;
            std::string id = oldest->first;
            ended.emplace_back(TakeLocked(id), TEndSessionReason::TimedOut);
        }
    }
    Fire(ended);
}

// The map key must equal the session's id, so the entry is taken out before the id changes and put
// back under the new one. `keep` holds the session alive in between. A session no longer in the
// map gets new values but is not added again.
void TSessionsService::RenewLocked(TWebSession& session) {
    auto it = sessions_.find(session.id_);
    std::shared_ptr<TWebSession> keep;
    if (it != sessions_.end()) {
        keep = std::move(it->second);
        sessions_.erase(it);
    }
    session.id_ = RandomHexId();
    session.token_ = RandomHexId();
    if (keep) sessions_[session.id_] = std::move(keep);
}

void TSessionsService::Renew(TWebSession& session) {
    std::lock_guard lock(mutex_);
    RenewLocked(session);
}

// Ends the session without calling OnEndSession, unlike Terminate.
void TSessionsService::Discard(TWebSession& session) {
    std::lock_guard lock(mutex_);
    TakeLocked(session.id_);
}

void TSessionsService::Terminate(TWebSession& session) {
    TEndedList ended;
    {
        std::lock_guard lock(mutex_);
        // A session already taken out, by a timeout or an earlier call, is not reported a second
        // time.
        if (auto s = TakeLocked(session.id_)) ended.emplace_back(std::move(s), TEndSessionReason::Terminated);
    }
    Fire(ended);
}

int TSessionsService::Sweep() {
    TEndedList ended;
    {
        std::lock_guard lock(mutex_);
        TakeExpiredLocked(Now(), ended);
    }
    Fire(ended);
    return static_cast<int>(ended.size());
}

// Includes expired sessions that no lookup or sweep has removed yet.
std::size_t TSessionsService::Count() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

// Drops the sessions without calling OnEndSession, and the login locks with them.
void TSessionsService::Clear() {
    {
        std::lock_guard lock(mutex_);
        sessions_.clear();
    }
    LoginThrottle.Clear();
}

TSessionsService& SessionsService() {
    static TSessionsService service;
    return service;
}

std::vector<std::string> CookieValues(TWebRequest& request, const std::string& name) {
    std::vector<std::string> values;
    for (const auto& field : request.CookieFields())
        if (AsciiSameText(field.Name, name)) values.push_back(field.Value);
    return values;
}

// Only looks for an existing session; a new one is made when Ensure or EnsureForLogin is called.
// Empty and overlong ids are dropped before the lookup.
TWebSessionContext::TWebSessionContext(TSessionsService& service, TWebRequest& request, TWebResponse& response)
    : service_(service), request_(request), response_(response) {
    std::vector<std::string> ids = CookieValues(request, service.CookieName);
    std::erase_if(ids, [](const std::string& id) { return id.empty() || id.size() > 64; });
    if (ids.empty()) return;
    if (std::shared_ptr<TWebSession> s = service.FindBest(ids)) Adopt(std::move(s));
}

TWebSessionContext::~TWebSessionContext() {
    // A session made for a login that did not happen holds nothing worth keeping.
    if (madeForLogin_ && session_ && session_->EndUser().empty()) service_.Discard(*session_);
}

// Waits until another request using the same session has finished. That request may have ended the
// session meanwhile, which is why Ensure checks Ended().
void TWebSessionContext::Adopt(std::shared_ptr<TWebSession> session) {
    // The old lock goes first: its mutex lives in the old session, which may be freed when
    // session_ changes, and holding two session locks at once could deadlock two requests.
    if (lock_.owns_lock()) lock_.unlock();
    lock_ = std::unique_lock<std::mutex>(session->RequestLock);
    session_ = std::move(session);
    madeForLogin_ = false;
}

TWebSession& TWebSessionContext::Ensure() {
    if (!session_ || session_->Ended()) {
        Adopt(service_.Create(request_.RemoteAddr()));
        SetCookie(session_->Id(), false);
    }
    return *session_;
}

// A session that already has a user is replaced, not reused, so the values of the previous user do
// not pass to the next one.
TWebSession& TWebSessionContext::EnsureForLogin() {
    if (!session_ || session_->Ended() || !session_->EndUser().empty()) {
        Adopt(service_.CreateForLogin(request_.RemoteAddr()));
        // Set after Adopt, which resets it. It lets the destructor discard the session if no login
        // follows.
        madeForLogin_ = true;
        SetCookie(session_->Id(), false);
    }
    return *session_;
}

void TWebSessionContext::Login(const std::string& userId) {
    TWebSession& s = EnsureForLogin();
    service_.Login(s, userId);
    madeForLogin_ = false;
    // The service has just changed the id, so the cookie set by EnsureForLogin or sent by the
    // browser is out of date.
    SetCookie(s.Id(), false);
}

void TWebSessionContext::Terminate() {
    if (!session_) return;
    service_.Terminate(*session_);
    // The rest of the request sees no session.
    lock_.unlock();
    // Must follow the unlock, because the mutex is part of the session and this may free it.
    session_.reset();
    madeForLogin_ = false;
    SetCookie(std::string(), true);
}

void TWebSessionContext::SetCookie(const std::string& value, bool clear) {
    // One request can set the cookie twice, as when EnsureForLogin is followed by Login; only the
    // last value is sent.
    std::erase_if(response_.Cookies, [&](const TCookie& c) { return c.Name == service_.CookieName; });
    TCookie cookie;
    cookie.Name = service_.CookieName;
    cookie.Value = value;
    // Browsers tell cookies apart by path too, so clearing works only with the same path the
    // cookie was set with.
    cookie.Path = request_.ScriptName().empty() ? "/" : request_.ScriptName();
    cookie.HttpOnly = true;
    cookie.SameSite = "Lax";
    // An expiry in the past makes the browser delete the cookie.
    if (clear) cookie.Expires = std::chrono::system_clock::time_point(std::chrono::seconds(0));
    response_.Cookies.push_back(std::move(cookie));
    // Code later in the request reads the new id.
    request_.CookieFields().SetValue(service_.CookieName, value);
}

namespace {

// Accepts just the form RandomHexId writes for 16 bytes: 32 digits, lowercase. Other cookie values
// are never signed.
bool IsFormNonce(const std::string& value) {
    if (value.size() != 32) return false;
    for (char c : value)
        if (HexDigitValue(c) < 0 || (c >= 'A' && c <= 'F')) return false;
    return true;
}

}  // namespace

// The token is the signature of a random cookie value, so the server stores nothing. A cookie
// already present is used again, which keeps forms open in other tabs valid.
std::string TSessionFreeFormToken::Issue(TWebRequest& request, TWebResponse& response, const TSign& sign) {
    for (const std::string& value : CookieValues(request, CookieName))
        if (IsFormNonce(value)) return sign(value);
    const std::string value = RandomHexId();
    TCookie cookie;
    cookie.Name = CookieName;
    cookie.Value = value;
    cookie.Path = request.ScriptName().empty() ? "/" : request.ScriptName();
    cookie.HttpOnly = true;
    cookie.SameSite = "Lax";
    response.Cookies.push_back(std::move(cookie));
    // A second form of the request gets the same token.
    request.CookieFields().Add(CookieName, value);
    return sign(value);
}

// Accepts the token if it fits any well-formed cookie of the name, since the browser may send
// several.
bool TSessionFreeFormToken::Check(TWebRequest& request, const std::string& token, const TSign& sign) {
    if (token.empty()) return false;
    bool found = false;
    for (const std::string& value : CookieValues(request, CookieName))
        if (IsFormNonce(value)) found = SameToken(token, sign(value)) || found;
    return found;
}

TWebSessionContext* CurrentSessionContext() {
    TWebContext* c = WebContext();
    return c ? c->Session : nullptr;
}

// Null outside a request or when the request has no session; it does not make one.
TWebSession* CurrentSession() {
    TWebSessionContext* s = CurrentSessionContext();
    return s ? s->Current() : nullptr;
}

}  // namespace kv::web
