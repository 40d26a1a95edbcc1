/*
 * Keeps the visitors' sessions in one table and ties at most one of them to each request. A
 * request context looks up the id from its cookie and holds that session's RequestLock; a session
 * is created only when Ensure finds none that is live. The service's mutex_ guards the table, and
 * methods ending in Locked expect it to be held. Sessions taken out are gathered in a list, and
 * Fire reports them once mutex_ is free.
 */
#include "Web/kvWebSessions.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "Sys/kvSysUtils.h"
#include "Web/kvWebContext.h"
#include "Web/kvWebExceptions.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebResponse.h"

namespace kv::web {

std::string SessionValueText(const TSessionValue& value) {
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    return std::to_string(std::get<std::int64_t>(value));
}

// Two digits come from each byte, so the default 16 bytes give 32 digits.
std::string RandomHexId(std::size_t bytes) {
    std::string raw(bytes, '\0');
    std::size_t got = 0;
    while (got < bytes) {
        // getrandom may deliver fewer bytes than asked for, so each call continues at offset got;
        // an interrupted call is simply repeated.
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
    // The bytes are read as unsigned so that the shift cannot give a negative index: 0xAF becomes
    // "af".
    for (unsigned char c : raw) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

bool SameToken(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences are gathered over the full length instead of stopping at the first one; only
    // unequal lengths answer early.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

TWebSession::TWebSession(std::string id, std::string token) : id_(std::move(id)), token_(std::move(token)) {}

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

TSessionsService::TSessionsService() = default;

std::chrono::steady_clock::time_point TSessionsService::Now() const {
    return Clock ? Clock() : std::chrono::steady_clock::now();
}

bool TSessionsService::Expired(const TWebSession& s, std::chrono::steady_clock::time_point now) const {
    // A session idle for exactly Timeout is still alive.
    return now - s.lastUse_ > Timeout;
}

std::shared_ptr<TWebSession> TSessionsService::TakeLocked(const std::string& id) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    std::shared_ptr<TWebSession> s = std::move(it->second);
    sessions_.erase(it);
    // A request may still hold this session; the flag lets its Ensure see that it must make
    // another.
    s->ended_ = true;
    return s;
}

void TSessionsService::TakeExpiredLocked(std::chrono::steady_clock::time_point now, TEndedList& ended) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (Expired(*it->second, now)) {
            it->second->ended_ = true;
            ended.emplace_back(std::move(it->second), TEndSessionReason::TimedOut);
            // erase answers the next entry, so the iterator advances by hand only when nothing was
            // removed.
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

// Must run without mutex_: the handler may call the service again, and a std::mutex cannot be
// locked twice by one thread.
void TSessionsService::Fire(const TEndedList& ended) {
    if (!OnEndSession) return;
    for (const auto& [session, reason] : ended) OnEndSession(*session, reason);
}

std::shared_ptr<TWebSession> TSessionsService::Find(const std::string& id) {
    TEndedList ended;
    std::shared_ptr<TWebSession> found;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return nullptr;
        auto now = Now();
        if (Expired(*it->second, now)) {
            ended.emplace_back(TakeLocked(id), TEndSessionReason::TimedOut);
        } else {
            // Each successful lookup restarts the idle time, so Timeout counts from the last
            // request.
            it->second->lastUse_ = now;
            found = it->second;
        }
    }
    Fire(ended);
    return found;
}

std::shared_ptr<TWebSession> TSessionsService::Create() {
    TEndedList ended;
    std::shared_ptr<TWebSession> session;
    {
        std::lock_guard lock(mutex_);
        auto now = Now();
        TakeExpiredLocked(now, ended);
        // A limit of 0 counts as 1. Expired sessions have already gone, so live ones are dropped
        // only if that did not make enough room.
        while (sessions_.size() >= std::max<std::size_t>(MaxSessions, 1)) {
            // The oldest session without a user makes room.
            auto oldest = sessions_.end();
            for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
                if (it->second->endUser_.empty() && (oldest == sessions_.end() || it->second->lastUse_ < oldest->second->lastUse_))
                    oldest = it;
            // Every remaining session has a user, and those are not dropped.
            if (oldest == sessions_.end()) break;
            // The id is copied because TakeLocked erases the entry that owns the key.
            std::string id = oldest->first;
            // A session dropped to make room is also reported as TimedOut, even if it was used
            // recently.
            ended.emplace_back(TakeLocked(id), TEndSessionReason::TimedOut);
        }
        if (sessions_.size() < std::max<std::size_t>(MaxSessions, 1)) {
            session = std::make_shared<TWebSession>(RandomHexId(), RandomHexId());
            session->lastUse_ = now;
            sessions_[session->id_] = session;
        }
    }
    Fire(ended);
    // Raised after Fire, so that the sessions ended above are still reported.
    if (!session) throw EWebRequestRefused(503, "Too many sessions at once. Please try again later.");
    return session;
}

// Values and user stay; only the id and token change, and the old id no longer finds anything. A
// session already out of the table is not put back.
void TSessionsService::Renew(TWebSession& session) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session.id_);
    std::shared_ptr<TWebSession> keep;
    if (it != sessions_.end()) {
        keep = std::move(it->second);
        sessions_.erase(it);
    }
    // The id changes while the entry is out of the table, so the key and the session's own id
    // agree again when it returns.
    session.id_ = RandomHexId();
    session.token_ = RandomHexId();
    if (keep) sessions_[session.id_] = std::move(keep);
}

void TSessionsService::Terminate(TWebSession& session) {
    TEndedList ended;
    {
        std::lock_guard lock(mutex_);
        // TakeLocked answers null for a session already taken out, so no second event is fired.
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

std::size_t TSessionsService::Count() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

void TSessionsService::Clear() {
    std::lock_guard lock(mutex_);
    sessions_.clear();
}

TSessionsService& SessionsService() {
    static TSessionsService service;
    return service;
}

TWebSessionContext::TWebSessionContext(TSessionsService& service, TWebRequest& request, TWebResponse& response)
    : service_(service), request_(request), response_(response) {
    std::string id = request.CookieFields().Values(service.CookieName);
    // Ids made here have 32 digits; an empty or overlong cookie is not looked up.
    if (id.empty() || id.size() > 64) return;
    if (std::shared_ptr<TWebSession> s = service.Find(id)) Adopt(std::move(s));
}

// lock_ is declared after session_ and so destroyed first: the mutex is released before the
// session that contains it can go.
TWebSessionContext::~TWebSessionContext() = default;

void TWebSessionContext::Adopt(std::shared_ptr<TWebSession> session) {
    if (lock_.owns_lock()) lock_.unlock();
    // Waits here until another request using the same session has finished.
    lock_ = std::unique_lock<std::mutex>(session->RequestLock);
    session_ = std::move(session);
}

TWebSession& TWebSessionContext::Ensure() {
    // Another request may have ended the session meanwhile, by Sweep for example; the replacement
    // starts without values or user.
    if (!session_ || session_->Ended()) {
        Adopt(service_.Create());
        SetCookie(session_->Id(), false);
    }
    return *session_;
}

void TWebSessionContext::Login(const std::string& userId) {
    TWebSession& s = Ensure();
    // Renewed before the user is set, so the id from before the login never leads to a logged-in
    // session.
    service_.Renew(s);
    s.SetEndUser(userId);
    SetCookie(s.Id(), false);
}

void TWebSessionContext::Terminate() {
    if (!session_) return;
    service_.Terminate(*session_);
    // The rest of the request sees no session.
    lock_.unlock();
    // Comes after the unlock, since this may free the session along with its mutex.
    session_.reset();
    SetCookie(std::string(), true);
}

void TWebSessionContext::SetCookie(const std::string& value, bool clear) {
    // Replaces a cookie set earlier in this request, as when Ensure and then Login both set one.
    std::erase_if(response_.Cookies, [&](const TCookie& c) { return c.Name == service_.CookieName; });
    TCookie cookie;
    cookie.Name = service_.CookieName;
    cookie.Value = value;
    cookie.Path = request_.ScriptName().empty() ? "/" : request_.ScriptName();
    cookie.HttpOnly = true;
    cookie.SameSite = "Lax";
    // An expiry date in the past makes the browser delete the cookie.
    if (clear) cookie.Expires = std::chrono::system_clock::time_point(std::chrono::seconds(0));
    response_.Cookies.push_back(std::move(cookie));
    // Code later in the request reads the new id.
    request_.CookieFields().SetValue(service_.CookieName, value);
}

TWebSessionContext* CurrentSessionContext() {
    TWebContext* c = WebContext();
    return c ? c->Session : nullptr;
}

}  // namespace kv::web
