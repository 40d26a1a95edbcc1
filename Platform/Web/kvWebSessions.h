// Sessions: what the server keeps about one visitor between requests.
//
// TSessionsService is process-wide: every module set shares it. A session has a random
// id of 128 bits (from getrandom), values by name (text or integer), the id of its end
// user, and an anti-forgery token that action forms and links carry. It ends when it
// is terminated (logout) or when it has been idle longer than Timeout; OnEndSession
// says which. Sessions are made only to store something, and at most MaxSessions live
// at once: past that the oldest session without a user goes first, so anonymous
// visitors cannot crowd out a login.
//
// TWebSessionContext is the session of one request: found from its cookie (an unknown
// id is never adopted), locked for the request, made on the first store, and given a
// new id when its user logs in.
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
    std::chrono::steady_clock::time_point lastUse_{};
    bool ended_ = false;
};

enum class TEndSessionReason { Terminated, TimedOut };

class TSessionsService {
public:
    using TClock = std::function<std::chrono::steady_clock::time_point()>;
    using TEndSessionEvent = std::function<void(TWebSession& session, TEndSessionReason reason)>;

    TSessionsService();

    std::chrono::milliseconds Timeout = std::chrono::minutes(20);
    std::size_t MaxSessions = 10000;
    std::string CookieName = "SessionID";
    TClock Clock;  // steady_clock::now unless a test sets its own
    TEndSessionEvent OnEndSession;

    // The live session of that id, its idle time restarted; none for an unknown,
    // ended or timed-out id (a timed-out one ends here).
    std::shared_ptr<TWebSession> Find(const std::string& id);
    // A new session, after making room for it; raises EWebRequestRefused (503) when
    // the sessions are all of logged-in users and at the limit.
    std::shared_ptr<TWebSession> Create();
    // Gives the session a new id and a new token.
    void Renew(TWebSession& session);
    // Ends the session (reason Terminated).
    void Terminate(TWebSession& session);
    // Ends the timed-out sessions; answers how many.
    int Sweep();
    std::size_t Count() const;
    // Ends every session without an event (at shut-down, between tests).
    void Clear();

private:
    std::chrono::steady_clock::time_point Now() const;
    bool Expired(const TWebSession& s, std::chrono::steady_clock::time_point now) const;
    // Takes the session out of the table; the caller fires the event outside the lock.
    std::shared_ptr<TWebSession> TakeLocked(const std::string& id);
    using TEndedList = std::vector<std::pair<std::shared_ptr<TWebSession>, TEndSessionReason>>;
    // Takes the timed-out sessions out of the table into `ended`.
    void TakeExpiredLocked(std::chrono::steady_clock::time_point now, TEndedList& ended);
    void Fire(const TEndedList& ended);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<TWebSession>> sessions_;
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
    // Logs the user in: the session gets a new id and token, and the user.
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
};

// The session context of the calling thread's request; none outside a request or in an
// application without sessions.
TWebSessionContext* CurrentSessionContext();

}  // namespace kv::web
