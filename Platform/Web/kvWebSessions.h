// Sessions: what the server keeps about one visitor between requests.
//
// TSessionsService is process-wide: every module set shares it. A session has a random
// id of 128 bits (from getrandom), values by name (text or integer), the id of its end
// user, the client address that made it, and an anti-forgery token that action forms
// and links carry. It ends when it is terminated (logout) or when it has been idle
// longer than Timeout; OnEndSession says which. Sessions are made only to store
// something, and they are bounded so that no visitor can fill the table:
// - a session without a user is refused (503) when its client address holds
//   MaxAddressSessions of them already, or when MaxSessions sessions live and none of
//   them is without a user; otherwise at MaxSessions the oldest one without a user goes;
// - one user holds at most MaxUserSessions sessions: at a login beyond it, that user's
//   own least recently used session goes;
// - a login is never refused: its session is outside the bounds of sessions without a
//   user, and the logged-in sessions are bounded by the users times MaxUserSessions.
//
// TWebSessionContext is the session of one request: found from its cookies (an unknown
// id is never adopted; of several ids the live one, that of the latest login when
// several live), locked for the request, made on the first store, and given a new id
// when its user logs in.
//
// TLoginThrottle counts failed logins by user name and by client address;
// TSessionFreeFormToken gives a form (the login form) a token that needs no session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace kv::web {

class TWebRequest;
class TWebResponse;

using TSessionValue = std::variant<std::string, std::int64_t>;

// The value as text (an integer in decimal digits).
std::string SessionValueText(const TSessionValue& value);

// A random id of `bytes` bytes as lower-case hexadecimal digits, from getrandom.
std::string RandomHexId(std::size_t bytes = 16);

// True when both texts are equal, in a time that does not depend on where they differ.
bool SameToken(const std::string& a, const std::string& b);

class TWebSession {
public:
    TWebSession(std::string id, std::string token);

    const std::string& Id() const { return id_; }
    // The anti-forgery token of the session's forms and links.
    const std::string& Token() const { return token_; }

    // The value of that name; an empty text when there is none.
    TSessionValue Value(const std::string& name) const;
    bool HasValue(const std::string& name) const;
    void SetValue(const std::string& name, TSessionValue value);
    void RemoveValue(const std::string& name);
    const std::map<std::string, TSessionValue>& Values() const { return values_; }

    // The id of the logged-in user; empty: nobody is logged in.
    const std::string& EndUser() const { return endUser_; }
    void SetEndUser(std::string userId) { endUser_ = std::move(userId); }
    // The client address of the request that made the session.
    const std::string& ClientAddress() const { return address_; }

    // Held by the request that uses the session, so that two requests of one session
    // take turns.
    std::mutex RequestLock;
    bool Ended() const { return ended_; }

private:
    friend class TSessionsService;
    std::string id_;
    std::string token_;
    std::map<std::string, TSessionValue> values_;
    std::string endUser_;
    std::string address_;
    std::chrono::steady_clock::time_point lastUse_{};
    std::uint64_t loginOrder_ = 0;  // of its latest login among all sessions; 0: none
    bool ended_ = false;
};

enum class TEndSessionReason { Terminated, TimedOut };

// Failed logins, by user name and by client address. After MaxFailures failures of one
// key within Window, the key is locked for FirstLock; each lock that follows another
// within QuietTime lasts twice as long, up to MaxLock. A lock is a time to wait, never
// a sleep: the caller refuses at once. A success clears the user name's record (not
// the address's). At most MaxEntries keys are kept; past it the unlocked ones that
// failed longest ago go first.
class TLoginThrottle {
public:
    using TTime = std::chrono::steady_clock::time_point;

    int MaxFailures = 5;
    std::chrono::seconds Window{60};
    std::chrono::seconds FirstLock{30};
    std::chrono::seconds MaxLock{15 * 60};
    std::chrono::seconds QuietTime{60 * 60};
    std::size_t MaxEntries = 10000;

    // The whole seconds that the user name or the address must still wait; 0: none.
    std::int64_t UserLocked(const std::string& userName, TTime now) const;
    std::int64_t AddressLocked(const std::string& address, TTime now) const;
    // A failed login of that user name from that address (an empty address is not counted).
    void Failed(const std::string& userName, const std::string& address, TTime now);
    void Succeeded(const std::string& userName);
    void Clear();

private:
    struct TEntry {
        std::vector<TTime> Failures;  // within the window
        TTime LastFailure{};
        TTime LockedUntil{};
        int Locks = 0;
    };
    std::int64_t Locked(const std::string& key, TTime now) const;
    void Fail(const std::string& key, TTime now);
    void MakeRoomLocked(TTime now);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, TEntry> entries_;
};

class TSessionsService {
public:
    using TClock = std::function<std::chrono::steady_clock::time_point()>;
    using TEndSessionEvent = std::function<void(TWebSession& session, TEndSessionReason reason)>;

    TSessionsService();

    using TWallClock = std::function<std::chrono::system_clock::time_point()>;

    std::chrono::milliseconds Timeout = std::chrono::minutes(20);
    std::size_t MaxSessions = 10000;
    std::size_t MaxUserSessions = 8;
    std::size_t MaxAddressSessions = 100;
    std::string CookieName = "SessionID";
    TClock Clock;  // steady_clock::now unless a test sets its own
    // The time of day of logins (the issue times of login tokens); system_clock::now
    // unless a test sets its own.
    TWallClock WallClock;
    TEndSessionEvent OnEndSession;
    TLoginThrottle LoginThrottle;

