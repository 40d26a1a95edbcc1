#include "Web/kvWebRequestHandler.h"

#include <cstdio>
#include <exception>
#include <optional>

#include "Web/kvAdapterDispatcher.h"
#include "Web/kvPageDispatcher.h"
#include "Web/kvWebEndUser.h"
#include "Web/kvWebSessions.h"
#include "Web/kvWebContext.h"
#include "Web/kvWebExceptions.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebResponse.h"

namespace kv::web {

namespace {

const char* ClassNameOf(const std::exception& e) {
    if (auto* k = dynamic_cast<const Exception*>(&e)) return k->ClassName();
    return "Exception";
}

// Lets the application's exception event answer; otherwise the platform answers 500.
void AnswerException(TWebModuleList* modules, TWebResponse& response, const std::exception& e) {
    TWebAppComponents* app = modules ? modules->AppComponents() : nullptr;
    bool handled = false;
    if (app && app->OnException) {
        try {
            app->OnException(*app, e, handled);
        } catch (const std::exception& inner) {
            std::fprintf(stderr, "web request handler: the exception handler failed: %s\n", inner.what());
            handled = false;
        } catch (...) {
            handled = false;
        }
    }
    if (!handled && !response.Sent()) SendPlatformAnswer(response, 500, std::string(ClassNameOf(e)) + ": " + e.what());
}

}  // namespace


void SendPlatformAnswer(TWebResponse& response, int statusCode, const std::string& detail) {
    if (response.Sent()) return;
    response.StatusCode = statusCode;
    response.ReasonString.clear();
    response.Location.clear();
    response.Cookies.clear();
    response.CustomHeaders.Clear();
    response.ContentType = "text/html";
    std::string reason = StatusReason(statusCode);
    std::string page = "<html><head><title>" + reason + "</title></head><body><h1>" + reason + "</h1>";
    if (!detail.empty()) page += "<p>" + HtmlEscape(detail) + "</p>";
    page += "</body></html>\r\n";
    response.SetContent(std::move(page));
    if (statusCode == 503) response.SetCustomHeader("Retry-After", "1");
    try {
        response.SendResponse();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "web request handler: cannot send the answer: %s\n", e.what());
    }
}

TWebRequestHandler::TWebRequestHandler() = default;

TWebRequestHandler::~TWebRequestHandler() {
    FreeModules();
}

void TWebRequestHandler::AddWebModuleFactory(TWebModuleFactory factory) {
    std::lock_guard lock(mutex_);
    factories_.push_back(std::make_shared<const TWebModuleFactory>(std::move(factory)));
}

int TWebRequestHandler::MaxConnections() const {
    std::lock_guard lock(mutex_);
    return maxConnections_;
}

void TWebRequestHandler::SetMaxConnections(int value) {
    {
        std::lock_guard lock(mutex_);
        maxConnections_ = value > 0 ? value : 1;
    }
    freed_.notify_all();
}

std::chrono::milliseconds TWebRequestHandler::MaxConnectionWait() const {
    std::lock_guard lock(mutex_);
    return maxConnectionWait_;
}

void TWebRequestHandler::SetMaxConnectionWait(std::chrono::milliseconds value) {
    std::lock_guard lock(mutex_);
    maxConnectionWait_ = value.count() > 0 ? value : std::chrono::milliseconds(0);
}

void TWebRequestHandler::SetCacheConnections(bool value) {
    std::vector<std::unique_ptr<TWebModuleList>> freed;
    {
        std::lock_guard lock(mutex_);
        cacheConnections_ = value;
        if (!value) freed.swap(inactive_);
    }
}

int TWebRequestHandler::ActiveCount() const {
    std::lock_guard lock(mutex_);
    return active_;
}

int TWebRequestHandler::InactiveCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(inactive_.size());
}

void TWebRequestHandler::FreeModules() {
    std::vector<std::unique_ptr<TWebModuleList>> freed;
    {
        std::lock_guard lock(mutex_);
        freed.swap(inactive_);
    }
    // Freed outside the lock, the last kept first.
    while (!freed.empty()) freed.pop_back();
}

std::unique_ptr<TWebModuleList> TWebRequestHandler::AcquireModules(TWebResponse& response) {
    std::vector<std::shared_ptr<const TWebModuleFactory>> factories;
    {
        std::unique_lock lock(mutex_);
        if (!freed_.wait_for(lock, maxConnectionWait_, [this] { return active_ < maxConnections_; })) {
            lock.unlock();
            SendPlatformAnswer(response, 503, "Too many requests at once. Please try again later.");
            return nullptr;
        }
        ++active_;
        if (!inactive_.empty()) {
            std::unique_ptr<TWebModuleList> modules = std::move(inactive_.back());
            inactive_.pop_back();
            return modules;
        }
        factories = factories_;
    }
    try {
        return std::make_unique<TWebModuleList>(std::move(factories));
    } catch (const std::exception& e) {
        ReleaseModules(nullptr);
        SendPlatformAnswer(response, 500, std::string(ClassNameOf(e)) + ": " + e.what());
    } catch (...) {
        ReleaseModules(nullptr);
        SendPlatformAnswer(response, 500);
    }
    return nullptr;
}