    std::chrono::steady_clock::time_point Now() const;
    std::chrono::system_clock::time_point WallNow() const;

    // The live session of that id, its idle time restarted; none for an unknown,
    // ended or timed-out id (a timed-out one ends here).
    std::shared_ptr<TWebSession> Find(const std::string& id);
    // Of several ids, the live session of the latest login, else the live one used
    // last; none when no id names a live session.
    std::shared_ptr<TWebSession> FindBest(const std::vector<std::string>& ids);
    // A new session without a user for that client address, after making room for
    // it; raises EWebRequestRefused (503) when the address holds MaxAddressSessions
    // sessions without a user, or when the sessions are all of logged-in users and at
    // the limit.
    std::shared_ptr<TWebSession> Create(const std::string& clientAddress = {});
    // A new session that a login is about to take: never refused (it makes room as
    // Create does when it can). Discard it when the login does not happen.
    std::shared_ptr<TWebSession> CreateForLogin(const std::string& clientAddress = {});
    // Logs the session's user in: a new id and token, the user, the latest login;
    // that user's least recently used sessions go beyond MaxUserSessions.
    void Login(TWebSession& session, const std::string& userId);
    // Gives the session a new id and a new token.
    void Renew(TWebSession& session);
    // Takes the session out without an event (a session that never served a login).
    void Discard(TWebSession& session);
    // Ends the session (reason Terminated).
    void Terminate(TWebSession& session);
    // Ends the timed-out sessions; answers how many.
    int Sweep();
    std::size_t Count() const;
    // Ends every session without an event (at shut-down, between tests).
    void Clear();

private:
    bool Expired(const TWebSession& s, std::chrono::steady_clock::time_point now) const;
    // Takes the session out of the table; the caller fires the event outside the lock.
    std::shared_ptr<TWebSession> TakeLocked(const std::string& id);
    void RenewLocked(TWebSession& session);
    using TEndedList = std::vector<std::pair<std::shared_ptr<TWebSession>, TEndSessionReason>>;
    // Takes the timed-out sessions out of the table into `ended`.
    void TakeExpiredLocked(std::chrono::steady_clock::time_point now, TEndedList& ended);
    using TSessionMap = std::unordered_map<std::string, std::shared_ptr<TWebSession>>;
    // The least recently used session that Pick accepts; sessions_.end() when none.
    TSessionMap::iterator LeastUsedLocked(const std::function<bool(const TWebSession&)>& pick);
    // At MaxSessions, the oldest sessions without a user go; false when none can.
    bool MakeRoomLocked(TEndedList& ended);
    std::shared_ptr<TWebSession> AddLocked(const std::string& clientAddress, std::chrono::steady_clock::time_point now);
    void Fire(const TEndedList& ended);

    mutable std::mutex mutex_;
    TSessionMap sessions_;
    std::uint64_t logins_ = 0;
};

// The sessions of this process.
TSessionsService& SessionsService();

// The session of the request being served.
class TWebSessionContext {
public:
    TWebSessionContext(TSessionsService& service, TWebRequest& request, TWebResponse& response);
    ~TWebSessionContext();
    TWebSessionContext(const TWebSessionContext&) = delete;
    TWebSessionContext& operator=(const TWebSessionContext&) = delete;

    TSessionsService& Service() const { return service_; }
    // The session the request came with (or made since); none.
    TWebSession* Current() const { return session_.get(); }
    // The session, made now (its cookie set) when there is none.
    TWebSession& Ensure();
    // The session a login check writes its values into: the request's session when it
    // has no user, else a new one (never refused), which the request leaves behind
    // when no login follows. A session of another user is never taken over.
    TWebSession& EnsureForLogin();
    // Logs the user in: the session of EnsureForLogin gets a new id and token, and the user.
    void Login(const std::string& userId);
    // Ends the session and clears its cookie.
    void Terminate();

private:
    void Adopt(std::shared_ptr<TWebSession> session);
    void SetCookie(const std::string& value, bool clear);

    TSessionsService& service_;
    TWebRequest& request_;
    TWebResponse& response_;
    std::shared_ptr<TWebSession> session_;
    std::unique_lock<std::mutex> lock_;
    bool madeForLogin_ = false;  // session_ was made by EnsureForLogin and no login followed yet
};

// The values of every cookie of that name (compared without regard to ASCII case), in
// the order they came. All of them: cookies planted ahead of the browser's own would
// otherwise hide it (the header's limit bounds how many come).
std::vector<std::string> CookieValues(TWebRequest& request, const std::string& name);

// The token of a form that a visitor posts before any session exists (the login form):
// Sign (the application's keyed digest, as text) over a random value that a cookie of
// the browser keeps. Nothing is stored on the server, so no number of other visitors
// can push out a form that one of them is about to post.
class TSessionFreeFormToken {
public:
    using TSign = std::function<std::string(const std::string& data)>;
    static constexpr const char* CookieName = "KVFORM";

    // The token for the request's browser; sets the cookie when the request has none.
    static std::string Issue(TWebRequest& request, TWebResponse& response, const TSign& sign);
    // Whether the token is that of one of the request's cookies of that name.
    static bool Check(TWebRequest& request, const std::string& token, const TSign& sign);
};

// The session context of the calling thread's request; none outside a request or in an
// application without sessions.
TWebSessionContext* CurrentSessionContext();
// The session of the calling thread's request; none as above, or before it has one.
TWebSession* CurrentSession();

}  // namespace kv::web