void TWebRequestHandler::ReleaseModules(std::unique_ptr<TWebModuleList> modules) {
    {
        std::lock_guard lock(mutex_);
        --active_;
        if (modules && cacheConnections_) inactive_.push_back(std::move(modules));
    }
    freed_.notify_one();
    // A set that is not kept is freed here, outside the lock.
}

void TWebRequestHandler::Dispatch(TWebModuleList& modules, TWebRequest& request, TWebResponse& response) {
    TWebAppComponents* app = modules.AppComponents();
    // Without a dispatcher the page is named by the whole dispatch path.
    std::string pageName = app && app->PageDispatcher ? app->PageDispatcher->GetPageName(request)
                                                      : TPageDispatcher::DispatchPath(request);
    if (pageName.empty()) pageName = modules.DefaultPageName();
    if (app) {
        request.Limits = app->ContentLimits;
        response.SecurityHeaders = app->SecurityHeaders;
    }
    std::optional<TWebSessionContext> session;
    struct TSessionReset {
        ~TSessionReset() { WebContext()->Session = nullptr; }
    } reset;  // before the session is freed, on every path
    if (app && app->SessionsService) {
        session.emplace(*app->SessionsService, request, response);
        WebContext()->Session = &*session;
    }
    WebContext()->PageName = pageName;
    if (app && app->OnBeginDispatch) app->OnBeginDispatch(*app);
    // The rest of a body that did not come whole with the request is read only for a
    // visitor who may send it to this page, so that no other one holds a worker while it
    // comes or has it taken in only to be refused. Otherwise no action runs and the page
    // answers without the body: the login page or a refusal, or 413 for a page that
    // needs no login.
    if (request.BodyPending() && !TAdapterDispatcher::MayReadBody(modules, pageName)) {
        request.LeaveBodyUnread();
        if (modules.FindPage(pageName) && TAdapterDispatcher::CanViewPage(modules, pageName) &&
            !TAdapterDispatcher::NeedsLogin(modules, pageName))
            throw EWebRequestRefused(413, "A request body this large is taken from logged-in users only");
        DispatchPage(modules, pageName, response);
        return;
    }
    // Actions run before the page, and may choose the page that answers.
    if (app && app->AdapterDispatcher) app->AdapterDispatcher->DispatchActions(modules, request, response, pageName);
    DispatchPage(modules, pageName, response);
}

void TWebRequestHandler::DispatchPage(TWebModuleList& modules, const std::string& pageName, TWebResponse& response) {
    TWebPageModule* page = pageName.empty() ? nullptr : modules.FindPage(pageName);
    if (!page) {
        SendPlatformAnswer(response, 404);
        return;
    }
    WebContext()->PageName = pageName;
    TWebAppComponents* app = modules.AppComponents();
    if (app && (app->PageDispatcher || app->UserList || app->EndUserAdapter)) {
        if (!TAdapterDispatcher::CanViewPage(modules, page->PageInfo().PageName))
            throw EWebRequestRefused(403, "You are not allowed to view this page.");
        if (TAdapterDispatcher::NeedsLogin(modules, page->PageInfo().PageName)) {
            // The login page answers in place: the path still names the wanted page,
            // which the login then shows.
            TWebPageModule* login = modules.FindPage(app->EndUserAdapter->LoginPage);
            if (!login) throw EWebRequestRefused(403, "You must log in to view this page.");
            login->DispatchPage(app->EndUserAdapter->LoginPage);
            return;
        }
    }
    page->DispatchPage(pageName);
}

void TWebRequestHandler::HandleRequest(TWebRequest& request, TWebResponse& response) {
    std::unique_ptr<TWebModuleList> modules = AcquireModules(response);
    if (!modules) return;
    bool keep = true;
    {
        TWebContext context;
        context.Modules = modules.get();
        context.Request = &request;
        context.Response = &response;
        context.Serial = ++serial_;
        TWebContextScope scope(context);
        modules->Request = &request;
        modules->Response = &response;
        try {
            modules->Activate();
            Dispatch(*modules, request, response);
        } catch (const EWebRequestRefused& e) {
            SendPlatformAnswer(response, e.StatusCode(), e.what());
        } catch (const std::exception& e) {
            AnswerException(modules.get(), response, e);
        } catch (...) {
            AnswerException(modules.get(), response, Exception("Unknown exception"));
        }
        try {
            if (!response.Sent()) response.SendResponse();
        } catch (const std::exception& e) {
            // A header that cannot be sent: the platform's own page goes instead.
            SendPlatformAnswer(response, 500, std::string(ClassNameOf(e)) + ": " + e.what());
        }
        try {
            modules->Deactivate();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "web request handler: deactivating a module set failed: %s\n", e.what());
            keep = false;  // a set in an unknown state is not served again
        } catch (...) {
            keep = false;
        }
        modules->Request = nullptr;
        modules->Response = nullptr;
    }
    ReleaseModules(keep ? std::move(modules) : nullptr);
}

TWebRequestHandler& WebRequestHandler() {
    static TWebRequestHandler handler;
    return handler;
}

}  // namespace kv::web
